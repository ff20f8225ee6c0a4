// The playback stream: plays the playback track through the output device
// from a ring of sixteen buffers, refilling each one as the device returns
// it, and tells the panel once every buffer is back after the track ran out
// or the stream was stopped.
#include <cstdio>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/levels.h"
#include "platform/user/user.h"
#include "trackfile/trackfile.h"

WORD PlaybackOpened;
WORD PlaybackRunning;
WORD SourceExhausted;
WORD PlaybackQueued;
BufferPool PlaybackPool;
WORD PlaybackForRecording;

// The output device of this stream was lost; PlaybackCutShort: while the
// stream was running, so the user is told once it has ended. PlaybackRanOut:
// the stream ended by itself, every buffer back, which is also how a loss
// that gave back the last buffers unplayed looks until MM_WAVE_LOST comes.
static WORD OutputLost;
static WORD PlaybackCutShort;
static WORD PlaybackRanOut;
static char PlaybackTrackName[TRACK_NAME_BUFFER];

static void PlaybackLostNotice() {
    EngineTrackBox(
        "The sound device stopped during the playback of %s. The track itself is "
        "unchanged.",
        PlaybackTrackName);
}

// Every buffer is back after the track ran out or a stop: the track is done
// with and the panel is told.
static void PlaybackEnd() {
    TrackReader(TF_CLOSE, nullptr, nullptr);
    PlaybackRanOut = PlaybackRunning;
    PlaybackRunning = 0;
    LevelsStop(NOTIFY_PLAYBACK);
    PostMessage(PanelWindow, MM_MCINOTIFY, MCI_NOTIFY_SUCCESSFUL, MAKELONG(NOTIFY_PLAYBACK, 0));
    if (PlaybackCutShort) {
        PlaybackCutShort = 0;
        PlaybackLostNotice();
    }
}

// After a failure that let a buffer rest. The message box in between
// dispatches returns, so the stream may have ended, or been closed, meanwhile.
static void PlaybackEndIfDrained() {
    if (PlaybackOpened && PlaybackRunning && PlaybackQueued == 0) PlaybackEnd();
}

DWORD PlaybackOpen(WORD device, LPCSTR fileName) {
    if (!EngineInitialised || PlaybackOpened) return 1;
    if (EngineTakePool(&PlaybackPool) != 0) return 1;

    if (TrackReader(TF_OPEN, fileName, nullptr) != 0) {
        TrackReader(TF_CLOSE, nullptr, nullptr);
        EngineGiveBackPool(&PlaybackPool);
        return 1;
    }
    HWAVEOUT handle = 0;
    if (waveOutOpen(&handle, device, &PlaybackFormat, NotifyWindow, 0, CALLBACK_WINDOW) !=
            MMSYSERR_NOERROR ||
        handle == 0) {
        TrackReader(TF_CLOSE, nullptr, nullptr);
        EngineGiveBackPool(&PlaybackPool);
        return 2;
    }
    OutputDevice = handle;
    OutputDeviceOpen = 1;
    OutputLost = 0;
    PlaybackCutShort = 0;
    PlaybackRanOut = 0;
    std::snprintf(PlaybackTrackName, sizeof PlaybackTrackName, "%s", fileName ? fileName : "");
    PlaybackRunning = 0;
    PlaybackQueued = 0;
    PlaybackOpened = 1;
    return 0;
}

DWORD PlaybackGetFormat(TrackFormat* format) {
    if (!PlaybackOpened || format == nullptr) return 1;
    format->bitsPerSample = PlaybackFormat.wBitsPerSample;
    format->channels = PlaybackFormat.nChannels;
    format->samplesPerSec = PlaybackFormat.nSamplesPerSec;
    return 0;
}

