// The sound card's devices through ALSA: PCM "default", so the desktop's
// sound server or card is used as it is set up.
//
// One device thread per open device owns the PCM from the end of the open
// until it ends. The PCM is non-blocking; the thread waits in poll on an
// eventfd, through which the GUI thread wakes it, and on the PCM's
// descriptors or a clock, whichever says more truly when to move bytes.
// It posts the returns itself; output buffers come back once ALSA reports
// their audio played (snd_pcm_delay), not merely handed over.
//
// Workarounds for ALSA's behaviour:
// - A reset or a close never touches the PCM from the GUI thread: with the
//   pulse plugin, snd_pcm_drop from another thread does not wake a blocked
//   capture read and snd_pcm_close from another thread crashes. The device
//   thread drops the PCM itself when the eventfd says so, and the PCM is
//   closed only after the thread has been joined.
// - Capture through the file plugin returns full counts without reading its
//   input when asked for more frames than the PCM buffer holds, and at the
//   end of its input returns full counts leaving the buffer untouched: reads
//   ask for at most the PCM buffer, into bytes pre-set to silence.
// - The pulse plugin marks its descriptors ready far more often than
//   avail_min asks (capture: readable as soon as any data has come, so a
//   poll returns at once for most of each period; playback: writable at
//   every request of the server). Both directions wait by the clock for a
//   wake-up's worth instead, and poll the descriptors only when a call said
//   EAGAIN.
// - A PCM whose server has gone never signals its descriptors again, and
//   snd_pcm_recover then fails (-EIO): every wait on a PCM is bounded, and a
//   failed device is reported lost (DeviceQueue::Lost).
// - A server killed at the wrong moment can leave a call inside its plugin
//   that never returns (libpulse's lock held by libpulse's own thread in
//   pa_memimport_free; PipeWire's plugin in pw_stream_update_params). Such a
//   thread is given up, not joined: it works on a bounce buffer of its own,
//   so the program's buffers are never inside an ALSA call, and it shares
//   the PCM and its lock with the backend, so they outlive the backend.
// - The null plugin (under the file plugin) has no clock: it reports no room
//   until asked again, then room for everything; playback asks again before
//   it waits.
// - Playback starts only once the PCM buffer is full, so that the first
//   periods cannot underrun; a tail shorter than that is started by hand
//   when nothing more is queued. Right after a start the pulse plugin
//   reports no delay for a moment, so a stream shorter than ~50 ms can come
//   back just before it has been heard.
// - Underruns and overruns are recovered with snd_pcm_recover (a capture PCM
//   is started again); the audio lost in them is lost, nothing else.
// - ALSA's own messages on stderr are silenced (snd_lib_error_set_handler).
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wave/wave_internal.h"
#include "platform/wave/wave_pipewire.h"
#include "platform/wave/wave_timing.h"

namespace {

void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&SilentAlsaErrors); });
}

// The device thread wakes when half the PCM buffer (0.4 s) is free or full:
// two or three wake-ups a second, each of which costs a round trip to the
// sound server with the pulse plugin, with 0.4 s of audio in hand against a
// late wake-up. The program keeps 2.9 s and more queued in its own buffers,
// so the PCM buffer's size only adds latency at a start. The period is what
// the server asks for or delivers at a time, and the pulse plugin's own
// thread wakes for each one: a long period is what keeps that thread (the
// larger part of a stream's CPU time) quiet.
constexpr unsigned kPeriodMicros = 200000;
constexpr unsigned kBufferMicros = 800000;

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Sets up the PCM; *wakeFrames is how much the device thread moves at each
// wake-up, *periodFrames and *bufferFrames the PCM's period and buffer.
MMRESULT ConfigurePcm(snd_pcm_t* pcm, const PCMWAVEFORMAT& f, bool output,
                      snd_pcm_uframes_t* periodFrames, snd_pcm_uframes_t* wakeFrames,
                      snd_pcm_uframes_t* bufferFrames) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0) return MMSYSERR_ERROR;
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(
            pcm, hw, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, f.nChannels) < 0 ||
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, hw, f.nSamplesPerSec, 0) < 0)
        return WAVERR_BADFORMAT;
    unsigned period = kPeriodMicros, buffer = kBufferMicros;
    int dir = 0;
    snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir);
    dir = 0;
    snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, &dir);
    if (snd_pcm_hw_params(pcm, hw) < 0) return WAVERR_BADFORMAT;
    snd_pcm_hw_params_get_period_size(hw, periodFrames, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, bufferFrames);
    if (*periodFrames == 0 || *bufferFrames < 2) return MMSYSERR_ERROR;
    *wakeFrames = *bufferFrames / 2;
    *periodFrames = std::min(*periodFrames, *wakeFrames);

    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm, sw) < 0) return MMSYSERR_ERROR;
    snd_pcm_sw_params_set_avail_min(pcm, sw, *wakeFrames);
    // Output starts when the buffer is full; input is started by hand.
    snd_pcm_sw_params_set_start_threshold(pcm, sw, output ? *bufferFrames : *bufferFrames * 4);
    if (snd_pcm_sw_params(pcm, sw) < 0) return MMSYSERR_ERROR;
    if (snd_pcm_prepare(pcm) < 0) return MMSYSERR_ERROR;
    return MMSYSERR_NOERROR;
}

