// The set-up every sound benchmark starts with: offscreen Qt, a private
// runtime folder, and an ALSA configuration that reaches no device, so that
// nothing but the private servers the benchmark starts can be reached,
// whatever happens; then the engine, reporting to a window that stands in
// for the panel.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "platform/user/user.h"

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

// A hidden window of class `className` whose messages go to `proc`, with
// the engine started on it as on the panel; 0 (said on stderr) when either
// fails.
inline HWND StartBenchEngine(const char* className, WNDPROC proc) {
    WNDCLASS wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = className;
    RegisterClass(&wc);
    const HWND panel = CreateWindow(className, "", WS_POPUP, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
    if (panel && WaveEngineInit(panel, nullptr) == 0) return panel;
    std::fprintf(stderr, "the engine did not start\n");
    return 0;
}
