// Program start on Qt, and the one-instance lock.
#include "platform/user/startup.h"

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QFontInfo>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/user/internal.h"

namespace {

// A private folder of ours under /tmp named by the user id; empty when it
// cannot be had.
std::string PrivateTmpFolder() {
    const std::string folder = "/tmp/velmora-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    struct stat st;
    // Somebody else's folder (or a link planted in our place) is not ours.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return std::string();
    return folder;
}

// Where the lock may live, in order: the user's runtime folder, then our
// private folder under /tmp (also when the runtime folder cannot be
// written). Every start walks the same list, so two never lock apart.
std::vector<std::string> LockFolders() {
    std::vector<std::string> folders;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) folders.push_back(runtime);
    const std::string tmp = PrivateTmpFolder();
    if (!tmp.empty()) folders.push_back(tmp);
    return folders;
}

// Held until the process ends; the kernel drops the lock then.
int& LockDescriptor() {
    static int fd = -1;
    return fd;
}

// The folder of the lock: ours once taken, else the running instance's.
std::string& LockFolder() {
    static std::string folder;
    return folder;
}

// The socket beside the lock on which a running instance hears that it was
// started again; false when the path does not fit.
bool RaiseAddress(const char* lockName, sockaddr_un* address) {
    const std::string path = LockFolder() + "/" + lockName + ".raise";
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (LockFolder().empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size());
    return true;
}

// Brings the program's windows to the front, the modal one on top.
void RaiseWindows() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible()) continue;
        if (w->isMinimized()) w->showNormal();
        w->raise();
        w->activateWindow();
    }
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

// The first instance's end of the raise socket: every connection is a
// relaunch. GUI thread; closed and unlinked when the program ends.
class RaiseListener {
public:
    explicit RaiseListener(const char* lockName) {
        if (!RaiseAddress(lockName, &address_)) return;
        // The lock is ours: a socket left by an instance that died is stale.
        unlink(address_.sun_path);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return;
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
            listen(fd_, 4) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Accept(); });
    }
    ~RaiseListener() {
        notifier_.reset();
        if (fd_ < 0) return;
        close(fd_);
        unlink(address_.sun_path);
    }
    RaiseListener(const RaiseListener&) = delete;
    RaiseListener& operator=(const RaiseListener&) = delete;

private:
    void Accept() {
        bool relaunched = false;
        for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            close(c);
            relaunched = true;
        }
        if (relaunched) RaiseWindows();
    }

    sockaddr_un address_{};
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// Tells the running instance that the program was started again.
void RaiseRunningInstance(const char* lockName) {
    sockaddr_un address;
    if (!RaiseAddress(lockName, &address)) return;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
}

// The session bus connection the desktop's accessibility bridge makes
// before the first control can take its text. Without a running bus that
// means starting dbus-launch, some milliseconds the panel would wait for
// before it shows; begun here, it overlaps the dialog's fonts and controls.
// Qt's own connection is this one, shared. GUI thread starts it; the
// connecting thread is joined when the program ends.
class SessionBusWarmUp {
public:
    SessionBusWarmUp() {
        const QString platform = QGuiApplication::platformName();
        // Only where the bridge would connect to the session bus itself.
        if ((platform != QLatin1String("xcb") && platform != QLatin1String("wayland")) ||
            !qEnvironmentVariableIsEmpty("AT_SPI_BUS_ADDRESS"))
            return;
        thread_ = std::thread([] { QDBusConnection::sessionBus(); });
    }
    ~SessionBusWarmUp() {
        if (thread_.joinable()) thread_.join();
    }
    SessionBusWarmUp(const SessionBusWarmUp&) = delete;
    SessionBusWarmUp& operator=(const SessionBusWarmUp&) = delete;

private:
    std::thread thread_;
};

}  // namespace

BOOL PreviousInstanceRunning(const char* lockName) {
    if (LockDescriptor() >= 0) return FALSE;  // this process holds it already
    if (!lockName || !*lockName || std::string(lockName).find('/') != std::string::npos)
        return FALSE;
    const std::vector<std::string> folders = LockFolders();
    for (const std::string& folder : folders) {
        const std::string path = folder + "/" + lockName;
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;  // not writable here: the next place
        LockFolder() = folder;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            close(fd);
            if (busy) return TRUE;
            continue;
        }
        LockDescriptor() = fd;
        return FALSE;
    }
    // Without a lock a second instance could not be told from the first:
    // none runs unchecked.
    LockFolder().clear();
    std::fprintf(stderr, "velmora: no private folder for the one-instance lock%s%s\n",
                 folders.empty() ? "" : ", tried ", folders.empty() ? "" : folders.front().c_str());
    return TRUE;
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
    std::unique_ptr<RaiseListener> listener;
    if (previous)
        RaiseRunningInstance(lockName);
    else if (LockDescriptor() >= 0)
        listener = std::make_unique<RaiseListener>(lockName);
    std::unique_ptr<SessionBusWarmUp> bus;
    if (!previous) bus = std::make_unique<SessionBusWarmUp>();
    // The previous instance is known only as "there is one".
    const HINSTANCE previousInstance = previous ? instance : nullptr;
    static char empty[] = "";
    return winMain(instance, previousInstance, empty, SW_SHOWNORMAL);
}
