// What every fuzz target of the track files needs: a QApplication on the
// offscreen platform, a modal hook that answers every box at once, and a
// scratch folder for the files made from each input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <string>

#include "platform/mmio/mmio_test.h"
#include "platform/user/user.h"
#include "platform/user/user_test.h"

namespace fuzz_app {

inline std::string& Folder() {
    static std::string folder;
    return folder;
}

inline void Start() {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // /dev/shm when there is one: the files are written for every input.
    char pattern[] = "/dev/shm/velmora-fuzz-XXXXXX";
    char fallback[] = "/tmp/velmora-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) dir = mkdtemp(fallback);
    if (!dir) {
        std::perror("mkdtemp");
        std::abort();
    }
    Folder() = dir;
    setenv("XDG_RUNTIME_DIR", dir, 1);
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    SetModalHook([](const ModalEvent& e) {
        if (e.kind == ModalEvent::MessageBoxOpened) {
            AnswerMessageBox(e.window);
        } else {
            EndDialog(e.window, IDCANCEL);
        }
    });
}

inline std::string File(const char* name) { return Folder() + "/" + name; }

inline void Write(const std::string& path, const unsigned char* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// The file service must hold nothing open once an operation has ended.
inline void CheckNothingOpen() {
    if (MmioFaults::OpenFiles() != 0) {
        std::fprintf(stderr, "%d files left open\n", MmioFaults::OpenFiles());
        std::abort();
    }
}

}  // namespace fuzz_app
