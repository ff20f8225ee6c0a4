// The engine core: the state both streams share, the notification window
// that the devices return their buffers to, the buffer pools, and the start
// and shutdown of the whole engine.
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/levels.h"
#include "engine/engine_test.h"
#include "platform/kernel/kernel.h"
#include "platform/user/user.h"
#include "trackfile/trackfile.h"

WORD EngineInitialised;
HWND PanelWindow;
HWAVEIN InputDevice;
HWAVEOUT OutputDevice;
WORD OutputDeviceOpen;
WORD InputDeviceOpen;

#define WAVE_CLASS_NAME "WAVEClass"
#define WAVE_BLOCK_FLAGS (GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE)

// ---------------------------------------------------------------------------
// Buffer pools.

WORD EnginePoolHeld(const BufferPool* pool) { return pool->slot[0].headerBlock != 0; }

WORD EnginePoolOwns(const BufferPool* pool, const WAVEHDR* header) {
    if (!EnginePoolHeld(pool) || header == nullptr) return 0;
    for (const BufferSlot& slot : pool->slot)
        if (slot.header == header) return 1;
    return 0;
}

static void FreeSlot(BufferSlot* slot) {
    if (slot->header) GlobalUnlock(slot->headerBlock);
    if (slot->data) GlobalUnlock(slot->dataBlock);
    if (slot->headerBlock) GlobalFree(slot->headerBlock);
    if (slot->dataBlock) GlobalFree(slot->dataBlock);
    std::memset(slot, 0, sizeof *slot);
}

WORD EngineTakePool(BufferPool* pool) {
    // A pool is taken only while none is held; one left over would be lost.
    EngineGiveBackPool(pool);
    for (int i = 0; i < WAVE_BUFFER_COUNT; i++) {
        BufferSlot* slot = &pool->slot[i];
        slot->headerBlock = GlobalAlloc(WAVE_BLOCK_FLAGS, sizeof(WAVEHDR));
        if (slot->headerBlock) slot->header = static_cast<WAVEHDR*>(GlobalLock(slot->headerBlock));
        if (slot->header) {
            slot->dataBlock = GlobalAlloc(WAVE_BLOCK_FLAGS, WAVE_BUFFER_BYTES);
            if (slot->dataBlock) slot->data = static_cast<char*>(GlobalLock(slot->dataBlock));
        }
        if (!slot->header || !slot->data) {
            // Slot 0's header block marks the pool as held: free from the
            // top down so that nothing is mistaken for a whole pool.
            for (int j = i; j >= 0; j--) FreeSlot(&pool->slot[j]);
            EngineErrorBox("Not enough memory for the wave buffers!");
            return 1;
        }
        WAVEHDR* h = slot->header;
        std::memset(h, 0, sizeof *h);
        h->lpData = slot->data;
        h->dwBufferLength = WAVE_BUFFER_BYTES;
        h->dwLoops = 1;
    }
    return 0;
}

void EngineGiveBackPool(BufferPool* pool) {
    if (!EnginePoolHeld(pool)) return;
    for (BufferSlot& slot : pool->slot) FreeSlot(&slot);
}

void EngineAbandonPool(BufferPool* pool) { std::memset(pool, 0, sizeof *pool); }

// ---------------------------------------------------------------------------
// The notification window.

LRESULT NotifyWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(NotifyWindow);
        return 0;
    case MM_WOM_DONE:
        PlaybackReturn(wParam, reinterpret_cast<WAVEHDR*>(lParam));
        return 0;
    case MM_WIM_DATA:
        RecordReturn(wParam, reinterpret_cast<WAVEHDR*>(lParam));
        return 0;
    case MM_WAVE_LOST:
        RecordLost(wParam);
        PlaybackLost(wParam);
        return 0;
    case WM_TIMER:
        if (wParam == LEVEL_TIMER_ID) LevelsTick();
        return 0;
    default:
        return DefWindowProc(window, message, wParam, lParam);
    }
}

DWORD WaveEngineInit(HWND panel, HINSTANCE instance) {
    if (EngineInitialised) {
        EngineErrorBox("ORVANE have been initialised!");
        return 1;
    }
    PanelWindow = panel;

    WNDCLASS wc = {};
    wc.style = CS_SAVEBITS;
    wc.lpfnWndProc = NotifyWndProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = instance;
    wc.hIcon = 0;
    wc.hCursor = LoadCursor(0, IDC_ARROW);
    wc.hbrBackground = 0;
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = WAVE_CLASS_NAME;
    // Registered already after an earlier start that failed or was shut
    // down: the class is the same, so go on.
    RegisterClass(&wc);

    NotifyWindow =
        CreateWindow(WAVE_CLASS_NAME, "", WS_POPUP, 0, 0, 0, 0, panel, 0, instance, nullptr);
    if (!NotifyWindow) {
        EngineErrorBox("Unable to create Window");
        return 1;
    }
    EngineInitialised = 1;
    return 0;
}

void EngineTrackBox(LPCSTR text, LPCSTR trackName) {
    // Room for any name a track can have (TRACK_NAME_BUFFER) and the words.
    char shown[TRACK_NAME_BUFFER + 256];
    std::snprintf(shown, sizeof shown, text, trackName);
    EngineErrorBox(shown);
}

BOOL EngineTracksSettled() { return !RecordOpened && !PlaybackOpened; }

BOOL PlaybackIsOpen() { return PlaybackOpened != 0; }

void EngineAbandonTracks() {
    if (RecordOpened) RecordClose();
    if (PlaybackOpened) PlaybackClose();
    LevelsAbandon(NOTIFY_RECORDING);
    LevelsAbandon(NOTIFY_PLAYBACK);
    // Whatever the devices did, neither track stays open.
    TrackWriter(TF_CLOSE, nullptr, nullptr);
    TrackReader(TF_CLOSE, nullptr, nullptr);
}

DWORD WaveEngineShutdown() {
    if (!EngineInitialised || RecordOpened || PlaybackOpened || PlaybackRunning || RecordRunning)
        return 1;
    SendMessage(NotifyWindow, WM_CLOSE, 0, 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Test seams.

WORD PlaybackPoolHeld() { return EnginePoolHeld(&PlaybackPool); }
WORD RecordPoolHeld() { return EnginePoolHeld(&RecordPool); }

void WaveEngineTestReset() {
    EngineGiveBackPool(&PlaybackPool);
    EngineGiveBackPool(&RecordPool);
    if (NotifyWindow && IsWindow(NotifyWindow)) DestroyWindow(NotifyWindow);
    EngineInitialised = 0;
    PanelWindow = 0;
    NotifyWindow = 0;
    InputDevice = 0;
    OutputDevice = 0;
    OutputDeviceOpen = 0;
    InputDeviceOpen = 0;
    PlaybackOpened = PlaybackRunning = SourceExhausted = PlaybackQueued = 0;
    RecordOpened = RecordRunning = RecordQueued = 0;
    RecordAborted = 0;
    PlaybackForRecording = 0;
    RecordAligning = 0;
    std::memset(&PlaybackFormat, 0, sizeof PlaybackFormat);
    std::memset(&RecordFormat, 0, sizeof RecordFormat);
}
