// The sound card's devices through ALSA: PCM "default", so the desktop's
// sound server or card is used as it is set up.
//
// One device thread per open device owns the PCM from the end of the open
// until it is joined. The PCM is non-blocking; the thread waits in poll on
// an eventfd, through which the GUI thread wakes it, and on the PCM's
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
//   failed device returns its output buffers as if played (so a stream runs
//   out) and keeps its input buffers until the reset.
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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wave/wave_internal.h"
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
        snd_pcm_hw_params_set_format(pcm, hw, f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8
                                                                    : SND_PCM_FORMAT_S16_LE) < 0 ||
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

class AlsaBackend final : public wave_internal::Backend {
public:
    AlsaBackend(wave_internal::DeviceQueue& queue, const PCMWAVEFORMAT& format, PcmHandle pcm,
                int wakeFd, snd_pcm_uframes_t periodFrames, snd_pcm_uframes_t wakeFrames,
                snd_pcm_uframes_t bufferFrames)
        : queue_(queue),
          output_(queue.IsOutput()),
          frameBytes_(format.nBlockAlign),
          rate_(format.nSamplesPerSec),
          silence_(format.wBitsPerSample == 8 ? 0x80 : 0),
          periodFrames_(periodFrames),
          wakeFrames_(wakeFrames),
          bufferFrames_(bufferFrames),
          pcm_(std::move(pcm)),
          wake_(wakeFd) {
        stallMillis_ = static_cast<int>(wakeFrames_ * 4000 / rate_) + 1;
        const int n = snd_pcm_poll_descriptors_count(pcm_.get());
        pollFds_.resize(static_cast<std::size_t>(std::max(n, 0)) + 1);
        pcmFdCount_ = static_cast<unsigned>(snd_pcm_poll_descriptors(
            pcm_.get(), pollFds_.data(), static_cast<unsigned>(std::max(n, 0))));
        pollFds_.resize(pcmFdCount_ + 1);
        pcmEvents_.assign(pollFds_.begin(), pollFds_.begin() + pcmFdCount_);
        thread_ = std::thread([this] { Run(); });
    }

    ~AlsaBackend() override {
        Request(Command::Quit);
        thread_.join();
        wave_timing::Forget(queue_.Handle());
        // The thread has dropped the PCM; PcmHandle closes it here, with no
        // other thread inside a call on it.
    }

