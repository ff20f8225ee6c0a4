// The wave recording format dialog.
#include "ui/ui.h"

#include "engine/engine.h"
#include "res/resource.h"

// Runs the dialog that picks sample rate, bit depth and channel count for the next recording. On
// opening, the rate of an open playback track, if there is one, is forced into ChosenFormat, which
// then sets the radio buttons and is copied to WorkingFormat. Button clicks change WorkingFormat
// alone, and only OK copies it back.
TrackFormat ChosenFormat = {16, 1, 22050};
TrackFormat WorkingFormat;

namespace {

// While a playback track is open the recording must take its rate: only the
// matching rate button stays usable, and the chosen rate follows the track
// at once, whichever way the dialog then ends.
void TieRateToPlayback(HWND dialog, DWORD playbackRate) {
    // All three go off first, so at most the one button matching playbackRate is usable
    // afterwards.
    EnableWindow(GetDlgItem(dialog, IDC_RATE_11025), FALSE);
    EnableWindow(GetDlgItem(dialog, IDC_RATE_22050), FALSE);
    EnableWindow(GetDlgItem(dialog, IDC_RATE_44100), FALSE);
    if (playbackRate == 11025) {
        EnableWindow(GetDlgItem(dialog, IDC_RATE_11025), TRUE);
    } else if (playbackRate == 22050) {
        EnableWindow(GetDlgItem(dialog, IDC_RATE_22050), TRUE);
    } else if (playbackRate == 44100) {
        EnableWindow(GetDlgItem(dialog, IDC_RATE_44100), TRUE);
    }
    // Bits and channels stay as chosen: 16-bit mono at 22050 with an 11025 track becomes 16-bit
    // mono at 11025.
    ChosenFormat.samplesPerSec = playbackRate;
}

void ShowFormat(HWND dialog, const TrackFormat& format) {
    // 44100 is the fallback, checked for a rate that is neither 11025 nor 22050.
    int rateButton = IDC_RATE_44100;
    if (format.samplesPerSec == 11025) {
        rateButton = IDC_RATE_11025;
    } else if (format.samplesPerSec == 22050) {
        rateButton = IDC_RATE_22050;
    }
    SendDlgItemMessage(dialog, rateButton, BM_SETCHECK, 1, 0);
    SendDlgItemMessage(dialog, format.bitsPerSample == 8 ? IDC_BITS_8 : IDC_BITS_16, BM_SETCHECK, 1,
                       0);
    SendDlgItemMessage(dialog, format.channels == 1 ? IDC_MONO : IDC_STEREO, BM_SETCHECK, 1, 0);
}

}  // namespace

BOOL FormatDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_INITDIALOG: {
        TrackFormat playback = {0, 0, 0};
        // Must come before the next two statements: it may change ChosenFormat, and both the
        // checked buttons and WorkingFormat have to start from the tied rate.
        if (PlaybackGetFormat(&playback) == 0) TieRateToPlayback(dialog, playback.samplesPerSec);
        ShowFormat(dialog, ChosenFormat);
        WorkingFormat = ChosenFormat;
        return FALSE;  // the focus stays where the platform put it
    }
    case WM_COMMAND:
        switch (wParam) {
        case IDC_RATE_11025:
            WorkingFormat.samplesPerSec = 11025;
            return TRUE;
        case IDC_RATE_22050:
            WorkingFormat.samplesPerSec = 22050;
            return TRUE;
        case IDC_RATE_44100:
            WorkingFormat.samplesPerSec = 44100;
            return TRUE;
        case IDC_BITS_8:
            WorkingFormat.bitsPerSample = 8;
            return TRUE;
        case IDC_BITS_16:
            WorkingFormat.bitsPerSample = 16;
            return TRUE;
        case IDC_MONO:
            WorkingFormat.channels = 1;
            return TRUE;
        case IDC_STEREO:
            WorkingFormat.channels = 2;
            return TRUE;
        case IDOK:
            // This copy is all that sets OK apart from Cancel and closing, which end with the same
            // result and leave the edits behind in WorkingFormat.
            ChosenFormat = WorkingFormat;
            EndDialog(dialog, 1);
            return TRUE;
        case IDCANCEL:
            EndDialog(dialog, 1);
            return TRUE;
        default:
            return FALSE;
        }
    case WM_CLOSE:
        EndDialog(dialog, 1);
        return TRUE;
    default:
        return FALSE;
    }
}
