// Test helpers of the track files (WAVE files built byte by byte come from
// wave_bytes.h, the message boxes seen through the modal hook from
// box_log.h): a scratch folder and a hidden dialog that holds the two file
// names of an overdub.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/engine_shared.h"
#include "platform/mmio/mmio_test.h"
#include "platform/user/user.h"
#include "platform/user/user_test.h"
#include "res/resource.h"
#include "trackfile/trackfile.h"
#include "tests/support/box_log.h"
#include "tests/support/wave_bytes.h"

typedef std::vector<BYTE> Bytes;

inline Bytes Slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// A fresh folder per test, removed afterwards.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        char pattern[] = "/tmp/velmora-track-XXXXXX";
        const char* dir = mkdtemp(pattern);
        path = dir ? dir : "/tmp";
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

// A hidden dialog whose controls 203 and 204 hold the two names of an
// overdub: it runs OverdubTracks during its initialisation and ends before
// it is ever shown.
namespace overdub_dialog {
#define IDD_OVERDUB_TEST 990
inline const DialogItemTemplate kItems[] = {
    {DLGC_EDIT, "", IDC_RECORD_NAME, 4, 4, 120, 12, WS_TABSTOP | ES_AUTOHSCROLL, 0},
    {DLGC_EDIT, "", IDC_PLAYBACK_NAME, 4, 20, 120, 12, WS_TABSTOP | ES_AUTOHSCROLL, 0},
};
inline const DialogTemplate kTemplate = {IDD_OVERDUB_TEST,
                                         "Overdub test",
                                         WS_POPUP | WS_CAPTION,
                                         "MS Sans Serif",
                                         8,
                                         0,
                                         0,
                                         130,
                                         40,
                                         kItems,
                                         2};
inline const DialogTemplate* const kDialogs[] = {&kTemplate};
inline const ResourceModule kModule = {kDialogs, 1, nullptr, 0};

struct Names {
    std::string recording, playback;
    HWND dialog = 0;
};
inline Names& Current() {
    static Names names;
    return names;
}
inline BOOL Proc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) return FALSE;
    Names& n = Current();
    n.dialog = dialog;
    SetDlgItemText(dialog, IDC_RECORD_NAME, n.recording.c_str());
    SetDlgItemText(dialog, IDC_PLAYBACK_NAME, n.playback.c_str());
    OverdubTracks(dialog);
    EndDialog(dialog, IDOK);
    return TRUE;
}
}  // namespace overdub_dialog

// Runs OverdubTracks on the hidden dialog; returns the dialog's handle
// (already gone), the owner that the overdub's box must name.
inline HWND RunOverdub(const std::string& recordingName, const std::string& playbackName) {
    overdub_dialog::Names& n = overdub_dialog::Current();
    n.recording = recordingName;
    n.playback = playbackName;
    n.dialog = 0;
    EXPECT_EQ(DialogBox(&overdub_dialog::kModule, IDD_OVERDUB_TEST, 0, overdub_dialog::Proc), IDOK);
    return n.dialog;
}

// A device buffer of the engine's size.
struct DeviceBuffer {
    std::vector<char> data;
    WAVEHDR header;
    DeviceBuffer() : data(TRACK_FILL_BYTES, 0) {
        std::memset(&header, 0, sizeof header);
        header.lpData = data.data();
        header.dwBufferLength = TRACK_FILL_BYTES;
        header.dwLoops = 1;
    }
};
