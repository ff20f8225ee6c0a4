// The sound card's calibration. No device reports how long its converters
// take, so the user loops the output back to the input once, the program
// plays a click train through its own Record+Play, finds the clicks in the
// take and keeps how late they came back. Every later Record+Play takes that
// much more off the head of its recording.
#include "app/calibrate.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/panel.h"
#include "engine/engine.h"
#include "res/resource.h"

DWORD CalibrationRoundTrip = 0;
int CalibrationWaitLimit = 15000;

namespace {

// Click starts in milliseconds. No two pairs of clicks lie the same distance
// apart (the nearest two distances differ by 20 ms), so a wrong delay lines
// up one click at most.
const DWORD ClickMs[CLICK_COUNT] = {250, 420, 730, 860, 1130, 1320, 1670, 1820};
// Silence after the last click: room for the delay of a sound server that
// starts the two directions far apart.
const DWORD TailMs = 2500;
const double ClickLevel = 22000.0;

// The measurement's own format. The round trip is kept as a time, which
// holds at any rate the user records at later.
const DWORD MeasureRate = 44100;

// A step smaller than this (about -44 dB of full scale) is not a click.
const int QuietestClick = 200;
// A recording whose largest step stands less than this many times above
// the median step is noise only.
const int ClickOverNoise = 16;
// After a click, the next is looked for this much later (its ring and the
// room's first echoes are not clicks).
const DWORD RefractoryMs = 30;
// Clicks further than this from where the delay puts them disagree with it.
const DWORD AgreeMicros = 1000;
// The longest round trip that is stored: past it the figure is no round
// trip of a sound card.
const DWORD LongestRoundTrip = 5000000;

const char SETTINGS_HEADER[] =
    "# Velmora's calibration of the sound card, written by the panel's\n"
    "# Calibrate command. round_trip_us is how much later than the devices\n"
    "# report a loopback brings the output back to the input, in\n"
    "# microseconds; every Record+Play takes it off the head of its\n"
    "# recording. Remove the file (or use Reset) to go back to 0.\n";
const char SETTINGS_KEY[] = "round_trip_us";

const char TRACKS_RUNNING[] =
    "Calibration needs the sound card to itself. Stop the recording and the playback, "
    "then calibrate.";
const char NO_CLICKS[] =
    "No click came back. Connect the sound card's output to its input (a cable, or a "
    "microphone close to the speaker), turn the volume up and measure again. Nothing was "
    "stored.";
const char NO_END[] = "The sound card did not finish playing the clicks. Nothing was stored.";

DWORD ToFrames(DWORD ms, DWORD rate) {
    return static_cast<DWORD>(static_cast<std::uint64_t>(ms) * rate / 1000);
}

void ErrorBox(HWND owner, const std::string& text) {
    MessageBox(owner, text.c_str(), "Error Message", MB_OK);
}

std::string SystemReason(int error) { return std::strerror(error); }

// The settings file -------------------------------------------------------

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0]) return home;
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

std::string SettingsFolder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::string base =
        config && config[0] == '/' ? std::string(config) : HomeFolder() + "/.config";
    return base + "/velmora";
}

// Parses "round_trip_us N" among comments and blank lines; other keys are
// left for later versions.
WORD ParseSettings(FILE* file, DWORD* microseconds) {
    char line[256];
    WORD result = SETTING_MISSING;
    while (std::fgets(line, sizeof line, file)) {
        const char* p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#' || *p == '\n' || *p == '\0') continue;
        const size_t keyLength = std::strlen(SETTINGS_KEY);
        if (std::strncmp(p, SETTINGS_KEY, keyLength) != 0 ||
            (p[keyLength] != ' ' && p[keyLength] != '\t'))
            continue;
        p += keyLength;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p < '0' || *p > '9') return SETTING_MALFORMED;
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(p, &end, 10);
        while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
        if (errno != 0 || (*end != '\n' && *end != '\0') || value > LongestRoundTrip)
            return SETTING_MALFORMED;
        *microseconds = static_cast<DWORD>(value);
        result = SETTING_READ;
    }
    return result;
}

// The measurement ---------------------------------------------------------

