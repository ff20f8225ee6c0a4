// The overdub: mixes the recording track into the playback track's file in
// place, all or nothing, on worker threads that each take a slice of the
// track, saving every segment into the journal before it is rewritten.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/mmio/workers.h"
#include "platform/user/user.h"
#include "res/resource.h"
#include "trackfile/overdub_journal.h"
#include "trackfile/overdub_kernel.h"
#include "trackfile/trackfile.h"

#define OVERDUB_READ_MESSAGE "Sorry. Cannot read the wave file."
#define OVERDUB_WRITE_MESSAGE "Sorry. Cannot write to the wave file."
#define OVERDUB_FORMAT_MESSAGE "Sorry. The file(s) must be a mono, 8-bit, PCM format wave file(s)."
#define OVERDUB_UNKNOWN_MESSAGE "Sorry. An unknown error has occurred."

static const FOURCC FOURCC_WAVE = mmioFOURCC('W', 'A', 'V', 'E');
static const FOURCC FOURCC_FMT = mmioFOURCC('f', 'm', 't', ' ');
static const FOURCC FOURCC_DATA = mmioFOURCC('d', 'a', 't', 'a');

#define OVERDUB_JOURNAL_MESSAGE                                                               \
    "Sorry. Cannot save what the OverDub would change (no room or no permission in the undo " \
    "folder), so the playback track was not changed."
#define OVERDUB_PUTBACK_MESSAGE                                                                 \
    "Sorry. Cannot write to the wave file, nor put it back as it was. It is put back the next " \
    "time the program starts."

// Worker threads, and journal slice files, of the overdub being prepared.
static int OverdubSlices = 1;

// A buffer that holds one segment, placed so that its first byte lies at
// the same offset within a page as the segment's first byte in its file:
// the kernel's copies run at full speed only then.
struct SegmentBuffer {
    std::unique_ptr<char[]> memory;
    char* at = nullptr;
    BOOL Allocate(std::int64_t fileOffset) {
        const std::size_t page = 4096;
        memory.reset(new (std::nothrow) char[JOURNAL_SEGMENT_BYTES + 2 * page]);
        if (!memory) return FALSE;
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(memory.get());
        const std::uintptr_t aligned = (start + page - 1) / page * page;
        at = reinterpret_cast<char*>(aligned) + static_cast<std::size_t>(fileOffset) % page;
        return TRUE;
    }
};

// One overdub's mix, shared by its worker threads: each takes a slice of
// whole segments; the first failure stops them all.
struct MixPlan {
    HMMIO recording, playback;
    std::int64_t recordingData, playbackData;  // file offsets of the data
    DWORD mixLength;
    int sampleBytes;
    int slices;
    DWORD segments;
    std::atomic<DWORD> segmentsDone{0};
    std::atomic<WORD> failure{MIX_OK};
};

static void MixFailed(MixPlan* plan, WORD result) {
    WORD none = MIX_OK;
    plan->failure.compare_exchange_strong(none, result);
}

// One worker: for each segment of its slice, read the playback bytes into
// the buffer the mix then works in, save them to the journal from that same
// buffer, mix the recording in and write the segment back in place.
static void MixSlice(MixPlan* plan, int slice) {
    SegmentBuffer play, rec;
    if (!play.Allocate(plan->playbackData) || !rec.Allocate(plan->recordingData)) {
        MixFailed(plan, MIX_FAILED);
        return;
    }
    const DWORD first = static_cast<DWORD>(std::uint64_t{plan->segments} * slice / plan->slices);
    const DWORD last =
        static_cast<DWORD>(std::uint64_t{plan->segments} * (slice + 1) / plan->slices);
    for (DWORD segment = first; segment < last; ++segment) {
        if (plan->failure.load() != MIX_OK) return;
        const std::int64_t from = std::int64_t{segment} * JOURNAL_SEGMENT_BYTES;
        const DWORD n = static_cast<DWORD>(
            std::min<std::int64_t>(JOURNAL_SEGMENT_BYTES, std::int64_t{plan->mixLength} - from));
        const std::int64_t at = plan->playbackData + from;
        if (mmioReadAt(plan->playback, play.at, n, at) != n)
            return MixFailed(plan, MIX_WRITEFAILED);
        const WORD saved = JournalSave(slice, play.at, n, at);
        if (saved != MIX_OK) return MixFailed(plan, saved);
        if (mmioReadAt(plan->recording, rec.at, n, plan->recordingData + from) != n)
            return MixFailed(plan, MIX_READFAILED);
        if (plan->sampleBytes == 1)
            OverdubKernel8(play.at, rec.at, n);
        else
            OverdubKernel16(play.at, rec.at, n / 2);
        if (mmioWriteAt(plan->playback, play.at, n, at) != 0)
            return MixFailed(plan, MIX_WRITEFAILED);
        ++plan->segmentsDone;
    }
}

