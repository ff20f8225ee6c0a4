// Test helpers of the track files: WAVE files built byte by byte with no help
// from the code under test, a scratch folder, the message boxes seen through
// the modal hook, and a hidden dialog that holds the two file names of an
// overdub.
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

typedef std::vector<BYTE> Bytes;

inline void PutLE(Bytes& out, DWORD v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}
inline DWORD GetLE(const Bytes& f, size_t at, int bytes) {
    DWORD v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<DWORD>(f.at(at + i)) << (8 * i);
    return v;
}
inline void PutId(Bytes& out, const char* id) { out.insert(out.end(), id, id + 4); }

// The 16 bytes of a "fmt " body, and any extra bytes behind them.
inline Bytes FmtBody(WORD tag, WORD channels, DWORD rate, WORD bits, size_t extra = 0) {
    Bytes b;
    const WORD align = static_cast<WORD>(channels * bits / 8);
    PutLE(b, tag, 2);
    PutLE(b, channels, 2);
    PutLE(b, rate, 4);
    PutLE(b, rate * align, 4);
    PutLE(b, align, 2);
    PutLE(b, bits, 2);
    b.resize(b.size() + extra, 0);
    return b;
}

// One chunk of a RIFF file. `size` overrides the size field (a chunk that
// claims more or less than it holds); `pad` adds the pad byte after an odd
// body, as RIFF wants.
struct Chunk {
    std::string id;
    Bytes body;
    std::int64_t size = -1;
    bool pad = true;
};

inline Bytes RiffFile(const std::vector<Chunk>& chunks, const char* form = "WAVE",
                      std::int64_t riffSize = -1, const char* riffId = "RIFF") {
    Bytes f;
    PutId(f, riffId);
    PutLE(f, 0, 4);
    PutId(f, form);
    for (const Chunk& c : chunks) {
        PutId(f, c.id.c_str());
        PutLE(f, static_cast<DWORD>(c.size >= 0 ? c.size : static_cast<std::int64_t>(c.body.size())), 4);
        f.insert(f.end(), c.body.begin(), c.body.end());
        if (c.pad && (c.body.size() & 1)) f.push_back(0);
    }
    const DWORD size = static_cast<DWORD>(riffSize >= 0 ? riffSize : static_cast<std::int64_t>(f.size() - 8));
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<BYTE>(size >> (8 * i));
    return f;
}

// A canonical file: the 44-byte header and the samples.
inline Bytes WaveFile(WORD bits, WORD channels, DWORD rate, const Bytes& data, WORD tag = 1) {
    return RiffFile({{"fmt ", FmtBody(tag, channels, rate, bits)}, {"data", data}});
}

// Bytes that differ from their neighbours, so that a lost or moved byte shows.
inline Bytes Pattern(size_t n, unsigned seed = 1) {
    Bytes v(n);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<BYTE>(x >> 16);
    }
    return v;
}

inline void WriteBytes(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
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

// Every message box that opens is recorded and answered at once, with the
// number of files the file service held open at that moment.
struct BoxLog {
    struct Box {
        std::string text;
        std::string caption;
        HWND owner;
        UINT type;
        int openFiles;
    };
    std::vector<Box> boxes;

    BoxLog() {
        SetModalHook([this](const ModalEvent& e) {
            if (e.kind == ModalEvent::MessageBoxOpened) {
                boxes.push_back({e.text, e.caption, e.owner, e.type, MmioFaults::OpenFiles()});
                AnswerMessageBox(e.window);
            } else {
                ADD_FAILURE() << "unexpected dialog " << e.templateId;
                EndDialog(e.window, IDCANCEL);
            }
        });
    }
    ~BoxLog() { SetModalHook({}); }
    BoxLog(const BoxLog&) = delete;
    BoxLog& operator=(const BoxLog&) = delete;

    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const Box& b : boxes) t.push_back(b.text);
        return t;
    }
    void Clear() { boxes.clear(); }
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
inline const DialogTemplate kTemplate = {IDD_OVERDUB_TEST, "Overdub test", WS_POPUP | WS_CAPTION,
                                         "MS Sans Serif", 8, 0, 0, 130, 40, kItems, 2};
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
