// The sound card's devices through a PulseAudio server's own client library,
// for the one thing ALSA's pulse plugin cannot give: where each stream is in
// time, exactly enough to align a Record+Play take.
//
// Why a backend of its own, and when (measured on these machines):
// - Through the pulse plugin a take's offset between playback and recording
//   varied by 0 to 1,900 ms, and the plugin's snd_pcm_delay clamps a
//   monitor's latency to 0: estimates from it were 10 to 35 ms wrong in a
//   third of the takes.
// - libpulse's raw timing snapshots (each stream's indices and latencies at
//   a timestamp), paired and taken as a median, were within 0.61 frames in
//   30 of 30 takes, resampled and under load too.
// - On PipeWire's PulseAudio server the same snapshots are 9 to 43 ms early
//   by a block delay it never reports, while PipeWire's own ALSA plugin
//   reports exactly. So this backend serves only a real PulseAudio server
//   that ALSA's "default" leads to; everything else stays with ALSA.
//
// Threads: the GUI thread opens, calls the Backend members and destroys.
// Everything else runs on the libpulse mainloop thread: every libpulse call
// after the open, every callback, every touch of the queued buffers. The GUI
// thread never takes the mainloop's lock: it sets a command and writes an
// eventfd the mainloop watches (a write that never blocks), and waits for a
// reset or a close to be carried out with a limit. A server that dies is
// seen within a few ms (the context fails) and no libpulse call blocks then;
// a server that hangs shows nothing, and the limit is what saves the GUI.
#include <alsa/asoundlib.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/wave/wave_internal.h"
#include "platform/wave/wave_timing.h"

namespace {

// How long the GUI thread waits for the server or the mainloop thread
// before it gives up on them.
constexpr auto kOpenLimit = std::chrono::milliseconds(1500);
constexpr auto kRequestLimit = std::chrono::milliseconds(1500);
// A server that hangs (stopped, say) says nothing at all: a stream whose
// timing requests have had no answer for this long is taken for lost (data
// coming in counts as an answer). A live server answers within
// milliseconds, and a stream without data coming in asks at least every
// kSlowTimingMicros.
constexpr pa_usec_t kSilentMicros = 2500000;
// Timing snapshots are asked for this often while a recording's head waits
// for them (the automatic updates alone are too few for a steady median);
// then only as often as the returns of played buffers need. Each request is
// a round trip that wakes the mainloop thread twice: over a 10 s take the
// fast ones were a third of both threads' CPU.
constexpr pa_usec_t kTimingMicros = 20000;
constexpr pa_usec_t kSlowTimingMicros = 500000;
// How many fast snapshots a stream takes once they count for the alignment
// (output: once kSettledSeconds have been heard; input: from its start).
// The engine holds a recording's head until 24 pairs are in, and an input
// snapshot pairs only with an output one taken at most kPairWindowNanos
// before it. In a take whose streams start together the output counts a
// few tenths of a second after the input, so 60 of each (1.2 s) leave some
// 30 pairs, and still 24 with an input that starts half a second late.
constexpr unsigned kFastSnapshots = 60;
// The server-side playback buffer (tlength) and the part of it it asks for
// at a time (minreq): the server wakes us when minreq is free, 5 times a
// second here (the server's default minreq, 20 times). With
// PA_STREAM_ADJUST_LATENCY the server gives the sink (tlength - 2 minreq) / 2
// of latency, 200 ms here: minreq = tlength / 2 leaves the sink none, and a
// null sink then renders in blocks of a few frames, so that a recording from
// its monitor came in 2,000 packets a second, each a wake-up of the input's
// mainloop thread (the "spin" seen with that setting). A larger minreq or
// tlength measured no cheaper. A reset drops the stream, so it is heard at
// once all the same.
constexpr pa_usec_t kPlaybackMicros = 800000;
constexpr pa_usec_t kRequestMicros = 200000;
// The capture fragment. A monitor source sends each block its sink renders
// (every 50 ms on a null sink) whatever the fragment, and a longer one would
// hold back more of the take's end at a stop, so it stays short.
constexpr pa_usec_t kFragmentMicros = 100000;
// Output snapshots count toward the alignment only this far into a stream
// (the server's start is still settling before).
constexpr double kSettledSeconds = 0.2;
// Snapshots come every 20 ms: a record snapshot pairs with a playback one
// at most this much older (the server's clock drifts from the system's).
constexpr std::int64_t kPairWindowNanos = 50'000'000;

struct MainloopFree {
    void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};

std::int64_t Nanos(const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000'000 +
           static_cast<std::int64_t>(tv.tv_usec) * 1000;
}

class PulseBackend final : public wave_internal::Backend {
public:
    enum class Opened { Yes, NotOurs, Failed };

