// Dialog templates 101, 102, 103, 201, 202, 204 and 205. Every field is as the
// dialogs were first laid out: positions and sizes in dialog units, the
// texts with their odd spacing, the items in creation, tab and drawing order.
// 301, the sound card's calibration, came later.
#include "res/resources.h"

namespace {

// Every control is a visible child; the tables below add what sets it apart.
constexpr DWORD CHILD = WS_CHILD | WS_VISIBLE;
// WS_TABSTOP is what lets the Tab key stop here; the group boxes and plain texts below go without
// it.
constexpr DWORD PUSH = CHILD | BS_PUSHBUTTON | WS_TABSTOP;
// The button Enter presses. Each item table holds exactly one, since a second would leave the
// default ambiguous.
constexpr DWORD DEFPUSH = CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP;
constexpr DWORD GROUPBOX = CHILD | BS_GROUPBOX;
// WS_GROUP on a text closes the group of the items before it, so arrow keys don't run across it.
constexpr DWORD LTEXT = CHILD | SS_LEFT | WS_GROUP;
// ES_AUTOHSCROLL lets a file name longer than the 104-unit field scroll instead of stopping at its
// edge.
constexpr DWORD NAMEFIELD = CHILD | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
// Leaves out WS_GROUP on purpose: the first button of each set adds it, and checking one clears
// the others up to the next WS_GROUP.
constexpr DWORD RADIO = CHILD | BS_AUTORADIOBUTTON;

// Shared by every dialog but the panel. It carries no WS_VISIBLE; About adds that itself.
constexpr DWORD NOTICE_FRAME = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;

// Dialog units are derived from the font, so a change here or to the size 8 in the templates
// rescales every position and size.
const char FONT[] = "MS Sans Serif";

// The two literals are joined as they stand; the space after "be" keeps the words apart.
const char RATE_TEXT[] =
    "The sampling rate of both the 'Playback' file and the 'Recording' file must be "
    "the same. Stop 'Playback' and 'Record' and change the wave formats to match.";

// The numeric ids must equal the IDC_ values in res/resource.h. The letters after & are all
// different (R W S L T A X O D U C), and a new button needs a free one. Both Stop buttons and Undo
// start disabled because nothing is running or undoable yet. Control ids 204 and 205 also number
// two dialogs, which is harmless as the two kinds are looked up separately.
const DialogItemTemplate PanelItems[] = {
    {DLGC_BUTTON, "&Record", 1000, 19, 83, 50, 14, DEFPUSH, 0},
    {DLGC_BUTTON, "<< &Wave Format >>", 1018, 104, 120, 60, 14, PUSH, 0},
    {DLGC_BUTTON, "&Stop Recording", 1001, 72, 83, 50, 14, PUSH | WS_DISABLED, 0},
    {DLGC_BUTTON, "P&layback", 1002, 145, 83, 50, 14, PUSH, 0},
    {DLGC_BUTTON, "S&top Playback", 1003, 198, 83, 50, 14, PUSH | WS_DISABLED, 0},
    {DLGC_BUTTON, "&About", 1006, 11, 142, 58, 14, PUSH, 0},
    {DLGC_BUTTON, "E&xit", 1007, 200, 142, 58, 14, PUSH, 0},
    {DLGC_BUTTON, "Playback Selk", -1, 138, 10, 120, 104, GROUPBOX, 0},
    {DLGC_BUTTON, "Recording Selk", -1, 11, 10, 120, 104, GROUPBOX, 0},
    {DLGC_EDIT, "", 203, 19, 35, 104, 14, NAMEFIELD, 0},
    {DLGC_STATIC, "File Name:", -1, 20, 27, 35, 8, LTEXT, 0},
    {DLGC_EDIT, "", 204, 144, 35, 104, 14, NAMEFIELD, 0},
    {DLGC_STATIC, "File Name:", -1, 145, 27, 34, 8, LTEXT, 0},
    {DLGC_STATIC, "", 205, 19, 60, 103, 14, LTEXT | WS_BORDER, 0},
    {DLGC_STATIC, "", 206, 145, 60, 103, 14, LTEXT | WS_BORDER, 0},
    {DLGC_BUTTON, ">> &OverDub >>", 207, 171, 120, 60, 14, PUSH, 0},
    {DLGC_BUTTON, "<< Recor&d+Play >>", 1008, 35, 120, 60, 14, PUSH, 0},
    {DLGC_STATIC, "File Status:", -1, 147, 51, 36, 9, LTEXT, 0},
    {DLGC_STATIC, "File Status:", -1, 21, 51, 36, 9, LTEXT, 0},
    // The strip under the classic panel: each half's level and running time,
    // and the commands beyond the classic ones between About and Exit.
    {DLGC_METER, "Recording Level", IDC_RECORD_METER, 11, 162, 120, 8, CHILD, 0},
    {DLGC_STATIC, "", IDC_RECORD_TIME, 11, 173, 120, 8, LTEXT, 0},
    {DLGC_METER, "Playback Level", IDC_PLAYBACK_METER, 138, 162, 120, 8, CHILD, 0},
    {DLGC_STATIC, "", IDC_PLAYBACK_TIME, 138, 173, 120, 8, LTEXT, 0},
    {DLGC_BUTTON, "&Undo OverDub", IDC_UNDO_OVERDUB, 74, 142, 58, 14, PUSH | WS_DISABLED, 0},
    {DLGC_BUTTON, "&Calibrate...", IDC_CALIBRATE, 137, 142, 58, 14, PUSH, 0},
};

// Three radio sets, opened by 11.025 kHz, 8-bit and Mono. Moving one of these from its place, or
// dropping its WS_GROUP, would merge two sets so that choosing a bit depth cleared the rate. The
// rate ids run 1012, 1013, 1010 down the screen, so they can't serve as an order.
const DialogItemTemplate FormatItems[] = {
    {DLGC_BUTTON, "Sampling Rate", -1, 7, 7, 64, 66, GROUPBOX, 0},
    {DLGC_BUTTON, "No. of Bits", -1, 81, 7, 49, 51, GROUPBOX, 0},
    {DLGC_BUTTON, "Channel", -1, 142, 6, 49, 52, GROUPBOX, 0},
    {DLGC_BUTTON, "Cancel", IDCANCEL, 13, 80, 50, 14, PUSH, 0},
    {DLGC_BUTTON, "OK", IDOK, 142, 80, 50, 14, DEFPUSH, 0},
    {DLGC_BUTTON, "11.025 kHz", 1012, 13, 22, 53, 10, RADIO | WS_GROUP, 0},
    {DLGC_BUTTON, "22.05 kHz", 1013, 14, 37, 49, 10, RADIO, 0},
    {DLGC_BUTTON, "44.1 kHz", 1010, 14, 53, 45, 10, RADIO, 0},
    {DLGC_BUTTON, "8-bit", 1014, 87, 21, 29, 10, RADIO | WS_GROUP, 0},
    {DLGC_BUTTON, "16-bit", 1015, 87, 36, 33, 10, RADIO, 0},
    {DLGC_BUTTON, "Mono", 1016, 148, 21, 34, 10, RADIO | WS_GROUP, 0},
    {DLGC_BUTTON, "Stereo", 1017, 148, 36, 37, 10, RADIO, 0},
};

// The last field names an icon and is 0 for items without one; IDI_VELMORA is the id ProgramIcon
// is generated with.
const DialogItemTemplate AboutItems[] = {
    {DLGC_BUTTON, "OK", IDOK, 121, 68, 41, 14, DEFPUSH, 0},
    {DLGC_STATIC, "Wave File Recording and Mixing Program.", -1, 26, 36, 129, 8, LTEXT, 0},
    {DLGC_STATIC, "", -1, 7, 13, 18, 20, CHILD | SS_ICON, IDI_VELMORA},
};

const DialogItemTemplate RateRecordItems[] = {
    {DLGC_BUTTON, "OK", IDOK, 57, 58, 50, 14, DEFPUSH, 0},
    {DLGC_STATIC, RATE_TEXT, -1, 9, 12, 140, 36, LTEXT, 0},
};

const DialogItemTemplate RatePlaybackItems[] = {
    {DLGC_BUTTON, "OK", IDOK, 57, 57, 50, 14, DEFPUSH, 0},
    {DLGC_STATIC, RATE_TEXT, -1, 9, 12, 140, 35, LTEXT, 0},
};

const DialogItemTemplate WaveInBusyItems[] = {
    {DLGC_BUTTON, "OK", IDOK, 54, 61, 50, 14, DEFPUSH, 0},
    {DLGC_STATIC, "The WAVE IN device is currently in use! ", -1, 9, 6, 142, 10, LTEXT, 0},
    {DLGC_STATIC,
     "Please make sure you have installed the full duplex sound driver and any other  "
     "applications using the WAVE IN device.",
     -1, 9, 20, 136, 34, LTEXT, 0},
};

// The first line ends at 8 + 148 = 156 units, which is why this dialog is 159 wide and not 154
// like its WAVE IN twin.
const DialogItemTemplate WaveOutBusyItems[] = {
    {DLGC_BUTTON, "OK", IDOK, 57, 61, 50, 14, DEFPUSH, 0},
    {DLGC_STATIC, "The WAVE OUT device is in use! ", -1, 8, 6, 148, 10, LTEXT, 0},
    {DLGC_STATIC,
     "Please make sure you have installed the full duplex sound driver and any other  "
     "applications using the WAVE OUT device.",
     -1, 9, 21, 136, 34, LTEXT, 0},
};

// Close carries IDCANCEL, so Escape and the button give the same command. The figure's text is
// empty here and set at run time; its 20 units leave room for two lines, such as the round trip
// and "Not measured."
const DialogItemTemplate CalibrateItems[] = {
    {DLGC_BUTTON, "&Measure", IDC_CAL_MEASURE, 7, 92, 50, 14, DEFPUSH, 0},
    {DLGC_BUTTON, "&Reset", IDC_CAL_RESET, 62, 92, 50, 14, PUSH, 0},
    {DLGC_BUTTON, "Close", IDCANCEL, 173, 92, 50, 14, PUSH, 0},
    {DLGC_STATIC,
     "Connect the sound card's output to its input: a cable from the output to the line "
     "input, or a microphone close to the speaker. Measure plays a short train of clicks and "
     "finds them in what comes back; the extra round trip it finds is taken off every later "
     "Record+Play.",
     -1, 7, 7, 216, 48, LTEXT, 0},
    {DLGC_STATIC, "", IDC_CAL_FIGURE, 7, 62, 216, 20, LTEXT, 0},
};

// Takes the array by reference so that its length is deduced: PanelItems gives 25, FormatItems 12.
// A pointer would not compile, and an item added to a table is counted without further edits.
template <int N>
constexpr int Count(const DialogItemTemplate (&)[N]) {
    return N;
}

}  // namespace

