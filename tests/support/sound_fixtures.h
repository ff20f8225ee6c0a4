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

// "default" is a private PulseAudio server with a null sink named "ci"
// (16-bit stereo, 44,100 Hz) and capture records the sink's monitor, so what
// is played comes back as a recording, paced in real time, about 0.3 s late.
class PulseNullSink {
public:
    // True when the pulseaudio program can be found on PATH.
    static bool Installed();

    PulseNullSink();  // starts nothing: see Start
    ~PulseNullSink();  // stops the server it started
    PulseNullSink(const PulseNullSink&) = delete;
    PulseNullSink& operator=(const PulseNullSink&) = delete;

    // Starts the server and points ALSA and the pulse client at it; an empty
    // string on success, otherwise what went wrong.
    std::string Start();
    // Stops the server at once, as a crash of the desktop's sound server
    // would (clients are cut off); the destructor does the same.
    void Stop();

private:

    std::string folder_;
    std::string previousConfig_;
    bool hadPreviousConfig_ = false;
    bool started_ = false;
    std::vector<std::pair<std::string, std::string>> savedEnvironment_;
};

// Test base: a test of the form TEST_F(PulseSoundTest, ...) runs with the
// null sink set up, or is skipped when pulseaudio is not installed.
class PulseSoundTest : public ::testing::Test {
protected:
    void SetUp() override;
    PulseNullSink sink;
};
