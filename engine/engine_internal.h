// What the engine core shares with its two streams. Not for use outside
// engine/.
#pragma once

#include "engine/engine.h"
#include "engine/engine_test.h"  // the state the streams share

// The "header size" of every device buffer call.
#define WAVE_HEADER_SIZE ((UINT)sizeof(WAVEHDR))

// 0: all sixteen slots allocated, locked and their headers filled;
// 1: a block could not be had (shown), nothing kept.
WORD EngineTakePool(BufferPool* pool);
// Frees every block of a held pool; nothing happens for a pool not held.
void EngineGiveBackPool(BufferPool* pool);
// Forgets a pool without freeing it: for blocks a device may still write.
void EngineAbandonPool(BufferPool* pool);
WORD EnginePoolHeld(const BufferPool* pool);
// Whether `header` is one of the held pool's headers. Compares addresses
// only, so it is safe with the address of a header long given back.
WORD EnginePoolOwns(const BufferPool* pool, const WAVEHDR* header);

// Return handling, called by NotifyWndProc.
void PlaybackReturn(WPARAM device, WAVEHDR* header);
void RecordReturn(WPARAM device, WAVEHDR* header);
// Shows `text`, whose one %s is the track's name, in the engine's error box.
void EngineTrackBox(LPCSTR text, LPCSTR trackName);
// MM_WAVE_LOST: the device stopped for good. A running stream ends as at a
// stop, with a notice once its last buffer is back.
void PlaybackLost(WPARAM device);
void RecordLost(WPARAM device);

// The devices count as open from a successful open until a close of them
// succeeds.
extern WORD OutputDeviceOpen;
extern WORD InputDeviceOpen;
// Set by RecordSetRoundTrip.
extern DWORD RecordRoundTrip;

// Record+Play: set by PlaybackStart when the recording stream is open and
// not yet started, that is when the playback is the one the recording is
// made against.
extern WORD PlaybackForRecording;
// Settles the head of an aligning recording with the timing there is, and
// gives back the buffers it held: for a playback about to stop or close,
// whose timing goes with it.
void RecordAlignNow();
