// Real-sound set-ups for tests that play and record through the ALSA
// backend. Each points ALSA's "default" at a device of its own for as long
// as it lives, and puts back the configuration it found (the test main's,
// which reaches no device) when it goes. Keep at most one alive at a time,
// and create and destroy it while no device is open.
//
// ALSA reads its configuration again at the next open whenever the files
// named by ALSA_CONFIG_PATH change, and each set-up writes a file of a new
// name, so set-ups can follow one another in one test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// "default" is a file-backed device: playback writes the raw bytes it is
// given to a file, capture reads raw bytes from a file the test supplies.
// Exact bytes and no pacing: a buffer plays or records as fast as the
// device thread moves it.
class FileAlsaDevice {
public:
    FileAlsaDevice();
    ~FileAlsaDevice();
    FileAlsaDevice(const FileAlsaDevice&) = delete;
    FileAlsaDevice& operator=(const FileAlsaDevice&) = delete;

    // What capture will record; set it before the input device is opened.
    // Past its end the device records nothing new (the layer fills silence).
    void SetInput(const std::vector<std::uint8_t>& bytes);
    // Everything played so far; complete once the output device is closed
    // (ALSA's file plugin writes in pieces).
    std::vector<std::uint8_t> Played() const;

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    std::string previousConfig_;
    bool hadPreviousConfig_ = false;
};

// True when `program` can be found on PATH.
bool ProgramInstalled(const char* program);

// Whether a missing part of a real-sound set-up fails the test instead of
// skipping it: under CI (CI=true) every set-up must be there.
bool SoundRigsRequired();

// Skips the calling test, or fails it under CI, when `program` is missing.
#define VELMORA_REQUIRE_PROGRAM(program)                                       \
    do {                                                                       \
        if (!ProgramInstalled(program)) {                                      \
            if (SoundRigsRequired()) FAIL() << program << " is not installed"; \
            GTEST_SKIP() << program << " is not installed";                    \
        }                                                                      \
    } while (0)

// A private sound server loop that tests start and stop, and can kill as a
// crash of the desktop's sound server would. While it runs, ALSA's "default"
// reaches it and what is played comes back as the recording.
class SoundServerRig {
public:
    virtual ~SoundServerRig() = default;
    virtual const char* Name() const = 0;
    // What of the rig is not installed ("" when nothing); Start fails then.
    virtual std::string Missing() const = 0;
    // Starts the server and points ALSA and the server's clients at it; an
    // empty string on success, otherwise what went wrong.
    virtual std::string Start() = 0;
    // Kills the server with `signal` at once, leaving ALSA pointed at it, so
    // that clients find it gone; Stop or Start cleans up after it.
    virtual void Kill(int signal) = 0;
    // Stops the server and puts the configuration back; the destructor
    // does the same.
    virtual void Stop() = 0;
};

// "default" is a private PulseAudio server with a null sink named "ci"
// (16-bit stereo, 44,100 Hz) and capture records the sink's monitor, so what
// is played comes back as a recording, paced in real time, about 0.3 s late.
class PulseNullSink final : public SoundServerRig {
public:
    // True when the pulseaudio program can be found on PATH.
    static bool Installed();

    PulseNullSink();            // starts nothing: see Start
    ~PulseNullSink() override;  // stops the server it started
    PulseNullSink(const PulseNullSink&) = delete;
    PulseNullSink& operator=(const PulseNullSink&) = delete;

    const char* Name() const override { return "PulseAudio"; }
    std::string Missing() const override {
        return Installed() ? "" : "pulseaudio is not installed";
    }
    std::string Start() override;
    void Kill(int signal) override;
    // Stops the server at once, as a crash of the desktop's sound server
    // would (clients are cut off).
    void Stop() override;

private:
    long ServerPid() const;

    std::string folder_;
    std::string previousConfig_;
    bool hadPreviousConfig_ = false;
    bool started_ = false;
    std::vector<std::pair<std::string, std::string>> savedEnvironment_;
};

// "default" is a private PipeWire (with wireplumber and a session bus of its
// own) whose one node is a null Audio/Duplex device at 48,000 Hz: the
// default sink and the default source at once, so what is played is what is
// captured. ALSA reaches it through PipeWire's own ALSA plugin, unpacked into
// the build tree (scripts/pipewire-alsa.sh), never installed.
class PipeWireLoop final : public SoundServerRig {
public:
    PipeWireLoop() = default;
    ~PipeWireLoop() override;
    PipeWireLoop(const PipeWireLoop&) = delete;
    PipeWireLoop& operator=(const PipeWireLoop&) = delete;

    // The folder that holds the unpacked plugin.
    static std::string PluginFolder();

    const char* Name() const override { return "PipeWire"; }
    std::string Missing() const override;
    std::string Start() override;
    void Kill(int signal) override;
    void Stop() override;

private:
    std::string folder_;
    std::string previousConfig_;
    bool hadPreviousConfig_ = false;
    bool configured_ = false;
    std::vector<int> children_;  // bus, server, session manager: stopped in reverse
    std::vector<std::pair<std::string, std::string>> savedEnvironment_;
};

// Starts `rig` for a test: skips the test when a part is missing (fails
// under CI) and fails it when the rig does not start.
void StartRigOrSkip(SoundServerRig& rig);

// Test base: a test of the form TEST_F(PulseSoundTest, ...) runs with the
// null sink set up, or is skipped when pulseaudio is not installed.
class PulseSoundTest : public ::testing::Test {
protected:
    void SetUp() override;
    PulseNullSink sink;
};

// Likewise with the private PipeWire loop.
class PipeWireSoundTest : public ::testing::Test {
protected:
    void SetUp() override;
    PipeWireLoop loop;
};
