// The layer core: the table of open devices, the header bookkeeping of the
// buffer calls and the queue each backend fills or drains. The checks made
// here are the same for the sound card and the scripted device, so a test
// with the script sees the failures the program would meet for real.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/user/user.h"
#include "platform/wave/wave_internal.h"
#include "platform/wave/wave_script.h"

namespace wave_internal {

std::size_t DeviceQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

WAVEHDR* DeviceQueue::Peek(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < queue_.size() ? queue_[index] : nullptr;
}

bool DeviceQueue::RetireOldest(DWORD bytesRecorded) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    RetireLocked(bytesRecorded);
    return true;
}

void DeviceQueue::Append(WAVEHDR* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    header->dwFlags = (header->dwFlags & ~static_cast<DWORD>(WHDR_DONE)) | WHDR_INQUEUE;
    if (!output_) header->dwBytesRecorded = 0;
    queue_.push_back(header);
    // Nothing will move it any more: it comes back at once, still posted,
    // so the caller sees its return as it would any other.
    if (lost_.load()) RetireLocked(0);
}

void DeviceQueue::Lost(DWORD oldestBytesRecorded) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_.load()) return;
    lost_.store(true);
    DWORD bytes = oldestBytesRecorded;
    while (!queue_.empty()) {
        RetireLocked(bytes);
        bytes = 0;
    }
    if (callback_) PostMessage(callback_, MM_WAVE_LOST, handle_, 0);
}

bool DeviceQueue::Contains(const WAVEHDR* header) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(queue_.begin(), queue_.end(), header) != queue_.end();
}

void DeviceQueue::RetireAll(DWORD oldestBytesRecorded) {
    std::lock_guard<std::mutex> lock(mutex_);
    DWORD bytes = oldestBytesRecorded;
    while (!queue_.empty()) {
        RetireLocked(bytes);
        bytes = 0;
    }
}

void DeviceQueue::Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
}

void DeviceQueue::RetireLocked(DWORD bytesRecorded) {
    WAVEHDR* header = queue_.front();
    queue_.pop_front();
    if (!output_) header->dwBytesRecorded = std::min(bytesRecorded, header->dwBufferLength);
    header->dwFlags = (header->dwFlags & ~static_cast<DWORD>(WHDR_INQUEUE)) | WHDR_DONE;
    if (callback_) {
        PostMessage(callback_, output_ ? MM_WOM_DONE : MM_WIM_DATA, handle_,
                    reinterpret_cast<LPARAM>(header));
    }
}

}  // namespace wave_internal

namespace {

using wave_internal::Backend;
using wave_internal::DeviceQueue;

struct Device {
    std::unique_ptr<DeviceQueue> queue;
    std::unique_ptr<Backend> backend;  // declared last: goes first, while the queue lives
};

// GUI thread only.
struct DeviceTable {
    std::map<DWORD, Device> devices;
    DWORD nextHandle = 1;  // handles are never reused
};

DeviceTable& Table() {
    static DeviceTable table;
    return table;
}

Device* Find(DWORD handle, bool output) {
    auto& devices = Table().devices;
    auto it = devices.find(handle);
    if (it == devices.end() || it->second.queue->IsOutput() != output) return nullptr;
    return &it->second;
}

// The scripted failure of this call, if any (the call then has no effect).
MMRESULT Gate(ScriptedWave::Call call) {
    return wave_internal::ScriptActive() ? wave_internal::ScriptGate(call) : MMSYSERR_NOERROR;
}

// Only what no device could make sense of is refused here; channel counts
// and rates are the device's to take or refuse (the sound server or ALSA's
// plug layer converts what the card lacks).
bool IsDescribableFormat(const PCMWAVEFORMAT& f) {
    if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
    if (f.nChannels == 0 || f.nSamplesPerSec == 0) return false;
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
    const DWORD align = static_cast<DWORD>(f.nChannels) * f.wBitsPerSample / 8;
    return f.nBlockAlign == align && static_cast<std::uint64_t>(f.nAvgBytesPerSec) ==
                                         static_cast<std::uint64_t>(f.nSamplesPerSec) * align;
}

// The sound card's backend. The environment variable VELMORA_WAVE_BACKEND
// (alsa or pulse) forces one, read here at every open, so that tests reach
// each backend through the same sound server. Otherwise libpulse serves a
// real PulseAudio server that ALSA's "default" leads to, and ALSA the rest
// (wave_pulse.cpp says why).
std::unique_ptr<Backend> OpenDeviceBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format,
                                           MMRESULT* error) {
    const char* forced = std::getenv("VELMORA_WAVE_BACKEND");
    const std::string choice = forced ? forced : "";
    if (choice == "pulse" || (choice != "alsa" && wave_internal::DefaultIsPulse())) {
        std::unique_ptr<Backend> pulse =
            wave_internal::OpenPulseBackend(queue, format, choice == "pulse", error);
        if (pulse || *error != MMSYSERR_NOERROR) return pulse;
    }
    return wave_internal::OpenAlsaBackend(queue, format, error);
}

