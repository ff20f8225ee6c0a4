// Level and running time of the two streams, for the panel's meters. The
// streams hand each buffer they take back from a device to LevelsTake; the
// panel gets MM_TRACKLEVEL and MM_TRACKTIME (engine.h), posted from a timer
// of the notification window, LEVEL_TICKS_PER_SECOND times a second while
// a stream runs. The audio is read where it lies, never copied.
//
// Threads: GUI thread only.
#pragma once

#include "platform/wave/wave.h"
#include "platform/wintypes.h"

#define LEVEL_TICKS_PER_SECOND 20
#define LEVEL_TIMER_ID 1

// The peak of `bytes` bytes of PCM audio in `format` (8-bit unsigned or
// 16-bit signed), as 0..32767; `clipped` is set when a sample reached full
// scale. Samples cut off at the end are left out.
WORD LevelPeak(const char* data, DWORD bytes, const PCMWAVEFORMAT& format, BOOL* clipped);

// `stream` NOTIFY_PLAYBACK or NOTIFY_RECORDING; `bytes` of `header` were
// just played or recorded.
void LevelsTake(WORD stream, const WAVEHDR* header, DWORD bytes, const PCMWAVEFORMAT& format);
// The stream ended: the panel is told its final time and silence.
void LevelsStop(WORD stream);
// The stream was given up with buffers a device never gave back: as
// LevelsStop, unless its end came already, so the next take counts from
// nought.
void LevelsAbandon(WORD stream);
// WM_TIMER of the notification window.
void LevelsTick();
