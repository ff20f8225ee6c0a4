// Windows, window classes, messages, modal dialogs built from templates,
// controls, message boxes, cursors and icons, on Qt 6 Widgets.
//
// Threads: every call here is made on the GUI thread (the thread that made
// the QApplication), except PostMessage, which any thread may call. Window
// and dialog procedures are always called on the GUI thread.
//
// Handles: a window handle names an entry in a table owned by this layer.
// Handles are never reused; a destroyed window's handle stays invalid, calls
// on it fail harmlessly and messages posted to it are dropped.
#pragma once

#include "platform/wintypes.h"

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef WORD ATOM;

// Messages.
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define WM_USER 0x0400
// Level meter control messages. MTM_SETLEVEL: wParam the peak of the block
// just handled, 0..32767; lParam 1 when a sample of it reached full scale.
// MTM_SETPROGRESS: wParam per mille done, 0..1000, or MTM_NOPROGRESS to go
// back to showing the level.
#define MTM_SETLEVEL (WM_USER + 100)
#define MTM_SETPROGRESS (WM_USER + 101)
#define MTM_NOPROGRESS 0xFFFF

// Window styles.
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_MINIMIZEBOX 0x00020000L  // same bit as WS_GROUP; top-level windows only
#define DS_MODALFRAME 0x0080L

// Class styles.
#define CS_SAVEBITS 0x0800

// Control classes and their styles.
#define BS_PUSHBUTTON 0x0000L
#define BS_DEFPUSHBUTTON 0x0001L
#define BS_GROUPBOX 0x0007L
#define BS_AUTORADIOBUTTON 0x0009L
#define ES_LEFT 0x0000L
#define ES_AUTOHSCROLL 0x0080L
#define SS_LEFT 0x0000L
#define SS_ICON 0x0003L

// Control messages.
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define EM_LIMITTEXT 0x00C5  // wParam: the most characters the edit field takes

// Notification code of a clicked button, in the high word of WM_COMMAND's lParam.
#define BN_CLICKED 0

// Message boxes.
#define MB_OK 0x0000
#define MB_ICONHAND 0x0010
#define MB_ICONQUESTION 0x0020
#define MB_ICONEXCLAMATION 0x0030
#define MB_ICONASTERISK 0x0040
#define IDOK 1
#define IDCANCEL 2

// Cursors.
#define IDC_ARROW 32512
#define IDC_WAIT 32514

// PeekMessage.
#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

// ---------------------------------------------------------------------------
// Resources. An instance handle is the resource module of the program: its
// dialog templates and icons, as data (res/).

// DLGC_METER: a level meter (MTM_SETLEVEL, MTM_SETPROGRESS); its template
// text is not shown, it names the meter for screen readers.
enum DlgItemClass { DLGC_BUTTON, DLGC_EDIT, DLGC_STATIC, DLGC_METER };

struct DialogItemTemplate {
    DlgItemClass itemClass;
    const char* text;    // caption; ignored for an SS_ICON static
    int id;              // -1: a control nothing addresses
    short x, y, cx, cy;  // dialog units
    DWORD style;         // WS_ bits and the class's own style
    int iconId;          // SS_ICON statics: the icon resource shown
};

struct DialogTemplate {
    int id;
    const char* caption;
    DWORD style;           // WS_ and DS_ bits of the dialog window
    const char* fontName;  // the classic name; mapped to the desktop's sans-serif
    int fontPointSize;
    short x, y, cx, cy;               // dialog units; x, y relative to the owner's client area
    const DialogItemTemplate* items;  // in template order: creation, tab and z order
    int itemCount;
};

// 16-colour icon: one palette index (0..15, the standard 16-colour palette)
// per pixel, rows top to bottom.
struct IconResource {
    int id;
    int width, height;
    const BYTE* pixels;
};

struct ResourceModule {
    const DialogTemplate* const* dialogs;
    int dialogCount;
    const IconResource* const* icons;
    int iconCount;
};

// ---------------------------------------------------------------------------
// Window classes and windows.

struct WNDCLASS {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
};

// 0 on failure, also when a class of that name is registered already.
ATOM RegisterClass(const WNDCLASS* wc);

// A window of a registered class. A WS_POPUP window without WS_VISIBLE has no
// widget at all: it is a procedure with a handle, and is never shown.
// Returns 0 on failure (unknown class).
HWND CreateWindow(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                  int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);

