// The delay that PipeWire's ALSA plugin leaves out of snd_pcm_delay.
//
// When a stream's rate differs from the graph's, PipeWire resamples it, and
// its resampler holds a fixed number of frames (at 44.1 kHz on a 48 kHz
// graph about 32 each way, 1.4 ms for a Record+Play; at 22.05 kHz 2.8 ms).
// PipeWire reports that figure with every stream's time
// (pw_stream_get_time_n, `buffered`), but the plugin adds only `delay`, and
// nothing of the plugin's own stream is reachable from outside it: neither
// its node's Latency params nor its properties carry the figure. So a
// device opened through the plugin asks PipeWire once, through a short-lived
// stream of its own set up as the plugin sets up its stream (the same
// direction, rate and channels, the same client configuration and
// application name), and adds what PipeWire says to its timing notes.
//
// Nothing of PipeWire is linked: the probe runs only when the plugin has
// already loaded libpipewire into this process, so a desktop without
// PipeWire needs none of it.
//
// Threads: Start and the destructor run on the thread that owns the device
// (its opening thread, then whoever ends the backend); Answered and Frames
// on any thread. The probe runs on a thread of its own for at most
// kProbeMillis, and the destructor waits for it at most kGiveUpMillis
// before leaving it to finish alone.
#pragma once

#include <memory>

namespace wave_pipewire {

class UnreportedDelay {
public:
    // Answered, 0: a device with nothing to add.
    UnreportedDelay() = default;
    ~UnreportedDelay();
    UnreportedDelay(const UnreportedDelay&) = delete;
    UnreportedDelay& operator=(const UnreportedDelay&) = delete;

    // Starts asking PipeWire for the delay of a stream of this direction,
    // rate and channels, if libpipewire is already loaded (by PipeWire's
    // ALSA plugin); otherwise the answer is 0 at once. Called once.
    void Start(bool output, unsigned rate, unsigned channels);

    // True once the figure is known, or known not to come (no PipeWire, no
    // answer within kProbeMillis: then 0).
    bool Answered() const;
    // Frames of the device's own rate that PipeWire holds on top of what
    // snd_pcm_delay says (output: before the speaker; input: after the
    // microphone). 0 until answered.
    double Frames() const;

    static constexpr int kProbeMillis = 2000;
    static constexpr int kGiveUpMillis = 200;

    struct Probe;  // shared with the probe's thread

private:
    std::shared_ptr<Probe> probe_;
};

}  // namespace wave_pipewire
