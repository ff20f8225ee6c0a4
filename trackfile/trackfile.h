// The WAVE files on disk: the writer of the recording track, the reader that
// feeds playback, and the overdub mixer.
//
// Threads: GUI thread only.
#pragma once

#include "platform/mmio/mmio.h"
#include "platform/wave/wave.h"
#include "platform/wintypes.h"

// Operation codes of TrackWriter and TrackReader.
#define TF_CREATE 1
#define TF_OPEN 2
#define TF_BUFFER 3
#define TF_CLOSE 4
// Results: 0 success, 1 failure already shown, and
#define TF_NODATA 3       // reader: nothing left
#define TF_WRITEFAILED 4  // writer: buffer not written, nothing shown

// File names: one limit throughout the program. A name holds at most
// TRACK_NAME_CHARS characters; TRACK_NAME_BUFFER bytes hold any such name in
// UTF-8 with its terminating zero, so no name is ever cut.
#define TRACK_NAME_CHARS 1023
#define TRACK_NAME_BUFFER 4096

// The reader fills device buffers of this size (the engine's data blocks).
#define TRACK_FILL_BYTES 31744

WORD TrackWriter(WORD operation, LPCSTR fileName, WAVEHDR* buffer);
WORD TrackReader(WORD operation, LPCSTR fileName, WAVEHDR* buffer);
// The bytes of audio in the open playback track; 0 when none is open.
DWORD TrackReaderLength();

// Mixing results.
#define MIX_OK 0
#define MIX_FAILED 1
#define MIX_READFAILED 2
#define MIX_WRITEFAILED 3

// Mixes the recording track named in control 203 of `panel` into the
// playback track named in control 204, in place; shows its own messages.
void OverdubTracks(HWND panel);
// Both files stand at the first byte of their "data" chunk's data; mixes
// `mixLength` bytes.
WORD OverdubMix8(HMMIO recording, HMMIO playback, DWORD mixLength);
WORD OverdubMix16(HMMIO recording, HMMIO playback, DWORD mixLength);
