// The playback track: opened and checked, then read into one device buffer
// at a time until its "data" chunk is used up.
#include <cstring>

#include "engine/engine_shared.h"
#include "trackfile/trackfile.h"

static HMMIO ReaderFile;
static MMCKINFO ReaderRiffChunk;
static MMCKINFO ReaderChunk;
static DWORD ReaderRemaining;

static void ReaderForget() {
    if (ReaderFile != 0) mmioClose(ReaderFile, 0);
    ReaderFile = 0;
    ReaderRemaining = 0;
}

static WORD ReaderFail(LPCSTR message) {
    ReaderForget();
    EngineErrorBox(message);
    return 1;
}

static WORD ReaderOpen(LPCSTR fileName) {
    // Never expected: the stream closes a track before opening the next.
    ReaderForget();
    ReaderFile = mmioOpen(fileName, nullptr, MMIO_ALLOCBUF | MMIO_READ);
    if (ReaderFile == 0) {
        EngineErrorBox("Cannot read file!");
        return 1;
    }

    std::memset(&ReaderRiffChunk, 0, sizeof ReaderRiffChunk);
    if (mmioDescend(ReaderFile, &ReaderRiffChunk, nullptr, 0) != 0)
        return ReaderFail("Cannot read file!");
    if (ReaderRiffChunk.ckid != FOURCC_RIFF ||
        ReaderRiffChunk.fccType != mmioFOURCC('W', 'A', 'V', 'E'))
        return ReaderFail("Bad Wave Format!");

    std::memset(&ReaderChunk, 0, sizeof ReaderChunk);
    ReaderChunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    if (mmioDescend(ReaderFile, &ReaderChunk, &ReaderRiffChunk, MMIO_FINDCHUNK) != 0)
        return ReaderFail("Bad Riff Format!");
    // The chunk's own size plays no part: a longer chunk's rest is skipped
    // when it is left.
    if (mmioRead(ReaderFile, reinterpret_cast<char*>(&PlaybackFormat), sizeof(PCMWAVEFORMAT)) !=
        static_cast<LONG>(sizeof(PCMWAVEFORMAT)))
        return ReaderFail("Bad Riff Format!");
    if (PlaybackFormat.wFormatTag != WAVE_FORMAT_PCM) return ReaderFail("UnSupported Wave Format!");
    if (mmioAscend(ReaderFile, &ReaderChunk, 0) != 0) return ReaderFail("Cannot read file!");

    ReaderChunk.ckid = mmioFOURCC('d', 'a', 't', 'a');
    if (mmioDescend(ReaderFile, &ReaderChunk, &ReaderRiffChunk, MMIO_FINDCHUNK) != 0)
        return ReaderFail("Bad Format in Wave file!");
    ReaderRemaining = ReaderChunk.cksize;
    if (ReaderRemaining == TRACK_SIZE_UNKNOWN) {
        // A writer that could not seek back (or one cut short before it did)
        // left the placeholder: the data runs to the end of the file.
        MMIOIDENTITY file;
        if (mmioGetIdentity(ReaderFile, &file) != 0) return ReaderFail("Cannot read file!");
        const std::int64_t left = file.size - ReaderChunk.dwDataOffset;
        ReaderRemaining = left > 0 ? static_cast<DWORD>(left) : 0;
    }
    if (ReaderRemaining == 0) return ReaderFail("No wave data!");
    return 0;
}

static WORD ReaderBuffer(WAVEHDR* buffer) {
    if (ReaderRemaining == 0 || buffer == nullptr || buffer->lpData == nullptr) return TF_NODATA;
    const DWORD n = ReaderRemaining <= TRACK_FILL_BYTES ? ReaderRemaining : TRACK_FILL_BYTES;
    buffer->dwBufferLength = n;
    std::memset(buffer->lpData, 0, TRACK_FILL_BYTES);
    const LONG got = mmioRead(ReaderFile, buffer->lpData, static_cast<LONG>(n));
    if (got != static_cast<LONG>(n)) {
        // The file holds less than its chunk claims: what there is, in whole
        // sample frames, is played, and the track ends after it.
        const DWORD frame = PlaybackFormat.nBlockAlign > 0 ? PlaybackFormat.nBlockAlign : 1;
        buffer->dwBufferLength = got > 0 ? static_cast<DWORD>(got) / frame * frame : 0;
        return ReaderFail("Failed to read data chunk!");
    }
    ReaderRemaining -= n;
    return 0;
}

DWORD TrackReaderLength() { return ReaderFile ? ReaderChunk.cksize : 0; }

WORD TrackReader(WORD operation, LPCSTR fileName, WAVEHDR* buffer) {
    switch (operation) {
    case TF_OPEN:
        return ReaderOpen(fileName);
    case TF_BUFFER:
        return ReaderBuffer(buffer);
    case TF_CLOSE:
        ReaderForget();
        return 0;
    default:
        return 0;
    }
}
