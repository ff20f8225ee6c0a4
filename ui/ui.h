// The control panel's dialogs other than the panel itself: the wave
// recording format dialog (template 102), the notices (201, 202, 204, 205)
// and the About box (103).
//
// GUI thread only.
#pragma once

#include "platform/user/user.h"
#include "platform/wintypes.h"

struct TrackFormat;  // engine/engine.h

// The format of the next recording. Panel state: the panel sets it at its
// initialisation and the format dialog changes it. It lives here rather than
// with the panel because the dialog, which cannot reach up into app/, edits it.
extern TrackFormat ChosenFormat;

// What the format dialog's radio buttons edit while it is open; filled from
// ChosenFormat each time the dialog opens.
extern TrackFormat WorkingFormat;

// Dialog procedure of template 102. Ends with result 1 on every way out.
BOOL FormatDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Dialog procedure of templates 103, 201, 202, 204 and 205. OK, Enter and
// the close button end the dialog with result 1; Escape does nothing.
BOOL NoticeDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
