// One instance per user: a second start ends at once while the first runs,
// and a first instance killed outright leaves no lock behind.
#include <gtest/gtest.h>
#include <QApplication>
#include <QIcon>
#include <QStyle>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/user/startup.h"
#include "platform/user/user.h"

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};

// Starts the child program; `runtime` replaces XDG_RUNTIME_DIR ("": none).
Child Start(const std::string& lock, const char* mode, const char* runtime = nullptr) {
    Child child;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!(runtime && std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) == 0)) env.push_back(*e);
    if (runtime && *runtime) env.push_back(std::string("XDG_RUNTIME_DIR=") + runtime);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = USER_INSTANCE_CHILD;
    std::string lockArg = lock;
    std::string modeArg = mode;
    char* argv[] = {program.data(), lockArg.data(), modeArg.data(), nullptr};
    if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

// The first line the child prints (it prints one as soon as it knows).
std::string FirstLine(const Child& child) {
    std::string line;
    char c;
    while (read(child.out, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

int ExitCode(Child& child) {
    int status = 0;
    if (waitpid(child.pid, &status, 0) != child.pid) return -1;
    close(child.out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string UniqueLock(const char* what) {
    return std::string("velmora-test-") + what + "-" + std::to_string(getpid());
}

TEST(OneInstance, SecondStartEndsWhileTheFirstRunsAndStartsAfterAKill) {
    for (const bool unsetRuntime : {false, true}) {
        SCOPED_TRACE(unsetRuntime ? "private folder under /tmp" : "runtime folder");
        const std::string lock = UniqueLock(unsetRuntime ? "tmp" : "run");
        Child first = Start(lock, "hold", unsetRuntime ? "" : nullptr);
        ASSERT_GT(first.pid, 0);
        ASSERT_EQ(FirstLine(first), "first");

        Child second = Start(lock, "hold", unsetRuntime ? "" : nullptr);
        ASSERT_GT(second.pid, 0);
        EXPECT_EQ(FirstLine(second), "previous");
        EXPECT_EQ(ExitCode(second), 3) << "the second instance returns at once";

        kill(first.pid, SIGKILL);
        EXPECT_EQ(ExitCode(first), -1);

        Child third = Start(lock, "once", unsetRuntime ? "" : nullptr);
        EXPECT_EQ(FirstLine(third), "first");
        EXPECT_EQ(ExitCode(third), 0);
        if (unsetRuntime) unlink(("/tmp/velmora-" + std::to_string(getuid()) + "/" + lock).c_str());
    }
}

// A runtime folder that cannot hold the lock (here not a folder at all)
// sends every start to the same private place.
TEST(OneInstance, AnUnusableRuntimeFolderFallsBackToThePrivateFolder) {
    char file[] = "/tmp/velmora-not-a-folder-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string lock = UniqueLock("fallback");
    Child first = Start(lock, "hold", file);
    ASSERT_EQ(FirstLine(first), "first");
    Child second = Start(lock, "once", file);
    EXPECT_EQ(FirstLine(second), "previous");
    EXPECT_EQ(ExitCode(second), 3);
    // The same lock as a start without a runtime folder takes.
    Child third = Start(lock, "once", "");
    EXPECT_EQ(FirstLine(third), "previous");
    EXPECT_EQ(ExitCode(third), 3);
    kill(first.pid, SIGKILL);
    ExitCode(first);
    unlink(file);
    unlink(("/tmp/velmora-" + std::to_string(getuid()) + "/" + lock).c_str());
}

// Starting the program again brings the running one's windows forward.
TEST(OneInstance, ARelaunchBringsTheRunningInstanceForward) {
    const std::string lock = UniqueLock("raise");
    Child first = Start(lock, "window");
    ASSERT_EQ(FirstLine(first), "first");
    Child second = Start(lock, "once");
    EXPECT_EQ(FirstLine(second), "previous");
    EXPECT_EQ(ExitCode(second), 3);
    EXPECT_EQ(FirstLine(first), "raised");
    EXPECT_EQ(ExitCode(first), 0);
}

// A recording that reaches the file size limit must see its write fail, not
// have the program killed by SIGXFSZ.
TEST(ProgramStart, AWritePastTheFileSizeLimitFailsInsteadOfKilling) {
    Child child = Start(UniqueLock("fsize"), "fsize");
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(FirstLine(child), "first");
    EXPECT_EQ(FirstLine(child), "EFBIG");
    EXPECT_EQ(ExitCode(child), 0);
}

TEST(OneInstance, TheHolderItselfIsNotAPreviousInstance) {
    const std::string lock = UniqueLock("self");
    EXPECT_FALSE(PreviousInstanceRunning(lock.c_str()));
    EXPECT_FALSE(PreviousInstanceRunning(lock.c_str()));
    Child other = Start(lock, "once");
    EXPECT_EQ(FirstLine(other), "previous");
    EXPECT_EQ(ExitCode(other), 3);
}

}  // namespace

namespace {

const BYTE WhitePixels[4] = {15, 15, 15, 15};
const IconResource WhiteIcon{61, 2, 2, WhitePixels};

TEST(PlatformSetup, MakesTheProgramsStyleSettingsAndIcon) {
    const IconResource* icons[] = {&WhiteIcon};
    const ResourceModule module{nullptr, 0, icons, 1};
    PlatformSetup(&module, 61);
    EXPECT_EQ(QApplication::style()->name().toLower(), "windows");
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    const QImage icon = QApplication::windowIcon().pixmap(2, 2).toImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
}

}  // namespace
