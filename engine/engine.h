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
// Whether those are sent at all (they are from the start). A caller that
// shows no meters turns them off, and its streams then cost no peaks and no
// ticks; takes effect from the next buffer.
void WaveEngineMeters(BOOL on);

struct BufferSlot {
    HGLOBAL headerBlock;
    WAVEHDR* header;
    HGLOBAL dataBlock;
    char* data;
};
struct BufferPool {
    BufferSlot slot[WAVE_BUFFER_COUNT];
};

// Results of the engine's operations. Each operation below says which it
// returns; an operation refused changes nothing.
#define ENGINE_DONE 0    // carried out
#define ENGINE_FAILED 1  // refused, or failed with the failure shown already
// The device cannot be opened; nothing shown (the panel shows its
// busy-device notice).
#define ENGINE_NO_DEVICE 2

// DONE; FAILED when initialised already (shown) or the notification window
// cannot be made (shown).
DWORD WaveEngineInit(HWND panel, HINSTANCE instance);
// DONE; FAILED, not shown, before WaveEngineInit or while a stream is open.
DWORD WaveEngineShutdown();
LRESULT NotifyWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// DONE; FAILED when refused (not initialised, open already; not shown), or
// when the track cannot be opened (the reader has shown why); NO_DEVICE.
DWORD PlaybackOpen(WORD device, LPCSTR fileName);
// DONE; FAILED, not shown, while no playback is open.
DWORD PlaybackGetFormat(TrackFormat* format);
// DONE: primed (sixteen buffers queued, or fewer when the track ran out);
// FAILED when refused (not open, running, still draining; not shown) or
// when the device took no buffer (shown).
DWORD PlaybackStart();
// DONE once the stop has begun: the stream drains and ends with its report.
// Also DONE when the device could not be reset (shown): the stream then runs
// out by itself and ends with its report all the same, so the panel waits
// for it as after any stop. FAILED, not shown, when nothing is playing.
DWORD PlaybackStop();
// DONE; FAILED, not shown, before WaveEngineInit.
DWORD PlaybackClose();

// The format of every later recording. The panel sets it before each
// RecordOpen; there is none before the first call.
void RecordSetFormat(const TrackFormat* format);
// DONE; FAILED when refused (not initialised, open already; not shown), or
// when the track cannot be created (the writer has shown why); NO_DEVICE.
DWORD RecordOpen(WORD device, LPCSTR fileName);
// DONE; FAILED when refused (not open, running, still draining; not shown)
// or when the device took no buffer (shown, the track finished).
DWORD RecordStart();
// DONE once the stop has begun: the stream drains and ends with its report.
// FAILED when nothing is recording (not shown), or when the device could not
// be reset (shown): the track is finished at once and the stream ends
// aborted at its next return, so no drain follows this stop.
DWORD RecordStop();
// DONE; FAILED, not shown, before WaveEngineInit.
DWORD RecordClose();
// The sound card's own round trip, which no device reports (measured once
// by the panel's calibration): every later aligned Record+Play takes this
// much more off the head of its recording. 0 at start.
void RecordSetRoundTrip(DWORD microseconds);

// Whether both streams are closed, their track files finished or let go.
BOOL EngineTracksSettled();
// Whether the playback stream is open: from PlaybackOpen to PlaybackClose,
// which the panel calls on the stream's end report.
BOOL PlaybackIsOpen();
// Gives up on streams whose devices did not give their buffers back in
// time: each stream is closed as far as its device lets it, the recording
// track finished with what reached it, the playback track let go.
void EngineAbandonTracks();
