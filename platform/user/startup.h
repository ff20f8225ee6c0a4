// Program start on Qt: what the classic platform did before calling WinMain.
#pragma once

#include "platform/wintypes.h"

typedef int (*WINMAINPROC)(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);
#define SW_SHOWNORMAL 1

// Main thread, once. Makes the QApplication and sets it up as PlatformSetup
// does, takes the one-instance lock `lockName` (an flock on a file of that
// name in the user's runtime folder, or in a private folder of ours under
// /tmp when that cannot be written; dropped by the kernel when this process
// ends however it ends), and calls winMain with `previous` nonzero when
// another process holds the lock. The first instance listens on a socket
// beside the lock; a later start tells it so through the socket, and its
// windows come to the front. Returns what winMain returns.
int PlatformMain(int argc, char** argv, HINSTANCE instance, const char* lockName,
                 WINMAINPROC winMain);

// Sets up an existing QApplication as the program's: the classic "Windows"
// style, no quit when the last window closes, the dialog font checked (a
// missing font is reported on stderr), the program icon `iconId` of
// `instance` as every window's icon (0: none). Tests call this too.
void PlatformSetup(HINSTANCE instance, int iconId);

// TRUE when another process holds the one-instance lock `lockName`, and when
// no folder for the lock can be had (reported on stderr): never two
// instances. Otherwise takes it and holds it until the process ends.
BOOL PreviousInstanceRunning(const char* lockName);
