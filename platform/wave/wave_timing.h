// Where each device's stream was in time: the seam through which a backend
// tells the engine how a recording lines up with the playback heard while it
// was made.
//
// A stream's frames are counted from 0, its first frame since it was opened
// or last halted (output: the first frame written; input: the first frame
// recorded after the start). A backend whose device keeps a clock notes
// snapshots as it learns them: for output "frame `frame` was at the speaker
// at time `nanos`", for input "frame `frame` was at the microphone at time
// `nanos`". Frames are fractional: the devices report time finer than a
// frame.
//
// Threads: the backend's own threads note and restart; the GUI thread
// (the engine) asks for the alignment. A mutex guards the notes, held only
// for the copy of a snapshot, never across a call into a device.
#pragma once

#include <cstdint>

#include "platform/wave/wave.h"

// The paired median of the two devices' snapshots since their last restart.
// *frames: the input frame that was recorded as output frame 0 was heard (a
// positive count: the recording holds that many frames from before the
// playback was heard; negative: it started that much late). *pairs: how
// many snapshot pairs went into it.
// Returns MMSYSERR_NOERROR with *pairs > 0 when both devices keep time;
// MMSYSERR_NOERROR with *frames = *pairs = 0 while they do and no pair has
// come in yet; WAVERR_BADFORMAT (*frames = *pairs = 0) when either device
// keeps no clock (a file, the scripted device), is not open, or the two keep
// different clocks: there is nothing to align, at once and for good;
// MMSYSERR_INVALHANDLE for a handle 0.
MMRESULT waveGetAlignment(HWAVEOUT output, HWAVEIN input, double* frames, unsigned* pairs);

namespace wave_timing {

// Which clock a backend's times are on: snapshots pair only on the same one.
enum class Clock { Monotonic, Realtime };

// Backend threads. The device keeps time on `clock` at `rate` frames a
// second; until this is called for a device, it counts as keeping none.
// A record snapshot pairs with the latest playback snapshot at most
// `pairWindowNanos` older than itself (the larger of the two devices'): as
// short as the backend's snapshots come often, so that the clocks' drift
// over the gap stays far below a frame.
void Timed(std::uint32_t handle, Clock clock, double rate, std::int64_t pairWindowNanos);
// Backend threads. The stream starts counting from 0 again: earlier
// snapshots are forgotten.
void Restart(std::uint32_t handle);
// Backend threads. A snapshot (see above); output snapshots are kept only
// while the stream plays steadily (the backend's judgement).
void Note(std::uint32_t handle, double frame, std::int64_t nanos);
// The same, at this moment of CLOCK_MONOTONIC.
void NoteNow(std::uint32_t handle, double frame);
// Backend, before it goes: the device's notes go with it.
void Forget(std::uint32_t handle);

}  // namespace wave_timing
