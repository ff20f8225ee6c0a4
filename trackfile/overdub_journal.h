// The overdub's journal, as the mixer uses it (its place and format are
// described in overdub_journal.cpp). GUI thread, except JournalSave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trackfile/trackfile.h"

// The mix works and saves the playback track in segments of this size, each
// worker thread on its own slice of them with its own journal file.
#define JOURNAL_SEGMENT_BYTES (1u << 20)
#define JOURNAL_MAX_SLICES 8
// Where a slice file's saved bytes begin: past room for the index records of
// any track a WAVE file can describe (4 GiB / 1 MiB records of 24 bytes).
#define JOURNAL_DATA_BASE (std::int64_t{1} << 20)

// Replaces any earlier journal by a new, empty one for the playback track
// `play` (named `playName`), with `slices` slice files, all on the disk
// before this returns. MIX_OK or MIX_JOURNALFAILED (nothing is left then).
WORD JournalBegin(LPCSTR playName, HMMIO play, int slices);
// Worker thread of slice `slice`, one call per segment in the order the
// slice is mixed: saves the segment's present bytes, `n` bytes at `offset`
// in the track, durably. MIX_OK or MIX_JOURNALFAILED.
WORD JournalSave(int slice, const char* data, DWORD n, std::int64_t offset);
// After the whole mix: the track is synced, then the journal kept as the
// undo record. MIX_OK or MIX_WRITEFAILED (the journal stays as it was).
WORD JournalCommit(HMMIO play);
// Puts back every saved segment into `play`, syncs it, and removes the
// journal. FALSE when that failed: the journal stays, for the next start.
BOOL JournalRollback(HMMIO play);

// The seeded checksum of the journal's records and saved bytes.
DWORD JournalSum(const char* data, std::size_t n, std::uint64_t seed);
