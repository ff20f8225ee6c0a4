// Waveform-audio devices: one output and one input device, each with a queue
// of caller-owned buffers that come back as messages to a callback window.
//
// Threads: every call here is made on the GUI thread. Each open device has
// a device thread of its own that moves the bytes; it only ever reads and
// writes the data of buffers queued with it and posts their returns with
// PostMessage. It never calls back into the caller.
//
// Returns: every buffer handed over (waveOutWrite, waveInAddBuffer) comes back
// exactly once, in the order it was handed over, as a posted MM_WOM_DONE or
// MM_WIM_DATA (wParam: the device handle, lParam: the WAVEHDR's address),
// never from inside the call that caused it. waveOutReset / waveInReset
// return every queued buffer, a partly filled input buffer with what it
// holds. Close refuses (WAVERR_STILLPLAYING) while buffers are queued.
//
// A lost device (its sound server gone, the device unplugged, a call failing
// beyond recovery) returns every queued buffer, an input buffer with what it
// holds, then posts MM_WAVE_LOST once (wParam: the device handle, lParam: 0).
// From then on it returns every buffer handed to it at once (input: with 0
// bytes recorded); reset and close work as usual and return promptly.
#pragma once

#include "platform/wintypes.h"

typedef UINT MMRESULT;
typedef std::uint32_t HWAVEOUT;  // 0: none
typedef std::uint32_t HWAVEIN;   // 0: none

#define MMSYSERR_NOERROR 0
#define MMSYSERR_ERROR 1
#define MMSYSERR_BADDEVICEID 2
#define MMSYSERR_ALLOCATED 4
#define MMSYSERR_INVALHANDLE 5
#define MMSYSERR_NODRIVER 6
#define MMSYSERR_NOMEM 7
#define MMSYSERR_INVALPARAM 11
#define WAVERR_BADFORMAT 32
#define WAVERR_STILLPLAYING 33
#define WAVERR_UNPREPARED 34

#define WAVE_MAPPER 0xFFFF  // the desktop's default device
#define CALLBACK_WINDOW 0x00010000L

#define MM_WOM_OPEN 0x3BB
#define MM_WOM_CLOSE 0x3BC
#define MM_WOM_DONE 0x3BD  // 957
#define MM_WIM_OPEN 0x3BE
#define MM_WIM_CLOSE 0x3BF
#define MM_WIM_DATA 0x3C0   // 960
#define MM_WAVE_LOST 0x3D0  // the device stopped for good (see above)

#define WAVE_FORMAT_PCM 1

// The 16-byte PCM format record, also the body of a WAVE file's "fmt "
// chunk (little-endian, as this machine stores it).
struct PCMWAVEFORMAT {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
};
static_assert(sizeof(PCMWAVEFORMAT) == 16, "PCMWAVEFORMAT is the 16-byte fmt body");

#define WHDR_DONE 0x00000001
#define WHDR_PREPARED 0x00000002
#define WHDR_BEGINLOOP 0x00000004
#define WHDR_ENDLOOP 0x00000008
#define WHDR_INQUEUE 0x00000010

// The caller owns the header and its data; while queued, the device thread
// reads (output) or writes (input) lpData and the layer updates dwFlags and,
// for input, dwBytesRecorded. The "header size" argument of the buffer calls
// is sizeof(WAVEHDR).
struct WAVEHDR {
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};

// dwCallback: the callback window's HWND, with fdwOpen CALLBACK_WINDOW.
// Fails (nonzero, *handle untouched) when the device or the format cannot be
// had.
MMRESULT waveOutOpen(HWAVEOUT* handle, UINT deviceId, const PCMWAVEFORMAT* format,
                     DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize);
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize);
// Plays dwBufferLength bytes from lpData after the buffers queued before it.
MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT headerSize);
MMRESULT waveOutReset(HWAVEOUT device);
MMRESULT waveOutClose(HWAVEOUT device);

MMRESULT waveInOpen(HWAVEIN* handle, UINT deviceId, const PCMWAVEFORMAT* format,
                    DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize);
MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize);
// Queues an empty buffer; it is filled in queue order once the device runs,
// and comes back full (dwBytesRecorded = dwBufferLength) or, at a reset, with
// what it holds.
MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT headerSize);
MMRESULT waveInStart(HWAVEIN device);
MMRESULT waveInReset(HWAVEIN device);
MMRESULT waveInClose(HWAVEIN device);
