// The overdub's journal: what the mix is about to overwrite in the playback
// track, saved durably before the first byte changes, so that a failed or
// interrupted overdub is put back, and so that the last one can be undone.
//
// Where: $XDG_STATE_HOME/velmora/ (else ~/.local/state/velmora/), folder mode
// 0700. One journal at a time: the manifest "overdub.undo" and one slice
// file per worker thread, "overdub.undo.0" ... "overdub.undo.7".
//
// The manifest (little-endian):
//    0   8  "VLMUNDO1"
//    8   4  state: 1 the track may be part mixed (put it back at start-up),
//           2 the overdub finished (Undo OverDub puts it back)
//   12   4  number of slice files
//   16   8  nonce, new for every journal
//   24   8  the playback track's device, 32 8 its inode, 40 8 its size
//   48   8  its modification time in ns once finished (0 before)
//   56   4  length L of its absolute path
//   60   4  checksum of bytes 0..59 and the path
//   64   L  the path
// A manifest that does not check out was being written when the program
// stopped: nothing had changed yet, and it is simply removed.
//
// A slice file: index records from offset 0, 24 bytes each, in the order its
// thread saved its segments, and each segment's bytes at JOURNAL_DATA_BASE
// plus the segment's own offset in the track (a sparse file whose bytes lie
// at the same place within a page as in the track, so that neither copy is
// slowed by a misaligned buffer). A record:
//    0   8  the segment's offset in the track
//    8   4  its length
//   12   4  checksum of its saved bytes, seeded with the nonce and the offset
//   16   4  the record's number in its file
//   20   4  checksum of bytes 0..19, seeded with the nonce and the slice
// Both checksums are seeded, so a hole of zeros or a record of an older
// journal never passes. Recovery reads each file's records until the first
// that fails, and puts back every segment whose bytes check out.
//
// Order of durability: the old manifest is removed and its folder synced
// before a new manifest (state 1) is written and synced; the slice files are
// created and the folder synced; each segment's bytes and record are synced
// before the segment is rewritten in the track; after the whole mix the
// track is synced, and only then does the manifest say 2. Putting back ends
// with the track synced before the manifest is removed.
//
// Cost: one more write of every byte mixed and one fdatasync per 1 MiB
// segment. The slice files are written over by the next overdub (after the
// manifest is gone), so on the disk the journal takes as much room as the
// longest mix since the last Undo OverDub, which removes it.
#include "trackfile/overdub_journal.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "platform/user/user.h"

#define JOURNAL_MAGIC "VLMUNDO1"
#define JOURNAL_HEAD_BYTES 64
#define JOURNAL_RECORD_BYTES 24
#define JOURNAL_STATE_MIXING 1
#define JOURNAL_STATE_DONE 2

#define UNDO_DONE_MESSAGE "The last OverDub was undone: %s is back as it was before it."
#define UNDO_CHANGED_MESSAGE \
    "Sorry. %s has changed since the last OverDub, so the OverDub cannot be undone."
#define UNDO_FAILED_MESSAGE "Sorry. Cannot write to %s, so the last OverDub cannot be undone now."
#define UNDO_UNREADABLE_MESSAGE "Sorry. Cannot read the undo record of the last OverDub."
#define RECOVERED_MESSAGE \
    "The last OverDub of %s did not finish. The file is back as it was before it."
#define RECOVERY_FAILED_MESSAGE                                                                 \
    "Sorry. The last OverDub of %s did not finish, and the file cannot be put back now. It is " \
    "put back the next time the program starts."

struct JournalHead {
    DWORD state;
    DWORD slices;
    std::uint64_t nonce;
    MMIOIDENTITY track;
    char path[TRACK_NAME_BUFFER];
};

static JournalHead Journal;
static HMMIO JournalManifest;
static HMMIO JournalSlices[JOURNAL_MAX_SLICES];
static DWORD JournalRecords[JOURNAL_MAX_SLICES];

// ---- names -------------------------------------------------------------

static std::string JournalFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/velmora";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/velmora";
    return "";
}

