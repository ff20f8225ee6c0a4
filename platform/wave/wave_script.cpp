// The scripted device: a backend without a thread whose buffers move only
// when the test says so, and the log and failure plan of every device call.
#include "platform/wave/wave_script.h"

#include <array>
#include <cstring>

#include "platform/wave/wave_internal.h"

namespace {

// Stands in for a sound device by moving queued buffers only on request, with one shared state
// holding the open devices, the call log, the planned failures and the bytes in transit. Opening a
// backend registers it there by direction, and its destructor takes it out again. The functions
// the test calls reach the devices through those two pointers and give a neutral answer when none
// is open. With the loopback on, played bytes pass through a buffer in the shared state to the
// input, pumped whenever a buffer is queued, a device starts or the loopback is set.
class ScriptBackend;

struct PlannedFailure {
    // Absolute, counted from the last Reset, not from when the failure was planned.
    int callNumber;  // fails when the call's count reaches this
    MMRESULT result;
};

// GUI thread only, like the script itself.
struct ScriptState {
    bool active = false;
    std::array<int, ScriptedWave::CALL_KINDS> counts{};
    std::vector<ScriptedWave::Call> log;
    std::array<std::vector<PlannedFailure>, ScriptedWave::CALL_KINDS> planned;
    std::array<MMRESULT, ScriptedWave::CALL_KINDS> always{};  // 0: none
    PCMWAVEFORMAT outputFormat{};
    PCMWAVEFORMAT inputFormat{};
    std::vector<BYTE> played;
    ScriptBackend* output = nullptr;  // the open scripted devices
    ScriptBackend* input = nullptr;
    bool loopback = false;
    bool loopbackHeard = true;
    std::vector<BYTE> looped;    // played, not yet recorded
    // Recorded bytes stay in front of this index and `looped` only grows, until Loopback or Reset
    // replaces it.
    std::size_t loopedHead = 0;  // the first byte of `looped` not recorded
};

ScriptState& State() {
    static ScriptState state;
    return state;
}

void PumpLoopback();

// Keeps a reference to the queue, which must outlive the backend. The state's pointers to backends
// don't own them.
class ScriptBackend final : public wave_internal::Backend {
public:
    ScriptBackend(wave_internal::DeviceQueue& queue, const PCMWAVEFORMAT& format) : queue_(queue) {
        ScriptState& s = State();
        if (queue.IsOutput()) {
            s.output = this;
            s.outputFormat = format;
        } else {
            s.input = this;
            s.inputFormat = format;
        }
    }
    ~ScriptBackend() override {
        ScriptState& s = State();
        // A device opened later in the same direction may have taken the slot, so only the
        // backend's own entry is cleared.
        if (s.output == this) s.output = nullptr;
        if (s.input == this) s.input = nullptr;
    }

    void Queued() override { PumpLoopback(); }
    void Start() override {
        started_ = true;
        PumpLoopback();
    }
    void Halt() override {
        started_ = false;
        // The count goes out before it is zeroed, so a partly filled buffer comes back with what
        // it holds.
        queue_.RetireAll(filled_);
        filled_ = 0;
    }

    wave_internal::DeviceQueue& Queue() { return queue_; }
    bool Started() const { return started_; }

    // Loopback: records what it can of `count` bytes into the queued
    // buffers, returning each as it fills; the bytes taken.
    std::size_t Loop(const BYTE* bytes, std::size_t count) {
        std::size_t taken = 0;
        while (started_ && taken < count) {
            WAVEHDR* h = queue_.Peek(0);
            if (!h) break;
            const std::size_t room = h->dwBufferLength - filled_;
            const std::size_t n = count - taken < room ? count - taken : room;
            if (n > 0) std::memcpy(h->lpData + filled_, bytes + taken, n);
            filled_ += static_cast<DWORD>(n);
            taken += n;
            if (filled_ == h->dwBufferLength) {
                queue_.RetireOldest(filled_);
                filled_ = 0;
            }
        }
        return taken;
    }

    // Doesn't ask whether the output was started. The bytes are copied before the buffer is given
    // back.
    bool CompleteOldest() {
        const WAVEHDR* h = queue_.Peek(0);
        if (!h) return false;
        ScriptState& s = State();
        if (h->lpData) {
            s.played.insert(s.played.end(), h->lpData, h->lpData + h->dwBufferLength);
            // Zeros of the same length keep the timing of the recording as if it had been heard.
            if (s.loopback && !s.loopbackHeard)
                s.looped.resize(s.looped.size() + h->dwBufferLength, 0);
            if (s.loopback && s.loopbackHeard)
                s.looped.insert(s.looped.end(), h->lpData, h->lpData + h->dwBufferLength);
        }
        return queue_.RetireOldest(0);
    }

