// The main panel: the program's whole user interface and its main loop.
#include "app/panel.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/calibrate.h"
#include "engine/engine.h"
#include "res/resource.h"

HINSTANCE AppInstance = nullptr;
WORD RecordingActive = 0;
WORD PlaybackActive = 0;
WORD RecordPlayRequest = 0;
char RecordingFileName[TRACK_NAME_BUFFER];
char PlaybackFileName[TRACK_NAME_BUFFER];
int CloseDrainLimit = 10000;

namespace {

const WORD RecordingDevice = WAVE_MAPPER;
const WORD PlaybackDevice = WAVE_MAPPER;

// The names of the tracks the engine holds open. The name fields can be
// edited, and Record+Play rereads both, while the tracks run; the refusals
// must compare against the files actually in use, not against what the
// fields say now.
char RecordingTrackName[TRACK_NAME_BUFFER];
char PlayingTrackName[TRACK_NAME_BUFFER];

// The length of the playback track, for its running time.
DWORD PlayingLength;

// Set while WM_CLOSE drains the tracks, so that a second close (the drain
// dispatches messages) does not start another drain inside the first.
WORD PanelClosing = 0;

const char SAME_AS_RECORDING[] =
    "The filename is being used for recording. Please use another filename";
const char SAME_AS_PLAYBACK[] =
    "The filename is being used for Playback. Please use another filename";
const char DISK_FULL[] = "Disk Full ! Recording Operation Aborted";
const char OVERDUB_SAME_FILE[] =
    "Sorry. The recording track and the playback track are the same file. Nothing was mixed.";
const char FILE_FULL[] =
    "The recording has reached 4 GB, the largest a wave file can hold. It ends there, complete.";

void PanelMessage(HWND panel, LPCSTR text) { MessageBox(panel, text, "Error Message", MB_OK); }

void ShowNotice(HWND panel, int templateId) {
    DialogBox(AppInstance, templateId, panel, NoticeDlgProc);
}

void ReadName(HWND panel, int fieldId, char* name) {
    name[0] = '\0';
    GetDlgItemText(panel, fieldId, name, TRACK_NAME_BUFFER);
}

void CopyName(char* to, const char* from) { std::snprintf(to, TRACK_NAME_BUFFER, "%s", from); }

void SetHalfRunning(HWND panel, int startId, int stopId, BOOL running) {
    EnableWindow(GetDlgItem(panel, stopId), running);
    EnableWindow(GetDlgItem(panel, startId), !running);
}

void ShowStatus(HWND panel, int statusId, const TrackFormat& format) {
    char text[STATUS_TEXT_CHARS];
    FormatStatusText(format.bitsPerSample, format.channels, format.samplesPerSec, text);
    SetDlgItemText(panel, statusId, text);
}

// "m:ss.t", tenths cut off.
void FormatTime(DWORD milliseconds, char* text, size_t size) {
    const DWORD tenths = milliseconds / 100;
    std::snprintf(text, size, "%lu:%02lu.%lu", static_cast<unsigned long>(tenths / 600),
                  static_cast<unsigned long>(tenths / 10 % 60),
                  static_cast<unsigned long>(tenths % 10));
}

// Recording: the length so far; playback: the position and the track's length.
void ShowTime(HWND panel, WPARAM stream, DWORD milliseconds) {
    char now[24];
    char text[56];
    FormatTime(milliseconds, now, sizeof now);
    if (stream == NOTIFY_RECORDING) {
        SetDlgItemText(panel, IDC_RECORD_TIME, now);
        return;
    }
    char length[24];
    FormatTime(PlayingLength, length, sizeof length);
    std::snprintf(text, sizeof text, "%s / %s", now, length);
    SetDlgItemText(panel, IDC_PLAYBACK_TIME, text);
}

void ShowLevel(HWND panel, WPARAM stream, LPARAM level) {
    const int meter = stream == NOTIFY_RECORDING ? IDC_RECORD_METER : IDC_PLAYBACK_METER;
    const DWORD packed = static_cast<DWORD>(level);
    SendDlgItemMessage(panel, meter, MTM_SETLEVEL, LOWORD(packed), HIWORD(packed));
}

void PlaybackCommand(HWND panel) {
    ReadName(panel, IDC_PLAYBACK_NAME, PlaybackFileName);
    // Record+Play's recording track is already open when it runs this
    // command, though the recording half is not running yet: it is checked
    // the same way as a running recording.
    const BOOL recording = RecordingActive || RecordPlayRequest;
    if (recording && SameTrackFile(PlaybackFileName, RecordingTrackName)) {
        PanelMessage(panel, SAME_AS_RECORDING);
        return;
    }
    const DWORD opened = PlaybackOpen(PlaybackDevice, PlaybackFileName);
    if (opened == 2) {
        ShowNotice(panel, IDD_WAVEOUT_BUSY);
        return;
    }
    if (opened != 0) return;
    CopyName(PlayingTrackName, PlaybackFileName);

    TrackFormat format = {0, 0, 0};
    PlaybackGetFormat(&format);
    if (recording && format.samplesPerSec != ChosenFormat.samplesPerSec) {
        PlaybackClose();
        ShowNotice(panel, IDD_RATE_PLAYBACK);
        return;
    }
    if (PlaybackStart() != 0) {
        PlaybackClose();
        return;
    }
    ShowStatus(panel, IDC_PLAYBACK_STATUS, format);
    const DWORD bytesPerSec = format.samplesPerSec * format.channels * (format.bitsPerSample / 8);
    PlayingLength =
        bytesPerSec ? static_cast<DWORD>(TrackReaderLength() * 1000ull / bytesPerSec) : 0;
    ShowTime(panel, NOTIFY_PLAYBACK, 0);
    PlaybackActive = 1;
    SetHalfRunning(panel, IDC_PLAYBACK, IDC_STOP_PLAYBACK, TRUE);
}

void RecordCommand(HWND panel) {
    ReadName(panel, IDC_RECORD_NAME, RecordingFileName);
    if (PlaybackActive) {
        if (SameTrackFile(PlayingTrackName, RecordingFileName)) {
            RecordPlayRequest = 0;
            PanelMessage(panel, SAME_AS_PLAYBACK);
            return;
        }
        TrackFormat playing = {0, 0, 0};
        PlaybackGetFormat(&playing);
        if (playing.samplesPerSec != ChosenFormat.samplesPerSec) {
            RecordPlayRequest = 0;
            ShowNotice(panel, IDD_RATE_RECORD);
            return;
        }
    }
    RecordSetFormat(&ChosenFormat);
    const DWORD opened = RecordOpen(RecordingDevice, RecordingFileName);
    if (opened != 0) {
        RecordPlayRequest = 0;
        if (opened == 2) ShowNotice(panel, IDD_WAVEIN_BUSY);
        return;
    }
    CopyName(RecordingTrackName, RecordingFileName);

    if (RecordPlayRequest) {
        // Whatever the playback achieves, the recording goes on.
        SendMessage(panel, WM_COMMAND, IDC_PLAYBACK, 0);
        RecordPlayRequest = 0;
    }
    if (RecordStart() != 0) {
        RecordClose();
        return;
    }
    ShowStatus(panel, IDC_RECORD_STATUS, ChosenFormat);
    ShowTime(panel, NOTIFY_RECORDING, 0);
    RecordingActive = 1;
    SetHalfRunning(panel, IDC_RECORD, IDC_STOP_RECORDING, TRUE);
}

void RecordPlayCommand(HWND panel) {
    RecordPlayRequest = 1;
    ReadName(panel, IDC_RECORD_NAME, RecordingFileName);
    ReadName(panel, IDC_PLAYBACK_NAME, PlaybackFileName);
    if (SameTrackFile(RecordingFileName, PlaybackFileName)) {
        RecordPlayRequest = 0;
        PanelMessage(panel, SAME_AS_PLAYBACK);
        return;
    }
    SendMessage(panel, WM_COMMAND, IDC_RECORD, 0);
}

void ShowUndoState(HWND panel) {
    EnableWindow(GetDlgItem(panel, IDC_UNDO_OVERDUB), OverdubUndoAvailable());
}

void OverdubCommand(HWND panel) {
    // Mixed into itself, a track would be changed beyond what any undo
    // record of the mix could describe: refused before anything is opened.
    char recording[TRACK_NAME_BUFFER];
    char playback[TRACK_NAME_BUFFER];
    ReadName(panel, IDC_RECORD_NAME, recording);
    ReadName(panel, IDC_PLAYBACK_NAME, playback);
    if (recording[0] != '\0' && SameTrackFile(recording, playback)) {
        MessageBox(panel, OVERDUB_SAME_FILE, "Error Message", MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    const HWND button = GetDlgItem(panel, IDC_OVERDUB);
    EnableWindow(button, FALSE);
    const HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
    OverdubTracks(panel);
    SetCursor(previous);
    EnableWindow(button, TRUE);
    ShowUndoState(panel);
}

void UndoOverdubCommand(HWND panel) {
    const HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
    OverdubUndo(panel);
    SetCursor(previous);
    ShowUndoState(panel);
}

void EngineReport(HWND panel, WPARAM outcome, LPARAM stream) {
    if (outcome == MCI_NOTIFY_SUCCESSFUL) {
        if (stream == NOTIFY_PLAYBACK) {
            PlaybackClose();
            PlaybackActive = 0;
            SetDlgItemText(panel, IDC_PLAYBACK_STATUS, "");
            SetHalfRunning(panel, IDC_PLAYBACK, IDC_STOP_PLAYBACK, FALSE);
        } else if (stream == NOTIFY_RECORDING) {
            RecordClose();
            RecordingActive = 0;
            SetDlgItemText(panel, IDC_RECORD_STATUS, "");
            SetHalfRunning(panel, IDC_RECORD, IDC_STOP_RECORDING, FALSE);
        }
    } else if (outcome == MCI_NOTIFY_ABORTED && RecordingActive) {
        // The status line keeps the format of the recording that failed.
        RecordClose();
        RecordingActive = 0;
        PanelMessage(panel, TrackWriterFull() ? FILE_FULL : DISK_FULL);
        SetHalfRunning(panel, IDC_RECORD, IDC_STOP_RECORDING, FALSE);
    }
}

BOOL TracksSettled() { return !RecordingActive && !PlaybackActive && EngineTracksSettled(); }

// Lets the devices' returns and the engine's end reports that the stops
// released be handled, so that each track drains and the recording track's
// file is finished on disk. Only posted messages are handled: the user's
// input waits. A device that never returns its buffers must not hold the
// program for ever, so the wait is bounded.
void DrainTracks() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CloseDrainLimit);
    MSG msg;
    for (;;) {
        while (!TracksSettled() && PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
        }
        if (TracksSettled()) return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        WaitMessageTimeout(static_cast<int>(left < 100 ? left : 100));
    }
    // Given up. The streams are closed as far as their devices let them; the
    // recording track is finished with what reached it, whatever the device
    // still holds, and the playback track is let go.
    EngineAbandonTracks();
    RecordingActive = 0;
    PlaybackActive = 0;
}

void ClosePanel(HWND panel) {
    if (PanelClosing) return;
    PanelClosing = 1;
    if (PlaybackActive) SendMessage(panel, WM_COMMAND, IDC_STOP_PLAYBACK, 0);
    if (RecordingActive) SendMessage(panel, WM_COMMAND, IDC_STOP_RECORDING, 0);
    DrainTracks();
    WaveEngineShutdown();
    PanelClosing = 0;
    EndDialog(panel, 1);
}

BOOL InitPanel(HWND panel) {
    RecordingActive = 0;
    PlaybackActive = 0;
    RecordPlayRequest = 0;
    PanelClosing = 0;
    PlaybackFileName[0] = '\0';
    RecordingTrackName[0] = '\0';
    PlayingTrackName[0] = '\0';
    if (WaveEngineInit(panel, AppInstance) != 0) {
        EndDialog(panel, 1);
        return FALSE;
    }
    CalibrationStart();
    // The fields' labels read "File Name:" in both halves.
    SetAccessibleName(GetDlgItem(panel, IDC_RECORD_NAME), "Recording File Name");
    SetAccessibleName(GetDlgItem(panel, IDC_PLAYBACK_NAME), "Playback File Name");
    SendDlgItemMessage(panel, IDC_RECORD_NAME, EM_LIMITTEXT, TRACK_NAME_CHARS, 0);
    SendDlgItemMessage(panel, IDC_PLAYBACK_NAME, EM_LIMITTEXT, TRACK_NAME_CHARS, 0);
    CopyName(RecordingFileName, "selk1.wav");
    SetDlgItemText(panel, IDC_RECORD_NAME, RecordingFileName);
    ChosenFormat.bitsPerSample = 16;
    ChosenFormat.channels = 1;
    ChosenFormat.samplesPerSec = 22050;
    OverdubRecover(panel);
    ShowUndoState(panel);
    return TRUE;  // the focus goes to Record
}

void PanelCommand(HWND panel, WPARAM id) {
    switch (id) {
    case IDC_RECORD:
        RecordCommand(panel);
        break;
    case IDC_STOP_RECORDING:
        RecordStop();
        break;
    case IDC_PLAYBACK:
        PlaybackCommand(panel);
        break;
    case IDC_STOP_PLAYBACK:
        PlaybackStop();
        break;
    case IDC_RECORD_PLAY:
        RecordPlayCommand(panel);
        break;
    case IDC_OVERDUB:
        OverdubCommand(panel);
        break;
    case IDC_UNDO_OVERDUB:
        UndoOverdubCommand(panel);
        break;
    case IDC_WAVE_FORMAT:
        DialogBox(AppInstance, IDD_FORMAT, panel, FormatDlgProc);
        break;
    case IDC_ABOUT:
        ShowNotice(panel, IDD_ABOUT);
        break;
    case IDC_EXIT:
        SendMessage(panel, WM_CLOSE, 0, 0);
        break;
    case IDC_CALIBRATE:
        CalibrateCommand(panel);
        break;
    default:
        break;  // the name fields' notifications, Escape
    }
}

}  // namespace