// The panel's window while an overdub runs (0: none, as in the mixing
// routines' own tests), for its progress.
static HWND OverdubPanel;

// Waits for the workers. Past the first second the playback meter shows how
// far the mix is, and the panel is kept painted (the user's input waits).
static void AwaitMix(WorkerGroup* workers, MixPlan* plan) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    BOOL showing = FALSE;
    while (!workers->Wait(50)) {
        if (OverdubPanel == 0) continue;
        if (!showing && Clock::now() - start < std::chrono::seconds(1)) continue;
        showing = TRUE;
        const WPARAM permille = plan->segmentsDone.load() * WPARAM{1000} / plan->segments;
        SendDlgItemMessage(OverdubPanel, IDC_PLAYBACK_METER, MTM_SETPROGRESS, permille, 0);
        PumpPaintMessages();
    }
    if (showing)
        SendDlgItemMessage(OverdubPanel, IDC_PLAYBACK_METER, MTM_SETPROGRESS, MTM_NOPROGRESS, 0);
}

// The loop both routines share.
static WORD OverdubMix(HMMIO recording, HMMIO playback, DWORD mixLength, int sampleBytes) {
    MixPlan plan;
    plan.recording = recording;
    plan.playback = playback;
    plan.recordingData = mmioSeek(recording, 0, SEEK_CUR);
    plan.playbackData = mmioSeek(playback, 0, SEEK_CUR);
    if (plan.recordingData < 0 || plan.playbackData < 0) return MIX_FAILED;
    // Whole samples only: an odd last byte of a 16-bit track stays as it is.
    plan.mixLength = sampleBytes == 2 ? (mixLength & ~static_cast<DWORD>(1)) : mixLength;
    plan.sampleBytes = sampleBytes;
    plan.segments = static_cast<DWORD>((std::uint64_t{plan.mixLength} + JOURNAL_SEGMENT_BYTES - 1) /
                                       JOURNAL_SEGMENT_BYTES);
    plan.slices = OverdubSlices;
    if (plan.segments == 0) return MIX_OK;
    // The workers read and write past the service's buffers: let them go.
    if (mmioSetBuffer(recording, nullptr, 0, 0) != 0) return MIX_FAILED;
    if (mmioSetBuffer(playback, nullptr, 0, 0) != 0) return MIX_WRITEFAILED;
    std::vector<std::function<void()>> jobs;
    for (int slice = 0; slice < plan.slices; ++slice)
        jobs.push_back([&plan, slice] { MixSlice(&plan, slice); });
    {
        WorkerGroup workers(std::move(jobs));
        AwaitMix(&workers, &plan);
    }
    // Where the mix ended: the files stand after it, as the loop left them.
    if (mmioSeek(recording, plan.recordingData + plan.mixLength, SEEK_SET) < 0) return MIX_FAILED;
    if (mmioSeek(playback, plan.playbackData + plan.mixLength, SEEK_SET) < 0)
        return MIX_WRITEFAILED;
    return plan.failure.load();
}

WORD OverdubMix8(HMMIO recording, HMMIO playback, DWORD mixLength) {
    return OverdubMix(recording, playback, mixLength, 1);
}

WORD OverdubMix16(HMMIO recording, HMMIO playback, DWORD mixLength) {
    return OverdubMix(recording, playback, mixLength, 2);
}

// One track while it is checked.
struct OverdubTrack {
    HMMIO file;
    MMCKINFO riff;
    MMCKINFO chunk;
    PCMWAVEFORMAT format;
};