static std::string ManifestName() {
    const std::string folder = JournalFolder();
    return folder.empty() ? "" : folder + "/overdub.undo";
}

static std::string SliceName(int slice) { return ManifestName() + "." + std::to_string(slice); }

// ---- checksums ---------------------------------------------------------

static std::uint64_t Load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Four independent lanes of multiply and rotate: fast enough to stay out of
// the mix's way, and any changed, moved or missing byte changes the sum.
DWORD JournalSum(const char* data, std::size_t n, std::uint64_t seed) {
    const std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h[4] = {seed ^ 0x243F6A8885A308D3ull, seed + k, ~seed, seed * k + n};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            const std::uint64_t x = (h[lane] ^ Load64(data + i + 8 * lane)) * k;
            h[lane] = (x << 29) | (x >> 35);
        }
    }
    for (; i < n; ++i) h[i & 3] = (h[i & 3] ^ static_cast<BYTE>(data[i])) * k + 1;
    std::uint64_t v = h[0] ^ (h[1] * 3) ^ (h[2] * 5) ^ (h[3] * 7);
    v ^= v >> 31;
    v *= k;
    v ^= v >> 29;
    return static_cast<DWORD>(v ^ (v >> 32));
}

static void Put(char* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
static std::uint64_t Get(const char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint64_t>(static_cast<BYTE>(p[i])) << (8 * i);
    return v;
}

// ---- the manifest ------------------------------------------------------

static MMRESULT WriteManifest() {
    const std::size_t pathBytes = std::strlen(Journal.path);
    char bytes[JOURNAL_HEAD_BYTES + TRACK_NAME_BUFFER];
    std::memcpy(bytes, JOURNAL_MAGIC, 8);
    Put(bytes + 8, Journal.state, 4);
    Put(bytes + 12, Journal.slices, 4);
    Put(bytes + 16, Journal.nonce, 8);
    Put(bytes + 24, Journal.track.device, 8);
    Put(bytes + 32, Journal.track.inode, 8);
    Put(bytes + 40, static_cast<std::uint64_t>(Journal.track.size), 8);
    Put(bytes + 48, static_cast<std::uint64_t>(Journal.track.modified), 8);
    Put(bytes + 56, pathBytes, 4);
    std::memcpy(bytes + JOURNAL_HEAD_BYTES, Journal.path, pathBytes);
    char summed[60 + TRACK_NAME_BUFFER];
    std::memcpy(summed, bytes, 60);
    std::memcpy(summed + 60, Journal.path, pathBytes);
    Put(bytes + 60, JournalSum(summed, 60 + pathBytes, 0), 4);
    const std::int64_t total = static_cast<std::int64_t>(JOURNAL_HEAD_BYTES + pathBytes);
    if (mmioWriteAt(JournalManifest, bytes, total, 0) != 0) return MMIOERR_CANNOTWRITE;
    return mmioSync(JournalManifest);
}

// Reads the manifest into Journal: TRUE when there is one that checks out.
static BOOL ReadManifest() {
    std::memset(&Journal, 0, sizeof Journal);
    const std::string name = ManifestName();
    if (name.empty()) return FALSE;
    const HMMIO file = mmioOpen(name.c_str(), nullptr, MMIO_READ);
    if (file == 0) return FALSE;
    char bytes[JOURNAL_HEAD_BYTES + TRACK_NAME_BUFFER];
    const std::int64_t got = mmioReadAt(file, bytes, sizeof bytes, 0);
    mmioClose(file, 0);
    if (got < JOURNAL_HEAD_BYTES || std::memcmp(bytes, JOURNAL_MAGIC, 8) != 0) return FALSE;
    const std::size_t pathBytes = Get(bytes + 56, 4);
    if (pathBytes == 0 || pathBytes >= TRACK_NAME_BUFFER ||
        static_cast<std::int64_t>(JOURNAL_HEAD_BYTES + pathBytes) > got)
        return FALSE;
    char summed[60 + TRACK_NAME_BUFFER];
    std::memcpy(summed, bytes, 60);
    std::memcpy(summed + 60, bytes + JOURNAL_HEAD_BYTES, pathBytes);
    if (Get(bytes + 60, 4) != JournalSum(summed, 60 + pathBytes, 0)) return FALSE;
    Journal.state = static_cast<DWORD>(Get(bytes + 8, 4));
    Journal.slices = static_cast<DWORD>(Get(bytes + 12, 4));
    Journal.nonce = Get(bytes + 16, 8);
    Journal.track.device = Get(bytes + 24, 8);
    Journal.track.inode = Get(bytes + 32, 8);
    Journal.track.size = static_cast<std::int64_t>(Get(bytes + 40, 8));
    Journal.track.modified = static_cast<std::int64_t>(Get(bytes + 48, 8));
    std::memcpy(Journal.path, bytes + JOURNAL_HEAD_BYTES, pathBytes);
    Journal.path[pathBytes] = '\0';
    if (Journal.slices > JOURNAL_MAX_SLICES) return FALSE;
    return Journal.state == JOURNAL_STATE_MIXING || Journal.state == JOURNAL_STATE_DONE;
}

static void CloseJournalFiles() {
    if (JournalManifest != 0) mmioClose(JournalManifest, 0);
    JournalManifest = 0;
    for (HMMIO& slice : JournalSlices) {
        if (slice != 0) mmioClose(slice, 0);
        slice = 0;
    }
}

// Makes the journal void: its manifest is removed, durably. What the slice
// files hold can then never pass for a later journal's (another nonce).
static BOOL InvalidateJournal() {
    CloseJournalFiles();
    const std::string manifest = ManifestName();
    if (manifest.empty()) return TRUE;
    if (mmioRemove(manifest.c_str()) != 0) return FALSE;
    return mmioSyncFolder(manifest.c_str()) == 0;
}

// Removes the journal, the manifest first.
static BOOL RemoveJournal() {
    if (!InvalidateJournal()) return FALSE;
    for (int slice = 0; slice < JOURNAL_MAX_SLICES; ++slice) mmioRemove(SliceName(slice).c_str());
    return TRUE;
}

// ---- the overdub's side ------------------------------------------------

WORD JournalBegin(LPCSTR playName, HMMIO play, int slices) {
    CloseJournalFiles();
    std::memset(&Journal, 0, sizeof Journal);
    const std::string folder = JournalFolder();
    if (folder.empty() || mmioCreateFolder(folder.c_str()) != 0) return MIX_JOURNALFAILED;
    if (!InvalidateJournal()) return MIX_JOURNALFAILED;

    std::error_code failed;
    const std::filesystem::path path = std::filesystem::canonical(playName, failed);
    if (failed || path.native().size() >= TRACK_NAME_BUFFER) return MIX_JOURNALFAILED;
    std::snprintf(Journal.path, sizeof Journal.path, "%s", path.c_str());
    if (mmioGetIdentity(play, &Journal.track) != 0) return MIX_JOURNALFAILED;
    Journal.track.modified = 0;
    Journal.state = JOURNAL_STATE_MIXING;
    Journal.slices = static_cast<DWORD>(slices);
    std::random_device entropy;
    Journal.nonce =
        (static_cast<std::uint64_t>(entropy()) << 32) ^ entropy() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());

    const std::string manifest = ManifestName();
    JournalManifest = mmioOpen(manifest.c_str(), nullptr, MMIO_CREATE | MMIO_READWRITE);
    BOOL ok = JournalManifest != 0 && WriteManifest() == 0;
    for (int slice = 0; ok && slice < slices; ++slice) {
        JournalRecords[slice] = 0;
        // The last overdub's slice files are written over, not emptied: their
        // pages are there already, and freeing and taking them again would
        // cost more than the mix.
        const std::string name = SliceName(slice);
        const DWORD flags =
            access(name.c_str(), F_OK) == 0 ? MMIO_READWRITE : MMIO_CREATE | MMIO_READWRITE;
        JournalSlices[slice] = mmioOpen(name.c_str(), nullptr, flags);
        ok = JournalSlices[slice] != 0;
    }
    if (ok) ok = mmioSyncFolder(manifest.c_str()) == 0;
    if (!ok) {
        RemoveJournal();
        return MIX_JOURNALFAILED;
    }
    return MIX_OK;
}

