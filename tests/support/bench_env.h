// The set-up every sound benchmark starts with: offscreen Qt, a private
// runtime folder, and an ALSA configuration that reaches no device, so that
// nothing but the private servers the benchmark starts can be reached,
// whatever happens.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// The private folder (the caller removes it), or "" when it cannot be made.
inline std::string IsolateFromSoundDevices(const char* name) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string pattern = std::string("/tmp/velmora-") + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return "";
    }
    setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    const std::string noDevice = pattern + "/no-device.conf";
    std::ofstream(noDevice).close();
    setenv("ALSA_CONFIG_PATH", noDevice.c_str(), 1);
    return pattern;
}