static LPCSTR OverdubPrepare(OverdubTrack* rec, OverdubTrack* play, LPCSTR recName,
                             LPCSTR playName) {
    rec->file = mmioOpen(recName, nullptr, MMIO_ALLOCBUF | MMIO_READ);
    if (rec->file == 0) return OVERDUB_READ_MESSAGE;
    play->file = mmioOpen(playName, nullptr, MMIO_ALLOCBUF | MMIO_READWRITE);
    if (play->file == 0) return OVERDUB_WRITE_MESSAGE;

    if (mmioDescend(rec->file, &rec->riff, nullptr, 0) != 0) return OVERDUB_READ_MESSAGE;
    if (mmioDescend(play->file, &play->riff, nullptr, 0) != 0) return OVERDUB_READ_MESSAGE;
    if (rec->riff.ckid != FOURCC_RIFF || rec->riff.fccType != FOURCC_WAVE)
        return OVERDUB_FORMAT_MESSAGE;
    if (play->riff.ckid != FOURCC_RIFF || play->riff.fccType != FOURCC_WAVE)
        return OVERDUB_FORMAT_MESSAGE;

    rec->chunk.ckid = FOURCC_FMT;
    if (mmioDescend(rec->file, &rec->chunk, &rec->riff, MMIO_FINDCHUNK) != 0)
        return OVERDUB_FORMAT_MESSAGE;
    play->chunk.ckid = FOURCC_FMT;
    if (mmioDescend(play->file, &play->chunk, &play->riff, MMIO_FINDCHUNK) != 0)
        return OVERDUB_FORMAT_MESSAGE;
    if (rec->chunk.cksize < sizeof(PCMWAVEFORMAT)) return OVERDUB_FORMAT_MESSAGE;
    if (play->chunk.cksize < sizeof(PCMWAVEFORMAT)) return OVERDUB_FORMAT_MESSAGE;

    const LONG formatBytes = static_cast<LONG>(sizeof(PCMWAVEFORMAT));
    if (mmioRead(rec->file, reinterpret_cast<char*>(&rec->format), formatBytes) != formatBytes)
        return OVERDUB_READ_MESSAGE;
    if (mmioRead(play->file, reinterpret_cast<char*>(&play->format), formatBytes) != formatBytes)
        return OVERDUB_READ_MESSAGE;
    if (rec->format.nChannels != play->format.nChannels) return OVERDUB_FORMAT_MESSAGE;
    if (rec->format.wBitsPerSample != play->format.wBitsPerSample) return OVERDUB_FORMAT_MESSAGE;

    if (mmioAscend(rec->file, &rec->chunk, 0) != 0) return OVERDUB_READ_MESSAGE;
    if (mmioAscend(play->file, &play->chunk, 0) != 0) return OVERDUB_READ_MESSAGE;

    rec->chunk.ckid = FOURCC_DATA;
    if (mmioDescend(rec->file, &rec->chunk, &rec->riff, MMIO_FINDCHUNK) != 0)
        return OVERDUB_FORMAT_MESSAGE;
    play->chunk.ckid = FOURCC_DATA;
    if (mmioDescend(play->file, &play->chunk, &play->riff, MMIO_FINDCHUNK) != 0)
        return OVERDUB_FORMAT_MESSAGE;
    return nullptr;
}

// Bytes of a "data" chunk that its file really holds: its size, or what is
// left of the file when that is less; the placeholder of a writer that could
// not seek back stands for all that is left.
static std::int64_t DataHeld(const OverdubTrack& track, std::int64_t fileSize) {
    const std::int64_t left = std::max<std::int64_t>(0, fileSize - track.chunk.dwDataOffset);
    if (track.chunk.cksize == TRACK_SIZE_UNKNOWN) return left;
    return std::min<std::int64_t>(left, track.chunk.cksize);
}

static LPCSTR MixMessage(WORD result) {
    switch (result) {
    case MIX_READFAILED:
        return OVERDUB_READ_MESSAGE;
    case MIX_WRITEFAILED:
        return OVERDUB_WRITE_MESSAGE;
    case MIX_JOURNALFAILED:
        return OVERDUB_JOURNAL_MESSAGE;
    default:
        return OVERDUB_UNKNOWN_MESSAGE;
    }
}

