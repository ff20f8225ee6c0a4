// The recording track: a PCM WAVE file written straight from the device
// buffers, each one lent to the file service for exactly one write.
#include <cstring>

#include "engine/engine_shared.h"
#include "trackfile/trackfile.h"
#include "trackfile/trackfile_test.h"

// After every buffer the RIFF and "data" sizes in the file are brought up to
// date: a recording cut short by a crash (kill -9 included) is a finished
// file up to its last buffer, for every reader.
//
// A power cut is the other danger: the sizes must never claim more than the
// file holds on the disk. The file's space is reserved ahead, a few seconds
// at a time, its length synced with the reservation; a size then never
// claims past the length on the disk, and what the cut loses of the audio
// reads back as silence. The audio itself is synced once a second of it
// (a sync a buffer, 5 a second at 44.1 kHz stereo, was the largest part of
// a recording's CPU time), so a cut loses at most about the last second.
// Where the file system cannot reserve, every buffer is synced before the
// sizes that claim it are written, as the only other way to keep them true.

#ifdef VELMORA_TEST_HOOKS
std::int64_t TrackFileLimit = TRACK_FILE_LIMIT;
#define WRITER_LIMIT TrackFileLimit
#else
#define WRITER_LIMIT \
    std::int64_t { TRACK_FILE_LIMIT }
#endif

static HMMIO WriterFile;
static MMCKINFO WriterRiffChunk;
static MMCKINFO WriterChunk;
static MMIOINFO WriterBufferInfo;
static MMIOINFO WriterSavedInfo;
static std::int64_t WriterEnd;  // file offset past the last byte written
static BOOL WriterFull;
static std::int64_t WriterReserved;  // the length on the disk; 0 once reserving failed
static std::int64_t WriterUnsynced;  // bytes written since the last sync

// Reserved at a time: 2 MiB, or 8 seconds of audio when that is more.
static std::int64_t WriterReserveStep() {
    const std::int64_t seconds = std::int64_t{8} * RecordFormat.nAvgBytesPerSec;
    return seconds > (std::int64_t{2} << 20) ? seconds : (std::int64_t{2} << 20);
}

// Makes sure the length on the disk covers `end`; FALSE once the file
// system cannot reserve (the caller then syncs every buffer).
static BOOL WriterCover(std::int64_t end) {
    if (WriterReserved == 0) return FALSE;
    if (end <= WriterReserved) return TRUE;
    std::int64_t target = WriterEnd + WriterReserveStep();
    if (target > WRITER_LIMIT) target = WRITER_LIMIT;
    if (target < end) target = end;
    WriterReserved = mmioReserve(WriterFile, target) ? target : 0;
    return WriterReserved != 0;
}

BOOL TrackWriterFull() { return WriterFull; }

