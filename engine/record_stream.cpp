// The recording stream: records the recording track from the input device
// into a ring of sixteen buffers, writing each one to the track as the
// device returns it, and tells the panel once every buffer is back after a
// stop or a failed write.
//
// Record+Play aligns the recording's head: its frame i is what came in as
// playback frame i was heard. The devices' timing needs a moment into the
// take before it settles, so the first buffers that come back are held
// (neither written nor queued again) until enough timing pairs are in, or
// until half the ring is held, whichever comes first; the head is then
// trimmed or padded with silence and the held buffers go their usual way.
// Half the ring stays with the device meanwhile, so it never runs dry.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/levels.h"
#include "platform/user/user.h"
#include "platform/wave/wave_timing.h"
#include "trackfile/trackfile.h"

WORD RecordOpened;
WORD RecordRunning;
WORD RecordQueued;
BufferPool RecordPool;
DWORD RecordRoundTrip;
WORD RecordAligning;

// Timing pairs that settle the median to a fraction of a frame (the
// backends note every 20 ms or so: about half a second of a take).
#define ALIGN_PAIRS 24
#define ALIGN_HOLD_LIMIT (WAVE_BUFFER_COUNT / 2)

static WAVEHDR* RecordHeld[WAVE_BUFFER_COUNT];
static int RecordHeldCount;
// Bytes still to drop from the head of what comes back.
static DWORD RecordSkipBytes;

// The input device of this stream was lost; RecordCutShort: while the
// stream was running, so the user is told once the track is finished.
static WORD InputLost;
static WORD RecordCutShort;
static char RecordTrackName[TRACK_NAME_BUFFER];

static void RecordEnd(WPARAM outcome) {
    TrackWriter(TF_CLOSE, nullptr, nullptr);
    LevelsStop(NOTIFY_RECORDING);
    PostMessage(PanelWindow, MM_MCINOTIFY, outcome, MAKELONG(NOTIFY_RECORDING, 0));
    if (RecordCutShort) {
        RecordCutShort = 0;
        EngineTrackBox(
            "The sound device stopped during the recording. Everything recorded up "
            "to then is kept in %s.",
            RecordTrackName);
    }
}

void RecordSetFormat(const TrackFormat* format) {
    if (format == nullptr) return;
    RecordFormat.nChannels = format->channels;
    RecordFormat.wBitsPerSample = format->bitsPerSample;
    RecordFormat.nSamplesPerSec = format->samplesPerSec;
}

void RecordSetRoundTrip(DWORD microseconds) { RecordRoundTrip = microseconds; }

// Writes a returned buffer to the track, less what the head's trim still
// drops.
static WORD RecordWrite(WAVEHDR* h) {
    const DWORD n = h->dwBytesRecorded;
    if (RecordSkipBytes == 0) return TrackWriter(TF_BUFFER, nullptr, h);
    if (RecordSkipBytes >= n) {
        RecordSkipBytes -= n;
        return 0;
    }
    WAVEHDR rest = *h;
    rest.lpData += RecordSkipBytes;
    rest.dwBufferLength -= RecordSkipBytes;
    rest.dwBytesRecorded -= RecordSkipBytes;
    RecordSkipBytes = 0;
    return TrackWriter(TF_BUFFER, nullptr, &rest);
}

// Writes `frames` frames of silence to the track.
static WORD RecordPad(DWORD frames) {
    static char silence[4096];
    const DWORD align = RecordFormat.nBlockAlign;
    if (align == 0 || align > sizeof silence) return 0;
    std::memset(silence, RecordFormat.wBitsPerSample == 8 ? 0x80 : 0, sizeof silence);
    const DWORD chunk = sizeof silence / align * align;
    DWORD bytes = frames * align;
    while (bytes > 0) {
        WAVEHDR h = {};
        h.lpData = silence;
        h.dwBufferLength = h.dwBytesRecorded = bytes < chunk ? bytes : chunk;
        if (TrackWriter(TF_BUFFER, nullptr, &h) == TF_WRITEFAILED) return TF_WRITEFAILED;
        bytes -= h.dwBytesRecorded;
    }
    return 0;
}

// Where the recording's head is, in frames of the recording: what the
// devices' timing says (nothing when either keeps no clock) plus the sound
// card's own round trip.
static long RecordHeadFrames() {
    double frames = 0;
    unsigned pairs = 0;
    waveGetAlignment(OutputDevice, InputDevice, &frames, &pairs);
    frames += static_cast<double>(RecordRoundTrip) * RecordFormat.nSamplesPerSec / 1e6;
    return std::lround(frames);
}

static WORD RecordAlignReady() {
    if (RecordHeldCount >= ALIGN_HOLD_LIMIT) return 1;
    double frames = 0;
    unsigned pairs = 0;
    const MMRESULT r = waveGetAlignment(OutputDevice, InputDevice, &frames, &pairs);
    return r != MMSYSERR_NOERROR || pairs >= ALIGN_PAIRS;
}