// What the device thread does next: wait on the PCM's descriptors as well as
// the eventfd, and for at most how long (-1: until woken).
struct WaitPlan {
    bool onPcm = false;
    int timeoutMillis = -1;
};

// A call into the sound server that has not come back after this long never
// will (libpulse's lock held by its own stuck thread, PipeWire's plugin
// inside pw_stream_update_params after its server died): the device thread
// is given up. A healthy non-blocking call takes well under 50 ms.
constexpr int kStuckMillis = 1500;
// How long the GUI thread waits for the device thread to carry out a reset
// or a close before it gives the thread up itself.
constexpr int kAnswerMillis = 1500;
// A device whose server has gone without a word (PipeWire's plugin after its
// server was killed reports neither an error nor progress) is taken for
// lost when a stream that has audio to move moves none for this long. A
// live server moves some every period (0.2 s).
constexpr int kSilentMillis = 2500;

std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Everything the device thread touches. Shared between the backend and the
// thread, so that a thread given up while stuck inside ALSA can come back
// later to a PCM, buffers of its own and a control lock that still exist;
// it then sees that it was given up and leaves without touching the queue.
//
// Threads: Run on the device thread; Request, Start, Queued, Abandon and
// StuckMillis on the GUI thread (Abandon and StuckMillis on the backend's
// watchdog too).
//
// Locks: control_ guards the commands, abandoned_, the device thread's
// access to the queue and to the data of queued buffers, and filled_. The
// device thread takes it only between ALSA calls, never across one: ALSA
// reads into and writes from the thread's own bounce buffer, which is
// copied to or from the queued buffers under control_. Order: control_,
// then the queue's lock (taken inside DeviceQueue), then the posted-message
// queue's (inside PostMessage).
class DeviceThread {
public:
    // Touches nothing of `queue` until Run.
    DeviceThread(wave_internal::DeviceQueue& queue, DWORD handle, bool output,
                 const PCMWAVEFORMAT& format, PcmHandle pcm, int wakeFd,
                 snd_pcm_uframes_t periodFrames, snd_pcm_uframes_t wakeFrames,
                 snd_pcm_uframes_t bufferFrames)
        : queue_(queue),
          handle_(handle),
          output_(output),
          frameBytes_(format.nBlockAlign),
          rate_(format.nSamplesPerSec),
          silence_(format.wBitsPerSample == 8 ? 0x80 : 0),
          periodFrames_(periodFrames),
          wakeFrames_(wakeFrames),
          bufferFrames_(bufferFrames),
          pcm_(std::move(pcm)),
          bounce_(bufferFrames * format.nBlockAlign),
          wake_(wakeFd) {
        stallMillis_ = static_cast<int>(wakeFrames_ * 4000 / rate_) + 1;
        const int n = snd_pcm_poll_descriptors_count(pcm_.get());
        pollFds_.resize(static_cast<std::size_t>(std::max(n, 0)) + 1);
        pcmFdCount_ = static_cast<unsigned>(snd_pcm_poll_descriptors(
            pcm_.get(), pollFds_.data(), static_cast<unsigned>(std::max(n, 0))));
        pollFds_.resize(pcmFdCount_ + 1);
        pcmEvents_.assign(pollFds_.begin(), pollFds_.begin() + pcmFdCount_);
        // Only a plugin can be PipeWire's; the probe finds out whether it is.
        if (snd_pcm_type(pcm_.get()) == SND_PCM_TYPE_IOPLUG)
            unreported_ =
                wave_pipewire::UnreportedFrames(output, format.nSamplesPerSec, format.nChannels);
    }