// Writes the two sizes as they stand at WriterEnd.
static BOOL WriterKeepSizes() {
    char field[4];
    const auto put = [&field](std::int64_t v) {
        for (int i = 0; i < 4; ++i) field[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(WriterEnd - 8);
    if (mmioWriteAt(WriterFile, field, 4, 4) != 0) return FALSE;
    put(WriterEnd - WriterChunk.dwDataOffset);
    return mmioWriteAt(WriterFile, field, 4, WriterChunk.dwDataOffset - 4) == 0;
}

// Closes the file after a failed step and shows that step's message; the
// file is closed before the box opens, so nothing stays open behind it.
static WORD WriterFail(LPCSTR message) {
    mmioClose(WriterFile, 0);
    WriterFile = 0;
    EngineErrorBox(message);
    return 1;
}

static WORD WriterCreate(LPCSTR fileName) {
    if (WriterFile != 0) {
        // Never expected: the caller closes a track before creating the
        // next. Dropping the old handle would leak it.
        mmioClose(WriterFile, 0);
        WriterFile = 0;
    }
    WriterFull = FALSE;
    WriterFile = mmioOpen(fileName, nullptr, MMIO_CREATE | MMIO_WRITE);
    if (WriterFile == 0) {
        EngineErrorBox("Cannot create input file!");
        return 1;
    }

    std::memset(&WriterRiffChunk, 0, sizeof WriterRiffChunk);
    WriterRiffChunk.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    WriterRiffChunk.cksize = 0;
    if (mmioCreateChunk(WriterFile, &WriterRiffChunk, MMIO_CREATERIFF) != 0)
        return WriterFail("Cannot create wave format chunk!");

    std::memset(&WriterChunk, 0, sizeof WriterChunk);
    WriterChunk.ckid = mmioFOURCC('f', 'm', 't', ' ');
    WriterChunk.cksize = sizeof(PCMWAVEFORMAT);
    if (mmioCreateChunk(WriterFile, &WriterChunk, 0) != 0)
        return WriterFail("Cannot create format chunk!");

    if (mmioWrite(WriterFile, reinterpret_cast<const char*>(&RecordFormat),
                  sizeof(PCMWAVEFORMAT)) != static_cast<LONG>(sizeof(PCMWAVEFORMAT)))
        return WriterFail("Cannot write wave format data!");

    if (mmioAscend(WriterFile, &WriterChunk, 0) != 0)
        return WriterFail("Cannot Ascend out of the wave format chunk!");

    WriterChunk.ckid = mmioFOURCC('d', 'a', 't', 'a');
    WriterChunk.cksize = 0;
    if (mmioCreateChunk(WriterFile, &WriterChunk, 0) != 0)
        return WriterFail("Cannot create data chunk!");
    WriterEnd = WriterChunk.dwDataOffset;
    if (!WriterKeepSizes()) return WriterFail("Cannot create data chunk!");

    if (mmioFlush(WriterFile, 0) != 0) return WriterFail("Unable to write data into file!");
    WriterReserved = WriterEnd;
    WriterUnsynced = 0;
    WriterCover(WriterEnd + 1);

    // The as-created state: both copies start from it, so that a track whose
    // first buffer fails still ends as a valid, empty file.
    if (mmioGetInfo(WriterFile, &WriterBufferInfo, 0) != 0)
        return WriterFail("Unable to write data into file!");
    WriterSavedInfo = WriterBufferInfo;
    return 0;
}

static WORD WriterBuffer(WAVEHDR* buffer) {
    if (WriterFile == 0 || buffer == nullptr) return TF_WRITEFAILED;
    const DWORD n = buffer->dwBytesRecorded;
    // An empty return (most of them after a stop) appends nothing; lending a
    // zero-length block would leave the file unbuffered with nothing to do.
    if (n == 0) return 0;
    if (n > buffer->dwBufferLength || buffer->lpData == nullptr) return TF_WRITEFAILED;
    // Whole buffers up to the largest file the sizes can describe, and not
    // a byte past it: the recording ends there (the panel says why).
    if (WriterEnd + n > WRITER_LIMIT) {
        WriterFull = TRUE;
        return TF_WRITEFAILED;
    }

    const BOOL covered = WriterCover(WriterEnd + n);
    mmioSetBuffer(WriterFile, buffer->lpData, static_cast<LONG>(n), 0);
    if (mmioGetInfo(WriterFile, &WriterBufferInfo, 0) != 0) return TF_WRITEFAILED;
    // The device has filled the whole block already.
    WriterBufferInfo.pchNext = WriterBufferInfo.pchEndWrite;
    WriterBufferInfo.dwFlags |= MMIO_DIRTY;
    if (mmioAdvance(WriterFile, &WriterBufferInfo, MMIO_WRITE) != 0) return TF_WRITEFAILED;
    WriterSavedInfo = WriterBufferInfo;
    WriterEnd += n;
    WriterUnsynced += n;
    if (!covered || WriterUnsynced >= RecordFormat.nAvgBytesPerSec) {
        if (mmioSync(WriterFile) != 0) return TF_WRITEFAILED;
        WriterUnsynced = 0;
    }
    if (!WriterKeepSizes()) return TF_WRITEFAILED;
    return 0;
}

static WORD WriterClose() {
    if (WriterFile == 0) return 0;
    mmioSetInfo(WriterFile, RecordAborted ? &WriterSavedInfo : &WriterBufferInfo, 0);
    // The block lent by the last TF_BUFFER is the device's again: drop it
    // before the sizes are written, or their bytes would pass through it.
    mmioSetBuffer(WriterFile, nullptr, 0, 0);

    if (mmioAscend(WriterFile, &WriterChunk, 0) != 0)
        return WriterFail("Cannot ascent out of the data chunk!");
    if (mmioAscend(WriterFile, &WriterRiffChunk, 0) != 0)
        return WriterFail("Cannot ascent out of the RIFF chunk!");
    // What is left of the reservations goes (also after reserving failed
    // on the way). Should that fail, the file is still finished: the tail
    // lies behind the RIFF chunk, zeros that every reader passes over.
    const DWORD riff = WriterRiffChunk.cksize;
    mmioTruncate(WriterFile, std::int64_t{WriterRiffChunk.dwDataOffset} + riff + (riff & 1));
    mmioClose(WriterFile, 0);
    WriterFile = 0;
    return 0;
}

WORD TrackWriter(WORD operation, LPCSTR fileName, WAVEHDR* buffer) {
    switch (operation) {
    case TF_CREATE:
        return WriterCreate(fileName);
    case TF_BUFFER:
        return WriterBuffer(buffer);
    case TF_CLOSE:
        return WriterClose();
    default:
        return 0;
    }
}
