// What the panel's meters add to Record+Play, measured on the GUI thread:
// the peaks of every buffer of both streams, the ticks that hand them out,
// and each reading drawn into a real meter control.
#include "bench/stream/meter_cost.h"

#include <time.h>

#include <QWidget>
#include <vector>

#include "engine/engine_test.h"
#include "engine/levels.h"
#include "platform/user/user.h"
#include "platform/user/user_test.h"

namespace {

constexpr int kMeter = 10;
constexpr int kOtherMeter = 11;

const DialogItemTemplate MeterItems[] = {
    {DLGC_METER, "Recording Level", kMeter, 11, 162, 120, 8, WS_CHILD | WS_VISIBLE, 0},
    {DLGC_METER, "Playback Level", kOtherMeter, 138, 162, 120, 8, WS_CHILD | WS_VISIBLE, 0},
};
const DialogTemplate MeterDialog{
    1,          "Meters", WS_POPUP | WS_CAPTION | WS_VISIBLE, "MS Sans Serif", 8, 0, 0, 266, 188,
    MeterItems, 2};
const DialogTemplate* const Dialogs[] = {&MeterDialog};
const ResourceModule Module{Dialogs, 1, nullptr, 0};

int audioSeconds = 0;
double cpuSeconds = 0;

double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void Measure(HWND dialog) {
    PCMWAVEFORMAT format{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16};
    std::vector<char> audio(WAVE_BUFFER_BYTES);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 37);
    WAVEHDR header{};
    header.lpData = audio.data();
    header.dwBufferLength = WAVE_BUFFER_BYTES;
    QWidget* meters[] = {WidgetOf(GetDlgItem(dialog, kMeter)),
                         WidgetOf(GetDlgItem(dialog, kOtherMeter))};
    const long long bytes = static_cast<long long>(audioSeconds) * format.nAvgBytesPerSec;
    // The readings are posted to the dialog as they would be to the panel.
    const HWND panel = PanelWindow;
    PanelWindow = dialog;
    const double start = ThreadCpu();
    int ticks = 0;
    for (long long done = 0; done < bytes; done += WAVE_BUFFER_BYTES) {
        LevelsTake(NOTIFY_PLAYBACK, &header, WAVE_BUFFER_BYTES, format);
        LevelsTake(NOTIFY_RECORDING, &header, WAVE_BUFFER_BYTES, format);
        // The ticks this buffer lasts, each drawn into both meters.
        for (; ticks * static_cast<long long>(format.nAvgBytesPerSec) / LEVEL_TICKS_PER_SECOND <
               done + WAVE_BUFFER_BYTES;
             ++ticks) {
            LevelsTick();
            for (int m = 0; m < 2; ++m) {
                SendMessage(GetDlgItem(dialog, m ? kOtherMeter : kMeter), MTM_SETLEVEL,
                            static_cast<WPARAM>((ticks * 997) % 32768), ticks % 50 == 0);
                meters[m]->repaint();
            }
        }
    }
    cpuSeconds = ThreadCpu() - start;
    PanelWindow = panel;
    EndDialog(dialog, 0);
}

BOOL MeterProc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

}  // namespace

double MeterCpuSeconds(int seconds) {
    audioSeconds = seconds;
    cpuSeconds = -1;
    SetModalHook([](const ModalEvent& e) { Measure(e.window); });
    DialogBox(&Module, 1, 0, MeterProc);
    SetModalHook(ModalHook());
    return cpuSeconds;
}