static LPCSTR OverdubRun(OverdubTrack* rec, OverdubTrack* play, LPCSTR playName) {
    // The playback track's format governs the mix; its samples beyond its
    // own "data" chunk are never touched, however long the recording is.
    const PCMWAVEFORMAT& mixFormat = play->format;
    int sampleBytes;
    if (mixFormat.wFormatTag == WAVE_FORMAT_PCM && mixFormat.wBitsPerSample == 8)
        sampleBytes = 1;
    else if (mixFormat.wFormatTag == WAVE_FORMAT_PCM && mixFormat.wBitsPerSample == 16)
        sampleBytes = 2;
    else
        return OVERDUB_FORMAT_MESSAGE;

    MMIOIDENTITY recFile, playFile;
    if (mmioGetIdentity(rec->file, &recFile) != 0) return OVERDUB_READ_MESSAGE;
    if (mmioGetIdentity(play->file, &playFile) != 0) return OVERDUB_WRITE_MESSAGE;
    // The mix covers what the playback track holds; a recording that holds
    // less than that of what its chunk claims cannot be mixed.
    const std::int64_t recLength =
        rec->chunk.cksize == TRACK_SIZE_UNKNOWN ? DataHeld(*rec, recFile.size) : rec->chunk.cksize;
    std::int64_t mixLength = std::min<std::int64_t>(recLength, DataHeld(*play, playFile.size));
    if (sampleBytes == 2) mixLength &= ~std::int64_t{1};
    if (mixLength > DataHeld(*rec, recFile.size)) return OVERDUB_READ_MESSAGE;
    if (mixLength == 0) return nullptr;  // nothing changes, and the last undo record stays

    const std::int64_t segments = (mixLength + JOURNAL_SEGMENT_BYTES - 1) / JOURNAL_SEGMENT_BYTES;
    const unsigned cores = std::thread::hardware_concurrency();
    OverdubSlices = static_cast<int>(std::min<std::int64_t>(
        std::min<unsigned>(JOURNAL_MAX_SLICES, cores == 0 ? 1 : cores), segments));
    WORD result = JournalBegin(playName, play->file, OverdubSlices);
    if (result != MIX_OK) return OVERDUB_JOURNAL_MESSAGE;

    result = sampleBytes == 1 ? OverdubMix8(rec->file, play->file, static_cast<DWORD>(mixLength))
                              : OverdubMix16(rec->file, play->file, static_cast<DWORD>(mixLength));
    if (result == MIX_OK) {
        if (mmioAscend(play->file, &play->chunk, 0) != 0 ||
            mmioAscend(play->file, &play->riff, 0) != 0)
            result = MIX_WRITEFAILED;
    }
    if (result == MIX_OK) result = JournalCommit(play->file);
    if (result == MIX_OK) return nullptr;
    // All or nothing: the playback track goes back to how it was.
    if (!JournalRollback(play->file)) return OVERDUB_PUTBACK_MESSAGE;
    return MixMessage(result);
}

void OverdubTracks(HWND panel) {
    char recName[TRACK_NAME_BUFFER];
    char playName[TRACK_NAME_BUFFER];
    std::memset(recName, 0, sizeof recName);
    GetDlgItemText(panel, IDC_RECORD_NAME, recName, sizeof recName);
    std::memset(playName, 0, sizeof playName);
    GetDlgItemText(panel, IDC_PLAYBACK_NAME, playName, sizeof playName);
    OverdubFiles(panel, recName, playName);
}

void OverdubFiles(HWND panel, LPCSTR recName, LPCSTR playName) {
    // An earlier overdub that did not finish is put back before another
    // touches any file.
    if (!OverdubRecover(panel)) return;

    OverdubTrack rec;
    OverdubTrack play;
    std::memset(&rec, 0, sizeof rec);
    std::memset(&play, 0, sizeof play);
    OverdubPanel = panel;
    LPCSTR message = OverdubPrepare(&rec, &play, recName, playName);
    if (message == nullptr) message = OverdubRun(&rec, &play, playName);

    OverdubPanel = 0;
    if (message != nullptr) MessageBox(panel, message, "Error Message", MB_OK | MB_ICONEXCLAMATION);
    if (rec.file != 0) mmioClose(rec.file, 0);
    if (play.file != 0) mmioClose(play.file, 0);
}
