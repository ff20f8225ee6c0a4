// Program start on Qt, and the one-instance lock.
#include "platform/user/startup.h"

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFontInfo>
#include <QStyleFactory>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/user/internal.h"

namespace {

// The folder of the lock: the user's runtime folder, or a private folder of
// ours under /tmp named by the user id when there is none.
std::string LockFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return runtime;
    const std::string folder = "/tmp/velmora-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    struct stat st;
    // Somebody else's folder (or a link planted in our place) is not ours.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return std::string();
    return folder;
}

// Held until the process ends; the kernel drops the lock then.
int& LockDescriptor() {
    static int fd = -1;
    return fd;
}

}  // namespace

BOOL PreviousInstanceRunning(const char* lockName) {
    if (LockDescriptor() >= 0) return FALSE;  // this process holds it already
    if (!lockName || !*lockName || std::string(lockName).find('/') != std::string::npos)
        return FALSE;
    const std::string folder = LockFolder();
    if (folder.empty()) return FALSE;  // no lock possible: let the program run
    const std::string path = folder + "/" + lockName;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return FALSE;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? TRUE : FALSE;
    }
    LockDescriptor() = fd;
    return FALSE;
}

void PlatformSetup(HINSTANCE instance, int iconId) {
    QApplication::setQuitOnLastWindowClosed(false);
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows")))
        QApplication::setStyle(style);
    // Checked once the event loop runs: by then the first dialog has resolved
    // the font, so the check costs the start nothing. (Listing every family
    // to see whether there is any costs more than the resolution itself.)
    QTimer::singleShot(0, [] {
        if (QFontInfo(user_internal::DialogFont(8)).family().isEmpty())
            std::fprintf(stderr, "velmora: no font found for the dialogs; text may not show\n");
    });
    if (iconId != 0) user_internal::SetProgramIcon(LoadIcon(instance, iconId));
}

int PlatformMain(int argc, char** argv, HINSTANCE instance, const char* lockName,
                 WINMAINPROC winMain) {
    // A write past the file size limit must fail with EFBIG, so that a
    // recording ends as a finished file with the disk-full notice, instead
    // of the kernel killing the program and losing the session.
    signal(SIGXFSZ, SIG_IGN);
    QApplication app(argc, argv);
    int iconId = 0;
    if (instance && instance->icons && instance->iconCount > 0 && instance->icons[0])
        iconId = instance->icons[0]->id;
    PlatformSetup(instance, iconId);
    const BOOL previous = PreviousInstanceRunning(lockName);
    // The previous instance is known only as "there is one".
    const HINSTANCE previousInstance = previous ? instance : nullptr;
    static char empty[] = "";
    return winMain(instance, previousInstance, empty, SW_SHOWNORMAL);
}