void PutLe(std::vector<char>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A plain PCM WAVE file, mono 16-bit.
BOOL WriteClickFile(const std::string& name, const std::vector<std::int16_t>& samples, DWORD rate,
                    std::string* reason) {
    const std::uint32_t dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<char> file;
    file.insert(file.end(), {'R', 'I', 'F', 'F'});
    PutLe(file, 36 + dataBytes, 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(file, 16, 4);
    PutLe(file, WAVE_FORMAT_PCM, 2);
    PutLe(file, 1, 2);
    PutLe(file, rate, 4);
    PutLe(file, rate * 2, 4);
    PutLe(file, 2, 2);
    PutLe(file, 16, 2);
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    PutLe(file, dataBytes, 4);
    for (std::int16_t s : samples) PutLe(file, static_cast<std::uint16_t>(s), 2);

    FILE* out = std::fopen(name.c_str(), "wb");
    if (!out) {
        *reason = SystemReason(errno);
        return FALSE;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    const int error = errno;
    if (std::fclose(out) != 0 || !written) {
        *reason = SystemReason(written ? errno : error);
        return FALSE;
    }
    return TRUE;
}

std::uint32_t GetLe(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The samples of the take, a mono 16-bit WAVE file as the track writer
// finishes it; chunk sizes are checked against the file's own size.
BOOL ReadTake(const std::string& name, std::vector<std::int16_t>* samples, std::string* reason) {
    std::error_code failed;
    const std::uintmax_t size = std::filesystem::file_size(name, failed);
    FILE* in = failed ? nullptr : std::fopen(name.c_str(), "rb");
    if (!in) {
        *reason = failed ? failed.message() : SystemReason(errno);
        return FALSE;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    const bool read = std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
    std::fclose(in);
    *reason = "the recording is not a mono 16-bit WAVE file";
    if (!read || bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return FALSE;
    bool monoSixteen = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint64_t length = GetLe(&bytes[at + 4], 4);
        const size_t body = at + 8;
        const size_t available = bytes.size() - body;
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && length >= 16 && available >= 16) {
            monoSixteen = GetLe(&bytes[body], 2) == WAVE_FORMAT_PCM &&
                          GetLe(&bytes[body + 2], 2) == 1 && GetLe(&bytes[body + 14], 2) == 16;
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            if (!monoSixteen) return FALSE;
            const size_t n = static_cast<size_t>(std::min<std::uint64_t>(length, available)) / 2;
            samples->resize(n);
            for (size_t i = 0; i < n; ++i)
                (*samples)[i] = static_cast<std::int16_t>(GetLe(&bytes[body + 2 * i], 2));
            return TRUE;
        }
        if (length > available) break;
        at = body + static_cast<size_t>(length) + (length & 1);
    }
    return FALSE;
}

const long PAINT_SLICE_MS = 20;

// Hands the waiting posted messages (the devices' returns, the engine's
// reports) to their windows until `done` holds or `limitMs` have passed.
// The user's input waits meanwhile; the windows are repainted, at least
// every PAINT_SLICE_MS, so the dialog does not go blank over a measurement.
template <typename Done>
BOOL DispatchUntil(Done done, long limitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    MSG msg;
    for (;;) {
        while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessage(&msg);
            if (done()) return TRUE;
        }
        if (done()) return TRUE;
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left <= 0) return FALSE;
        PumpPaintMessages();
        WaitMessageTimeout(static_cast<int>(left < PAINT_SLICE_MS ? left : PAINT_SLICE_MS));
    }
}

#define MEASURED 0
#define NOT_MEASURED 1  // shown already

// Plays the click file while recording the take, through the engine as the
// panel's Record+Play drives it, until the playback has ended; then stops
// the recording and lets both streams close.
WORD PlayAndRecord(HWND dialog, const std::string& clicks, const std::string& take) {
    const TrackFormat format = {16, 1, MeasureRate};
    RecordSetFormat(&format);
    const DWORD recordOpened = RecordOpen(WAVE_MAPPER, take.c_str());
    if (recordOpened != 0) {
        if (recordOpened == 2) DialogBox(AppInstance, IDD_WAVEIN_BUSY, dialog, NoticeDlgProc);
        return NOT_MEASURED;
    }
    const DWORD playOpened = PlaybackOpen(WAVE_MAPPER, clicks.c_str());
    if (playOpened != 0) {
        RecordClose();
        if (playOpened == 2) DialogBox(AppInstance, IDD_WAVEOUT_BUSY, dialog, NoticeDlgProc);
        return NOT_MEASURED;
    }
    if (PlaybackStart() != 0) {
        PlaybackClose();
        RecordClose();
        return NOT_MEASURED;
    }
    if (RecordStart() != 0) {
        PlaybackClose();
        RecordClose();
        return NOT_MEASURED;
    }
    const BOOL ended = DispatchUntil([] { return !PlaybackIsOpen(); }, CalibrationWaitLimit);
    if (!ended) PlaybackStop();
    RecordStop();
    DispatchUntil([] { return EngineTracksSettled(); }, CalibrationWaitLimit);
    // The end reports are waiting now; the panel closes the streams on them,
    // and closes here are for a stream a device never gave back.
    DispatchUntil([] { return FALSE; }, 0);
    PlaybackClose();
    RecordClose();
    if (!ended) {
        ErrorBox(dialog, NO_END);
        return NOT_MEASURED;
    }
    if (RecordAborted) {
        ErrorBox(dialog,
                 "The clicks' recording could not be written (is the disk full?). "
                 "Nothing was stored.");
        return NOT_MEASURED;
    }
    return MEASURED;
}

// A private folder for the click file and the take.
std::string MakeScratchFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = runtime && runtime[0] == '/' ? runtime
                          : tmp && tmp[0] == '/'       ? tmp
                                                       : "/tmp";
    pattern += "/velmora-calibrate-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

// Measures the round trip; failures are shown here.
WORD Measure(HWND dialog, ClickSearch* search) {
    const std::string folder = MakeScratchFolder();
    if (folder.empty()) {
        ErrorBox(dialog, "No private folder could be made for the click train (" +
                             SystemReason(errno) + "). Nothing was stored.");
        return NOT_MEASURED;
    }
    const std::string clicks = folder + "/clicks.wav";
    const std::string take = folder + "/take.wav";
    const std::vector<std::int16_t> train = MakeClickTrain(MeasureRate);
    std::string reason;
    WORD result = NOT_MEASURED;
    if (!WriteClickFile(clicks, train, MeasureRate, &reason)) {
        ErrorBox(dialog, "The click train could not be written to " + folder + " (" + reason +
                             "). Nothing was stored.");
    } else {
        // Measured against the devices' own timing alone.
        RecordSetRoundTrip(0);
        result = PlayAndRecord(dialog, clicks, take);
        RecordSetRoundTrip(CalibrationRoundTrip);
        std::vector<std::int16_t> recorded;
        if (result == MEASURED && !ReadTake(take, &recorded, &reason)) {
            ErrorBox(dialog, "The clicks' recording could not be read back (" + reason +
                                 "). Nothing was stored.");
            result = NOT_MEASURED;
        }
        if (result == MEASURED) *search = FindClickTrain(recorded, MeasureRate);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

// The dialog --------------------------------------------------------------

void ShowFigure(HWND dialog, const char* note) {
    char text[200];
    std::snprintf(text, sizeof text, "Extra round trip: %.1f ms%s%s", CalibrationRoundTrip / 1000.0,
                  note[0] ? "\n" : "", note);
    SetDlgItemText(dialog, IDC_CAL_FIGURE, text);
}

void MeasureCommand(HWND dialog) {
    const HCURSOR previous = SetCursor(LoadCursor(nullptr, IDC_WAIT));
    ClickSearch search = {CLICKS_NONE, 0, 0};
    const WORD measured = Measure(dialog, &search);
    SetCursor(previous);
    if (measured != MEASURED) return;

    char text[400];
    if (search.result == CLICKS_NONE) {
        ErrorBox(dialog, NO_CLICKS);
        return;
    }
    if (search.result == CLICKS_TOO_FEW) {
        std::snprintf(text, sizeof text,
                      "Only %u of %u clicks came back at one delay: the connection is too noisy "
                      "or drops out. Nothing was stored.",
                      static_cast<unsigned>(search.found), static_cast<unsigned>(CLICK_COUNT));
        ErrorBox(dialog, text);
        return;
    }
    // Within a millisecond early is the devices' own timing at its finest.
    if (search.lagMicros <= -static_cast<long>(AgreeMicros)) {
        std::snprintf(text, sizeof text,
                      "The clicks came back %.1f ms before they were played: the devices' own "
                      "timing is off, which no calibration can mend. Nothing was stored.",
                      -search.lagMicros / 1000.0);
        ErrorBox(dialog, text);
        return;
    }
    if (search.lagMicros > static_cast<long>(LongestRoundTrip)) {
        std::snprintf(text, sizeof text,
                      "The clicks came back %.1f s late, too late for the sound card's own "
                      "round trip. Nothing was stored.",
                      search.lagMicros / 1e6);
        ErrorBox(dialog, text);
        return;
    }
    CalibrationRoundTrip = search.lagMicros > 0 ? static_cast<DWORD>(search.lagMicros) : 0;
    RecordSetRoundTrip(CalibrationRoundTrip);
    char note[80];
    std::snprintf(note, sizeof note, "Measured from %u of %u clicks.",
                  static_cast<unsigned>(search.found), static_cast<unsigned>(CLICK_COUNT));
    ShowFigure(dialog, note);
    std::string reason;
    if (!CalibrationWrite(CalibrationRoundTrip, &reason)) {
        std::snprintf(text, sizeof text,
                      "The round trip was measured at %.1f ms and applies until Velmora ends, "
                      "but it could not be kept in %s (%s).",
                      CalibrationRoundTrip / 1000.0, CalibrationSettingsPath().c_str(),
                      reason.c_str());
        ErrorBox(dialog, text);
    }
}

void ResetCommand(HWND dialog) {
    CalibrationRoundTrip = 0;
    RecordSetRoundTrip(0);
    ShowFigure(dialog, "Reset: no round trip is taken off.");
    std::string reason;
    if (!CalibrationRemove(&reason)) {
        ErrorBox(dialog,
                 "The round trip is 0 ms until Velmora ends, but it could not be removed "
                 "from " +
                     CalibrationSettingsPath() + " (" + reason + ").");
    }
}

}  // namespace

// The click train -----------------------------------------------------------

DWORD ClickPosition(int k, DWORD samplesPerSec) { return ToFrames(ClickMs[k], samplesPerSec); }

std::vector<std::int16_t> MakeClickTrain(DWORD samplesPerSec) {
    std::vector<std::int16_t> train(ToFrames(ClickMs[CLICK_COUNT - 1] + TailMs, samplesPerSec), 0);
    // A 3 kHz burst that starts at its loudest and dies away within 2 ms:
    // its first sample marks its arrival, and a speaker can play it.
    const DWORD burst = ToFrames(2, samplesPerSec);
    const double decay = 0.0004 * samplesPerSec;
    const double step = 2.0 * M_PI * 3000.0 / samplesPerSec;
    for (int k = 0; k < CLICK_COUNT; ++k) {
        const DWORD at = ClickPosition(k, samplesPerSec);
        for (DWORD n = 0; n < burst && at + n < train.size(); ++n)
            train[at + n] = static_cast<std::int16_t>(
                std::lround(ClickLevel * std::exp(-(n / decay)) * std::cos(step * n)));
    }
    return train;
}

ClickSearch FindClickTrain(const std::vector<std::int16_t>& recorded, DWORD samplesPerSec) {
    ClickSearch search = {CLICKS_NONE, 0, 0};
    if (recorded.empty() || samplesPerSec == 0) return search;

    // The size of each sample's step from the one before: a click is a
    // sudden step, while a microphone's offset and the mains' hum hardly
    // move from one sample to the next.
    std::vector<int> level(recorded.size());
    int before = recorded[0];
    for (size_t n = 0; n < recorded.size(); ++n) {
        level[n] = std::abs(recorded[n] - before);
        before = recorded[n];
    }
    const int peak = *std::max_element(level.begin(), level.end());
    std::vector<int> sorted(level);
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const int median = sorted[sorted.size() / 2];
    if (peak < QuietestClick || peak < ClickOverNoise * median) return search;

    // Onsets: the first step of each burst that reaches 40 % of the
    // loudest, whatever the gain and polarity.
    const int threshold = peak * 2 / 5;
    const size_t refractory = ToFrames(RefractoryMs, samplesPerSec);
    std::vector<long> onsets;
    for (size_t n = 0; n < level.size(); ++n) {
        if (level[n] <= threshold) continue;
        onsets.push_back(static_cast<long>(n));
        n += refractory;
    }

    // Every onset, taken as each click in turn, proposes a delay; the one
    // that most clicks agree with wins.
    const long tolerance = std::max<long>(
        1, static_cast<long>(static_cast<std::uint64_t>(AgreeMicros) * samplesPerSec / 1000000));
    auto agreeing = [&](long lag, std::vector<long>* lags) {
        int count = 0;
        for (int k = 0; k < CLICK_COUNT; ++k) {
            const long want = static_cast<long>(ClickPosition(k, samplesPerSec)) + lag;
            const auto it = std::lower_bound(onsets.begin(), onsets.end(), want - tolerance);
            if (it == onsets.end() || *it > want + tolerance) continue;
            ++count;
            if (lags) lags->push_back(*it - static_cast<long>(ClickPosition(k, samplesPerSec)));
        }
        return count;
    };
    int best = 0;
    long bestLag = 0;
    for (long onset : onsets) {
        for (int k = 0; k < CLICK_COUNT; ++k) {
            const long lag = onset - static_cast<long>(ClickPosition(k, samplesPerSec));
            const int count = agreeing(lag, nullptr);
            if (count > best) {
                best = count;
                bestLag = lag;
            }
        }
    }
    // One onset matches some click at some delay: that is no train.
    if (best < 2) return search;

    std::vector<long> lags;
    agreeing(bestLag, &lags);
    std::sort(lags.begin(), lags.end());
    const size_t m = lags.size();
    const double medianLag = m % 2 ? lags[m / 2] : (lags[m / 2 - 1] + lags[m / 2]) / 2.0;
    search.found = static_cast<WORD>(m);
    search.lagMicros = std::lround(medianLag * 1e6 / samplesPerSec);
    search.result = m >= CLICKS_NEEDED ? CLICKS_FOUND : CLICKS_TOO_FEW;
    return search;
}

// The settings ----------------------------------------------------------------

std::string CalibrationSettingsPath() { return SettingsFolder() + "/calibration"; }

WORD CalibrationRead(DWORD* microseconds) {
    *microseconds = 0;
    FILE* in = std::fopen(CalibrationSettingsPath().c_str(), "r");
    if (!in) return errno == ENOENT ? SETTING_MISSING : SETTING_MALFORMED;
    DWORD value = 0;
    const WORD result = ParseSettings(in, &value);
    std::fclose(in);
    if (result == SETTING_READ) *microseconds = value;
    return result;
}

BOOL CalibrationWrite(DWORD microseconds, std::string* reason) {
    const std::string folder = SettingsFolder();
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    if (failed) {
        *reason = failed.message();
        return FALSE;
    }
    std::string pattern = folder + "/.calibration-XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        *reason = SystemReason(errno);
        return FALSE;
    }
    char body[sizeof SETTINGS_HEADER + 64];
    const int length = std::snprintf(body, sizeof body, "%s%s %lu\n", SETTINGS_HEADER, SETTINGS_KEY,
                                     static_cast<unsigned long>(microseconds));
    // Readable by the user alone, like the rest of the user's settings.
    const bool written =
        fchmod(fd, 0600) == 0 && write(fd, body, length) == length && fsync(fd) == 0;
    const int error = errno;
    if (close(fd) != 0 || !written ||
        std::rename(temp.data(), CalibrationSettingsPath().c_str()) != 0) {
        *reason = SystemReason(written ? errno : error);
        unlink(temp.data());
        return FALSE;
    }
    return TRUE;
}

BOOL CalibrationRemove(std::string* reason) {
    if (unlink(CalibrationSettingsPath().c_str()) == 0 || errno == ENOENT) return TRUE;
    *reason = SystemReason(errno);
    return FALSE;
}

// The panel -------------------------------------------------------------------

void CalibrationStart() {
    CalibrationRead(&CalibrationRoundTrip);
    RecordSetRoundTrip(CalibrationRoundTrip);
}

void CalibrateCommand(HWND panel) {
    if (RecordingActive || PlaybackActive || !EngineTracksSettled()) {
        ErrorBox(panel, TRACKS_RUNNING);
        return;
    }
    DialogBox(AppInstance, IDD_CALIBRATE, panel, CalibrateDlgProc);
}

BOOL CalibrateDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_INITDIALOG: {
        DWORD stored = 0;
        const WORD read = CalibrationRead(&stored);
        ShowFigure(dialog, read == SETTING_MALFORMED ? "The settings file could not be read."
                           : read == SETTING_MISSING && CalibrationRoundTrip == 0 ? "Not measured."
                                                                                  : "");
        return TRUE;
    }
    case WM_COMMAND:
        switch (wParam) {
        case IDC_CAL_MEASURE:
            MeasureCommand(dialog);
            return TRUE;
        case IDC_CAL_RESET:
            ResetCommand(dialog);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, 0);
            return TRUE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}