    enum class Command { None, Halt, Quit };

    // Any thread: what the device is known by, and whether it keeps a clock
    // of its own (a card, or a server through its plugin).
    DWORD Handle() const { return handle_; }
    bool KeepsClock() const {
        const snd_pcm_type_t type = snd_pcm_type(pcm_.get());
        return type == SND_PCM_TYPE_HW || type == SND_PCM_TYPE_IOPLUG;
    }

    void Queued() {
        if (starved_.load()) Wake();
    }

    void Start() {
        {
            std::lock_guard<std::mutex> lock(control_);
            startWanted_ = true;
        }
        Wake();
    }

    // GUI thread: hands the command to the device thread and waits, at most
    // kAnswerMillis, until it has been carried out. False when the thread
    // did not answer and has been given up (the device then counts as lost,
    // every queued buffer returned).
    bool Request(Command command) {
        std::unique_lock<std::mutex> lock(control_);
        if (abandoned_) return false;
        command_ = command;
        const std::uint64_t ticket = ++requested_;
        Wake();
        if (controlDone_.wait_for(lock, std::chrono::milliseconds(kAnswerMillis),
                                  [&] { return done_ >= ticket || abandoned_; }))
            return !abandoned_;
        AbandonLocked();
        return false;
    }

    // Gives the device thread up: from now on it touches no queued buffer
    // and the queue counts the device as lost. Idempotent.
    void Abandon() {
        std::lock_guard<std::mutex> lock(control_);
        AbandonLocked();
    }

    // How long the device thread has been inside its current piece of work
    // (0 while it waits for a wake-up).
    int StuckMillis() const {
        const std::int64_t since = busySince_.load();
        return since == 0 ? 0 : static_cast<int>((NowNanos() - since) / 1000000);
    }

    void Run() {
        while (TakeCommands()) {
            busySince_.store(NowNanos());
            // Set before the queue is looked at, so that a buffer queued
            // after the look finds it set and wakes the thread.
            starved_.store(true);
            WaitPlan plan;
            if (failed_) {
                // Lost: the queue hands every buffer straight back; only a
                // command wakes the thread.
            } else if (output_) {
                plan = Play();
            } else if (capturing_) {
                plan = Record(false);
            }
            if (!failed_) NoteProgress();
            if (failed_) ReportLost();
            Wait(plan);
        }
        busySince_.store(0);
    }

private:
    void AbandonLocked() {
        if (abandoned_) return;
        abandoned_ = true;
        queue_.Lost(filled_);
        filled_ = 0;
        controlDone_.notify_all();
    }

