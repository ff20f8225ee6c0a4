// Two files from one input, the recording track first: the first two bytes
// say where the input is split. The overdub may change only bytes inside the
// playback track's "data" chunk: both files keep their length, the recording
// its every byte; nothing stays open.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/support/fuzz_app.h"
#include "res/resource.h"
#include "tests/support/wave_bytes.h"
#include "trackfile/trackfile.h"

namespace {

#define IDD_OVERDUB_FUZZ 991
const DialogItemTemplate kItems[] = {
    {DLGC_EDIT, "", IDC_RECORD_NAME, 4, 4, 120, 12, WS_TABSTOP, 0},
    {DLGC_EDIT, "", IDC_PLAYBACK_NAME, 4, 20, 120, 12, WS_TABSTOP, 0},
};
const DialogTemplate kTemplate = {
    IDD_OVERDUB_FUZZ, "Overdub", WS_POPUP | WS_CAPTION, "MS Sans Serif", 8, 0, 0, 130, 40,
    kItems,           2};
const DialogTemplate* const kDialogs[] = {&kTemplate};
const ResourceModule kModule = {kDialogs, 1, nullptr, 0};

std::string recPath, playPath;

BOOL Proc(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG) return FALSE;
    SetDlgItemText(dialog, IDC_RECORD_NAME, recPath.c_str());
    SetDlgItemText(dialog, IDC_PLAYBACK_NAME, playPath.c_str());
    OverdubTracks(dialog);
    EndDialog(dialog, IDOK);
    return TRUE;
}

// Walks the chunks inside the RIFF chunk from `at` to the one named `id`, as
// a chunk search does: never past the RIFF chunk's end or the file's.
bool Find(const std::vector<std::uint8_t>& f, std::uint64_t limit, std::uint64_t* at, DWORD id,
          DWORD* size) {
    for (;;) {
        if (*at + 8 > limit || *at + 8 > f.size()) return false;
        *size = GetLE(f, *at + 4, 4);
        if (GetLE(f, *at, 4) == id) return true;
        *at += 8 + static_cast<std::uint64_t>(*size) + (*size & 1);
    }
}

// Where the overdub may write: the playback track's "data" chunk, found as
// the overdub finds it (after the "fmt " chunk). False when there is none.
bool DataChunk(const std::vector<std::uint8_t>& f, std::uint64_t* from, std::uint64_t* to) {
    if (f.size() < 12) return false;
    const std::uint64_t limit = 8 + static_cast<std::uint64_t>(GetLE(f, 4, 4));
    std::uint64_t at = 12;
    DWORD size;
    if (!Find(f, limit, &at, mmioFOURCC('f', 'm', 't', ' '), &size)) return false;
    at += 8 + static_cast<std::uint64_t>(size) + (size & 1);
    if (!Find(f, limit, &at, mmioFOURCC('d', 'a', 't', 'a'), &size)) return false;
    *from = at + 8;
    *to = *from + size;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_app::Start();
    setenv("XDG_STATE_HOME", fuzz_app::File("state").c_str(), 1);  // the undo record
    recPath = fuzz_app::File("rec.wav");
    playPath = fuzz_app::File("play.wav");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t split = std::min<size_t>(size - 2, data[0] | (static_cast<size_t>(data[1]) << 8));
    const std::uint8_t* rec = data + 2;
    const std::uint8_t* play = rec + split;
    const size_t playSize = size - 2 - split;
    fuzz_app::Write(recPath, rec, split);
    fuzz_app::Write(playPath, play, playSize);

    DialogBox(&kModule, IDD_OVERDUB_FUZZ, 0, Proc);
    fuzz_app::CheckNothingOpen();

    const std::vector<std::uint8_t> recAfter = ReadBytes(recPath), playAfter = ReadBytes(playPath);
    if (recAfter != std::vector<std::uint8_t>(rec, rec + split)) {
        std::fprintf(stderr, "the recording track changed\n");
        std::abort();
    }
    if (playAfter.size() != playSize) {
        std::fprintf(stderr, "the playback track's length changed: %zu to %zu\n", playSize,
                     playAfter.size());
        std::abort();
    }
    const std::vector<std::uint8_t> before(play, play + playSize);
    std::uint64_t from = playSize, to = playSize;
    if (!DataChunk(before, &from, &to)) from = to = playSize;
    for (size_t i = 0; i < playSize; ++i) {
        if ((i < from || i >= to) && playAfter[i] != play[i]) {
            std::fprintf(stderr, "byte %zu outside the playback track's data chunk changed\n", i);
            std::abort();
        }
    }
    return 0;
}