// One record a dialog, each on its lines as the dialogs were first laid out.
// clang-format off
const DialogTemplate PanelTemplate = {
    IDD_PANEL, "Velmora",
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME,
    FONT, 8, 100, 100, 266, 188, PanelItems, Count(PanelItems)};

const DialogTemplate FormatTemplate = {
    IDD_FORMAT, "Wave Recording Format", NOTICE_FRAME,
    FONT, 8, 0, 0, 205, 106, FormatItems, Count(FormatItems)};

const DialogTemplate AboutTemplate = {
    IDD_ABOUT, "About Velmora", NOTICE_FRAME | WS_VISIBLE,
    FONT, 8, 10, 10, 169, 94, AboutItems, Count(AboutItems)};

const DialogTemplate RateRecordTemplate = {
    IDD_RATE_RECORD, "Error Message", NOTICE_FRAME,
    FONT, 8, 0, 0, 154, 79, RateRecordItems, Count(RateRecordItems)};

const DialogTemplate RatePlaybackTemplate = {
    IDD_RATE_PLAYBACK, "Error Message", NOTICE_FRAME,
    FONT, 8, 0, 0, 154, 77, RatePlaybackItems, Count(RatePlaybackItems)};

const DialogTemplate WaveInBusyTemplate = {
    IDD_WAVEIN_BUSY, "Error Message", NOTICE_FRAME,
    FONT, 8, 0, 0, 154, 85, WaveInBusyItems, Count(WaveInBusyItems)};