    // Device thread: whether the stream has moved since the last look, and
    // failed_ set when it has had audio to move and moved none for too long.
    void NoteProgress() {
        const std::uint64_t moved =
            output_ ? framesWritten_ + lastPlayed_ : framesRead_ + lastAvail_;
        const bool waiting = output_ ? pendingFrames_ > 0 || !ends_.empty() : awaitingInput_;
        const std::int64_t now = NowNanos();
        if (!waiting || moved != lastMoved_ || silentSince_ == 0) {
            lastMoved_ = moved;
            silentSince_ = now;
        } else if (now - silentSince_ > std::int64_t{kSilentMillis} * 1000000) {
            failed_ = true;
        }
    }

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
    }

    // The device has stopped for good (its server is gone): the buffers it
    // holds go back, the partly filled input one with what it holds.
    void ReportLost() {
        std::lock_guard<std::mutex> lock(control_);
        if (abandoned_ || queue_.IsLost()) return;
        queue_.Lost(filled_);
        filled_ = 0;
    }

    // Device thread: carries out a waiting command; false when told to quit
    // or given up. The lock is let go for the ALSA calls a command makes.
    bool TakeCommands() {
        Command command;
        std::uint64_t ticket;
        {
            std::lock_guard<std::mutex> lock(control_);
            if (abandoned_) return false;
            if (requested_ == done_) {
                if (startWanted_ && !output_) {
                    startWanted_ = false;
                    capturing_ = true;
                }
                return true;
            }
            command = command_;
            ticket = requested_;
        }
        busySince_.store(NowNanos());
        // What has been recorded up to a reset belongs to the buffers that
        // come back with it; the long period leaves up to a wake-up's worth
        // waiting in the PCM.
        if (command == Command::Halt && capturing_ && !failed_) Record(true);
        // Whatever the command, the device stops: what it holds is dropped
        // and the PCM is made ready for what comes next.
        snd_pcm_drop(pcm_.get());
        snd_pcm_prepare(pcm_.get());
        std::lock_guard<std::mutex> lock(control_);
        if (abandoned_) return false;
        if (command == Command::Halt) queue_.RetireAll(filled_);
        ResetPositions();
        capturing_ = false;
        startWanted_ = false;
        done_ = ticket;
        controlDone_.notify_all();
        return command != Command::Quit;
    }

    void ResetPositions() {
        filled_ = 0;
        written_ = 0;
        offset_ = 0;
        ends_.clear();
        framesGathered_ = 0;
        framesWritten_ = 0;
        playedBase_ = 0;
        pendingFrames_ = 0;
        pendingAt_ = 0;
        readBase_ = framesRead_;
        wave_timing::Restart(handle_);
    }

    void Wait(const WaitPlan& plan) {
        pollFds_[pcmFdCount_] = pollfd{wake_.get(), POLLIN, 0};
        pollfd* fds = pollFds_.data();
        nfds_t count = pcmFdCount_ + 1;
        if (plan.onPcm) {
            std::copy(pcmEvents_.begin(), pcmEvents_.end(), pollFds_.begin());
        } else {
            fds = &pollFds_[pcmFdCount_];
            count = 1;
        }
        // A PCM whose server has gone may never signal again: look at it
        // every few wake-ups all the same.
        int timeout = plan.timeoutMillis;
        if (plan.onPcm && (timeout < 0 || timeout > stallMillis_)) timeout = stallMillis_;
        busySince_.store(0);
        const int ready = poll(fds, count, timeout);
        busySince_.store(NowNanos());
        if (ready <= 0) return;
        if (pollFds_[pcmFdCount_].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t ignored = read(wake_.get(), &value, sizeof value);
        }
        if (plan.onPcm) {
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(pcm_.get(), pollFds_.data(), pcmFdCount_, &revents);
        }
    }

    // Recovers from an underrun, overrun or suspend. False when the device
    // is gone for good.
    bool Recover(int error) {
        if (snd_pcm_recover(pcm_.get(), error, 1) < 0) {
            failed_ = true;
            return false;
        }
        return true;
    }

    // Output: the frames that can be written now, after recovering from an
    // underrun if there was one (0 when there is no room or the device has
    // failed).
    snd_pcm_sframes_t PlaybackRoom() {
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        if (avail >= 0) return avail;
        // Everything written has been played out by the time the PCM runs dry.
        if (avail == -EPIPE) MarkAllPlayed();
        if (!Recover(static_cast<int>(avail))) return 0;
        avail = snd_pcm_avail_update(pcm_.get());
        return avail > 0 ? avail : 0;
    }

    // Output, under control_: copies up to `frames` frames of the queued
    // buffers not yet written into the bounce buffer, noting where each
    // buffer ends in the stream. False when given up.
    bool Gather(snd_pcm_uframes_t frames) {
        std::lock_guard<std::mutex> lock(control_);
        if (abandoned_) return false;
        pendingAt_ = 0;
        while (pendingFrames_ < frames) {
            const WAVEHDR* h = queue_.Peek(written_);
            if (!h) break;
            const DWORD whole = h->dwBufferLength - h->dwBufferLength % frameBytes_;
            if (offset_ >= whole) {
                ends_.push_back(framesGathered_);
                ++written_;
                offset_ = 0;
                continue;
            }
            const snd_pcm_uframes_t n = std::min<snd_pcm_uframes_t>((whole - offset_) / frameBytes_,
                                                                    frames - pendingFrames_);
            std::memcpy(bounce_.data() + pendingFrames_ * frameBytes_, h->lpData + offset_,
                        n * frameBytes_);
            offset_ += static_cast<DWORD>(n) * frameBytes_;
            pendingFrames_ += n;
            framesGathered_ += n;
        }
        return true;
    }

    // Output: writes what fits, starts a short tail by hand and returns the
    // buffers whose audio has been played.
    WaitPlan Play() {
        snd_pcm_sframes_t avail = PlaybackRoom();
        if (failed_) return {};
        bool moreToWrite = false;
        for (;;) {
            if (pendingFrames_ == 0) {
                if (!Gather(bufferFrames_)) return {};
                if (pendingFrames_ == 0) break;
            }
            if (avail <= 0) {
                // Devices without a clock of their own (the null plugin
                // under a file) take everything at once: ask again.
                avail = PlaybackRoom();
                if (failed_) return {};
                if (avail <= 0) {
                    moreToWrite = true;
                    break;
                }
            }
            const snd_pcm_uframes_t frames =
                std::min<snd_pcm_uframes_t>(pendingFrames_, static_cast<snd_pcm_uframes_t>(avail));
            const snd_pcm_sframes_t n =
                snd_pcm_writei(pcm_.get(), bounce_.data() + pendingAt_ * frameBytes_, frames);
            if (n == -EAGAIN) {
                moreToWrite = true;
                break;
            }
            if (n < 0) {
                if (n == -EPIPE) MarkAllPlayed();
                if (!Recover(static_cast<int>(n))) return {};
                avail = PlaybackRoom();
                if (failed_) return {};
                continue;
            }
            pendingAt_ += static_cast<snd_pcm_uframes_t>(n);
            pendingFrames_ -= static_cast<snd_pcm_uframes_t>(n);
            framesWritten_ += static_cast<std::uint64_t>(n);
            avail -= n;
        }
        if (!moreToWrite && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED &&
            framesWritten_ > playedBase_)
            snd_pcm_start(pcm_.get());
        if (!ReturnPlayed()) return {};
        WaitPlan plan;
        const int wakeMillis = static_cast<int>(wakeFrames_ * 1000 / rate_);
        if (moreToWrite) {
            starved_.store(false);
            // Wait by the clock until a wake's worth of room is free: the
            // pulse plugin marks its descriptor writable at every request of
            // its server, several times for each wake's worth.
            const int roomMillis =
                static_cast<int>(std::max<snd_pcm_sframes_t>(avail, 0) * 1000 / rate_);
            plan.timeoutMillis = std::max(wakeMillis - roomMillis, 5);
        } else if (!ends_.empty()) {
            // Nothing to write: wake up in time to return what plays out.
            plan.timeoutMillis = wakeMillis / 2 + 1;
        }
        return plan;
    }

    // The frames of this stream that have been played.
    std::uint64_t PlayedFrames() {
        if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_XRUN) return framesWritten_;
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_.get(), &delay) < 0) return playedBase_;
        if (delay < 0) delay = 0;
        // Where the stream is, for aligning a recording: once it plays
        // steadily, past its start.
        if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_RUNNING &&
            framesWritten_ > static_cast<std::uint64_t>(delay) + rate_ / 5)
            wave_timing::NoteNow(handle_,
                                 static_cast<double>(framesWritten_ - delay) - unreported_);
        const std::uint64_t pending = static_cast<std::uint64_t>(delay);
        return pending >= framesWritten_ ? 0 : framesWritten_ - pending;
    }

    void MarkAllPlayed() { playedBase_ = framesWritten_; }

    // False when given up.
    bool ReturnPlayed() {
        if (ends_.empty()) return true;
        const std::uint64_t played = std::max(PlayedFrames(), playedBase_);
        lastPlayed_ = played;
        std::lock_guard<std::mutex> lock(control_);
        if (abandoned_) return false;
        while (!ends_.empty() && ends_.front() <= played) {
            ends_.pop_front();
            --written_;
            queue_.RetireOldest(0);
        }
        return true;
    }

    // Input: reads what has been recorded into the oldest queued buffer,
    // returning each as it fills. `drain`: reads whatever has come in, down
    // to the last frame, and never waits or starts the PCM (before a reset).
    WaitPlan Record(bool drain) {
        awaitingInput_ = false;
        if (!drain && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED)
            snd_pcm_start(pcm_.get());
        for (;;) {
            snd_pcm_uframes_t room = 0;
            {
                std::lock_guard<std::mutex> lock(control_);
                if (abandoned_) return {};
                const WAVEHDR* h = queue_.Peek(0);
                if (!h) return {};  // nothing to record into: wait for a buffer
                const DWORD whole = h->dwBufferLength - h->dwBufferLength % frameBytes_;
                if (filled_ >= whole) {
                    queue_.RetireOldest(filled_);
                    filled_ = 0;
                    continue;
                }
                room = (whole - filled_) / frameBytes_;
            }
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
            if (avail < 0) {
                if (drain || !Recover(static_cast<int>(avail))) return {};
                snd_pcm_start(pcm_.get());
                continue;
            }
            lastAvail_ = static_cast<std::uint64_t>(avail);
            // Read once a period or more has come in (or what fills the
            // buffer), then sleep for about a wake-up's worth. The pulse
            // plugin marks its descriptor readable as soon as anything has
            // come in, so a poll on it would return at once, hundreds of
            // times a second; and the server delivers in pieces, so a wait
            // for an exact amount often wakes too early.
            if (drain && avail == 0) return {};
            const snd_pcm_uframes_t least = drain ? 1 : std::min(room, periodFrames_);
            if (static_cast<snd_pcm_uframes_t>(avail) < least) {
                // avail < least <= wakeFrames_
                const snd_pcm_uframes_t missing =
                    wakeFrames_ - static_cast<snd_pcm_uframes_t>(avail);
                starved_.store(false);
                awaitingInput_ = true;
                return {false, static_cast<int>(missing * 1000 / rate_) + 1};
            }
            const snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>(
                std::min<snd_pcm_uframes_t>(room, static_cast<snd_pcm_uframes_t>(avail)),
                bufferFrames_);
            std::memset(bounce_.data(), silence_, frames * frameBytes_);
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), bounce_.data(), frames);
            if (n == -EAGAIN || n == 0) {
                starved_.store(false);
                awaitingInput_ = true;
                return {true, -1};
            }
            if (n < 0) {
                if (drain || !Recover(static_cast<int>(n))) return {};
                snd_pcm_start(pcm_.get());
                continue;
            }
            // Where the stream is, for aligning a recording.
            snd_pcm_sframes_t delay = 0;
            if (!drain && snd_pcm_delay(pcm_.get(), &delay) == 0 && delay >= 0)
                wave_timing::NoteNow(handle_,
                                     static_cast<double>(framesRead_ - readBase_ +
                                                         static_cast<std::uint64_t>(n + delay)) +
                                         unreported_);
            std::lock_guard<std::mutex> lock(control_);
            if (abandoned_) return {};
            // Still the oldest: only this thread retires buffers.
            WAVEHDR* h = queue_.Peek(0);
            if (!h) return {};
            std::memcpy(h->lpData + filled_, bounce_.data(),
                        static_cast<std::size_t>(n) * frameBytes_);
            filled_ += static_cast<DWORD>(n) * frameBytes_;
            framesRead_ += static_cast<std::uint64_t>(n);
        }
    }

    wave_internal::DeviceQueue& queue_;  // valid until abandoned_ or the thread's end
    const DWORD handle_;
    const bool output_;
    const DWORD frameBytes_;
    const DWORD rate_;
    const int silence_;
    const snd_pcm_uframes_t periodFrames_;
    const snd_pcm_uframes_t wakeFrames_;
    const snd_pcm_uframes_t bufferFrames_;

    // Used by the device thread only (filled_ under control_ as well).
    PcmHandle pcm_;
    std::vector<char> bounce_;       // what ALSA reads from or writes into: one PCM buffer
    std::vector<pollfd> pollFds_;    // the PCM's descriptors, then the eventfd
    std::vector<pollfd> pcmEvents_;  // the PCM's descriptors as ALSA gave them
    unsigned pcmFdCount_ = 0;
    int stallMillis_ = 0;  // the longest wait on the PCM
    bool failed_ = false;
    bool capturing_ = false;
    DWORD filled_ = 0;                // input: bytes recorded into the oldest buffer
    std::size_t written_ = 0;         // output: queued buffers gathered in full
    DWORD offset_ = 0;                // output: bytes gathered of the next one
    std::deque<std::uint64_t> ends_;  // output: stream frame at the end of each gathered buffer
    std::uint64_t framesGathered_ = 0;
    std::uint64_t framesWritten_ = 0;
    std::uint64_t playedBase_ = 0;         // frames known to have been played
    snd_pcm_uframes_t pendingFrames_ = 0;  // output: gathered, not yet written
    snd_pcm_uframes_t pendingAt_ = 0;      // where they start in bounce_
    std::uint64_t framesRead_ = 0;         // input, over the device's life
    std::uint64_t readBase_ = 0;           // input: framesRead_ at the stream's start
    std::uint64_t lastPlayed_ = 0;         // output: played frames at the last look
    std::uint64_t lastAvail_ = 0;          // input: frames waiting in the PCM at the last look
    bool awaitingInput_ = false;           // input: a buffer waits for audio that has not come
    std::uint64_t lastMoved_ = 0;          // NoteProgress: frames moved at its last look
    std::int64_t silentSince_ = 0;         // and since when nothing has moved
    double unreported_ = 0;  // frames PipeWire's plugin leaves out of snd_pcm_delay (its resampler)

    // Set by the device thread while it waits with no buffer to work on, so
    // that a queued buffer wakes it; otherwise its own clock does (a wake-up
    // for every buffer would double the wake-ups). Read by the GUI thread.
    std::atomic<bool> starved_{true};
    // When the device thread began its current piece of work (steady clock,
    // ns); 0 while it waits. Read by the watchdog.
    std::atomic<std::int64_t> busySince_{0};

    // Written by the GUI thread, read by the device thread; a write never
    // blocks (the counter saturates only after 2^64 - 2 wake-ups).
    FileDescriptor wake_;

    std::mutex control_;
    std::condition_variable controlDone_;
    Command command_ = Command::None;
    std::uint64_t requested_ = 0;
    std::uint64_t done_ = 0;
    bool startWanted_ = false;
    bool abandoned_ = false;
};

