/*
 * Holds shared wave state; its modal error box dispatches messages, so streams may end meanwhile.
 */
#include "engine/engine_shared.h"

#include "platform/user/user.h"

PCMWAVEFORMAT PlaybackFormat;
PCMWAVEFORMAT RecordFormat;
WORD RecordAborted;
HWND NotifyWindow;

void EngineErrorBox(LPCSTR text) { MessageBox(NotifyWindow, text, "Error Messages", MB_OK); }
