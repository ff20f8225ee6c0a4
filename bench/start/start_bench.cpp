// Start-up: the time from exec to the first window mapped, for the program
// and for a minimal Qt Widgets dialog built in the same tree, started
// alternately under a private X server (Xvfb) that this benchmark starts.
// The mapping is seen from outside, as a window manager would see it: a
// MapNotify on the root window.
//
//   start_bench [--runs N]     (default 10 of each)
//
// The last line is "ratio R": the program's median over the dialog's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts `args` with `extraEnv` over the environment, stdin and stdout on
// /dev/null; other descriptors without O_CLOEXEC are inherited.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string& x : extraEnv)
            overridden |= x.compare(0, key.size() + 1, key + "=") == 0;
        if (!overridden) env.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
}

// Starts Xvfb on a free display; returns its number, or -1.
int StartServer(pid_t* server) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    *server = Spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                     "-screen", "0", "1024x768x24"},
                    {});
    close(fds[1]);
    if (*server <= 0) {
        close(fds[0]);
        return -1;
    }
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    return number.empty() ? -1 : std::atoi(number.c_str());
}

// Waits for a top-level window to be mapped; false after `timeoutMs`.
bool WaitForMap(xcb_connection_t* x, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{xcb_get_file_descriptor(x), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(x)) {
            const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY &&
                                !reinterpret_cast<xcb_map_notify_event_t*>(e)->override_redirect;
            free(e);
            if (mapped) return true;
        }
        if (xcb_connection_has_error(x)) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        poll(&p, 1, static_cast<int>(left));
    }
}

// Drops whatever events are waiting (the previous run's unmapping); the
// round trip makes sure the server has sent them all.
void Drain(xcb_connection_t* x) {
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(x)) free(e);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    pid_t server = -1;
    const int display = StartServer(&server);
    if (display < 0) {
        std::fprintf(stderr, "Xvfb did not start (scripts/deps.sh test installs it)\n");
        Stop(server);
        return 1;
    }
    const std::string displayName = ":" + std::to_string(display);
    xcb_connection_t* x = xcb_connect(displayName.c_str(), nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "cannot reach the X server %s\n", displayName.c_str());
        Stop(server);
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    // A private runtime folder: the program's one-instance lock lives there,
    // and settles nothing between runs but the lock.
    char pattern[] = "/tmp/velmora-start-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (!folder) {
        std::perror("mkdtemp");
        Stop(server);
        return 1;
    }
    const std::vector<std::string> env = {"DISPLAY=" + displayName, "QT_QPA_PLATFORM=xcb",
                                          std::string("XDG_RUNTIME_DIR=") + folder};
    struct Subject {
        const char* name;
        std::string path;
        std::vector<double> ms;
    } subjects[] = {{"velmora", VELMORA_PROGRAM, {}}, {"Qt dialog", START_DIALOG, {}}};

    int status = 0;
    // One unmeasured start of each first: the disk cache and the font cache.
    for (int round = -1; round < runs && status == 0; ++round) {
        for (Subject& s : subjects) {
            Drain(x);
            const auto start = Clock::now();
            const pid_t pid = Spawn({s.path}, env);
            const bool mapped = pid > 0 && WaitForMap(x, 10000);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            Stop(pid);
            if (!mapped) {
                std::fprintf(stderr, "%s: no window mapped within 10 s\n", s.name);
                status = 1;
                break;
            }
            if (round >= 0) s.ms.push_back(ms);
        }
    }
    xcb_disconnect(x);
    Stop(server);
    std::filesystem::remove_all(folder);
    if (status != 0) return status;

    for (const Subject& s : subjects) {
        std::printf("%-10s exec to window mapped, median of %d: %7.2f ms (min %.2f, max %.2f)\n",
                    s.name, runs, Median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()),
                    *std::max_element(s.ms.begin(), s.ms.end()));
    }
    std::printf("ratio %.3f\n", Median(subjects[0].ms) / Median(subjects[1].ms));
    return 0;
}
