// Resource and control ids shared by the dialog templates and the code that
// addresses their controls.
#pragma once

// Dialog templates.
#define IDD_PANEL 101
#define IDD_FORMAT 102
#define IDD_ABOUT 103
#define IDD_RATE_RECORD 201    // shown by Record: rates differ
#define IDD_RATE_PLAYBACK 202  // shown by Playback: rates differ
#define IDD_WAVEIN_BUSY 204
#define IDD_WAVEOUT_BUSY 205
#define IDD_CALIBRATE 301  // the sound card's calibration

// Icons.
#define IDI_VELMORA 105

// Main panel controls.
#define IDC_RECORD 1000
#define IDC_STOP_RECORDING 1001
#define IDC_PLAYBACK 1002
#define IDC_STOP_PLAYBACK 1003
#define IDC_ABOUT 1006
#define IDC_EXIT 1007
#define IDC_RECORD_PLAY 1008
#define IDC_WAVE_FORMAT 1018
#define IDC_OVERDUB 207
#define IDC_RECORD_NAME 203
#define IDC_PLAYBACK_NAME 204
#define IDC_RECORD_STATUS 205
#define IDC_PLAYBACK_STATUS 206
// The strip under the two halves: each half's level meter and running time,
// and the commands beyond the classic panel.
#define IDC_RECORD_METER 1020
#define IDC_RECORD_TIME 1021
#define IDC_PLAYBACK_METER 1022
#define IDC_PLAYBACK_TIME 1023
#define IDC_UNDO_OVERDUB 1024
#define IDC_CALIBRATE 1025

// Wave format dialog controls.
#define IDC_RATE_11025 1012
#define IDC_RATE_22050 1013
#define IDC_RATE_44100 1010
#define IDC_BITS_8 1014
#define IDC_BITS_16 1015
#define IDC_MONO 1016
#define IDC_STEREO 1017

// Calibration dialog controls.
#define IDC_CAL_FIGURE 1030
#define IDC_CAL_MEASURE 1031
#define IDC_CAL_RESET 1032