// The write failed: the stream aborts, as at any failed write.
static void RecordAbort() {
    // Flags first: the returns the reset causes must find the stream
    // aborting.
    RecordRunning = 0;
    RecordAborted = 1;
    waveInReset(InputDevice);
    if (RecordQueued == 0) RecordEnd(MCI_NOTIFY_ABORTED);
}

// Gives a written buffer back to the running device. When the device takes
// it no more and nothing else is left to record into, the recording ends
// here with what it holds.
static void RecordRequeue(WAVEHDR* h) {
    if (waveInPrepareHeader(InputDevice, h, WAVE_HEADER_SIZE) == MMSYSERR_NOERROR) {
        if (waveInAddBuffer(InputDevice, h, WAVE_HEADER_SIZE) == MMSYSERR_NOERROR) {
            RecordQueued++;
            return;
        }
        waveInUnprepareHeader(InputDevice, h, WAVE_HEADER_SIZE);
    }
    if (RecordQueued == 0) {
        RecordRunning = 0;
        RecordEnd(MCI_NOTIFY_SUCCESSFUL);
    }
}

void RecordAlignNow() {
    if (!RecordAligning) return;
    RecordAligning = 0;
    const long head = RecordHeadFrames();
    RecordSkipBytes = head > 0 ? static_cast<DWORD>(head) * RecordFormat.nBlockAlign : 0;
    WORD failed = head < 0 && RecordPad(static_cast<DWORD>(-head)) == TF_WRITEFAILED;
    const int held = RecordHeldCount;
    for (int i = 0; i < held && !failed; i++) failed = RecordWrite(RecordHeld[i]) == TF_WRITEFAILED;
    RecordHeldCount = 0;
    if (!RecordRunning) return;
    if (failed) {
        // The held buffers stay off the device, as buffers the stream is
        // done with.
        RecordAbort();
        return;
    }
    for (int i = 0; i < held && RecordRunning; i++) RecordRequeue(RecordHeld[i]);
}

DWORD RecordOpen(WORD device, LPCSTR fileName) {
    if (!EngineInitialised || RecordOpened) return 1;
    if (EngineTakePool(&RecordPool) != 0) return 1;

    RecordFormat.wFormatTag = WAVE_FORMAT_PCM;
    RecordFormat.nBlockAlign = static_cast<WORD>(
        static_cast<WORD>(RecordFormat.nChannels * RecordFormat.wBitsPerSample) >> 3);
    RecordFormat.nAvgBytesPerSec = RecordFormat.nSamplesPerSec * RecordFormat.nBlockAlign;

    HWAVEIN handle = 0;
    if (waveInOpen(&handle, device, &RecordFormat, NotifyWindow, 0, CALLBACK_WINDOW) !=
            MMSYSERR_NOERROR ||
        handle == 0) {
        EngineGiveBackPool(&RecordPool);
        return 2;
    }
    InputDevice = handle;
    InputDeviceOpen = 1;
    InputLost = 0;
    RecordCutShort = 0;
    std::snprintf(RecordTrackName, sizeof RecordTrackName, "%s", fileName ? fileName : "");
    if (TrackWriter(TF_CREATE, fileName, nullptr) != 0) {
        if (waveInClose(InputDevice) == MMSYSERR_NOERROR) InputDeviceOpen = 0;
        EngineGiveBackPool(&RecordPool);
        return 1;
    }
    RecordRunning = 0;
    RecordQueued = 0;
    RecordOpened = 1;
    return 0;
}

DWORD RecordStart() {
    // Refused while running, and while a stop is still draining: counting
    // from 0 again would lose the buffers that are out.
    if (!EngineInitialised || !RecordOpened || RecordRunning || RecordQueued != 0) return 1;
    RecordQueued = 0;
    for (int i = 0; i < WAVE_BUFFER_COUNT; i++) {
        WAVEHDR* h = RecordPool.slot[i].header;
        const char* failure = nullptr;
        if (waveInPrepareHeader(InputDevice, h, WAVE_HEADER_SIZE) != MMSYSERR_NOERROR) {
            failure = "WaveInPrepareHeader Error";
        } else if (waveInAddBuffer(InputDevice, h, WAVE_HEADER_SIZE) != MMSYSERR_NOERROR) {
            waveInUnprepareHeader(InputDevice, h, WAVE_HEADER_SIZE);
            failure = "WaveInAddBuffer Error";
        }
        if (failure) {
            // The buffers already added stay with the device, which was
            // never started; RecordClose takes them back.
            EngineErrorBox(failure);
            TrackWriter(TF_CLOSE, nullptr, nullptr);
            return 1;
        }
        RecordQueued++;
    }
    waveInStart(InputDevice);
    RecordAborted = 0;
    RecordRunning = 1;
    RecordSkipBytes = 0;
    RecordHeldCount = 0;
    RecordAligning = PlaybackRunning && PlaybackForRecording;
    return 0;
}

