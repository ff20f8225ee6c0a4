// The sound card's calibration: the round trip from the output to the input
// that no device reports (the converters' own delay), measured once through
// a loopback, kept in the user's settings and applied to every Record+Play.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/user/user.h"
#include "platform/wintypes.h"

// The click train ---------------------------------------------------------

// Eight clicks at unevenly spaced positions, so that only one delay lines
// them all up with what was recorded, and silence after them for the delay
// to show in. Mono, 16-bit.
#define CLICK_COUNT 8
#define CLICKS_NEEDED 6  // found at one delay, or the measurement is refused

// The frame at which click `k` (0 .. CLICK_COUNT - 1) starts.
DWORD ClickPosition(int k, DWORD samplesPerSec);
std::vector<std::int16_t> MakeClickTrain(DWORD samplesPerSec);

// What FindClickTrain makes of a recording.
#define CLICKS_FOUND 0    // lag set
#define CLICKS_NONE 1     // nothing stands out of the noise
#define CLICKS_TOO_FEW 2  // fewer than CLICKS_NEEDED agree on one delay

struct ClickSearch {
    WORD result;
    WORD found;      // clicks that agree on the delay
    long lagMicros;  // median delay of those clicks; negative: early
};

// Finds the click train in a mono 16-bit recording whose frame 0 was taken
// when frame 0 of the train was played. Tolerant of gain (either polarity),
// steady noise and clicks that went missing.
ClickSearch FindClickTrain(const std::vector<std::int16_t>& recorded, DWORD samplesPerSec);

// The settings ------------------------------------------------------------

// $XDG_CONFIG_HOME/velmora/calibration, or ~/.config/velmora/calibration
// when XDG_CONFIG_HOME is unset or not an absolute path.
std::string CalibrationSettingsPath();

#define SETTING_READ 0
#define SETTING_MISSING 1
#define SETTING_MALFORMED 2
// Reads the stored round trip; *microseconds is 0 unless SETTING_READ.
WORD CalibrationRead(DWORD* microseconds);
// Stores the round trip atomically (a temporary file renamed over the old
// one), making the folder when needed. FALSE with *reason set on failure;
// the old file is then left as it was.
BOOL CalibrationWrite(DWORD microseconds, std::string* reason);
// Removes the stored round trip; TRUE also when none was stored.
BOOL CalibrationRemove(std::string* reason);

// The panel ---------------------------------------------------------------

// The round trip in use, as last applied to the engine.
extern DWORD CalibrationRoundTrip;

// At the panel's start: applies the stored round trip (0 when none, or when
// the file cannot be read).
void CalibrationStart();
// The Calibrate command: refused while a track runs, else dialog
// IDD_CALIBRATE.
void CalibrateCommand(HWND panel);
BOOL CalibrateDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The longest a measurement waits for the playback of the clicks to end,
// and then for the recording to drain, in milliseconds: 15 seconds (the
// train lasts 4.3); tests shorten it.
extern int CalibrationWaitLimit;
