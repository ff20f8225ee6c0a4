/*
 * Keeps a count of unfinished jobs, lowered under the mutex as each one returns, so that Wait can
 * sleep until it reaches zero.
 */
#include "platform/mmio/workers.h"

#include <chrono>
#include <system_error>

WorkerGroup::WorkerGroup(std::vector<std::function<void()>> jobs) : jobs_(std::move(jobs)) {
    // Set in full before any thread starts, as a quick first job could otherwise bring the count
    // to zero while others remain.
    running_ = jobs_.size();
    threads_.reserve(jobs_.size());
    for (auto& job : jobs_) {
        try {
            threads_.emplace_back([this, &job] {
                job();
                Finished();
            });
        } catch (const std::system_error&) {
            job();
            Finished();
        }
    }
}

WorkerGroup::~WorkerGroup() {
    for (std::thread& t : threads_) t.join();
}

void WorkerGroup::Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_all();
}

bool WorkerGroup::Wait(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A negative time becomes 0, which just polls the count.
    return done_.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                          [this] { return running_ == 0; });
}
