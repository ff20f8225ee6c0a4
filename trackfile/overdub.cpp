// The overdub: mixes the recording track into the playback track's file in
// place, working in the file service's own buffers.
#include <cstdio>
#include <cstring>

#include "platform/user/user.h"
#include "res/resource.h"
#include "trackfile/overdub_kernel.h"
#include "trackfile/trackfile.h"

#define OVERDUB_READ_MESSAGE "Sorry. Cannot read the wave file."
#define OVERDUB_WRITE_MESSAGE "Sorry. Cannot write to the wave file."
#define OVERDUB_FORMAT_MESSAGE "Sorry. The file(s) must be a mono, 8-bit, PCM format wave file(s)."
#define OVERDUB_UNKNOWN_MESSAGE "Sorry. An unknown error has occurred."

static const FOURCC FOURCC_WAVE = mmioFOURCC('W', 'A', 'V', 'E');
static const FOURCC FOURCC_FMT = mmioFOURCC('f', 'm', 't', ' ');
static const FOURCC FOURCC_DATA = mmioFOURCC('d', 'a', 't', 'a');

// Bytes left to take from a buffer; a state whose next byte lies past its
// end counts as used up, so that no span can reach outside the buffer.
static LONG Available(const MMIOINFO& info) {
    return info.pchNext < info.pchEndRead ? static_cast<LONG>(info.pchEndRead - info.pchNext) : 0;
}

// A 16-bit sample whose two bytes lie in two buffers of the file service
// (a malformed file: sample data at an odd offset, or a file that ends one
// byte into a sample) is mixed through plain reads and writes, so that it is
// kept whole. The buffers are handed
// back for it and taken again afterwards.
static WORD OverdubStraddling16(HMMIO recording, MMIOINFO* r, HMMIO playback, MMIOINFO* p,
                                BOOL* playbackEnded) {
    char rec[2];
    if (Available(*r) >= 2) {
        std::memcpy(rec, r->pchNext, 2);
        r->pchNext += 2;
    } else {
        if (mmioSetInfo(recording, r, 0) != 0) return MIX_FAILED;
        if (mmioRead(recording, rec, 2) != 2) return MIX_READFAILED;
        if (mmioGetInfo(recording, r, 0) != 0) return MIX_FAILED;
    }

    if (Available(*p) >= 2) {
        OverdubKernel16(p->pchNext, rec, 1);
        p->pchNext += 2;
        return MIX_OK;
    }
    p->dwFlags |= MMIO_DIRTY;
    if (mmioSetInfo(playback, p, 0) != 0) return MIX_WRITEFAILED;
    const std::int64_t at = mmioSeek(playback, 0, SEEK_CUR);
    if (at < 0) return MIX_WRITEFAILED;
    char play[2];
    const LONG got = mmioRead(playback, play, 2);
    if (got < 0) return MIX_WRITEFAILED;
    if (got < 2) {
        // The file ends inside the sample: its last byte is left as it is.
        *playbackEnded = TRUE;
        if (mmioGetInfo(playback, p, 0) != 0) return MIX_FAILED;
        return MIX_OK;
    }
    OverdubKernel16(play, rec, 1);
    if (mmioSeek(playback, at, SEEK_SET) != at) return MIX_WRITEFAILED;
    if (mmioWrite(playback, play, 2) != 2) return MIX_WRITEFAILED;
    if (mmioGetInfo(playback, p, 0) != 0) return MIX_FAILED;
    return MIX_OK;
}