    void Queued() override {
        if (starved_.load()) Wake();
    }
    void Start() override {
        {
            std::lock_guard<std::mutex> lock(controlMutex_);
            startWanted_ = true;
        }
        Wake();
    }
    void Halt() override { Request(Command::Halt); }

private:
    enum class Command { None, Halt, Quit };

    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(wake_.get(), &one, sizeof one);
    }

    // GUI thread: hands the command to the device thread and waits until it
    // has been carried out.
    void Request(Command command) {
        std::unique_lock<std::mutex> lock(controlMutex_);
        command_ = command;
        const std::uint64_t ticket = ++requested_;
        Wake();
        controlDone_.wait(lock, [&] { return done_ >= ticket; });
    }

    // Device thread: carries out a waiting command; false when told to quit.
    bool TakeCommands() {
        std::lock_guard<std::mutex> lock(controlMutex_);
        if (requested_ == done_) {
            if (startWanted_ && !output_) {
                startWanted_ = false;
                capturing_ = true;
            }
            return true;
        }
        const Command command = command_;
        // What has been recorded up to a reset belongs to the buffers that
        // come back with it; the long period leaves up to a wake-up's worth
        // waiting in the PCM.
        if (command == Command::Halt && capturing_ && !failed_) {
            bool wantPcm = false;
            int timeout = -1;
            Record(&wantPcm, &timeout, true);
        }
        // Whatever the command, the device stops: what it holds is dropped
        // and the PCM is made ready for what comes next.
        snd_pcm_drop(pcm_.get());
        snd_pcm_prepare(pcm_.get());
        if (command == Command::Halt) {
            queue_.RetireAll(filled_);
        }
        ResetPositions();
        capturing_ = false;
        startWanted_ = false;
        done_ = requested_;
        controlDone_.notify_all();
        return command != Command::Quit;
    }

    void ResetPositions() {
        filled_ = 0;
        written_ = 0;
        offset_ = 0;
        ends_.clear();
        framesWritten_ = 0;
        playedBase_ = 0;
        framesRead_ = 0;
        wave_timing::Restart(queue_.Handle());
    }

    void Run() {
        while (TakeCommands()) {
            // Set before the queue is looked at, so that a buffer queued
            // after the look finds it set and wakes the thread.
            starved_.store(true);
            int timeout = -1;
            bool wantPcm = false;
            if (failed_) {
                if (output_) ReturnAllAsPlayed();
            } else if (output_) {
                Play(&wantPcm, &timeout);
            } else if (capturing_) {
                Record(&wantPcm, &timeout);
            }
            if (failed_ && output_ && queue_.Size() > 0)
                continue;  // the device has just failed: return its buffers first
            Wait(wantPcm, timeout);
        }
    }

    void Wait(bool wantPcm, int timeout) {
        pollFds_[pcmFdCount_] = pollfd{wake_.get(), POLLIN, 0};
        pollfd* fds = pollFds_.data();
        nfds_t count = pcmFdCount_ + 1;
        if (wantPcm) {
            std::copy(pcmEvents_.begin(), pcmEvents_.end(), pollFds_.begin());
        } else {
            fds = &pollFds_[pcmFdCount_];
            count = 1;
        }
        // A PCM whose server has gone may never signal again: look at it
        // every few wake-ups all the same.
        if (wantPcm && (timeout < 0 || timeout > stallMillis_)) timeout = stallMillis_;
        if (poll(fds, count, timeout) <= 0) return;
        if (pollFds_[pcmFdCount_].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] ssize_t ignored = read(wake_.get(), &value, sizeof value);
        }
        if (wantPcm) {
            unsigned short revents = 0;
            snd_pcm_poll_descriptors_revents(pcm_.get(), pollFds_.data(), pcmFdCount_, &revents);
        }
    }

    // Recovers from an underrun, overrun or suspend. False when the device
    // is gone for good: it then stays silent until it is closed.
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

    // Output: writes what fits, starts a short tail by hand and returns the
    // buffers whose audio has been played.
    void Play(bool* wantPcm, int* timeout) {
        snd_pcm_sframes_t avail = PlaybackRoom();
        if (failed_) return;
        bool moreToWrite = false;
        while (WAVEHDR* h = queue_.Peek(written_)) {
            const DWORD whole = h->dwBufferLength - h->dwBufferLength % frameBytes_;
            if (offset_ >= whole) {
                ends_.push_back(framesWritten_);
                ++written_;
                offset_ = 0;
                continue;
            }
            if (avail <= 0) {
                // Devices without a clock of their own (the null plugin
                // under a file) take everything at once: ask again.
                avail = PlaybackRoom();
                if (failed_) return;
                if (avail <= 0) {
                    moreToWrite = true;
                    break;
                }
            }
            const snd_pcm_uframes_t frames =
                std::min<snd_pcm_uframes_t>((whole - offset_) / frameBytes_, avail);
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), h->lpData + offset_, frames);
            if (n == -EAGAIN) {
                moreToWrite = true;
                break;
            }
            if (n < 0) {
                if (n == -EPIPE) MarkAllPlayed();
                if (!Recover(static_cast<int>(n))) return;
                avail = PlaybackRoom();
                if (failed_) return;
                continue;
            }
            offset_ += static_cast<DWORD>(n) * frameBytes_;
            framesWritten_ += static_cast<std::uint64_t>(n);
            avail -= n;
        }
        if (!moreToWrite && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED &&
            framesWritten_ > playedBase_)
            snd_pcm_start(pcm_.get());
        ReturnPlayed();
        const int wakeMillis = static_cast<int>(wakeFrames_ * 1000 / rate_);
        if (moreToWrite) {
            starved_.store(false);
            // Wait by the clock until a wake's worth of room is free: the
            // pulse plugin marks its descriptor writable at every request of
            // its server, several times for each wake's worth.
            *timeout = std::max(wakeMillis - static_cast<int>(std::max<snd_pcm_sframes_t>(avail, 0) * 1000 / rate_), 5);
        } else if (!ends_.empty()) {
            // Nothing to write: wake up in time to return what plays out.
            *timeout = wakeMillis / 2 + 1;
        }
        *wantPcm = false;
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
            wave_timing::NoteNow(queue_.Handle(), static_cast<double>(framesWritten_ - delay));
        const std::uint64_t pending = static_cast<std::uint64_t>(delay);
        return pending >= framesWritten_ ? 0 : framesWritten_ - pending;
    }

    void MarkAllPlayed() { playedBase_ = framesWritten_; }

    void ReturnPlayed() {
        if (ends_.empty()) return;
        const std::uint64_t played = std::max(PlayedFrames(), playedBase_);
        while (!ends_.empty() && ends_.front() <= played) {
            ends_.pop_front();
            --written_;
            queue_.RetireOldest(0);
        }
    }

    // A device that has failed plays nothing; its buffers come back at once
    // so that the stream runs out instead of waiting for ever.
    void ReturnAllAsPlayed() {
        while (queue_.RetireOldest(0)) {
        }
        ResetPositions();
    }

    // Input: reads what has been recorded into the oldest queued buffer,
    // returning each as it fills. `drain`: reads whatever has come in, down
    // to the last frame, and never waits or starts the PCM (before a reset).
    void Record(bool* wantPcm, int* timeout, bool drain = false) {
        if (!drain && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PREPARED)
            snd_pcm_start(pcm_.get());
        for (;;) {
            WAVEHDR* h = queue_.Peek(0);
            if (!h) return;  // nothing to record into: wait for a buffer
            const DWORD whole = h->dwBufferLength - h->dwBufferLength % frameBytes_;
            if (filled_ >= whole) {
                queue_.RetireOldest(filled_);
                filled_ = 0;
                continue;
            }
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
            if (avail < 0) {
                if (drain || !Recover(static_cast<int>(avail))) return;
                snd_pcm_start(pcm_.get());
                continue;
            }
            const snd_pcm_uframes_t room = (whole - filled_) / frameBytes_;
            // Read once a period or more has come in (or what fills the
            // buffer), then sleep for about a wake-up's worth. The pulse
            // plugin marks its descriptor readable as soon as anything has
            // come in, so a poll on it would return at once, hundreds of
            // times a second; and the server delivers in pieces, so a wait
            // for an exact amount often wakes too early.
            if (drain && avail == 0) return;
            const snd_pcm_uframes_t least = drain ? 1 : std::min(room, periodFrames_);
            if (static_cast<snd_pcm_uframes_t>(avail) < least) {
                // avail < least <= wakeFrames_
                const snd_pcm_uframes_t missing = wakeFrames_ - static_cast<snd_pcm_uframes_t>(avail);
                *timeout = static_cast<int>(missing * 1000 / rate_) + 1;
                starved_.store(false);
                return;
            }
            const snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>(
                std::min<snd_pcm_uframes_t>(room, static_cast<snd_pcm_uframes_t>(avail)),
                bufferFrames_);
            char* at = h->lpData + filled_;
            std::memset(at, silence_, frames * frameBytes_);
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), at, frames);
            if (n == -EAGAIN || n == 0) {
                *wantPcm = true;
                starved_.store(false);
                return;
            }
            if (n < 0) {
                if (drain || !Recover(static_cast<int>(n))) return;
                snd_pcm_start(pcm_.get());
                continue;
            }
            filled_ += static_cast<DWORD>(n) * frameBytes_;
            framesRead_ += static_cast<std::uint64_t>(n);
            // Where the stream is, for aligning a recording.
            snd_pcm_sframes_t delay = 0;
            if (!drain && snd_pcm_delay(pcm_.get(), &delay) == 0 && delay >= 0)
                wave_timing::NoteNow(queue_.Handle(), static_cast<double>(framesRead_ + delay));
        }
    }

    wave_internal::DeviceQueue& queue_;
    const bool output_;
    const DWORD frameBytes_;
    const DWORD rate_;
    const int silence_;
    const snd_pcm_uframes_t periodFrames_;
    const snd_pcm_uframes_t wakeFrames_;
    const snd_pcm_uframes_t bufferFrames_;

    // Used by the device thread only, from the constructor until the join.
    PcmHandle pcm_;
    std::vector<pollfd> pollFds_;   // the PCM's descriptors, then the eventfd
    std::vector<pollfd> pcmEvents_; // the PCM's descriptors as ALSA gave them
    unsigned pcmFdCount_ = 0;
    int stallMillis_ = 0;           // the longest wait on the PCM
    bool failed_ = false;
    bool capturing_ = false;
    DWORD filled_ = 0;              // input: bytes recorded into the oldest buffer
    std::size_t written_ = 0;       // output: queued buffers written in full
    DWORD offset_ = 0;              // output: bytes written of the next one
    std::deque<std::uint64_t> ends_; // output: stream frame at the end of each written buffer
    std::uint64_t framesWritten_ = 0;
    std::uint64_t playedBase_ = 0;  // frames known to have been played
    std::uint64_t framesRead_ = 0;  // input: since the start

    // Set by the device thread while it waits with no buffer to work on, so
    // that a queued buffer wakes it; otherwise its own clock does (a wake-up
    // for every buffer would double the wake-ups). Read by the GUI thread.
    std::atomic<bool> starved_{true};

    // Written by the GUI thread, read by the device thread; a write never
    // blocks (the counter saturates only after 2^64 - 2 wake-ups).
    FileDescriptor wake_;

    // Guards command_, requested_, done_ and startWanted_; taken by the GUI
    // thread to ask and by the device thread to answer, never across a call
    // that blocks.
    std::mutex controlMutex_;
    std::condition_variable controlDone_;
    Command command_ = Command::None;
    std::uint64_t requested_ = 0;
    std::uint64_t done_ = 0;
    bool startWanted_ = false;

    std::thread thread_;  // last: starts once everything above is set
};

}  // namespace