// Sends WM_DESTROY, then the handle is invalid. FALSE for an invalid handle.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LRESULT DefWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---------------------------------------------------------------------------
// Messages.

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// Any thread. Messages are delivered on the GUI thread in the order they were
// posted (across all windows), by every event loop: the panel's, a message
// box's, a dialog's, nested. FALSE for a handle that is not (or no longer) a
// window; a window destroyed before delivery drops its messages.
BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// GUI thread. Calls the window's procedure (or, for a dialog or a control,
// its dialog procedure and then the default dialog handling) at once and
// returns its result. 0 for an invalid handle.
LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Posted messages only (no user input): TRUE and the oldest waiting message
// for `window` (0: any window) whose number lies in [min, max] (both 0: any),
// removed from the queue with PM_REMOVE.
BOOL PeekMessage(MSG* msg, HWND window, UINT min, UINT max, UINT remove);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);

// Waits until a posted message is waiting or `milliseconds` have passed,
// handling no message meanwhile. TRUE when a message is waiting.
BOOL WaitMessageTimeout(int milliseconds);

void PostQuitMessage(int exitCode);

// GUI thread, while it waits for long work of its own (an overdub's worker
// threads): lets windows repaint and posted messages be handled, but holds
// back the user's input, so no command can start inside the wait.
void PumpPaintMessages();

// GUI thread. Every `milliseconds` the window's procedure gets WM_TIMER,
// wParam `id`, from whichever event loop runs (the panel's, a box's, a
// dialog's; not from the waits of PeekMessage or WaitMessageTimeout). A
// second SetTimer of the same id restarts it; the timer goes with the window.
// FALSE for an invalid handle.
BOOL SetTimer(HWND window, UINT id, UINT milliseconds);
BOOL KillTimer(HWND window, UINT id);

// ---------------------------------------------------------------------------
// Dialogs.

// Builds the dialog from template `templateId` of `instance`, sends
// WM_INITDIALOG, shows it and runs a modal loop until EndDialog. EndDialog
// during WM_INITDIALOG ends it before it is shown. Returns the EndDialog
// result, -1 when the template is missing. `owner` may be 0.
// The dialog manager: dialog units from the dialog font; Enter gives
// WM_COMMAND of the default push button (or of the focused push button),
// Escape WM_COMMAND IDCANCEL, the title bar's close button WM_CLOSE (whose
// default handling is WM_COMMAND IDCANCEL); '&' mnemonics and the template's
// tab order; automatic radio buttons move their group's check; buttons send
// WM_COMMAND with wParam = id and lParam = MAKELONG(control, BN_CLICKED).
// When WM_INITDIALOG returns TRUE, the focus goes to the first tab stop.
int DialogBox(HINSTANCE instance, int templateId, HWND owner, DLGPROC proc);
BOOL EndDialog(HWND dialog, int result);

HWND GetDlgItem(HWND dialog, int id);
// Copies at most max - 1 bytes of the control's text (UTF-8) and a NUL;
// returns the bytes copied. Nothing is copied for max <= 0. An edit field
// gives back the bytes it was given (SetDlgItemText, a dropped file's path)
// also where they are not valid UTF-8, as file names on disk may be.
UINT GetDlgItemText(HWND dialog, int id, LPSTR text, int max);
BOOL SetDlgItemText(HWND dialog, int id, LPCSTR text);
// The name a screen reader reads for a control or dialog in place of the
// one it would make up (an edit field's has none). FALSE without a widget.
BOOL SetAccessibleName(HWND window, LPCSTR name);
// Returns TRUE when the window was disabled before the call.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
UINT IsDlgButtonChecked(HWND dialog, int id);
HWND SetFocus(HWND window);
HWND GetFocus();

// A modal message box with an OK button; returns IDOK. Posted messages keep
// being delivered while it is open. `owner` may be 0 or a window without a
// widget (the box then has no parent widget).
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// ---------------------------------------------------------------------------
// Cursors and icons.

// instance 0 with IDC_ARROW or IDC_WAIT: the system cursors.
HCURSOR LoadCursor(HINSTANCE instance, int id);
// Sets the cursor of the whole program (every window of it) and returns the
// one it replaces. Takes effect on screen at once, also when the caller then
// runs for a long time without returning to the event loop.
HCURSOR SetCursor(HCURSOR cursor);
HICON LoadIcon(HINSTANCE instance, int id);