// The backend: the device thread, and a watchdog that gives it up when it
// is stuck inside the sound server, so that the stream ends (Lost) instead
// of hanging with no word. Neither the GUI thread nor the watchdog ever
// waits for the device thread without a limit.
class AlsaBackend final : public wave_internal::Backend {
public:
    explicit AlsaBackend(std::shared_ptr<DeviceThread> device) : device_(std::move(device)) {
        thread_ = std::thread([device = device_] { device->Run(); });
        watchdog_ = std::thread([this] { Watch(); });
    }

    ~AlsaBackend() override {
        const bool answered = device_->Request(DeviceThread::Command::Quit);
        {
            std::lock_guard<std::mutex> lock(watchMutex_);
            stopWatching_ = true;
        }
        watchWake_.notify_all();
        watchdog_.join();
        // A thread that answered is on its way out and touches nothing more
        // of ours. One given up keeps its share of everything it may still
        // touch (the PCM, its bounce buffer, the control lock) and closes
        // the PCM itself if it ever comes back.
        if (answered)
            thread_.join();
        else
            thread_.detach();
        wave_timing::Forget(device_->Handle());
    }

    void Queued() override { device_->Queued(); }
    void Start() override { device_->Start(); }
    void Halt() override { device_->Request(DeviceThread::Command::Halt); }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(watchMutex_);
        // Two looks a second: each costs a wake-up of this thread, a few
        // per cent of a stream's CPU time.
        while (!watchWake_.wait_for(lock, std::chrono::milliseconds(500),
                                    [&] { return stopWatching_; })) {
            if (device_->StuckMillis() > kStuckMillis) {
                device_->Abandon();
                return;
            }
        }
    }

    std::shared_ptr<DeviceThread> device_;
    std::mutex watchMutex_;
    std::condition_variable watchWake_;
    bool stopWatching_ = false;
    std::thread thread_;
    std::thread watchdog_;  // last: starts once everything above is set
};