DWORD PlaybackStart() {
    // A stream still draining from a stop has buffers out: counting them
    // again from 0 would lose them.
    if (!EngineInitialised || !PlaybackOpened || PlaybackRunning || PlaybackQueued != 0) return 1;
    PlaybackQueued = 0;
    PlaybackForRecording = RecordOpened && !RecordRunning;
    for (int i = 0; i < WAVE_BUFFER_COUNT; i++) {
        WAVEHDR* h = PlaybackPool.slot[i].header;
        WORD r = TrackReader(TF_BUFFER, nullptr, h);
        if (r == TF_NODATA) {
            SourceExhausted = 1;
            return 0;
        }
        SourceExhausted = 0;
        if (r != 0) {
            // A read failure has been shown. Its box let the devices' returns
            // through, which may have ended the stream, or closed it, since;
            // else the buffer holds what could be read and is the last one.
            if (!PlaybackOpened || !OutputDeviceOpen || (i > 0 && !PlaybackRunning)) return 0;
            SourceExhausted = 1;
        }
        if (waveOutPrepareHeader(OutputDevice, h, WAVE_HEADER_SIZE) != MMSYSERR_NOERROR) {
            EngineErrorBox("WaveOutPrepareHeader Error");
            // Refused while earlier buffers are queued; PlaybackClose then
            // resets the device and closes it.
            if (waveOutClose(OutputDevice) == MMSYSERR_NOERROR) OutputDeviceOpen = 0;
            TrackReader(TF_CLOSE, nullptr, nullptr);
            return 1;
        }
        if (waveOutWrite(OutputDevice, h, WAVE_HEADER_SIZE) != MMSYSERR_NOERROR) {
            EngineErrorBox("Cannot Start Wave Out device!");
            TrackReader(TF_CLOSE, nullptr, nullptr);
            return 1;
        }
        PlaybackQueued++;
        PlaybackRunning = 1;
        if (SourceExhausted) return 0;
    }
    return 0;
}

void PlaybackReturn(WPARAM device, WAVEHDR* h) {
    // A return for a stream closed since, or for an earlier device, names a
    // header that may be freed memory: it is only compared, never used.
    if (!PlaybackOpened || !OutputDeviceOpen || device != OutputDevice ||
        !EnginePoolOwns(&PlaybackPool, h) || PlaybackQueued == 0)
        return;
    PlaybackQueued--;
    waveOutUnprepareHeader(OutputDevice, h, WAVE_HEADER_SIZE);
    if (PlaybackRunning) LevelsTake(NOTIFY_PLAYBACK, h, h->dwBufferLength, PlaybackFormat);

    // Started on a device lost already: it hands every buffer straight back.
    if (PlaybackRunning && OutputLost) {
        PlaybackRunning = 0;
        PlaybackCutShort = 1;
    }
    if (SourceExhausted || !PlaybackRunning) {
        if (PlaybackQueued == 0) PlaybackEnd();
        return;
    }
    WORD r = TrackReader(TF_BUFFER, nullptr, h);
    if (r == TF_NODATA) {
        SourceExhausted = 1;
        if (PlaybackQueued == 0) PlaybackEnd();
        return;
    }
    if (r != 0) {
        // As in PlaybackStart: the box may have let the stream end or close.
        if (!PlaybackOpened || !OutputDeviceOpen || !PlaybackRunning) return;
        SourceExhausted = 1;
    }
    if (waveOutPrepareHeader(OutputDevice, h, WAVE_HEADER_SIZE) != MMSYSERR_NOERROR) {
        EngineErrorBox("waveOutPrepareHeader Error");
        TrackReader(TF_CLOSE, nullptr, nullptr);
        PlaybackEndIfDrained();
        return;
    }
    if (waveOutWrite(OutputDevice, h, WAVE_HEADER_SIZE) != MMSYSERR_NOERROR) {
        waveOutUnprepareHeader(OutputDevice, h, WAVE_HEADER_SIZE);
        EngineErrorBox("Cannot Start Wave Out device!");
        TrackReader(TF_CLOSE, nullptr, nullptr);
        PlaybackEndIfDrained();
        return;
    }
    PlaybackQueued++;
}