WORD JournalSave(int slice, const char* data, DWORD n, std::int64_t offset) {
    const HMMIO file = JournalSlices[slice];
    char record[JOURNAL_RECORD_BYTES];
    Put(record, static_cast<std::uint64_t>(offset), 8);
    Put(record + 8, n, 4);
    Put(record + 12, JournalSum(data, n, Journal.nonce ^ static_cast<std::uint64_t>(offset)), 4);
    Put(record + 16, JournalRecords[slice], 4);
    Put(record + 20, JournalSum(record, 20, Journal.nonce + static_cast<std::uint64_t>(slice)), 4);
    if (mmioWriteAt(file, data, n, JOURNAL_DATA_BASE + offset) != 0) return MIX_JOURNALFAILED;
    if (mmioWriteAt(file, record, JOURNAL_RECORD_BYTES,
                    std::int64_t{JOURNAL_RECORD_BYTES} * JournalRecords[slice]) != 0)
        return MIX_JOURNALFAILED;
    if (mmioSync(file) != 0) return MIX_JOURNALFAILED;
    ++JournalRecords[slice];
    return MIX_OK;
}

WORD JournalCommit(HMMIO play) {
    if (mmioSync(play) != 0) return MIX_WRITEFAILED;
    MMIOIDENTITY now;
    if (mmioGetIdentity(play, &now) != 0) return MIX_WRITEFAILED;
    Journal.track.modified = now.modified;
    Journal.state = JOURNAL_STATE_DONE;
    if (WriteManifest() != 0) return MIX_WRITEFAILED;
    CloseJournalFiles();
    return MIX_OK;
}

