// Record+Play's cost: plays a WAVE file and records a new one at the same
// time, 44,100 Hz 16-bit stereo, through a private PulseAudio null sink and
// the engine's own calls, and sets the program's CPU time per second of
// audio beside that of aplay and arecord doing the same through the same
// sink in the same run.
//
//   stream_bench [--seconds N] [--runs R]     (default 10 s, 3 runs)
//
// The program and the tools take turns, R times each: on a shared machine
// one run of either varies by a third from the next. The last line is
// "ratio R": the median of the program's CPU per audio second over the
// median of aplay's and arecord's together, the program's streams measured
// as the tools' are, with no meters. Each run also has the program do the
// same with the panel's meters on (their levels and 20 ticks a second, not
// their drawing, which the meters line measures): that ratio comes before.
#include "engine/engine.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/user/user.h"
#include "tests/support/bench_env.h"
#include "tests/support/sound_fixtures.h"
#include "bench/stream/meter_cost.h"
#include "tests/support/wave_bytes.h"

extern char** environ;

namespace {

constexpr DWORD kRate = 44100;
constexpr WORD kChannels = 2;
constexpr WORD kBits = 16;

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }
double CpuSeconds(const rusage& r) { return Seconds(r.ru_utime) + Seconds(r.ru_stime); }

// A WAVE file of `seconds` of a quiet two-tone signal.
bool WriteSource(const std::string& path, int seconds) {
    std::vector<BYTE> samples;
    samples.reserve(static_cast<size_t>(seconds) * kRate * kChannels * (kBits / 8));
    for (int s = 0; s < seconds; ++s) {
        for (std::uint32_t i = 0; i < kRate; ++i) {
            const double t = static_cast<double>(i) / kRate;
            for (double hz : {440.0, 660.0}) {
                const auto v = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * hz * t));
                PutLE(samples, static_cast<std::uint16_t>(v), 2);
            }
        }
    }
    WriteWave(path, kBits, kChannels, kRate, samples);
    return ReadWave(path).finished;
}

bool playbackEnded = false;
bool recordingEnded = false;
QEventLoop* waiting = nullptr;  // the loop that waits for an end report

LRESULT PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == MM_MCINOTIFY) {
        if (lParam == NOTIFY_PLAYBACK) playbackEnded = true;
        if (lParam == NOTIFY_RECORDING) {
            recordingEnded = true;
            if (wParam != MCI_NOTIFY_SUCCESSFUL) std::fprintf(stderr, "recording aborted\n");
        }
        if (waiting) waiting->quit();
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

// CPU nanoseconds of each thread of this process, by thread id.
std::map<long, long long> ThreadTimes() {
    std::map<long, long long> times;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) times[std::atol(entry.path().filename().c_str())] = ns;
    }
    return times;
}

