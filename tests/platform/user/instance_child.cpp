// A program started by the one-instance tests: `instance_child <lock> hold`
// keeps running once it is the first instance, `... once` returns at once.
// It prints "first" or "previous" as soon as it knows which it is.
// `... window` shows a minimized window and prints "raised" once something
// brought it back, then ends.
// `... fsize` then writes past a small file size limit and prints what the
// write returned ("EFBIG" when the program survives it).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>

#include "platform/user/startup.h"
#include "platform/user/user.h"

namespace {

const char* Mode = "once";

int ChildMain(HINSTANCE, HINSTANCE previous, LPSTR, int) {
    std::puts(previous ? "previous" : "first");
    std::fflush(stdout);
    if (previous) return 3;
    if (std::strcmp(Mode, "fsize") == 0) {
        char path[] = "/tmp/velmora-fsize-XXXXXX";
        const int fd = mkstemp(path);
        unlink(path);
        const rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        static const char bytes[2000] = {};
        const ssize_t written = write(fd, bytes, sizeof bytes);  // 1000: up to the limit
        const ssize_t beyond = write(fd, bytes, sizeof bytes);   // past it
        std::puts(written == 1000 && beyond < 0 && errno == EFBIG ? "EFBIG" : "other");
        std::fflush(stdout);
        close(fd);
        return 0;
    }
    if (std::strcmp(Mode, "window") == 0) {
        QWidget window;
        window.setWindowTitle("child");
        window.showMinimized();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (window.isMinimized()) return;
            std::puts("raised");
            std::fflush(stdout);
            QCoreApplication::exit(0);
        });
        poll.start(10);
        return QApplication::exec();
    }
    if (std::strcmp(Mode, "hold") == 0)
        for (;;) pause();  // until killed
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Mode = argv[2];
    static const ResourceModule none{nullptr, 0, nullptr, 0};
    return PlatformMain(argc, argv, &none, argv[1], ChildMain);
}