    PulseBackend(wave_internal::DeviceQueue& queue, const PCMWAVEFORMAT& format, bool anyServer)
        : queue_(queue),
          anyServer_(anyServer),
          output_(queue.IsOutput()),
          frameBytes_(format.nBlockAlign),
          rate_(format.nSamplesPerSec),
          silence_(format.wBitsPerSample == 8 ? 0x80 : 0) {
        spec_.format = format.wBitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE;
        spec_.rate = format.nSamplesPerSec;
        spec_.channels = static_cast<std::uint8_t>(std::min<WORD>(format.nChannels, 255));
    }

    // GUI thread, once. Connects to the server and opens the stream;
    // *error is set when it fails.
    Opened Open(MMRESULT* error) {
        if (!pa_sample_spec_valid(&spec_) || frameBytes_ != pa_frame_size(&spec_)) {
            *error = WAVERR_BADFORMAT;
            return Opened::Failed;
        }
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        loop_.reset(pa_threaded_mainloop_new());
        if (wake_ < 0 || !loop_) {
            *error = MMSYSERR_NOMEM;
            return Opened::Failed;
        }
        api_ = pa_threaded_mainloop_get_api(loop_.get());
        context_ = pa_context_new(api_, "Velmora");
        if (!context_) {
            *error = MMSYSERR_NOMEM;
            return Opened::Failed;
        }
        // Set up before the mainloop thread runs, so that no lock is needed.
        wakeEvent_ = api_->io_new(api_, wake_, PA_IO_EVENT_INPUT, &PulseBackend::OnWake, this);
        pa_context_set_state_callback(context_, &PulseBackend::OnContextState, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
            pa_threaded_mainloop_start(loop_.get()) < 0) {
            *error = MMSYSERR_NODRIVER;
            return Opened::Failed;
        }
        running_ = true;
        std::unique_lock<std::mutex> lock(openMutex_);
        if (!openDone_.wait_for(lock, kOpenLimit, [&] { return phase_ != Phase::Connecting; })) {
            // A server that does not answer: the device counts as busy.
            *error = MMSYSERR_ALLOCATED;
            return Opened::Failed;
        }
        if (phase_ == Phase::Ready) return Opened::Yes;
        *error = phase_ == Phase::Refused ? WAVERR_BADFORMAT : MMSYSERR_NODRIVER;
        return phase_ == Phase::NotOurs ? Opened::NotOurs : Opened::Failed;
    }

    ~PulseBackend() override {
        if (running_) {
            if (!Request(Command::Quit)) {
                // The mainloop thread is stuck in the server's library: it
                // may never come back, so it and what it owns are left to
                // it rather than freed under it or joined for ever.
                abandoned_.store(true);
                (void)loop_.release();
                wave_timing::Forget(queue_.Handle());
                return;
            }
            pa_threaded_mainloop_stop(loop_.get());
        }
        // The mainloop thread has gone: what is left is freed here.
        if (wakeEvent_) api_->io_free(wakeEvent_);
        if (context_) pa_context_unref(context_);
        loop_.reset();
        if (wake_ >= 0) close(wake_);
        wave_timing::Forget(queue_.Handle());
    }

    // Every wake-up costs the mainloop thread as much as a server packet:
    // only one with something to do is sent. Input fills whatever is queued
    // as data comes in; output needs one only when it has written all it
    // had (the server's requests drive it otherwise).
    void Queued() override {
        queuedWanted_.store(true);
        if (output_ && starved_.exchange(false)) Wake();
    }
    void Start() override {
        startWanted_.store(true);
        Wake();
    }
    void Halt() override {
        if (!Request(Command::Halt)) Abandon();
    }

private:
    enum class Phase { Connecting, Ready, Refused, NotOurs, Failed };
    enum class Command { None, Halt, Quit };

    // ---- GUI thread -----------------------------------------------------

