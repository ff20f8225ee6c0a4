// The program's options: answered on standard output, with no window and
// no lock taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs the program with `options` and no display at all, so that opening a
// window would fail; returns its output and exit status.
std::string RunProgram(const std::string& options, int* status) {
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " +
                                std::string(VELMORA_PROGRAM) + " " + options + " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    std::string text;
    if (!out) return text;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    *status = pclose(out);
    return text;
}

TEST(CommandLine, HelpAndVersionPrintAndExitWithoutAWindow) {
    int status = -1;
    const std::string help = RunProgram("--help", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(help.rfind("Usage: velmora [--help] [--version]\n", 0), 0u) << help;
    const std::string version = RunProgram("--version", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(version.rfind("velmora ", 0), 0u) << version;
    EXPECT_EQ(version.back(), '\n');
    EXPECT_EQ(version.find('\n'), version.size() - 1);
}

}  // namespace
