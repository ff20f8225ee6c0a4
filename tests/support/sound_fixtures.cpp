/*
 * Gives sound tests a default ALSA device that needs no hardware: raw files, a private PulseAudio
 * null sink or a private PipeWire loop node. Each fixture makes its own folder, writes an ALSA
 * configuration there and points ALSA_CONFIG_PATH at it; the two servers are first started with an
 * environment built for them, and this process gets the client variables once they run. Teardown
 * puts the environment back, ends the servers and removes the folder. The environment belongs to
 * the whole process, so fixtures whose lives overlap must end in the reverse order of their start.
 */
#include "sound_fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; ChildEnvironment walks the array.
extern char** environ;

namespace {

// Returns a new, uniquely named folder, or an empty string on failure. An unset or empty
// XDG_RUNTIME_DIR falls back to /tmp.
std::string MakeFolder(const char* stem) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern =
        std::string(runtime && *runtime ? runtime : "/tmp") + "/" + stem + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // null byte.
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
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
    // flag keeps an unset variable apart from one set to an empty string.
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
    // The overload with an error code reports a failed removal without throwing filesystem_error,
    // which matters because destructors end up here.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// A process that has exited, also one that nobody reaps (a daemon's parent
// is gone, and the container's first process may not collect it).
bool ProcessGone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled. A zombie still
    // answers, hence the look at its state below.
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain some, so the search is for the last one: in "812 (a) b) Z 1" it finds the one before
    // " Z". An unreadable file gives no match and counts as still running.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

using SavedEnvironment = std::vector<std::pair<std::string, std::string>>;

// Sets each variable, noting in *saved what it was ("=value", or empty when
// unset).
template <std::size_t N>
void SetEnvironment(const std::pair<const char*, std::string> (&vars)[N], SavedEnvironment* saved) {
    for (const auto& [name, value] : vars) {
        const char* old = std::getenv(name);
        // The leading "=" tells a variable set to nothing, saved as "=", from an unset one, saved
        // as an empty string.
        saved->emplace_back(name, old ? std::string("=") + old : std::string());
        setenv(name, value.c_str(), 1);
    }
}

// Puts the values back in the order they were saved, so a list must not hold a name twice: the
// later entry, already a changed value, would win. Clearing the list makes a second call do
// nothing.
void RestoreEnvironment(SavedEnvironment* saved) {
    for (const auto& [name, old] : *saved) {
        if (old.empty())
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), old.c_str() + 1, 1);
    }
    saved->clear();
}

// Ends a process: `signal` first, SIGKILL if it is still there after 3 s; a
// child of ours is reaped.
void EndProcess(pid_t pid, int signal) {
    kill(pid, signal);
    kill(pid, SIGCONT);  // a stopped process takes the signal only once it runs
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(3);
    for (;;) {
        // waitpid collects a child of this process. For a daemon it fails at once, and ProcessGone
        // gives the answer instead.
        if (waitpid(pid, nullptr, WNOHANG) == pid || ProcessGone(pid)) return;
        if (steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(milliseconds(5));
    }
    kill(pid, SIGKILL);
    // After SIGKILL this blocks until a child is reaped; for a process that is not our child it
    // returns immediately with an error.
    waitpid(pid, nullptr, 0);
}

// This process's environment with `set` in place of the variables named in
// `drop` ("PULSE_*": every name that starts so).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& set,
                                          const std::vector<std::string>& drop) {
    // A trailing * compares only the start of the name: "PULSE_*" drops PULSE_SERVER but keeps
    // MY_PULSE_X. Other entries must match the whole name.
    auto dropped = [&](const std::string& name) {
        for (const std::string& d : drop) {
            if (!d.empty() && d.back() == '*' ? name.rfind(d.substr(0, d.size() - 1), 0) == 0
                                              : name == d)
                return true;
        }
        return false;
    };
    // The new entries are not checked against `drop`, so a name in `set` must be listed there too,
    // or the child would receive it twice.
    std::vector<std::string> env = set;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!dropped(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    return env;
}

// Starts `args` with `env`, its output thrown away; its pid, or 0.
pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? child : 0;
}