// Opens and sets up the PCM and its device thread's state; on failure sets
// *error and returns nullptr. Runs on an opening thread of its own (see
// OpenAlsaBackend), which may outlive the queue: it never touches it.
std::shared_ptr<DeviceThread> OpenDevice(wave_internal::DeviceQueue& queue, DWORD handle,
                                         bool output, const PCMWAVEFORMAT& format,
                                         MMRESULT* error) {
    snd_pcm_t* raw = nullptr;
    const int opened =
        snd_pcm_open(&raw, "default", output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                     SND_PCM_NONBLOCK);
    if (opened < 0) {
        *error = opened == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
        return nullptr;
    }
    PcmHandle pcm(raw);
    snd_pcm_uframes_t period = 0, wake = 0, buffer = 0;
    if (MMRESULT r = ConfigurePcm(pcm.get(), format, output, &period, &wake, &buffer)) {
        *error = r;
        return nullptr;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        *error = MMSYSERR_NOMEM;
        return nullptr;
    }
    return std::make_shared<DeviceThread>(queue, handle, output, format, std::move(pcm), wakeFd,
                                          period, wake, buffer);
}

// What the opening thread hands back, shared with it so that an opening
// given up can still finish (and close its PCM) on its own.
struct Opening {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::shared_ptr<DeviceThread> device;
    MMRESULT error = MMSYSERR_ERROR;
};

}  // namespace