// Writes back into `play` every saved segment that checks out, then syncs
// it. The slice files are opened here, so this serves a journal left by
// another run as well as the one in progress.
static BOOL PutBack(HMMIO play) {
    CloseJournalFiles();
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[JOURNAL_SEGMENT_BYTES]);
    if (!buffer) return FALSE;
    for (DWORD slice = 0; slice < Journal.slices; ++slice) {
        const std::string name = SliceName(static_cast<int>(slice));
        const HMMIO file = mmioOpen(name.c_str(), nullptr, MMIO_READ);
        if (file == 0) {
            if (access(name.c_str(), F_OK) != 0) continue;  // never made: nothing was saved in it
            return FALSE;
        }
        BOOL ok = TRUE;
        for (DWORD i = 0; ok; ++i) {
            char record[JOURNAL_RECORD_BYTES];
            const std::int64_t got = mmioReadAt(file, record, JOURNAL_RECORD_BYTES,
                                                std::int64_t{JOURNAL_RECORD_BYTES} * i);
            if (got < 0) ok = FALSE;
            if (got != JOURNAL_RECORD_BYTES) break;
            if (Get(record + 20, 4) != JournalSum(record, 20, Journal.nonce + slice) ||
                Get(record + 16, 4) != i)
                break;
            const std::int64_t offset = static_cast<std::int64_t>(Get(record, 8));
            const DWORD n = static_cast<DWORD>(Get(record + 8, 4));
            if (n > JOURNAL_SEGMENT_BYTES) break;
            if (mmioReadAt(file, buffer.get(), n, JOURNAL_DATA_BASE + offset) != n) {
                ok = FALSE;
                break;
            }
            // Saved bytes that do not check out were never synced, so the
            // track's segment was never touched.
            if (Get(record + 12, 4) !=
                JournalSum(buffer.get(), n, Journal.nonce ^ static_cast<std::uint64_t>(offset)))
                continue;
            if (mmioWriteAt(play, buffer.get(), n, offset) != 0) ok = FALSE;
        }
        mmioClose(file, 0);
        if (!ok) return FALSE;
    }
    return mmioSync(play) == 0;
}

BOOL JournalRollback(HMMIO play) {
    if (!PutBack(play)) return FALSE;
    RemoveJournal();
    return TRUE;
}

// ---- recovery and undo -------------------------------------------------

