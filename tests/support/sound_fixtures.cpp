#include "sound_fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

std::string MakeFolder(const char* stem) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/" + stem +
                          "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const char* made = mkdtemp(buffer.data());
    return made ? made : "";
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Points ALSA at `path`, remembering what was there before.
void SwitchAlsaConfig(const std::string& path, std::string* previous, bool* hadPrevious) {
    const char* now = std::getenv("ALSA_CONFIG_PATH");
    *hadPrevious = now != nullptr;
    *previous = now ? now : "";
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

void RestoreAlsaConfig(const std::string& previous, bool hadPrevious) {
    if (hadPrevious)
        setenv("ALSA_CONFIG_PATH", previous.c_str(), 1);
    else
        unsetenv("ALSA_CONFIG_PATH");
}

void RemoveFolder(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A process that has exited, also one that nobody reaps (a daemon's parent
// is gone, and the container's first process may not collect it).
bool ProcessGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

// ---------------------------------------------------------------------------

FileAlsaDevice::FileAlsaDevice() : folder_(MakeFolder("file-sound")) {
    const std::string played = folder_ + "/played.raw";
    const std::string input = folder_ + "/input.raw";
    WriteFile(played, "");
    WriteFile(input, "");
    // One file definition per direction: two handles on one definition
    // would both truncate the same output file.
    std::ostringstream conf;
    conf << "pcm.!default {\n"
            "    type asym\n"
            "    playback.pcm {\n"
            "        type file\n"
            "        slave.pcm { type null }\n"
            "        file \"" << played << "\"\n"
            "        format \"raw\"\n"
            "    }\n"
            "    capture.pcm {\n"
            "        type file\n"
            "        slave.pcm { type null }\n"
            "        file \"/dev/null\"\n"
            "        infile \"" << input << "\"\n"
            "        format \"raw\"\n"
            "    }\n"
            "}\n";
    const std::string path = folder_ + "/alsa.conf";
    WriteFile(path, conf.str());
    SwitchAlsaConfig(path, &previousConfig_, &hadPreviousConfig_);
}

FileAlsaDevice::~FileAlsaDevice() {
    RestoreAlsaConfig(previousConfig_, hadPreviousConfig_);
    RemoveFolder(folder_);
}

void FileAlsaDevice::SetInput(const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(folder_ + "/input.raw", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> FileAlsaDevice::Played() const {
    std::ifstream in(folder_ + "/played.raw", std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------

bool PulseNullSink::Installed() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/pulseaudio").c_str(), X_OK) == 0) return true;
    return false;
}

PulseNullSink::PulseNullSink() = default;

PulseNullSink::~PulseNullSink() { Stop(); }

std::string PulseNullSink::Start() {
    if (started_) return "";
    folder_ = MakeFolder("pulse");
    if (folder_.empty()) return "cannot make a folder for the sound server";
    // No client of ours may start a server of its own when ours is gone.
    WriteFile(folder_ + "/client.conf", "autospawn = no\n");

    // The server gets a runtime and home folder of its own, so it neither
    // finds nor disturbs any other server of this user.
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + folder_, "HOME=" + folder_,
                                 "PULSE_CLIENTCONFIG=" + folder_ + "/client.conf"};
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "XDG_RUNTIME_DIR" && name != "HOME" && name.rfind("PULSE_", 0) != 0)
            env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{
        "pulseaudio", "--start", "-n", "--exit-idle-time=-1",
        "--load=module-native-protocol-unix auth-anonymous=1",
        "--load=module-null-sink sink_name=ci format=s16le rate=44100 channels=2 norewinds=1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned =
        posix_spawnp(&child, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "cannot run pulseaudio";
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "pulseaudio --start failed (status " + std::to_string(status) + ")";
    started_ = true;

    const std::string socket = folder_ + "/pulse/native";
    struct stat st {};
    if (stat(socket.c_str(), &st) != 0) return "the sound server made no socket";

    const std::pair<const char*, std::string> clientEnv[] = {
        {"PULSE_SERVER", "unix:" + socket},
        {"PULSE_SOURCE", "ci.monitor"},
        {"PULSE_SINK", "ci"},
        {"PULSE_CLIENTCONFIG", folder_ + "/client.conf"},
    };
    for (const auto& [name, value] : clientEnv) {
        const char* old = std::getenv(name);
        savedEnvironment_.emplace_back(name, old ? std::string("=") + old : std::string());
        setenv(name, value.c_str(), 1);
    }
    const std::string conf = folder_ + "/alsa.conf";
    WriteFile(conf, "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    SwitchAlsaConfig(conf, &previousConfig_, &hadPreviousConfig_);
    return "";
}

void PulseNullSink::Stop() {
    if (!started_) {
        RemoveFolder(folder_);
        return;
    }
    started_ = false;
    if (!savedEnvironment_.empty()) RestoreAlsaConfig(previousConfig_, hadPreviousConfig_);
    for (const auto& [name, old] : savedEnvironment_) {
        if (old.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), old.c_str() + 1, 1);
    }
    savedEnvironment_.clear();

    std::ifstream pidFile(folder_ + "/pulse/pid");
    long pid = 0;
    if (pidFile >> pid && pid > 1) {
        kill(static_cast<pid_t>(pid), SIGTERM);
        using namespace std::chrono;
        const auto deadline = steady_clock::now() + seconds(3);
        while (!ProcessGone(static_cast<pid_t>(pid)) && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        if (!ProcessGone(static_cast<pid_t>(pid))) kill(static_cast<pid_t>(pid), SIGKILL);
    }
    RemoveFolder(folder_);
}

void PulseSoundTest::SetUp() {
    if (!PulseNullSink::Installed())
        GTEST_SKIP() << "pulseaudio is not installed: no real-time sound device to test with";
    const std::string problem = sink.Start();
    ASSERT_EQ(problem, "") << "the private PulseAudio server did not start";
}