MMRESULT Open(bool output, DWORD* handle, UINT deviceId, const PCMWAVEFORMAT* format,
              DWORD_PTR dwCallback, DWORD fdwOpen) {
    if (MMRESULT r = Gate(output ? ScriptedWave::OUT_OPEN : ScriptedWave::IN_OPEN)) return r;
    if (!handle || !format) return MMSYSERR_INVALPARAM;
    if (deviceId != WAVE_MAPPER && deviceId != 0) return MMSYSERR_BADDEVICEID;
    HWND callback = 0;
    if (fdwOpen == CALLBACK_WINDOW) {
        callback = static_cast<HWND>(dwCallback);
        if (callback != dwCallback || !IsWindow(callback)) return MMSYSERR_INVALPARAM;
    } else if (fdwOpen != 0) {
        return MMSYSERR_INVALPARAM;
    }
    if (!IsDescribableFormat(*format)) return WAVERR_BADFORMAT;
    // One device per direction, as the program's card offers.
    if (wave_internal::OpenQueue(output)) return MMSYSERR_ALLOCATED;

    DeviceTable& table = Table();
    const DWORD h = table.nextHandle++;
    auto queue = std::make_unique<DeviceQueue>(h, output, callback);
    MMRESULT error = MMSYSERR_ERROR;
    std::unique_ptr<Backend> backend = wave_internal::ScriptActive()
                                           ? wave_internal::OpenScriptBackend(*queue, *format)
                                           : OpenDeviceBackend(*queue, *format, &error);
    if (!backend) return error ? error : MMSYSERR_ERROR;
    Device& device = table.devices[h];
    device.queue = std::move(queue);
    device.backend = std::move(backend);
    *handle = h;
    return MMSYSERR_NOERROR;
}

MMRESULT Prepare(bool output, DWORD handle, WAVEHDR* header, UINT size) {
    if (MMRESULT r = Gate(output ? ScriptedWave::OUT_PREPARE : ScriptedWave::IN_PREPARE)) return r;
    Device* d = Find(handle, output);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (!header->lpData && header->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
    if (d->queue->Contains(header)) return MMSYSERR_NOERROR;  // queued: prepared already
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT Unprepare(bool output, DWORD handle, WAVEHDR* header, UINT size) {
    if (MMRESULT r = Gate(output ? ScriptedWave::OUT_UNPREPARE : ScriptedWave::IN_UNPREPARE))
        return r;
    Device* d = Find(handle, output);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (d->queue->Contains(header)) return WAVERR_STILLPLAYING;
    header->dwFlags &= ~static_cast<DWORD>(WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT Queue(bool output, DWORD handle, WAVEHDR* header, UINT size) {
    if (MMRESULT r = Gate(output ? ScriptedWave::OUT_WRITE : ScriptedWave::IN_ADDBUFFER)) return r;
    Device* d = Find(handle, output);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (!header->lpData && header->dwBufferLength > 0) return MMSYSERR_INVALPARAM;
    if (d->queue->Contains(header)) return WAVERR_STILLPLAYING;
    d->queue->Append(header);
    if (!d->queue->IsLost()) d->backend->Queued();
    return MMSYSERR_NOERROR;
}

MMRESULT Reset(bool output, DWORD handle) {
    if (MMRESULT r = Gate(output ? ScriptedWave::OUT_RESET : ScriptedWave::IN_RESET)) return r;
    Device* d = Find(handle, output);
    if (!d) return MMSYSERR_INVALHANDLE;
    // A lost device holds nothing and its backend may be past answering.
    if (!d->queue->IsLost()) d->backend->Halt();
    return MMSYSERR_NOERROR;
}

MMRESULT Close(bool output, DWORD handle) {
    if (MMRESULT r = Gate(output ? ScriptedWave::OUT_CLOSE : ScriptedWave::IN_CLOSE)) return r;
    Device* d = Find(handle, output);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (d->queue->Size() > 0) return WAVERR_STILLPLAYING;
    d->backend.reset();
    Table().devices.erase(handle);
    return MMSYSERR_NOERROR;
}

}  // namespace

namespace wave_internal {

DeviceQueue* OpenQueue(bool output) {
    for (auto& entry : Table().devices)
        if (entry.second.queue->IsOutput() == output) return entry.second.queue.get();
    return nullptr;
}

void CloseAllDevices() {
    auto& devices = Table().devices;
    for (auto& entry : devices) {
        entry.second.backend.reset();
        entry.second.queue->Forget();
    }
    devices.clear();
}

}  // namespace wave_internal

MMRESULT waveOutOpen(HWAVEOUT* handle, UINT deviceId, const PCMWAVEFORMAT* format,
                     DWORD_PTR dwCallback, DWORD_PTR, DWORD fdwOpen) {
    return Open(true, handle, deviceId, format, dwCallback, fdwOpen);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) {
    return Prepare(true, device, header, headerSize);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) {
    return Unprepare(true, device, header, headerSize);
}
MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT headerSize) {
    return Queue(true, device, header, headerSize);
}
MMRESULT waveOutReset(HWAVEOUT device) { return Reset(true, device); }
MMRESULT waveOutClose(HWAVEOUT device) { return Close(true, device); }

MMRESULT waveInOpen(HWAVEIN* handle, UINT deviceId, const PCMWAVEFORMAT* format,
                    DWORD_PTR dwCallback, DWORD_PTR, DWORD fdwOpen) {
    return Open(false, handle, deviceId, format, dwCallback, fdwOpen);
}
MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) {
    return Prepare(false, device, header, headerSize);
}
MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) {
    return Unprepare(false, device, header, headerSize);
}
MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT headerSize) {
    return Queue(false, device, header, headerSize);
}
MMRESULT waveInStart(HWAVEIN device) {
    if (MMRESULT r = Gate(ScriptedWave::IN_START)) return r;
    Device* d = Find(device, false);
    if (!d) return MMSYSERR_INVALHANDLE;
    if (!d->queue->IsLost()) d->backend->Start();
    return MMSYSERR_NOERROR;
}
MMRESULT waveInReset(HWAVEIN device) { return Reset(false, device); }
MMRESULT waveInClose(HWAVEIN device) { return Close(false, device); }