const DialogTemplate WaveOutBusyTemplate = {
    IDD_WAVEOUT_BUSY, "Error Message", NOTICE_FRAME,
    FONT, 8, 0, 0, 159, 82, WaveOutBusyItems, Count(WaveOutBusyItems)};

// The buttons end at 92 + 14 = 106 and 173 + 50 = 223, which leaves the same 7-unit margin below
// and to the right as on the left.
const DialogTemplate CalibrateTemplate = {
    IDD_CALIBRATE, "Calibrate the Sound Card", NOTICE_FRAME,
    FONT, 8, 0, 0, 230, 113, CalibrateItems, Count(CalibrateItems)};
// clang-format on

namespace {

// A dialog missing from this table is not part of the module, even if its template is defined
// above.
const DialogTemplate* const Dialogs[] = {
    &PanelTemplate,        &FormatTemplate,     &AboutTemplate,       &RateRecordTemplate,
    &RatePlaybackTemplate, &WaveInBusyTemplate, &WaveOutBusyTemplate, &CalibrateTemplate,
};

// ProgramIcon is defined in the generated source; only its address is taken here, so the order in
// which the two are initialised doesn't matter.
const IconResource* const Icons[] = {&ProgramIcon};

}  // namespace

// The 8 and the 1 are the lengths of Dialogs and Icons, written by hand because Count accepts only
// item tables. Change them with the arrays: too small hides the last entries, too large lets a
// reader run past the end.
const ResourceModule VelmoraResources = {Dialogs, 8, Icons, 1};