void PlaybackLost(WPARAM device) {
    if (!PlaybackOpened || !OutputDeviceOpen || device != OutputDevice || OutputLost) return;
    OutputLost = 1;
    if (PlaybackRunning) {
        // What the device held is back; what was written to it again comes
        // back unplayed and counts down as after a stop.
        PlaybackRunning = 0;
        PlaybackCutShort = 1;
        if (PlaybackQueued == 0) PlaybackEnd();
    } else if (PlaybackRanOut && PlaybackQueued == 0) {
        // The loss gave back the track's last buffers, which ended the
        // stream before this message came. A stop already draining ends as
        // it would have.
        PlaybackRanOut = 0;
        PlaybackLostNotice();
    }
}

DWORD PlaybackStop() {
    if (!EngineInitialised || !PlaybackOpened || !PlaybackRunning) return 1;
    if (RecordAligning) RecordAlignNow();
    if (waveOutReset(OutputDevice) == MMSYSERR_NOERROR) {
        // The returns the reset causes are posted, so each is handled after
        // this flag is clear and counts down without a refill.
        PlaybackRunning = 0;
        return 0;
    }
    // The stream keeps running; with the track closed every refill finds
    // nothing, so it runs out and ends as usual.
    TrackReader(TF_CLOSE, nullptr, nullptr);
    EngineErrorBox("Cannot reset wave playback!");
    return 0;
}

// Takes the returns of the output device that are waiting to be handled off
// the queue, as a close must not leave them to touch a pool given back.
static void PlaybackTakeBack() {
    MSG msg;
    while (PeekMessage(&msg, NotifyWindow, MM_WOM_DONE, MM_WOM_DONE, PM_REMOVE)) {
        WAVEHDR* h = reinterpret_cast<WAVEHDR*>(msg.lParam);
        if (msg.wParam == OutputDevice && EnginePoolOwns(&PlaybackPool, h))
            waveOutUnprepareHeader(OutputDevice, h, WAVE_HEADER_SIZE);
    }
}

// Headers a failed write left prepared and that no longer are with the device.
static void PlaybackUnprepareResting() {
    if (!EnginePoolHeld(&PlaybackPool)) return;
    for (BufferSlot& slot : PlaybackPool.slot) {
        if ((slot.header->dwFlags & WHDR_PREPARED) && !(slot.header->dwFlags & WHDR_INQUEUE))
            waveOutUnprepareHeader(OutputDevice, slot.header, WAVE_HEADER_SIZE);
    }
}

DWORD PlaybackClose() {
    if (!EngineInitialised) return 1;
    if (RecordAligning) RecordAlignNow();
    if (PlaybackRunning) PlaybackStop();

    WORD poolStillLent = 0;
    if (PlaybackOpened && OutputDeviceOpen) {
        PlaybackTakeBack();
        // Only once the device holds nothing may the headers be looked at.
        if (!PlaybackRunning) PlaybackUnprepareResting();
        MMRESULT closed = waveOutClose(OutputDevice);
        if (closed == WAVERR_STILLPLAYING && waveOutReset(OutputDevice) == MMSYSERR_NOERROR) {
            // Buffers are still with the device: a stop whose reset failed.
            PlaybackTakeBack();
            PlaybackUnprepareResting();
            closed = waveOutClose(OutputDevice);
        }
        if (closed == MMSYSERR_NOERROR) OutputDeviceOpen = 0;
        // A device that keeps buffers may still write into them: their
        // memory is left to it rather than freed under it.
        poolStillLent = closed == WAVERR_STILLPLAYING;
    }
    // A stream opened and never started still has its track open.
    if (PlaybackOpened) TrackReader(TF_CLOSE, nullptr, nullptr);

    if (poolStillLent)
        EngineAbandonPool(&PlaybackPool);
    else
        EngineGiveBackPool(&PlaybackPool);
    PlaybackOpened = 0;
    PlaybackRunning = 0;
    PlaybackQueued = 0;
    return 0;
}
