// Inside the device layer: the seam between the layer core, which owns each
// open device's queue of headers and posts their returns, and a backend,
// which moves the bytes (the sound card through ALSA, or the test script).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/wave/wave.h"

namespace wave_internal {

// One open device's queue, shared by the GUI thread (which appends to it and,
// at a reset, empties it) and the backend's device thread (which reads and
// fills the queued buffers and retires them, oldest first).
//
// Contract: only the backend retires buffers, and only one thread of it at a
// time (a threaded backend retires on its device thread, also at a reset),
// so a header that thread got from Peek stays queued, and its data valid,
// until that same thread retires it.
class DeviceQueue {
public:
    DeviceQueue(DWORD handle, bool output, HWND callback)
        : handle_(handle), output_(output), callback_(callback) {}

    DWORD Handle() const { return handle_; }
    bool IsOutput() const { return output_; }

    // Any thread. Buffers queued and not yet retired.
    std::size_t Size() const;
    // Any thread. The index-th oldest queued buffer, nullptr past the end.
    WAVEHDR* Peek(std::size_t index) const;
    // Any thread (see the contract above). Marks the oldest buffer done
    // (input: with `bytesRecorded`) and posts its return. False when empty.
    bool RetireOldest(DWORD bytesRecorded);

    // Under the contract above, from Backend::Halt (on whichever thread the
    // backend retires from): returns every queued buffer, oldest first.
    void RetireAll(DWORD oldestBytesRecorded);

    // Any thread, idempotent: the device has stopped for good. Returns every
    // queued buffer (the oldest input buffer with `oldestBytesRecorded`),
    // then posts MM_WAVE_LOST; from then on every buffer appended comes back
    // at once (input: 0 bytes recorded). A backend calls it once it will
    // touch no queued buffer again.
    void Lost(DWORD oldestBytesRecorded = 0);
    bool IsLost() const { return lost_.load(); }

    // GUI thread: the layer core's own operations.
    void Append(WAVEHDR* header);
    bool Contains(const WAVEHDR* header) const;
    void Forget();  // drops every buffer unreturned

private:
    void RetireLocked(DWORD bytesRecorded);

    const DWORD handle_;
    const bool output_;
    const HWND callback_;  // 0: returns are marked done but not posted
    // Guards queue_ and the dwFlags / dwBytesRecorded of every queued header;
    // taken by the GUI thread and the device thread, never held across a call
    // into ALSA. Returns are posted under it so that they keep queue order.
    mutable std::mutex mutex_;
    std::deque<WAVEHDR*> queue_;
    std::atomic<bool> lost_{false};  // written under mutex_
};

// A backend for one open device. Created by the core at open, destroyed at
// close. Every member is called on the GUI thread and returns within a
// bounded time, whatever the sound server does. A backend with a device
// thread has that thread touch no buffer and no queue once its destructor
// has returned: it joins the thread, or, when the thread is stuck inside a
// call that does not come back, reports the device Lost and leaves the
// thread with everything it may still touch (the core forgets any buffer
// still queued, which happens only when the script closes every device).
// Halt is not called on a lost device.
class Backend {
public:
    virtual ~Backend() = default;
    // Buffers were appended to the queue.
    virtual void Queued() = 0;
    // Input: recording into the queued buffers begins.
    virtual void Start() = 0;
    // Stops moving bytes and returns every queued buffer (RetireAll, the
    // oldest input buffer with what it holds) before it returns itself.
    // Output then goes on playing what is written next; input waits for
    // Start.
    virtual void Halt() = 0;
};

// Opens the sound card's device through ALSA; on failure sets *error and
// returns nullptr. The queue outlives the backend.
//
// Lock order, wherever more than one is held: a backend's control lock, then
// the device queue's lock, then the posted-message queue's (PostMessage).
std::unique_ptr<Backend> OpenAlsaBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format,
                                         MMRESULT* error);

// Opens the device through the PulseAudio server's own client library
// (wave_pulse.cpp). Unless `anyServer`, a server that is PipeWire's stand-in
// is declined: nullptr with *error MMSYSERR_NOERROR. Other failures set
// *error.
std::unique_ptr<Backend> OpenPulseBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format,
                                          bool anyServer, MMRESULT* error);
// Whether ALSA's "default" device is the pulse plugin.
bool DefaultIsPulse();

// The scripted backend (wave_script.cpp). ScriptGate logs a call of the
// given ScriptedWave::Call kind and returns the failure scripted for it (0:
// none); the core asks it first in every call while the script is active.
#ifdef VELMORA_TEST_HOOKS
bool ScriptActive();
MMRESULT ScriptGate(int call);
std::unique_ptr<Backend> OpenScriptBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format);
#else
// The shipped program has no script: the devices are always the card's.
inline bool ScriptActive() { return false; }
inline MMRESULT ScriptGate(int) { return MMSYSERR_NOERROR; }
inline std::unique_ptr<Backend> OpenScriptBackend(DeviceQueue&, const PCMWAVEFORMAT&) {
    return nullptr;
}
#endif

// Core hooks used by the script: the open device of each direction.
DeviceQueue* OpenQueue(bool output);
void CloseAllDevices();  // forgets queued buffers without returning them

}  // namespace wave_internal