    bool Record(const std::vector<BYTE>& bytes, bool complete) {
        WAVEHDR* h = queue_.Peek(0);
        if (!h || !started_) return false;
        const std::size_t room = h->dwBufferLength - filled_;
        // Bytes beyond the room are dropped, not carried into the next buffer.
        const std::size_t n = bytes.size() < room ? bytes.size() : room;
        if (n > 0) std::memcpy(h->lpData + filled_, bytes.data(), n);
        filled_ += static_cast<DWORD>(n);
        if (complete) {
            queue_.RetireOldest(filled_);
            filled_ = 0;
        }
        return true;
    }

    void Lose() {
        started_ = false;
        queue_.Lost(filled_);
        filled_ = 0;
    }

private:
    wave_internal::DeviceQueue& queue_;
    bool started_ = false;
    DWORD filled_ = 0;  // bytes recorded into the oldest queued buffer
};

// The output is drained first, so that what it has just played can reach the input in the same
// pass.
void PumpLoopback() {
    ScriptState& s = State();
    if (!s.loopback) return;
    if (s.output) {
        while (s.output->CompleteOldest()) {
        }
    }
    if (s.input) {
        s.loopedHead +=
            s.input->Loop(s.looped.data() + s.loopedHead, s.looped.size() - s.loopedHead);
    }
}

}  // namespace

namespace wave_internal {

bool ScriptActive() { return State().active; }

MMRESULT ScriptGate(int call) {
    ScriptState& s = State();
    if (call < 0 || call >= ScriptedWave::CALL_KINDS) return MMSYSERR_NOERROR;
    // Counted before the lookup, so a failure planned for the next call matches it. A planned
    // result is used once and goes before the standing one.
    const int count = ++s.counts[call];
    s.log.push_back(static_cast<ScriptedWave::Call>(call));
    auto& planned = s.planned[call];
    for (auto it = planned.begin(); it != planned.end(); ++it) {
        if (it->callNumber == count) {
            const MMRESULT result = it->result;
            planned.erase(it);
            return result;
        }
    }
    return s.always[call];
}

std::unique_ptr<Backend> OpenScriptBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format) {
    return std::make_unique<ScriptBackend>(queue, format);
}

}  // namespace wave_internal

namespace ScriptedWave {

void Use(bool scripted) { State().active = scripted; }

void Reset() {
    // Must come before the state is replaced: that clears the device pointers, and a backend still
    // open could no longer be reached.
    wave_internal::CloseAllDevices();
    ScriptState& s = State();
    const bool active = s.active;
    s = ScriptState{};
    s.active = active;
}

void FailCall(Call call, int nth, MMRESULT result) {
    if (call < 0 || call >= CALL_KINDS || nth < 1) return;
    ScriptState& s = State();
    // After 3 calls, an `nth` of 2 is stored as 5.
    s.planned[call].push_back(PlannedFailure{s.counts[call] + nth, result});
}

void FailAlways(Call call, MMRESULT result) {
    if (call < 0 || call >= CALL_KINDS) return;
    // MMSYSERR_NOERROR, being 0, lifts the standing failure.
    State().always[call] = result;
}

int CallCount(Call call) {
    if (call < 0 || call >= CALL_KINDS) return 0;
    return State().counts[call];
}

const std::vector<Call>& CallLog() { return State().log; }

bool OutputIsOpen() { return State().output != nullptr; }
bool InputIsOpen() { return State().input != nullptr; }
// Still answers after the device is closed, as the destructor leaves the format alone.
PCMWAVEFORMAT OutputFormat() { return State().outputFormat; }
PCMWAVEFORMAT InputFormat() { return State().inputFormat; }
int OutputQueued() { return State().output ? static_cast<int>(State().output->Queue().Size()) : 0; }
int InputQueued() { return State().input ? static_cast<int>(State().input->Queue().Size()) : 0; }
bool InputStarted() { return State().input && State().input->Started(); }

bool CompleteOutput() { return State().output && State().output->CompleteOldest(); }

const std::vector<BYTE>& PlayedBytes() { return State().played; }

void Loopback(long delayBytes, bool heard) {
    ScriptState& s = State();
    s.loopback = delayBytes >= 0;
    s.loopbackHeard = heard;
    // Bytes still waiting from an earlier loopback are dropped. With a delay of 4, an 8-byte
    // output buffer makes 12 bytes; a started 10-byte input buffer takes the 4 zeros and 6 played
    // bytes, and 2 wait.
    s.looped.assign(delayBytes > 0 ? static_cast<std::size_t>(delayBytes) : 0, 0);
    s.loopedHead = 0;
    PumpLoopback();
}

bool RecordInput(const std::vector<BYTE>& bytes, bool complete) {
    return State().input && State().input->Record(bytes, complete);
}

bool LoseOutput() {
    if (!State().output) return false;
    State().output->Lose();
    return true;
}

bool LoseInput() {
    if (!State().input) return false;
    State().input->Lose();
    return true;
}

}  // namespace ScriptedWave
