// Test seams of the windowing layer: see every modal window as it opens and
// work the real widgets as a user would. GUI thread only.
#pragma once

#include <QRect>
#include <functional>
#include <string>

#include "platform/wintypes.h"

class QWidget;

struct ModalEvent {
    enum Kind { MessageBoxOpened, DialogOpened } kind;
    HWND window;          // the box or dialog; valid until it ends
    HWND owner;           // as passed to MessageBox / DialogBox
    std::string text;     // message boxes: the text
    std::string caption;  // the title
    UINT type;            // message boxes: MB_ flags
    int templateId;       // dialogs: the template id
};

// Called once for every message box and dialog, on the GUI thread, from
// inside its own modal loop right after it is shown (a dialog ended during
// WM_INITDIALOG is never shown and not reported). The hook may answer at
// once, pump messages first, or return without answering (a later call, e.g.
// from PumpMessagesUntil, can answer it). Nested boxes opened while the hook
// pumps reach the hook again. An empty function removes the hook.
typedef std::function<void(const ModalEvent&)> ModalHook;
void SetModalHook(ModalHook hook);

// Delivers every posted message that is waiting now, and those they post in
// turn, without waiting for anything; returns how many were delivered.
int DispatchPostedMessages();
// Runs the GUI event loop (posted messages, timers, widget events) for
// `milliseconds`.
void PumpMessages(int milliseconds);
// Runs the GUI event loop until done() is true or `timeoutMs` have passed;
// returns done().
bool PumpMessagesUntil(const std::function<bool()>& done, int timeoutMs);

// Acting as the user. Each delivers real input events to the real widget
// (mouse press and release, key press and release), so the widget's own
// behaviour (disabled controls ignore clicks, radio groups) takes part.
void ClickButton(HWND dialog, int id);                        // push or radio button
void TypeText(HWND dialog, int id, const std::string& text);  // select all, type
enum TestKey { KEY_ENTER, KEY_ESCAPE, KEY_TAB, KEY_SPACE, KEY_UP, KEY_DOWN, KEY_BACKTAB };
void PressKey(HWND window, TestKey key);       // to the focused control
void PressMnemonic(HWND window, char letter);  // Alt+letter
void PressCloseButton(HWND window);            // the title bar's close
void AnswerMessageBox(HWND box);               // presses its OK button

// The widget behind a window handle (0 when it has none), for geometry,
// screenshots and focus checks.
QWidget* WidgetOf(HWND window);
// The window handle of a widget made by this layer, 0 otherwise.
HWND WindowOfWidget(const QWidget* widget);
// The cursor SetCursor last made the program's (0 when none was set).
HCURSOR CurrentProgramCursor();

// The dialog font's base units (average width of the 52 letters, rounded,
// and the font height) and a template rectangle in dialog units converted
// to pixels, as DialogBox places controls (a control's position is relative
// to the dialog's client area).
struct DialogBaseUnits {
    int x;
    int y;
};
DialogBaseUnits GetDialogBaseUnits();
QRect DialogUnitsToPixels(int x, int y, int cx, int cy);
