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
// Threads: the thread that opens the device, before the device starts. It
// waits for PipeWire's answer at most kProbeMillis. Not on a thread of its
// own: libpipewire's set-up of a client (getpwuid among others) must not
// run beside the plugin's set-up of the next device.
#pragma once

namespace wave_pipewire {

constexpr int kProbeMillis = 500;

// Frames of the device's own rate that PipeWire holds on top of what
// snd_pcm_delay says, for a stream of this direction, rate and channels
// (output: before the speaker; input: after the microphone). 0 when
// libpipewire is not in the process (no PipeWire plugin opened the device)
// or PipeWire gives no answer in time.
double UnreportedFrames(bool output, unsigned rate, unsigned channels);

}  // namespace wave_pipewire