void FormatStatusText(WORD bitsPerSample, WORD channels, DWORD samplesPerSec, char* text) {
    std::snprintf(text, STATUS_TEXT_CHARS, "%u-bit, %2ukHz, %s",
                  static_cast<unsigned>(bitsPerSample), static_cast<unsigned>(samplesPerSec / 1000),
                  channels == 1 ? "Mono" : "Stereo");
}

BOOL SameTrackFile(LPCSTR first, LPCSTR second) {
    if (std::strcmp(first, second) == 0) return TRUE;
    if (first[0] == '\0' || second[0] == '\0') return FALSE;
    struct stat a, b;
    if (stat(first, &a) == 0 && stat(second, &b) == 0) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    std::error_code failed;
    const std::filesystem::path pa = std::filesystem::absolute(first, failed);
    if (failed) return FALSE;
    const std::filesystem::path pb = std::filesystem::absolute(second, failed);
    if (failed) return FALSE;
    return pa.lexically_normal() == pb.lexically_normal();
}

BOOL MainPanelProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return InitPanel(panel);
    case WM_COMMAND:
        PanelCommand(panel, wParam);
        return TRUE;
    case MM_MCINOTIFY:
        EngineReport(panel, wParam, lParam);
        return TRUE;
    case MM_TRACKLEVEL:
        ShowLevel(panel, wParam, lParam);
        return TRUE;
    case MM_TRACKTIME:
        ShowTime(panel, wParam, static_cast<DWORD>(lParam));
        return TRUE;
    case WM_CLOSE:
        ClosePanel(panel);
        return TRUE;
    default:
        return FALSE;
    }
}

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR /*commandLine*/, int /*show*/) {
    if (previous) return 0;
    AppInstance = instance;
    DialogBox(AppInstance, IDD_PANEL, 0, MainPanelProc);
    return 0;
}
