// How well Record+Play lines the recording up with the playback: takes of a
// click track through each loopback rig, the engine driven as the panel
// drives it (open the recording, open and start the playback, start the
// recording; stop the recording once the playback has ended), and finds
// every click in each recording. A perfect take has each click at the frame
// it has in the track.
//
//   align_bench [--takes N] [--rig pulse|pipewire|all]   (default 10, all)
//
// Prints each take's offset in frames and ms (positive: the recording is
// late). The last line is "worst_ms W": the largest |offset| over all takes
// and rigs.
#include "engine/engine.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/user/user.h"
#include "tests/support/click_track.h"
#include "tests/support/bench_env.h"
#include "tests/support/sound_fixtures.h"

namespace {

struct Format {
    unsigned rate;
    unsigned channels;
};
const Format kFormats[] = {{44100, 2}, {44100, 1}, {22050, 1}};

bool playbackEnded = false;
bool recordingEnded = false;
QEventLoop* waiting = nullptr;

LRESULT PanelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == MM_MCINOTIFY) {
        if (lParam == NOTIFY_PLAYBACK) playbackEnded = true;
        if (lParam == NOTIFY_RECORDING) recordingEnded = true;
        if (waiting) waiting->quit();
        return 0;
    }
    return DefWindowProc(window, message, wParam, lParam);
}

bool WaitFor(const bool& ended, int timeoutMs) {
    if (ended) return true;
    QEventLoop loop;
    waiting = &loop;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    waiting = nullptr;
    return ended;
}

// One Record+Play take; false when a stream could not run.
bool Take(const std::string& source, const std::string& recording, const Format& f) {
    playbackEnded = recordingEnded = false;
    const TrackFormat format{16, static_cast<WORD>(f.channels), f.rate};
    RecordSetFormat(&format);
    bool ok = RecordOpen(WAVE_MAPPER, recording.c_str()) == 0;
    ok = ok && PlaybackOpen(WAVE_MAPPER, source.c_str()) == 0;
    ok = ok && PlaybackStart() == 0 && RecordStart() == 0;
    ok = ok && WaitFor(playbackEnded, 20000);
    PlaybackClose();
    if (RecordStop() == 0) ok = WaitFor(recordingEnded, 10000) && ok;
    RecordClose();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int takes = 10;
    std::string rigs = "all";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--takes") == 0 && i + 1 < argc) {
            takes = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--rig") == 0 && i + 1 < argc) {
            rigs = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--takes N] [--rig pulse|pipewire|all]\n", argv[0]);
            return 2;
        }
    }
    if (takes < 1 || takes > 1000) {
        std::fprintf(stderr, "--takes takes 1 to 1000\n");
        return 2;
    }
    const std::string folder = IsolateFromSoundDevices("align");
    if (folder.empty()) return 2;

    QApplication app(argc, argv);
    const HWND panel = StartBenchEngine("AlignBenchPanel", PanelProc);
    if (!panel) return 2;

    struct RigChoice {
        const char* key;
        std::unique_ptr<SoundServerRig> (*make)();
    };
    const RigChoice choices[] = {
        {"pulse", [] { return std::unique_ptr<SoundServerRig>(new PulseNullSink); }},
        {"pipewire", [] { return std::unique_ptr<SoundServerRig>(new PipeWireLoop); }},
    };
    double worst = 0;
    int failures = 0;
    for (const RigChoice& choice : choices) {
        if (rigs != "all" && rigs != choice.key) continue;
        std::unique_ptr<SoundServerRig> rig = choice.make();
        const std::string problem = rig->Start();
        if (!problem.empty()) {
            std::fprintf(stderr, "%s: %s\n", rig->Name(), problem.c_str());
            ++failures;
            continue;
        }
        for (const Format& f : kFormats) {
            const std::string source = folder + "/clicks.wav";
            click_track::WriteFile(source, click_track::MakeWave(f.rate, f.channels));
            double formatWorst = 0;
            for (int t = 1; t <= takes; ++t) {
                const std::string recording = folder + "/take.wav";
                if (!Take(source, recording, f)) {
                    std::printf("%s %u Hz %s take %d: a stream did not run\n", rig->Name(), f.rate,
                                f.channels == 2 ? "stereo" : "mono", t);
                    ++failures;
                    continue;
                }
                const click_track::Found found =
                    click_track::FindClicks(click_track::ReadFirstChannel(recording), f.rate);
                const int expected = static_cast<int>(click_track::ClickSeconds().size());
                const double ms = found.offset * 1000.0 / f.rate;
                std::printf(
                    "%s %u Hz %s take %2d: offset %9.2f frames %9.3f ms (%d of %d clicks, spread "
                    "%.2f frames)\n",
                    rig->Name(), f.rate, f.channels == 2 ? "stereo" : "mono", t, found.offset, ms,
                    found.clicks, expected, found.spread);
                std::fflush(stdout);
                if (found.clicks < expected) ++failures;
                formatWorst = std::max(formatWorst, std::abs(ms));
            }
            std::printf("%s %u Hz %s: worst %.3f ms\n", rig->Name(), f.rate,
                        f.channels == 2 ? "stereo" : "mono", formatWorst);
            worst = std::max(worst, formatWorst);
        }
        rig->Stop();
    }
    WaveEngineShutdown();
    DestroyWindow(panel);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (failures) std::printf("%d takes or rigs failed\n", failures);
    std::printf("worst_ms %.3f\n", worst);
    return failures ? 1 : 0;
}
