// The main of every test binary: real widgets on Qt's offscreen platform, a
// private runtime folder, and an ALSA configuration that reaches no device,
// so that no test can play through or record from a real sound card by
// accident. A test that wants sound sets up its own configuration.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/user/startup.h"

namespace {

std::string MakeRuntimeDir() {
    char pattern[] = "/tmp/velmora-test-XXXXXX";
    const char* dir = mkdtemp(pattern);  // mode 0700
    if (!dir) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return dir;
}

// Qt's offscreen platform says this at every window shown; it means nothing
// for the tests and would bury what matters.
QtMessageHandler QtDefaultHandler = nullptr;
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("does not support propagateSizeHints"))) return;
    if (QtDefaultHandler) QtDefaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string runtime = MakeRuntimeDir();
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The user's own settings (the sound card's calibration) stay out of it.
    setenv("XDG_CONFIG_HOME", (runtime + "/config").c_str(), 1);
    // The overdub's undo record goes under the state folder: never the user's.
    setenv("XDG_STATE_HOME", (runtime + "/state").c_str(), 1);
    const std::string alsaConf = runtime + "/no-device.conf";
    if (FILE* f = std::fopen(alsaConf.c_str(), "w")) std::fclose(f);
    setenv("ALSA_CONFIG_PATH", alsaConf.c_str(), 1);

    QtDefaultHandler = qInstallMessageHandler(QuietOffscreen);
    QApplication app(argc, argv);
    PlatformSetup(nullptr, 0);  // the program's style and settings, no icon
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
    return result;
}