    // The mainloop thread missed a limit: it is to touch the queue no more,
    // and the device counts as lost.
    void Abandon() {
        if (!abandoned_.exchange(true)) queue_.Lost();
    }

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(wake_, &one, sizeof one);
    }

    // Hands a command to the mainloop thread and waits, with a limit, until
    // it has been carried out. False when the limit passed.
    bool Request(Command command) {
        if (abandoned_.load()) return false;
        std::unique_lock<std::mutex> lock(controlMutex_);
        command_ = command;
        const std::uint64_t ticket = ++requested_;
        Wake();
        return controlDone_.wait_for(lock, kRequestLimit, [&] { return done_ >= ticket; });
    }

    // ---- mainloop thread ------------------------------------------------

    void SetPhase(Phase phase) {
        std::lock_guard<std::mutex> lock(openMutex_);
        if (phase_ != Phase::Connecting) return;
        phase_ = phase;
        openDone_.notify_all();
    }

    static void OnContextState(pa_context* c, void* self) {
        auto* b = static_cast<PulseBackend*>(self);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            pa_operation_unref(pa_context_get_server_info(c, &PulseBackend::OnServerInfo, self));
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            b->SetPhase(Phase::Failed);
            b->Gone();
            break;
        default:
            break;
        }
    }

    static void OnServerInfo(pa_context*, const pa_server_info* info, void* self) {
        auto* b = static_cast<PulseBackend*>(self);
        // PipeWire's server names itself "PulseAudio (on PipeWire x.y.z)".
        if (!info ||
            (!b->anyServer_ && info->server_name && std::strstr(info->server_name, "PipeWire"))) {
            b->SetPhase(Phase::NotOurs);
            return;
        }
        b->timer_ = pa_context_rttime_new(b->context_, pa_rtclock_now() + kTimingMicros,
                                          &PulseBackend::OnTimer, self);
        b->NewStream();
    }

    // A fresh stream, counting from frame 0: at the open, and after a reset
    // once one is wanted. Input starts corked and runs from its Start.
    void NewStream() {
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
        stream_ = pa_stream_new(context_, output_ ? "Playback" : "Recording", &spec_, &map);
        if (!stream_) {
            SetPhase(Phase::Refused);
            Gone();
            return;
        }
        pa_stream_set_state_callback(stream_, &PulseBackend::OnStreamState, this);
        pa_stream_set_latency_update_callback(stream_, &PulseBackend::OnLatency, this);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC |
            PA_STREAM_ADJUST_LATENCY | (output_ ? 0 : PA_STREAM_START_CORKED));
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
        int connected;
        if (output_) {
            attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackMicros, &spec_));
            attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestMicros, &spec_));
            pa_stream_set_write_callback(stream_, &PulseBackend::OnWritable, this);
            connected =
                pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr);
        } else {
            attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMicros, &spec_));
            pa_stream_set_read_callback(stream_, &PulseBackend::OnReadable, this);
            connected = pa_stream_connect_record(stream_, nullptr, &attr, flags);
        }
        if (connected < 0) {
            SetPhase(Phase::Refused);
            Gone();
        }
        ready_ = false;
        started_ = false;
        triggered_ = false;
        filled_ = 0;
        written_ = 0;
        offset_ = 0;
        bytesWritten_ = 0;
        ends_.clear();
        fastSnapshots_ = 0;
        wave_timing::Timed(queue_.Handle(), wave_timing::Clock::Realtime, rate_, kPairWindowNanos);
    }

    void DropStream() {
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        ready_ = false;
    }

    static void OnStreamState(pa_stream* s, void* self) {
        auto* b = static_cast<PulseBackend*>(self);
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            b->ready_ = true;
            b->lastHeard_ = pa_rtclock_now();
            b->opened_ = true;
            b->SetPhase(Phase::Ready);
            // What waited for the stream is taken from the wake-up, not
            // here: this runs inside libpulse's handling of the creation
            // reply, which goes on using the stream after we return, so a
            // stop or close carried out here (disconnecting the context)
            // would pull the stream from under it.
            b->Wake();
            if (b->output_) b->Fill();
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            // Refused at the open (the format, say); later the server went.
            b->SetPhase(Phase::Refused);
            b->Gone();
            break;
        default:
            break;
        }
    }

    static void OnWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
        std::uint64_t value;
        [[maybe_unused]] ssize_t ignored = read(fd, &value, sizeof value);
        static_cast<PulseBackend*>(self)->TakeCommands();
    }

    void TakeCommands() {
        Command command = Command::None;
        std::uint64_t ticket = 0;
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            if (requested_ != done_) {
                command = command_;
                ticket = requested_;
            }
        }
        if (command == Command::Halt) Reset();
        if (command == Command::Quit) Quit();
        if (command != Command::None) {
            std::lock_guard<std::mutex> lock(controlMutex_);
            done_ = ticket;
            controlDone_.notify_all();
            return;
        }
        if (lost_) return;
        // After a reset the next stream is made once it is wanted.
        if (!stream_ && (output_ ? queuedWanted_.load() : startWanted_.load())) NewStream();
        if (!output_ && ready_ && !started_ && startWanted_.exchange(false)) {
            started_ = true;
            fastSnapshots_ = 0;
            wave_timing::Restart(queue_.Handle());
            pa_operation* o = pa_stream_cork(stream_, 0, nullptr, nullptr);
            if (o) pa_operation_unref(o);
        }
        if (output_ && queuedWanted_.exchange(false)) Fill();
    }

    // Halt: every queued buffer comes back (input: the oldest with what has
    // come in), and the stream goes; a fresh one is made for what comes
    // next. One still being created has moved nothing and stays: the server
    // answers its creation whatever we do, and libpulse must find it there.
    void Reset() {
        if (abandoned_.load() || lost_) return;
        if (!output_ && started_) Read();
        queue_.RetireAll(output_ ? 0 : filled_);
        startWanted_.store(false);
        queuedWanted_.store(false);
        starved_.store(true);
        if (ready_) DropStream();
    }

    void Quit() {
        DropStream();
        if (timer_) {
            api_->time_free(timer_);
            timer_ = nullptr;
        }
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
    }

    // The server or the stream went away for good: every queued buffer
    // comes back (input: the oldest with what it holds) and the layer hands
    // back whatever comes after.
    void Gone() {
        // Before the open is through, the open's failure says it all.
        if (lost_ || !opened_) return;
        lost_ = true;
        if (!abandoned_.load()) queue_.Lost(output_ ? 0 : filled_);
    }

    // Output: writes what the server has room for, oldest buffer first,
    // into blocks of the server's own memory filled across our buffers'
    // ends: the sink renders each block written as a piece of its own (and
    // a monitor sends each piece as a packet), so one block per request
    // rather than one per buffer and part saves wake-ups on both sides.
    static void OnWritable(pa_stream*, std::size_t, void* self) {
        static_cast<PulseBackend*>(self)->Fill();
    }

    void Fill() {
        if (!ready_ || lost_ || abandoned_.load()) return;
        std::size_t room = pa_stream_writable_size(stream_);
        if (room == static_cast<std::size_t>(-1)) return;
        room -= room % frameBytes_;
        while (room > 0 && NextToWrite()) {
            void* block = nullptr;
            std::size_t size = room;
            if (pa_stream_begin_write(stream_, &block, &size) < 0 || !block) return;
            size -= size % frameBytes_;
            std::size_t put = 0;
            while (put < size) {
                WAVEHDR* h = NextToWrite();
                if (!h) break;
                const std::size_t n = std::min<std::size_t>(Whole(h) - offset_, size - put);
                std::memcpy(static_cast<char*>(block) + put, h->lpData + offset_, n);
                offset_ += static_cast<DWORD>(n);
                bytesWritten_ += n;
                put += n;
            }
            if (put == 0) {
                pa_stream_cancel_write(stream_);
                return;
            }
            // A write refused here means the stream is going: its failure
            // comes next, and what was counted as written is never played.
            if (pa_stream_write(stream_, block, put, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            room -= put;
            triggered_ = false;
        }
        if (NextToWrite()) return;
        // Set before the queue is looked at once more, so that a buffer
        // queued meanwhile is either seen here or wakes us.
        starved_.store(true);
        if (NextToWrite()) {
            starved_.store(false);
            Fill();
            return;
        }
        // Everything queued is written. A tail shorter than the server's
        // prebuffer would never start by itself.
        if (!triggered_ && bytesWritten_ > 0) {
            triggered_ = true;
            pa_operation* o = pa_stream_trigger(stream_, nullptr, nullptr);
            if (o) pa_operation_unref(o);
        }
    }

    // Output: the queued buffer the next byte to write comes from, once
    // the end of each one written in full has been noted.
    WAVEHDR* NextToWrite() {
        while (WAVEHDR* h = queue_.Peek(written_)) {
            if (offset_ < Whole(h)) return h;
            ends_.push_back(bytesWritten_);
            ++written_;
            offset_ = 0;
        }
        return nullptr;
    }

    // The part of a buffer that holds whole frames.
    DWORD Whole(const WAVEHDR* h) const {
        return h->dwBufferLength - h->dwBufferLength % frameBytes_;
    }

    // Input: moves what has come in into the oldest queued buffers,
    // returning each as it fills. Holes in the stream become silence, so
    // that a frame's place in the recording is its place in the stream.
    static void OnReadable(pa_stream*, std::size_t, void* self) {
        static_cast<PulseBackend*>(self)->Read();
    }

    void Read() {
        if (!ready_ || lost_ || abandoned_.load()) return;
        for (;;) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(stream_, &data, &n) < 0 || n == 0) return;
            lastHeard_ = pa_rtclock_now();
            std::size_t at = 0;
            while (at < n) {
                WAVEHDR* h = queue_.Peek(0);
                if (!h) break;  // nothing to record into: this is lost
                const DWORD whole = Whole(h);
                const std::size_t k = std::min<std::size_t>(whole - filled_, n - at);
                if (data)
                    std::memcpy(h->lpData + filled_, static_cast<const char*>(data) + at, k);
                else
                    std::memset(h->lpData + filled_, silence_, k);
                filled_ += static_cast<DWORD>(k);
                at += k;
                if (filled_ >= whole) {
                    queue_.RetireOldest(filled_);
                    filled_ = 0;
                }
            }
            pa_stream_drop(stream_);
        }
    }

    static void OnTimer(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
        auto* b = static_cast<PulseBackend*>(self);
        const bool fast = b->fastSnapshots_ < kFastSnapshots;
        if (b->ready_ && !b->lost_) {
            const pa_usec_t silent = pa_rtclock_now() - b->lastHeard_;
            if (silent > kSilentMicros) {
                b->Gone();
            } else if (b->output_ || !b->started_ || fast || silent >= kSlowTimingMicros) {
                // A running input whose head has its snapshots needs no more:
                // its data coming in says the server is there, and each
                // request and its answer are two wake-ups.
                pa_operation* o = pa_stream_update_timing_info(b->stream_, nullptr, nullptr);
                if (o) pa_operation_unref(o);
            }
        }
        pa_context_rttime_restart(b->context_, e,
                                  pa_rtclock_now() + (fast ? kTimingMicros : kSlowTimingMicros));
    }

    // A timing snapshot came in: note where the stream was, and return the
    // output buffers that have been heard.
    static void OnLatency(pa_stream* s, void* self) {
        auto* b = static_cast<PulseBackend*>(self);
        const pa_timing_info* t = pa_stream_get_timing_info(s);
        if (!t || b->lost_ || b->abandoned_.load()) return;
        b->lastHeard_ = pa_rtclock_now();
        const double bpf = b->frameBytes_;
        const double rate = b->rate_;
        if (b->output_) {
            if (t->read_index_corrupt) return;
            const double heard = static_cast<double>(t->read_index) / bpf -
                                 static_cast<double>(t->sink_usec) * rate / 1e6;
            // Only a stream that plays steadily: past its start and with
            // more still to write.
            if (t->playing && heard > kSettledSeconds * rate &&
                b->queue_.Peek(b->written_ + 1) != nullptr) {
                wave_timing::Note(b->queue_.Handle(), heard, Nanos(t->timestamp));
                ++b->fastSnapshots_;
            }
            std::uint64_t played = heard > 0 ? static_cast<std::uint64_t>(heard * bpf) : 0;
            // Run dry: the server has taken everything and stopped, while
            // the latency it reports lingers on.
            if (!t->playing && t->read_index >= 0 && t->read_index >= t->write_index)
                played = std::max<std::uint64_t>(played, static_cast<std::uint64_t>(t->read_index));
            b->ReturnPlayed(played);
        } else if (b->started_ && !t->write_index_corrupt) {
            const double captured =
                static_cast<double>(t->write_index) / bpf +
                (static_cast<double>(t->source_usec) - static_cast<double>(t->sink_usec)) * rate /
                    1e6;
            wave_timing::Note(b->queue_.Handle(), captured, Nanos(t->timestamp));
            ++b->fastSnapshots_;
        }
    }

    void ReturnPlayed(std::uint64_t playedBytes) {
        while (!ends_.empty() && ends_.front() <= playedBytes) {
            ends_.pop_front();
            --written_;
            queue_.RetireOldest(0);
        }
    }

    wave_internal::DeviceQueue& queue_;
    const bool anyServer_;  // PipeWire's stand-in is served too
    const bool output_;
    const DWORD frameBytes_;
    const double rate_;
    const int silence_;
    pa_sample_spec spec_{};

    // Set on the GUI thread before the mainloop thread starts; then the
    // mainloop thread's until it has gone.
    std::unique_ptr<pa_threaded_mainloop, MainloopFree> loop_;
    pa_mainloop_api* api_ = nullptr;
    pa_context* context_ = nullptr;
    pa_io_event* wakeEvent_ = nullptr;
    int wake_ = -1;
    bool running_ = false;  // GUI thread: the mainloop thread was started

    // Mainloop thread only.
    pa_time_event* timer_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
    bool started_ = false;        // input: uncorked
    bool triggered_ = false;      // output: asked to start what is written
    unsigned fastSnapshots_ = 0;  // snapshots noted for the alignment
    pa_usec_t lastHeard_ = 0;     // when the server last answered for this stream
    bool opened_ = false;         // a stream was ready once
    bool lost_ = false;
    DWORD filled_ = 0;                // input: bytes in the oldest buffer
    std::size_t written_ = 0;         // output: queued buffers written in full
    DWORD offset_ = 0;                // output: bytes written of the next one
    std::uint64_t bytesWritten_ = 0;  // output: into this stream
    std::deque<std::uint64_t> ends_;  // output: stream byte at each written buffer's end

    // Set by the GUI thread, taken by the mainloop thread.
    std::atomic<bool> queuedWanted_{false};
    std::atomic<bool> startWanted_{false};
    // Output: set by the mainloop thread when it has written everything
    // queued (or has no stream), taken by the GUI thread's next Queued.
    std::atomic<bool> starved_{true};
    // Set by the GUI thread once the mainloop thread missed a limit: from
    // then on only the GUI thread touches the queue.
    std::atomic<bool> abandoned_{false};

    // The open's progress, from the mainloop thread to the GUI thread.
    std::mutex openMutex_;
    std::condition_variable openDone_;
    Phase phase_ = Phase::Connecting;

    // Guards command_, requested_ and done_; held only to read or set them.
    std::mutex controlMutex_;
    std::condition_variable controlDone_;
    Command command_ = Command::None;
    std::uint64_t requested_ = 0;
    std::uint64_t done_ = 0;
};

}  // namespace

