// Test seams of the wave engine. GUI thread only.
#pragma once

#include "engine/engine.h"

// Engine state, exported for the tests' eyes (the engine's own files use it
// through engine_internal.h).
extern WORD EngineInitialised;
extern HWND PanelWindow;
extern HWAVEIN InputDevice;
extern HWAVEOUT OutputDevice;
extern WORD PlaybackOpened, PlaybackRunning, SourceExhausted, PlaybackQueued;
extern WORD RecordOpened, RecordRunning, RecordQueued;
// Set while a Record+Play recording holds back its first buffers until the
// devices' timing says where its head is.
extern WORD RecordAligning;
extern BufferPool PlaybackPool, RecordPool;

// Puts the engine back to its program-start state: frees both pools without
// touching the devices, destroys the notification window if it still
// exists, and clears every flag, count, handle and format record. Reset the
// scripted devices as well, since the engine forgets what it had open.
void WaveEngineTestReset();

// Whether each stream holds its pool.
WORD PlaybackPoolHeld();
WORD RecordPoolHeld();