std::string ThreadName(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Runs the event loop, as the panel's dialog loop does, until `ended` is
// set by an end report or `timeoutMs` have passed. (The tests' pumping
// helper looks every millisecond, which would be measured too.)
bool WaitFor(const bool& ended, int timeoutMs) {
    if (ended) return true;
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    waiting = nullptr;
    return ended;
}

// Record+Play through the engine, as the panel drives it. CPU seconds of
// this process, or a negative value when a stream could not run.
double RunProgram(const std::string& source, const std::string& recording, int seconds,
                  bool meters) {
    playbackEnded = recordingEnded = false;
    WaveEngineMeters(meters);
    // Measured from the opens on, as the tools are measured from their
    // start: connecting to the sound server is part of the cost.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const TrackFormat format{kBits, kChannels, kRate};
    RecordSetFormat(&format);
    if (RecordOpen(WAVE_MAPPER, recording.c_str()) != 0) {
        std::fprintf(stderr, "the input device did not open\n");
        return -1;
    }
    if (PlaybackOpen(WAVE_MAPPER, source.c_str()) != 0) {
        std::fprintf(stderr, "the output device did not open\n");
        RecordClose();
        return -1;
    }
    bool ok = PlaybackStart() == 0 && RecordStart() == 0;
    const auto threadsBefore = ThreadTimes();
    ok = ok && WaitFor(playbackEnded, (seconds + 20) * 1000);
    for (const auto& [tid, ns] : ThreadTimes()) {
        const auto was = threadsBefore.find(tid);
        std::printf("  program thread %ld (%s): %.1f ms CPU while streaming%s\n", tid,
                    ThreadName(tid).c_str(),
                    (ns - (was == threadsBefore.end() ? 0 : was->second)) / 1e6,
                    meters ? ", meters on" : "");
    }
    RecordStop();
    ok = WaitFor(recordingEnded, 10000) && ok;
    PlaybackClose();
    RecordClose();
    getrusage(RUSAGE_SELF, &after);
    return ok ? CpuSeconds(after) - CpuSeconds(before) : -1;
}

pid_t Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// CPU seconds of a finished child, negative when it failed.
double Reap(pid_t pid) {
    int status = 0;
    rusage usage{};
    if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return CpuSeconds(usage);
}

// The median of `values`.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// aplay and arecord doing what the program did, at once. Their CPU seconds
// together, or a negative value when either failed.
double RunTools(const std::string& source, const std::string& folder, int seconds, double* aplayCpu,
                double* arecordCpu) {
    const std::string secs = std::to_string(seconds);
    const pid_t recorder = Spawn({"arecord", "-q", "-t", "raw", "-f", "S16_LE", "-c", "2", "-r",
                                  "44100", "-d", secs, folder + "/arecord.raw"});
    const pid_t player = Spawn({"aplay", "-q", source});
    *aplayCpu = Reap(player);
    *arecordCpu = Reap(recorder);
    return *aplayCpu < 0 || *arecordCpu < 0 ? -1 : *aplayCpu + *arecordCpu;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--runs R]\n", argv[0]);
            return 2;
        }
    }
    if (seconds < 1 || seconds > 3600) {
        std::fprintf(stderr, "--seconds takes 1 to 3600\n");
        return 2;
    }
    if (runs < 1 || runs > 99) {
        std::fprintf(stderr, "--runs takes 1 to 99\n");
        return 2;
    }
    const std::string folder = IsolateFromSoundDevices("bench");
    if (folder.empty()) return 2;

    QApplication app(argc, argv);
    int result = 0;
    {
        if (!PulseNullSink::Installed()) {
            std::fprintf(stderr, "pulseaudio is not installed\n");
            return 2;
        }
        PulseNullSink sink;
        const std::string problem = sink.Start();
        if (!problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            return 2;
        }
        const std::string source = folder + "/source.wav";
        if (!WriteSource(source, seconds)) {
            std::fprintf(stderr, "cannot write %s\n", source.c_str());
            return 2;
        }

        std::printf("audio: %d s of 44,100 Hz 16-bit stereo, played and recorded at once\n",
                    seconds);
        const HWND panel = StartBenchEngine("StreamBenchPanel", PanelProc);
        if (!panel) return 2;
        const double perSecond = 1e6 / seconds;
        std::vector<double> programs, withMeters, tools;
        for (int run = 1; run <= runs && result == 0; ++run) {
            double aplay = 0, arecord = 0;
            const std::string recording = folder + "/recorded.wav";
            const double program = RunProgram(source, recording, seconds, false);
            const double both = RunTools(source, folder, seconds, &aplay, &arecord);
            const double metered = RunProgram(source, recording, seconds, true);
            if (program < 0 || both < 0 || metered < 0) {
                std::fprintf(stderr,
                             "run %d failed (program %.3f, aplay %.3f, arecord %.3f, with meters "
                             "%.3f)\n",
                             run, program, aplay, arecord, metered);
                result = 1;
                break;
            }
            std::printf(
                "run %d: velmora (engine, Record+Play) %8.1f us CPU per audio second, %8.1f with "
                "the meters on; aplay %8.1f, arecord %8.1f, together %8.1f; ratio %.2f\n",
                run, program * perSecond, metered * perSecond, aplay * perSecond,
                arecord * perSecond, both * perSecond, program / both);
            programs.push_back(program);
            withMeters.push_back(metered);
            tools.push_back(both);
        }
        WaveEngineShutdown();
        DestroyWindow(panel);
        if (result == 0) {
            const double program = Median(programs);
            const double metered = Median(withMeters);
            const double both = Median(tools);
            std::printf("velmora (engine, Record+Play): %8.1f us CPU per audio second (median)\n",
                        program * perSecond);
            std::printf("  with the meters on:          %8.1f us CPU per audio second (median)\n",
                        metered * perSecond);
            std::printf("aplay + arecord:               %8.1f us CPU per audio second (median)\n",
                        both * perSecond);
            WaveEngineMeters(TRUE);
            const double meters = MeterCpuSeconds(seconds);
            std::printf(
                "meters' drawing (levels, ticks, painted): %6.1f us CPU per audio second (%.3f %% "
                "of one core)\n",
                meters * perSecond, meters * 100.0 / seconds);
            std::printf("ratio with the meters on %.2f\n", both > 0 ? metered / both : 0.0);
            std::printf("ratio %.2f\n", both > 0 ? program / both : 0.0);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}
