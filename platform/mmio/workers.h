// Worker threads for file work that the GUI thread hands out and waits for
// (the overdub's slices).
//
// Threads: the GUI thread constructs a group, calls Wait and destroys it;
// each job runs on a thread of its own and must not call into the user
// layer. The destructor always joins every thread, so a job's data may live
// on the GUI thread's stack for as long as the group does.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerGroup {
public:
    // Starts one thread per job. A thread that cannot be started runs its
    // job here instead, before the constructor returns.
    explicit WorkerGroup(std::vector<std::function<void()>> jobs);
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;
    ~WorkerGroup();

    // Waits at most `milliseconds` for every job to end; true when they have.
    bool Wait(int milliseconds);

private:
    void Finished();

    std::vector<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable done_;
    size_t running_ = 0;
};
