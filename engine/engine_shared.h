// What the track files share with the wave engine: the two format records,
// the abort flag and the engine's error box. The one header of engine/ that
// trackfile/ may include.
//
// Threads: GUI thread only.
#pragma once

#include "platform/wave/wave.h"
#include "platform/wintypes.h"

// The playback track's "fmt " body, read by TrackReader at TF_OPEN.
extern PCMWAVEFORMAT PlaybackFormat;
// The recording format, written by TrackWriter at TF_CREATE.
extern PCMWAVEFORMAT RecordFormat;
// Set when writing a recorded buffer failed during the current recording.
extern WORD RecordAborted;
// The engine's hidden notification window; 0 until WaveEngineInit made it.
extern HWND NotifyWindow;

// Shows `text` in a message box owned by NotifyWindow, caption
// "Error Messages", MB_OK.
void EngineErrorBox(LPCSTR text);