static void JournalBox(HWND panel, LPCSTR format, UINT icon) {
    char text[TRACK_NAME_BUFFER + 200];
    std::snprintf(text, sizeof text, format, Journal.path);
    MessageBox(panel, text, icon == MB_ICONEXCLAMATION ? "Error Message" : "Undo OverDub",
               MB_OK | icon);
}

// The journal's track, opened for putting back; 0 when it is not the file
// the journal was made for (then the journal is of no use and is removed).
static HMMIO OpenJournalTrack(BOOL* replaced, BOOL checkUnchanged) {
    *replaced = FALSE;
    const HMMIO play = mmioOpen(Journal.path, nullptr, MMIO_READWRITE);
    if (play == 0) return 0;
    MMIOIDENTITY now;
    if (mmioGetIdentity(play, &now) != 0) {
        mmioClose(play, 0);
        return 0;
    }
    BOOL same = now.device == Journal.track.device && now.inode == Journal.track.inode &&
                now.size == Journal.track.size;
    if (checkUnchanged) same = same && now.modified == Journal.track.modified;
    if (!same) {
        mmioClose(play, 0);
        *replaced = TRUE;
        return 0;
    }
    return play;
}

BOOL OverdubRecover(HWND panel) {
    const std::string manifest = ManifestName();
    if (manifest.empty() || access(manifest.c_str(), F_OK) != 0) return TRUE;
    if (!ReadManifest()) {
        // Unfinished before anything changed.
        RemoveJournal();
        return TRUE;
    }
    if (Journal.state != JOURNAL_STATE_MIXING) return TRUE;
    BOOL replaced;
    const HMMIO play = OpenJournalTrack(&replaced, FALSE);
    if (play == 0) {
        if (replaced || access(Journal.path, F_OK) != 0) {
            RemoveJournal();
            return TRUE;
        }
        JournalBox(panel, RECOVERY_FAILED_MESSAGE, MB_ICONEXCLAMATION);
        return FALSE;
    }
    const BOOL ok = PutBack(play);
    mmioClose(play, 0);
    if (!ok) {
        JournalBox(panel, RECOVERY_FAILED_MESSAGE, MB_ICONEXCLAMATION);
        return FALSE;
    }
    RemoveJournal();
    JournalBox(panel, RECOVERED_MESSAGE, MB_ICONASTERISK);
    return TRUE;
}

BOOL OverdubUndoAvailable() { return ReadManifest() && Journal.state == JOURNAL_STATE_DONE; }

void OverdubUndo(HWND panel) {
    if (!ReadManifest()) {
        const std::string manifest = ManifestName();
        if (!manifest.empty() && access(manifest.c_str(), F_OK) == 0)
            MessageBox(panel, UNDO_UNREADABLE_MESSAGE, "Error Message", MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    if (Journal.state != JOURNAL_STATE_DONE) return;
    BOOL replaced;
    const HMMIO play = OpenJournalTrack(&replaced, TRUE);
    if (play == 0) {
        if (replaced || access(Journal.path, F_OK) != 0) {
            JournalBox(panel, UNDO_CHANGED_MESSAGE, MB_ICONEXCLAMATION);
            RemoveJournal();
        } else {
            JournalBox(panel, UNDO_FAILED_MESSAGE, MB_ICONEXCLAMATION);
        }
        return;
    }
    // From here on the journal says "put back at start-up", so that an undo
    // cut short is finished by the next start.
    Journal.state = JOURNAL_STATE_MIXING;
    JournalManifest = mmioOpen(ManifestName().c_str(), nullptr, MMIO_READWRITE);
    const BOOL marked = JournalManifest != 0 && WriteManifest() == 0;
    CloseJournalFiles();
    const BOOL ok = marked && PutBack(play);
    mmioClose(play, 0);
    if (!ok) {
        JournalBox(panel, UNDO_FAILED_MESSAGE, MB_ICONEXCLAMATION);
        return;
    }
    RemoveJournal();
    JournalBox(panel, UNDO_DONE_MESSAGE, MB_ICONASTERISK);
}
