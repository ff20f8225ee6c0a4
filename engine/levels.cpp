// The meters' levels and the running times. A returned buffer holds up to a
// few seconds of audio, far more than a meter may show as one reading: its
// peaks are taken per twentieth of a second when it comes back, and handed
// to the panel one per tick over the time the next buffer takes, so the
// meter moves at the tick rate one buffer behind the sound.
#include "engine/levels.h"

#include <cstdint>
#include <cstring>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "platform/user/user.h"

namespace {

// A 31,744-byte buffer of 8-bit mono at 11,025 Hz lasts 58 ticks.
constexpr int MAX_SLICES = 64;

struct StreamLevels {
    WORD peak[MAX_SLICES];
    BYTE clipped[MAX_SLICES];
    int slices;        // of the last buffer taken
    int next;          // the slice the next tick posts
    DWORD sliceBytes;  // audio per tick
    DWORD bytesPerSec;
    uint64_t before;   // bytes handled before the last buffer
    uint64_t through;  // ... and with it
};

StreamLevels Levels[2];
// The notification window whose timer runs, 0 when none does.
HWND TimerWindow;
// The ticks wake the GUI thread 20 times a second, each a wake-up that
// costs about as much as a stream's own (30-50 us on these machines).
BOOL MetersOn = TRUE;

StreamLevels& Of(WORD stream) { return Levels[stream == NOTIFY_RECORDING ? 1 : 0]; }

DWORD Milliseconds(uint64_t bytes, DWORD bytesPerSec) {
    return bytesPerSec ? static_cast<DWORD>(bytes * 1000 / bytesPerSec) : 0;
}

void Post(WORD stream, WORD peak, BOOL clipped, DWORD milliseconds) {
    PostMessage(PanelWindow, MM_TRACKLEVEL, stream, MAKELONG(peak, clipped ? 1 : 0));
    PostMessage(PanelWindow, MM_TRACKTIME, stream, static_cast<LPARAM>(milliseconds));
}

}  // namespace

WORD LevelPeak(const char* data, DWORD bytes, const PCMWAVEFORMAT& format, BOOL* clipped) {
    int peak = 0;
    BOOL full = FALSE;
    if (format.wBitsPerSample == 8) {
        const auto* s = reinterpret_cast<const unsigned char*>(data);
        int low = 255, high = 0;
        for (DWORD i = 0; i < bytes; ++i) {
            low = s[i] < low ? s[i] : low;
            high = s[i] > high ? s[i] : high;
        }
        if (bytes > 0) {
            peak = (high - 128 > 128 - low ? high - 128 : 128 - low) * 256;
            full = low == 0 || high == 255;
        }
    } else if (format.wBitsPerSample == 16) {
        int low = 32767, high = -32768;
        for (DWORD i = 0; i + 1 < bytes; i += 2) {
            int16_t v;
            std::memcpy(&v, data + i, 2);
            low = v < low ? v : low;
            high = v > high ? v : high;
        }
        if (bytes >= 2) {
            peak = -low > high ? -low : high;
            full = low == -32768 || high == 32767;
        }
    }
    if (clipped) *clipped = full;
    return static_cast<WORD>(peak > 32767 ? 32767 : peak);
}

void WaveEngineMeters(BOOL on) { MetersOn = on; }

void LevelsTake(WORD stream, const WAVEHDR* header, DWORD bytes, const PCMWAVEFORMAT& format) {
    if (!MetersOn) return;
    StreamLevels& l = Of(stream);
    const DWORD align = format.nBlockAlign ? format.nBlockAlign : 1;
    l.bytesPerSec = format.nAvgBytesPerSec;
    DWORD slice = format.nAvgBytesPerSec / LEVEL_TICKS_PER_SECOND / align * align;
    if (slice < align) slice = align;
    while (bytes / slice >= MAX_SLICES) slice *= 2;
    l.sliceBytes = slice;
    l.slices = 0;
    for (DWORD at = 0; at < bytes && header && header->lpData; at += slice) {
        BOOL clipped = FALSE;
        const DWORD n = bytes - at < slice ? bytes - at : slice;
        l.peak[l.slices] = LevelPeak(header->lpData + at, n, format, &clipped);
        l.clipped[l.slices] = clipped ? 1 : 0;
        l.slices++;
    }
    l.next = 0;
    l.before = l.through;
    l.through += bytes;
    if (TimerWindow != NotifyWindow || !IsWindow(TimerWindow)) {
        TimerWindow = SetTimer(NotifyWindow, LEVEL_TIMER_ID, 1000 / LEVEL_TICKS_PER_SECOND)
                          ? NotifyWindow
                          : 0;
    }
}

void LevelsTick() {
    WORD pending = 0;
    static const WORD streams[] = {NOTIFY_PLAYBACK, NOTIFY_RECORDING};
    for (WORD stream : streams) {
        StreamLevels& l = Of(stream);
        if (l.next >= l.slices) continue;
        const int i = l.next++;
        const uint64_t at = l.before + static_cast<uint64_t>(l.sliceBytes) * (i + 1);
        Post(stream, l.peak[i], l.clipped[i],
             Milliseconds(at < l.through ? at : l.through, l.bytesPerSec));
        pending = 1;
    }
    if (!pending && TimerWindow) {
        // Both meters have shown all they were given; the next buffer
        // starts the timer again.
        KillTimer(TimerWindow, LEVEL_TIMER_ID);
        TimerWindow = 0;
    }
}

void LevelsStop(WORD stream) {
    StreamLevels& l = Of(stream);
    // With the meters off there is nothing to end, unless they were on
    // while this stream ran.
    if (MetersOn || l.bytesPerSec) Post(stream, 0, FALSE, Milliseconds(l.through, l.bytesPerSec));
    std::memset(&l, 0, sizeof l);
}

void LevelsAbandon(WORD stream) {
    // Only a stream that took a buffer since its last stop has anything to end.
    if (Of(stream).bytesPerSec) LevelsStop(stream);
}