// The loop both routines share. The per-sample buffer tests are made once
// per span: each pass mixes everything that both buffers hold.
static WORD OverdubMix(HMMIO recording, HMMIO playback, DWORD mixLength, int sampleBytes) {
    MMIOINFO r;
    MMIOINFO p;
    if (mmioGetInfo(recording, &r, 0) != 0) return MIX_FAILED;
    if (mmioGetInfo(playback, &p, 0) != 0) return MIX_FAILED;

    // Whole samples only: an odd last byte of a 16-bit track stays as it is.
    DWORD remaining = sampleBytes == 2 ? (mixLength & ~static_cast<DWORD>(1)) : mixLength;
    BOOL playbackEnded = FALSE;
    while (remaining > 0 && !playbackEnded) {
        if (Available(r) == 0) {
            if (mmioAdvance(recording, &r, MMIO_READ) != 0) return MIX_READFAILED;
            if (Available(r) == 0) return MIX_READFAILED;
        }
        if (Available(p) == 0) {
            // Written back, and the next part of the track read in.
            p.dwFlags |= MMIO_DIRTY;
            if (mmioAdvance(playback, &p, MMIO_READ) != 0) return MIX_WRITEFAILED;
            // The file holds less than its "data" chunk claims: the mix
            // covers what is there.
            if (Available(p) == 0) break;
        }
        DWORD span = remaining;
        if (static_cast<DWORD>(Available(r)) < span) span = static_cast<DWORD>(Available(r));
        if (static_cast<DWORD>(Available(p)) < span) span = static_cast<DWORD>(Available(p));
        if (sampleBytes == 1) {
            OverdubKernel8(p.pchNext, r.pchNext, span);
        } else {
            span &= ~static_cast<DWORD>(1);
            if (span == 0) {
                const WORD result = OverdubStraddling16(recording, &r, playback, &p, &playbackEnded);
                if (result != MIX_OK) return result;
                remaining -= 2;
                continue;
            }
            OverdubKernel16(p.pchNext, r.pchNext, span / 2);
        }
        r.pchNext += span;
        p.pchNext += span;
        remaining -= span;
    }

    if (mmioSetInfo(recording, &r, 0) != 0) return MIX_FAILED;
    p.dwFlags |= MMIO_DIRTY;
    if (mmioSetInfo(playback, &p, 0) != 0) return MIX_WRITEFAILED;
    return MIX_OK;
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

static LPCSTR OverdubRun(OverdubTrack* rec, OverdubTrack* play) {
    // The playback track's format governs the mix; its samples beyond its
    // own "data" chunk are never touched, however long the recording is.
    const PCMWAVEFORMAT& mixFormat = play->format;
    DWORD mixLength = rec->chunk.cksize;
    if (play->chunk.cksize < mixLength) mixLength = play->chunk.cksize;

    WORD result;
    if (mixFormat.wFormatTag == WAVE_FORMAT_PCM && mixFormat.wBitsPerSample == 8) {
        result = OverdubMix8(rec->file, play->file, mixLength);
    } else if (mixFormat.wFormatTag == WAVE_FORMAT_PCM && mixFormat.wBitsPerSample == 16) {
        result = OverdubMix16(rec->file, play->file, mixLength);
    } else {
        return OVERDUB_FORMAT_MESSAGE;
    }
    switch (result) {
    case MIX_OK: break;
    case MIX_READFAILED: return OVERDUB_READ_MESSAGE;
    case MIX_WRITEFAILED: return OVERDUB_WRITE_MESSAGE;
    default: return OVERDUB_UNKNOWN_MESSAGE;
    }

    if (mmioAscend(play->file, &play->chunk, 0) != 0) return OVERDUB_WRITE_MESSAGE;
    if (mmioAscend(play->file, &play->riff, 0) != 0) return OVERDUB_WRITE_MESSAGE;
    return nullptr;
}

void OverdubTracks(HWND panel) {
    char recName[TRACK_NAME_BUFFER];
    char playName[TRACK_NAME_BUFFER];
    std::memset(recName, 0, sizeof recName);
    GetDlgItemText(panel, IDC_RECORD_NAME, recName, sizeof recName);
    std::memset(playName, 0, sizeof playName);
    GetDlgItemText(panel, IDC_PLAYBACK_NAME, playName, sizeof playName);

    OverdubTrack rec;
    OverdubTrack play;
    std::memset(&rec, 0, sizeof rec);
    std::memset(&play, 0, sizeof play);
    LPCSTR message = OverdubPrepare(&rec, &play, recName, playName);
    if (message == nullptr) message = OverdubRun(&rec, &play);

    if (message != nullptr) MessageBox(panel, message, "Error Message", MB_OK | MB_ICONEXCLAMATION);
    if (rec.file != 0) mmioClose(rec.file, 0);
    if (play.file != 0) mmioClose(play.file, 0);
}
