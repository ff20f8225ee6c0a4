// The main panel (dialog template 101) and the program's entry point.
//
// GUI thread only. ChosenFormat, the panel's recording format, is declared
// in ui/ui.h, beside the format dialog that edits it.
#pragma once

#include "platform/user/user.h"
#include "platform/wintypes.h"
#include "trackfile/trackfile.h"
#include "ui/ui.h"

// Panel state, from start-up to exit.
extern HINSTANCE AppInstance;
extern WORD RecordingActive;
extern WORD PlaybackActive;
extern WORD RecordPlayRequest;
extern char RecordingFileName[TRACK_NAME_BUFFER];
extern char PlaybackFileName[TRACK_NAME_BUFFER];

// The longest the close waits for the tracks to drain, in milliseconds:
// 10 seconds; tests shorten it.
extern int CloseDrainLimit;

int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);
BOOL MainPanelProc(HWND panel, UINT message, WPARAM wParam, LPARAM lParam);

// "%u-bit, %2ukHz, " and "Mono" or "Stereo"; `text` holds at least
// STATUS_TEXT_CHARS bytes.
#define STATUS_TEXT_CHARS 40
void FormatStatusText(WORD bitsPerSample, WORD channels, DWORD samplesPerSec, char* text);

// TRUE when the two names name the same file as the file system resolves
// them: the same device and inode when both exist, else the same absolute,
// normalised path.
BOOL SameTrackFile(LPCSTR first, LPCSTR second);