// Runs `args` to its end; its exit status, or -1.
int RunToEnd(std::vector<std::string> args, std::vector<std::string> env) {
    const pid_t child = Spawn(std::move(args), std::move(env));
    if (child <= 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// ---------------------------------------------------------------------------

FileAlsaDevice::FileAlsaDevice() : folder_(MakeFolder("file-sound")) {
    const std::string played = folder_ + "/played.raw";
    const std::string input = folder_ + "/input.raw";
    // Both files exist before any device is opened, so recording finds an input file and Played
    // reads an empty one when nothing was played.
    WriteFile(played, "");
    WriteFile(input, "");
    // One file definition per direction: two handles on one definition
    // would both truncate the same output file.
    std::ostringstream conf;
    // The null slaves take and supply frames without hardware. The file layer above them stores
    // what is played and, for capture, delivers the bytes of input.raw; its own copy of the
    // captured sound goes to /dev/null. The raw format has no header, so both files hold bare
    // sample bytes.
    conf << "pcm.!default {\n"
            "    type asym\n"
            "    playback.pcm {\n"
            "        type file\n"
            "        slave.pcm { type null }\n"
            "        file \""
         << played
         << "\"\n"
            "        format \"raw\"\n"
            "    }\n"
            "    capture.pcm {\n"
            "        type file\n"
            "        slave.pcm { type null }\n"
            "        file \"/dev/null\"\n"
            "        infile \""
         << input
         << "\"\n"
            "        format \"raw\"\n"
            "    }\n"
            "}\n";
    const std::string path = folder_ + "/alsa.conf";
    WriteFile(path, conf.str());
    SwitchAlsaConfig(path, &previousConfig_, &hadPreviousConfig_);
}

FileAlsaDevice::~FileAlsaDevice() {
    // The old configuration comes back first, so ALSA is never pointed at a file that has been
    // removed.
    RestoreAlsaConfig(previousConfig_, hadPreviousConfig_);
    RemoveFolder(folder_);
}

// Replaces the whole input. The bytes carry no format, so they must already match the one the
// recording is opened with.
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

bool ProgramInstalled(const char* program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    // Empty PATH entries, which a shell would read as the current folder, are passed over.
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// The comparison is exact: CI=1 does not count. When it holds, a missing rig is a test failure and
// not a skip.
bool SoundRigsRequired() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

void StartRigOrSkip(SoundServerRig& rig) {
    const std::string missing = rig.Missing();
    if (!missing.empty()) {
        if (SoundRigsRequired()) {
            ADD_FAILURE() << rig.Name() << " rig: " << missing;
            return;
        }
        // GTEST_SKIP and the ASSERT_EQ below return from this function alone, so each SetUp calls
        // it as its last step. gtest then leaves out the test body after a skip or a fatal
        // failure.
        GTEST_SKIP() << rig.Name() << " rig: " << missing;
    }
    const std::string problem = rig.Start();
    ASSERT_EQ(problem, "") << "the private " << rig.Name() << " server did not start";
}

bool PulseNullSink::Installed() { return ProgramInstalled("pulseaudio"); }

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
    const std::vector<std::string> env =
        ChildEnvironment({"XDG_RUNTIME_DIR=" + folder_, "HOME=" + folder_,
                          "PULSE_CLIENTCONFIG=" + folder_ + "/client.conf"},
                         {"XDG_RUNTIME_DIR", "HOME", "PULSE_*"});
    // With --start the command puts the server in the background and returns once it is ready, so
    // this is the launcher's status and the server is not our child; its pid is read from a file
    // later. -n skips the default start-up script, and an idle time of -1 keeps the server from
    // quitting when unused.
    const int status = RunToEnd(
        {"pulseaudio", "--start", "-n", "--exit-idle-time=-1",
         "--load=module-native-protocol-unix auth-anonymous=1",
         "--load=module-null-sink sink_name=ci format=s16le rate=44100 channels=2 norewinds=1"},
        env);
    if (status != 0) return "pulseaudio --start failed (status " + std::to_string(status) + ")";
    // Set before the remaining checks, so that Stop also ends the server when one of them fails.
    started_ = true;

    const std::string socket = folder_ + "/pulse/native";
    struct stat st {};
    if (stat(socket.c_str(), &st) != 0) return "the sound server made no socket";

    // Recording reads the monitor of the null sink, so a test records what it plays. These
    // variables are for the clients in this process; the server was started without them.
    const std::pair<const char*, std::string> clientEnv[] = {
        {"PULSE_SERVER", "unix:" + socket},
        {"PULSE_SOURCE", "ci.monitor"},
        {"PULSE_SINK", "ci"},
        {"PULSE_CLIENTCONFIG", folder_ + "/client.conf"},
    };
    SetEnvironment(clientEnv, &savedEnvironment_);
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
    // A filled list shows that Start got as far as switching the client settings. If it failed
    // before that, no ALSA configuration was saved, and restoring one would change a setting that
    // was never touched.
    if (!savedEnvironment_.empty()) RestoreAlsaConfig(previousConfig_, hadPreviousConfig_);
    RestoreEnvironment(&savedEnvironment_);

    // The pid file lies in the private folder, so it has to be read before the folder is removed.
    const long pid = ServerPid();
    if (pid > 1) EndProcess(static_cast<pid_t>(pid), SIGTERM);
    RemoveFolder(folder_);
}

// The pid file outlives a killed server, and its number may have gone to
// another process since: only a process that runs in our folder is ours.
long PulseNullSink::ServerPid() const {
    std::ifstream pidFile(folder_ + "/pulse/pid");
    long pid = 0;
    // Given 0 or a negative number, kill would signal a whole process group, and 1 is the system's
    // first process.
    if (!(pidFile >> pid) || pid <= 1) return 0;
    // The kernel shows the environment a process was started with as entries separated by null
    // bytes. Start gave the server this folder as its XDG_RUNTIME_DIR, and the folder's name is
    // unique, so one exact match identifies it.
    std::ifstream environment("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string mine = "XDG_RUNTIME_DIR=" + folder_;
    std::string entry;
    while (std::getline(environment, entry, '\0'))
        if (entry == mine) return pid;
    return 0;
}

// Sends the signal and leaves started_ as it is, so Stop still restores the environment and cleans
// up afterwards.
void PulseNullSink::Kill(int signal) {
    const long pid = started_ ? ServerPid() : 0;
    if (pid > 1) kill(static_cast<pid_t>(pid), signal);
}

void PulseSoundTest::SetUp() { StartRigOrSkip(sink); }

// ---------------------------------------------------------------------------

#ifndef VELMORA_PIPEWIRE_ALSA_DIR
#define VELMORA_PIPEWIRE_ALSA_DIR ""
#endif

std::string PipeWireLoop::PluginFolder() { return VELMORA_PIPEWIRE_ALSA_DIR; }

PipeWireLoop::~PipeWireLoop() { Stop(); }

std::string PipeWireLoop::Missing() const {
    for (const char* program : {"pipewire", "wireplumber", "pw-cli", "wpctl", "dbus-daemon"})
        if (!ProgramInstalled(program)) return std::string(program) + " is not installed";
    const std::string plugin = PluginFolder() + "/libasound_module_pcm_pipewire.so";
    // Read access is enough, since ALSA loads the plugin as a library and does not run it.
    if (access(plugin.c_str(), R_OK) != 0)
        return "PipeWire's ALSA plugin is not unpacked at " + plugin +
               " (scripts/pipewire-alsa.sh)";
    return "";
}

std::string PipeWireLoop::Start() {
    if (!children_.empty()) return "";
    if (std::string missing = Missing(); !missing.empty()) return missing;
    const std::string plugin = PluginFolder() + "/libasound_module_pcm_pipewire.so";
    folder_ = MakeFolder("pipewire");
    if (folder_.empty()) return "cannot make a folder for the sound server";
    const std::string bus = "unix:path=" + folder_ + "/bus";
    // Configuration and state folders of their own keep the user's saved settings away from the
    // session manager. The PIPEWIRE_ variables are dropped so that no child is directed to another
    // server.
    const std::vector<std::string> env = ChildEnvironment(
        {"XDG_RUNTIME_DIR=" + folder_, "HOME=" + folder_, "DBUS_SESSION_BUS_ADDRESS=" + bus,
         "XDG_CONFIG_HOME=" + folder_ + "/config", "XDG_STATE_HOME=" + folder_ + "/state"},
        {"XDG_RUNTIME_DIR", "HOME", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
         "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"});
    using namespace std::chrono;
    // Spawn returns before a daemon has made its socket, so the path is polled for up to 5 s.
    auto waitFor = [](const std::string& path) {
        const auto deadline = steady_clock::now() + seconds(5);
        struct stat st {};
        while (stat(path.c_str(), &st) != 0) {
            if (steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    };
    // wireplumber drops its PipeWire connection without a session bus.
    const pid_t busPid =
        Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, env);
    if (busPid <= 0) return "cannot run dbus-daemon";
    // Each pid is stored before the wait for its socket, so Stop can end the process even if the
    // wait fails. The order counts too: Kill expects pipewire second.
    children_.push_back(busPid);
    if (!waitFor(folder_ + "/bus")) return "the session bus made no socket";
    const pid_t server = Spawn({"pipewire"}, env);
    if (server <= 0) return "cannot run pipewire";
    children_.push_back(server);
    if (!waitFor(folder_ + "/pipewire-0")) return "pipewire made no socket";
    const pid_t manager = Spawn({"wireplumber"}, env);
    if (manager <= 0) return "cannot run wireplumber";
    children_.push_back(manager);
    // The node is sink and source in one, which lets a recording hear what is played.
    // object.linger keeps it alive after pw-cli, the client that made it, disconnects.
    if (RunToEnd({"pw-cli", "create-node", "adapter",
                  "{ factory.name=support.null-audio-sink node.name=loop "
                  "media.class=Audio/Duplex object.linger=true audio.rate=48000 "
                  "audio.position=[FL FR] priority.session=2000 priority.driver=2000 }"},
                 env) != 0)
        return "pw-cli could not create the loop node";
    // Ready once the session manager has made the node the default sink
    // and source; a stream opened before would find no target.
    const auto deadline = steady_clock::now() + seconds(10);
    while (RunToEnd({"wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"}, env) != 0 ||
           RunToEnd({"wpctl", "inspect", "@DEFAULT_AUDIO_SOURCE@"}, env) != 0) {
        if (steady_clock::now() > deadline) return "wireplumber chose no default device";
        std::this_thread::sleep_for(milliseconds(20));
    }

    const std::pair<const char*, std::string> clientEnv[] = {
        {"PIPEWIRE_RUNTIME_DIR", folder_},
        {"PIPEWIRE_REMOTE", "pipewire-0"},
    };
    SetEnvironment(clientEnv, &savedEnvironment_);
    std::ostringstream conf;
    // The plugin lies in a folder of its own, not where ALSA looks for plugins by default, so its
    // libraries are named by full path.
    conf << "pcm_type.pipewire { lib \"" << plugin << "\" }\n"
         << "ctl_type.pipewire { lib \"" << PluginFolder()
         << "/libasound_module_ctl_pipewire.so\" }\n"
         << "pcm.!default { type pipewire }\n"
         << "ctl.!default { type pipewire }\n";
    const std::string path = folder_ + "/alsa.conf";
    WriteFile(path, conf.str());
    SwitchAlsaConfig(path, &previousConfig_, &hadPreviousConfig_);
    // Tells Stop that a previous ALSA configuration was saved; a Start that failed earlier leaves
    // it false.
    configured_ = true;
    return "";
}

void PipeWireLoop::Kill(int signal) {
    // Index 1 is the pipewire server, started after the bus, so nothing is signalled until it
    // exists.
    if (children_.size() >= 2) kill(children_[1], signal);
}

void PipeWireLoop::Stop() {
    if (configured_) RestoreAlsaConfig(previousConfig_, hadPreviousConfig_);
    configured_ = false;
    RestoreEnvironment(&savedEnvironment_);
    // Ends the processes in reverse order, so the session manager goes before the server and the
    // bus it depends on.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) EndProcess(*it, SIGTERM);
    children_.clear();
    RemoveFolder(folder_);
    // With the pids and the folder name cleared, another Stop, such as the destructor's, finds
    // nothing to do, and Start can run again.
    folder_.clear();
}

void PipeWireSoundTest::SetUp() { StartRigOrSkip(loop); }
