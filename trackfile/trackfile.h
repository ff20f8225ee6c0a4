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
// The reader fills buffer->lpData, which must hold TRACK_FILL_BYTES bytes:
// all of them are written (zeros past the data), and dwBufferLength is
// overwritten with the count of track bytes. The writer appends the first
// dwBytesRecorded bytes (at most dwBufferLength).
#define TF_BUFFER 3
#define TF_CLOSE 4
// Results: 0 success, 1 failure already shown, and these two, whose values
// are fixed and on purpose the same as TF_BUFFER's and TF_CLOSE's:
#define TF_NODATA 3       // reader: nothing left
#define TF_WRITEFAILED 4  // writer: buffer not written, nothing shown

// File names: one limit throughout the program. A name holds at most
// TRACK_NAME_CHARS characters; TRACK_NAME_BUFFER bytes hold any such name in
// UTF-8 with its terminating zero, so no name is ever cut.
#define TRACK_NAME_CHARS 1023
#define TRACK_NAME_BUFFER 4096

// The reader fills device buffers of this size: the engine's data blocks
// (engine.h defines WAVE_BUFFER_BYTES as this; the size is stated here only).
#define TRACK_FILL_BYTES 31744
// The largest file the writer makes: a WAVE file's sizes are 32-bit, and a
// data size of 0xFFFFFFFF means "unknown, to the end of the file".
#define TRACK_FILE_LIMIT 0xFFFFFFFFu
// A data size of this value is taken as "up to the end of the file": the
// placeholder of a writer that could not seek back.
#define TRACK_SIZE_UNKNOWN 0xFFFFFFFFu

WORD TrackWriter(WORD operation, LPCSTR fileName, WAVEHDR* buffer);
WORD TrackReader(WORD operation, LPCSTR fileName, WAVEHDR* buffer);
// TRUE when the last recording ended because its file reached the largest
// size a WAVE file can describe (its TF_BUFFER then gave TF_WRITEFAILED;
// the file is finished, with every whole buffer before that point).
BOOL TrackWriterFull();

// The bytes of audio in the open playback track; 0 when none is open.
DWORD TrackReaderLength();

// Mixing results.
#define MIX_OK 0
#define MIX_FAILED 1
#define MIX_READFAILED 2
#define MIX_WRITEFAILED 3
#define MIX_JOURNALFAILED 4  // the undo record cannot be saved

// Mixes the recording track named in control 203 of `panel` into the
// playback track named in control 204, in place; shows its own messages.
// All or nothing: what the mix overwrites is saved first (the journal), any
// failure puts the playback track back as it was, and the saved bytes stay
// as the undo record of this overdub. An overdub that runs longer than a
// second shows its progress in control IDC_PLAYBACK_METER and keeps the
// panel painted.
void OverdubTracks(HWND panel);
// The same for two names given: the whole overdub after the names are read
// (`panel` 0: no progress shown, boxes owned by no window).
void OverdubFiles(HWND panel, LPCSTR recName, LPCSTR playName);
// Both files stand at the first byte of their "data" chunk's data; mixes
// `mixLength` bytes on worker threads, saving each segment into the journal
// that OverdubTracks has begun. A file that ends before `mixLength` is a
// failure: the caller clamps the length to what the files hold.
WORD OverdubMix8(HMMIO recording, HMMIO playback, DWORD mixLength);
WORD OverdubMix16(HMMIO recording, HMMIO playback, DWORD mixLength);

// At start-up: puts back the playback track of an overdub that did not
// finish (a crash, a kill, a power cut) and says so in a box owned by
// `panel`. FALSE when it could not (also said; the journal stays).
BOOL OverdubRecover(HWND panel);
// TRUE when the last overdub can be undone (its undo record is there).
BOOL OverdubUndoAvailable();
// Puts the playback track of the last overdub back as it was before it,
// byte for byte, and says which file it restored; refuses, saying so, when
// that file has changed since.
void OverdubUndo(HWND panel);
