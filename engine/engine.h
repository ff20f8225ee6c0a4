// The wave engine: the notification window, the two buffer pools, the
// playback and recording streams and their end reports to the panel.
//
// Threads: GUI thread only. The devices' returns arrive as posted messages
// to the notification window and are handled in its window procedure.
#pragma once

#include "engine/engine_shared.h"
#include "platform/wave/wave.h"
#include "platform/wintypes.h"
#include "trackfile/trackfile.h"

// A recording or playback format as the panel handles it.
struct TrackFormat {
    WORD bitsPerSample;
    WORD channels;
    DWORD samplesPerSec;
};

#define WAVE_BUFFER_COUNT 16
// The track reader fills whole blocks: one size for both.
#define WAVE_BUFFER_BYTES TRACK_FILL_BYTES

// End reports to the panel: MM_MCINOTIFY, wParam the outcome, lParam the
// stream.
#define MM_MCINOTIFY 0x3B9  // 953
#define MCI_NOTIFY_SUCCESSFUL 1
#define MCI_NOTIFY_SUPERSEDED 2
#define MCI_NOTIFY_ABORTED 4
#define MCI_NOTIFY_FAILURE 8
#define NOTIFY_PLAYBACK 1
#define NOTIFY_RECORDING 2

// While a stream runs, 10 to 30 times a second: MM_TRACKLEVEL, wParam the
// stream, lParam MAKELONG(peak 0..32767, 1 when a sample reached full
// scale); MM_TRACKTIME, wParam the stream, lParam the milliseconds played
// or recorded so far. At its end a last pair: silence and the final time.
#define MM_TRACKLEVEL 0x046E  // WM_USER + 110
#define MM_TRACKTIME 0x046F   // WM_USER + 111

struct BufferSlot {
    HGLOBAL headerBlock;
    WAVEHDR* header;
    HGLOBAL dataBlock;
    char* data;
};
struct BufferPool {
    BufferSlot slot[WAVE_BUFFER_COUNT];
};

// Results: 0 success, 1 refused or failed (shown), 2 device cannot be opened.
DWORD WaveEngineInit(HWND panel, HINSTANCE instance);
DWORD WaveEngineShutdown();
LRESULT NotifyWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

DWORD PlaybackOpen(WORD device, LPCSTR fileName);
DWORD PlaybackGetFormat(TrackFormat* format);
DWORD PlaybackStart();
DWORD PlaybackStop();
DWORD PlaybackClose();

void RecordSetFormat(const TrackFormat* format);
DWORD RecordOpen(WORD device, LPCSTR fileName);
DWORD RecordStart();
DWORD RecordStop();
DWORD RecordClose();
// The sound card's own round trip, which no device reports (measured once
// by the panel's calibration): every later aligned Record+Play takes this
// much more off the head of its recording. 0 at start.
void RecordSetRoundTrip(DWORD microseconds);

// Engine state, for the tests' eyes.
extern WORD EngineInitialised;
extern HWND PanelWindow;
extern HWAVEIN InputDevice;
extern HWAVEOUT OutputDevice;
extern WORD PlaybackOpened, PlaybackRunning, SourceExhausted, PlaybackQueued;
extern WORD RecordOpened, RecordRunning, RecordQueued;
// Set while a Record+Play recording holds back its first buffers until the
// devices' timing says where its head is.
extern WORD RecordAligning;
extern BufferPool PlaybackPool, RecordPool;
