// The program's resources: its dialog templates and its icon, as data. The
// program's instance handle is &VelmoraResources.
#pragma once

#include "platform/user/user.h"
#include "res/resource.h"

extern const ResourceModule VelmoraResources;

// The templates one by one, for tests that walk them.
extern const DialogTemplate PanelTemplate;         // IDD_PANEL
extern const DialogTemplate FormatTemplate;        // IDD_FORMAT
extern const DialogTemplate AboutTemplate;         // IDD_ABOUT
extern const DialogTemplate RateRecordTemplate;    // IDD_RATE_RECORD
extern const DialogTemplate RatePlaybackTemplate;  // IDD_RATE_PLAYBACK
extern const DialogTemplate WaveInBusyTemplate;    // IDD_WAVEIN_BUSY
extern const DialogTemplate WaveOutBusyTemplate;   // IDD_WAVEOUT_BUSY
extern const DialogTemplate CalibrateTemplate;     // IDD_CALIBRATE

// Icon 105, made at build time from res/icon105.txt.
extern const IconResource ProgramIcon;
