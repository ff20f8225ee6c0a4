// The scripted device: the backend tests use instead of the sound card. The
// test decides when each queued buffer comes back and what is recorded into
// it, and can make any device call fail. Nothing happens on its own: no
// thread, no timing. Returns are posted exactly as the real devices post
// them (see wave.h), so the test delivers them with DispatchPostedMessages.
//
// GUI thread only.
#pragma once

#include <vector>

#include "platform/wave/wave.h"

namespace ScriptedWave {

enum Call {
    OUT_OPEN,
    OUT_PREPARE,
    OUT_UNPREPARE,
    OUT_WRITE,
    OUT_RESET,
    OUT_CLOSE,
    IN_OPEN,
    IN_PREPARE,
    IN_UNPREPARE,
    IN_ADDBUFFER,
    IN_START,
    IN_RESET,
    IN_CLOSE,
    CALL_KINDS
};

// From now on the devices are scripted (true) or the sound card's (false,
// the default). Switch only while no device is open.
void Use(bool scripted);

// Both devices closed, queues emptied, counters, logs and failures cleared.
void Reset();

// The nth call of `call` from now (1 = the next) fails with `result` and
// has no effect.
void FailCall(Call call, int nth = 1, MMRESULT result = MMSYSERR_ERROR);
// Every call of `call` fails from now on until Reset (a busy device, say).
void FailAlways(Call call, MMRESULT result = MMSYSERR_ALLOCATED);

int CallCount(Call call);
const std::vector<Call>& CallLog();  // every call made, in order, failed ones too

bool OutputIsOpen();
bool InputIsOpen();
PCMWAVEFORMAT OutputFormat();  // as passed to the last successful open
PCMWAVEFORMAT InputFormat();
int OutputQueued();  // buffers written and not yet returned
int InputQueued();   // buffers added and not yet returned
bool InputStarted();

// The output device finishes the oldest queued buffer: its bytes are appended
// to PlayedBytes() and it is posted back. False when none is queued.
bool CompleteOutput();
const std::vector<BYTE>& PlayedBytes();

// A loopback cable with a delay: from now on the output plays each buffer as
// soon as it is written, and what it plays comes back to the started input
// `delayBytes` later (zero bytes first: 16-bit silence), filling and
// returning input buffers as they fill. Played bytes wait for the input to
// start, as a recording from frame 0 of the playback would. Unless `heard`,
// the input records zero bytes in their place: a cable plugged into nothing.
// A negative delay ends the loopback; Reset ends it too.
void Loopback(long delayBytes, bool heard = true);

// The input device records `bytes` (at most the room left in the oldest
// queued buffer) into that buffer. With `complete` the buffer is then posted
// back with dwBytesRecorded set; otherwise it stays queued, partly filled,
// and a later call or a reset returns it. False when none is queued or the
// input was not started.
bool RecordInput(const std::vector<BYTE>& bytes, bool complete = true);

// The device stops for good, as a sound card does when its server goes
// away: every queued buffer comes back (the oldest input buffer with what
// was recorded into it), then MM_WAVE_LOST. False when the device is not
// open.
bool LoseOutput();
bool LoseInput();

}  // namespace ScriptedWave