namespace wave_internal {

std::unique_ptr<Backend> OpenAlsaBackend(DeviceQueue& queue, const PCMWAVEFORMAT& format,
                                         MMRESULT* error) {
    SilenceAlsa();
    snd_pcm_t* raw = nullptr;
    const int opened = snd_pcm_open(
        &raw, "default", queue.IsOutput() ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
        SND_PCM_NONBLOCK);
    if (opened < 0) {
        *error = opened == -EBUSY ? MMSYSERR_ALLOCATED : MMSYSERR_NODRIVER;
        return nullptr;
    }
    PcmHandle pcm(raw);
    snd_pcm_uframes_t period = 0, wake = 0, buffer = 0;
    if (MMRESULT r = ConfigurePcm(pcm.get(), format, queue.IsOutput(), &period, &wake, &buffer)) {
        *error = r;
        return nullptr;
    }
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        *error = MMSYSERR_NOMEM;
        return nullptr;
    }
    // Positions count as timing only from a device with a clock of its own
    // (a card, or a server through its plugin); the file and null devices
    // of the tests run as fast as they are fed. Through PipeWire's own
    // plugin, positions noted at each wake-up (written minus delay, read
    // plus delay) gave the offset within 0.005 ms at 44.1 kHz. A wake-up
    // comes only a few times a second, so a pair may be that far apart.
    const snd_pcm_type_t type = snd_pcm_type(pcm.get());
    if (type == SND_PCM_TYPE_HW || type == SND_PCM_TYPE_IOPLUG)
        wave_timing::Timed(queue.Handle(), wave_timing::Clock::Monotonic, format.nSamplesPerSec,
                           1'000'000'000);
    return std::make_unique<AlsaBackend>(queue, format, std::move(pcm), wakeFd, period, wake,
                                         buffer);
}

}  // namespace wave_internal