namespace wave_internal {

// The open runs on a thread of its own: the pulse plugin connects to its
// server inside snd_pcm_open and waits for it without a limit, so a server
// that hangs would hold the GUI thread for ever. After kAnswerMillis the
// device counts as busy and the opening is left to finish by itself.
std::unique_ptr<Backend> OpenAlsaBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format,
                                         MMRESULT* error) {
    SilenceAlsa();
    auto opening = std::make_shared<Opening>();
    std::thread opener([opening, &queue, handle = queue.Handle(), output = queue.IsOutput(),
                        format] {
        MMRESULT result = MMSYSERR_ERROR;
        std::shared_ptr<DeviceThread> device = OpenDevice(queue, handle, output, format, &result);
        std::lock_guard<std::mutex> lock(opening->mutex);
        opening->device = std::move(device);
        opening->error = result;
        opening->finished = true;
        opening->done.notify_all();
    });
    std::unique_lock<std::mutex> lock(opening->mutex);
    if (!opening->done.wait_for(lock, std::chrono::milliseconds(kAnswerMillis),
                                [&] { return opening->finished; })) {
        lock.unlock();
        opener.detach();
        *error = MMSYSERR_ALLOCATED;
        return nullptr;
    }
    std::shared_ptr<DeviceThread> device = std::move(opening->device);
    *error = opening->error;
    lock.unlock();
    opener.join();
    if (!device) return nullptr;
    // Positions count as timing only from a device with a clock of its own
    // (a card, or a server through its plugin); the file and null devices
    // of the tests run as fast as they are fed. Through PipeWire's own
    // plugin, positions noted at each wake-up (written minus delay, read
    // plus delay) gave the offset within 0.005 ms at the graph's rate (at
    // other rates once the resampler's delay is added: wave_pipewire.h). A
    // wake-up comes only a few times a second, so a pair may be that far
    // apart.
    if (device->KeepsClock())
        wave_timing::Timed(queue.Handle(), wave_timing::Clock::Monotonic, format.nSamplesPerSec,
                           1'000'000'000);
    return std::make_unique<AlsaBackend>(std::move(device));
}

}  // namespace wave_internal