namespace wave_internal {

bool DefaultIsPulse() {
    // A configuration of our own, read afresh: ALSA's global one may be in
    // use on a thread still opening a device.
    snd_config_t* top = nullptr;
    snd_config_update_t* update = nullptr;
    if (snd_config_update_r(&top, &update, nullptr) < 0 || !top) return false;
    bool pulse = false;
    snd_config_t* pcm = nullptr;
    if (snd_config_search_definition(top, "pcm", "default", &pcm) >= 0) {
        snd_config_t* type = nullptr;
        const char* id = nullptr;
        if (snd_config_search(pcm, "type", &type) >= 0 && snd_config_get_string(type, &id) >= 0)
            pulse = id && std::strcmp(id, "pulse") == 0;
        snd_config_delete(pcm);
    }
    snd_config_delete(top);
    if (update) snd_config_update_free(update);
    return pulse;
}

std::unique_ptr<Backend> OpenPulseBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format,
                                          bool anyServer, MMRESULT* error) {
    auto pulse = std::make_unique<PulseBackend>(queue, format, anyServer);
    switch (pulse->Open(error)) {
    case PulseBackend::Opened::Yes:
        return pulse;
    case PulseBackend::Opened::NotOurs:
        *error = MMSYSERR_NOERROR;
        return nullptr;
    case PulseBackend::Opened::Failed:
        break;
    }
    return nullptr;
}

}  // namespace wave_internal