void RecordReturn(WPARAM device, WAVEHDR* h) {
    // A return for a stream closed since, or for an earlier device, names a
    // header that may be freed memory: it is only compared, never used.
    if (!RecordOpened || !InputDeviceOpen || device != InputDevice ||
        !EnginePoolOwns(&RecordPool, h) || RecordQueued == 0)
        return;
    RecordQueued--;
    waveInUnprepareHeader(InputDevice, h, WAVE_HEADER_SIZE);
    if (!RecordAborted) LevelsTake(NOTIFY_RECORDING, h, h->dwBytesRecorded, RecordFormat);

    // Started on a device lost already: it hands every buffer straight back.
    if (RecordRunning && InputLost) {
        RecordRunning = 0;
        RecordCutShort = 1;
    }
    if (RecordRunning) {
        if (RecordAligning) {
            RecordHeld[RecordHeldCount++] = h;
            if (RecordAlignReady()) RecordAlignNow();
            return;
        }
        if (RecordWrite(h) == TF_WRITEFAILED) {
            RecordAbort();
            return;
        }
        RecordRequeue(h);
        return;
    }
    if (!RecordAborted) {
        // Stopping: every buffer back is written, the last one too, since it
        // may hold the end of what was recorded (0 bytes append nothing).
        if (RecordWrite(h) == TF_WRITEFAILED) RecordAborted = 1;
        if (RecordQueued == 0)
            RecordEnd(RecordAborted ? MCI_NOTIFY_ABORTED : MCI_NOTIFY_SUCCESSFUL);
        return;
    }
    // Aborting: nothing more is written.
    if (RecordQueued == 0) RecordEnd(MCI_NOTIFY_ABORTED);
}

void RecordLost(WPARAM device) {
    if (!RecordOpened || !InputDeviceOpen || device != InputDevice || InputLost) return;
    InputLost = 1;
    // A stop or an abort already draining ends as it would have.
    if (!RecordRunning) return;
    // What the head held back is written first.
    RecordAlignNow();
    if (!RecordRunning) return;
    // Every buffer the device held is back and written; the ones given to it
    // again come back empty and end the stream as a stop's drain does.
    RecordRunning = 0;
    RecordCutShort = 1;
    if (RecordQueued == 0) RecordEnd(MCI_NOTIFY_SUCCESSFUL);
}

DWORD RecordStop() {
    if (!EngineInitialised || !RecordOpened || !RecordRunning) return 1;
    // The held buffers go back to the device first, so that the reset
    // returns them with the rest, in order.
    RecordAlignNow();
    if (!RecordRunning) return 0;  // the head's write failed: aborting
    if (waveInReset(InputDevice) == MMSYSERR_NOERROR) {
        // The returns the reset causes are posted, so each is handled after
        // this flag is clear and written as part of the drain.
        RecordRunning = 0;
        return 0;
    }
    // The stream keeps running; with the track finished, the next write
    // fails and the stream ends aborted.
    TrackWriter(TF_CLOSE, nullptr, nullptr);
    EngineErrorBox("Cannot Reset Wave Device!");
    return 1;
}

// Takes the returns of the input device that are waiting to be handled off
// the queue unwritten, as a close must not leave them to touch a pool given
// back.
static void RecordTakeBack() {
    MSG msg;
    while (PeekMessage(&msg, NotifyWindow, MM_WIM_DATA, MM_WIM_DATA, PM_REMOVE)) {
        WAVEHDR* h = reinterpret_cast<WAVEHDR*>(msg.lParam);
        if (msg.wParam == InputDevice && EnginePoolOwns(&RecordPool, h))
            waveInUnprepareHeader(InputDevice, h, WAVE_HEADER_SIZE);
    }
}

DWORD RecordClose() {
    if (!EngineInitialised) return 1;
    if (RecordRunning) RecordStop();

    WORD poolStillLent = 0;
    if (RecordOpened && InputDeviceOpen) {
        // After a failed start the buffers added are with a device that was
        // never started, and it would not close while it holds them.
        if (RecordQueued != 0 && !RecordRunning) waveInReset(InputDevice);
        RecordTakeBack();
        MMRESULT closed = waveInClose(InputDevice);
        if (closed == WAVERR_STILLPLAYING && waveInReset(InputDevice) == MMSYSERR_NOERROR) {
            RecordTakeBack();
            closed = waveInClose(InputDevice);
        }
        if (closed == MMSYSERR_NOERROR) InputDeviceOpen = 0;
        // A device that keeps buffers may still write into them: their
        // memory is left to it rather than freed under it.
        poolStillLent = closed == WAVERR_STILLPLAYING;
    }
    // Finished already after a drain or a failure; a stream closed before
    // its drain ended keeps what was written before the close.
    if (RecordOpened) TrackWriter(TF_CLOSE, nullptr, nullptr);

    if (poolStillLent)
        EngineAbandonPool(&RecordPool);
    else
        EngineGiveBackPool(&RecordPool);
    RecordOpened = 0;
    RecordRunning = 0;
    RecordQueued = 0;
    RecordAligning = 0;
    RecordHeldCount = 0;
    return 0;
}
