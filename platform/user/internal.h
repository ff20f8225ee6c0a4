// Inside the windowing layer: the window table and what the modules of the
// layer share. Everything here is GUI-thread only unless a comment says
// otherwise.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/user/user.h"
#include "platform/user/user_test.h"

class QEventLoop;

namespace user_internal {

enum class WindowKind { Plain, Dialog, Control, MessageBox };

struct DialogState;

// One entry of the window table. The widget, when there is one, is owned by
// Qt's parent chain or by the modal call that made it; the entry only
// watches it.
struct Window {
    HWND handle = 0;
    WindowKind kind = WindowKind::Plain;
    WNDPROC wndProc = nullptr;  // Plain windows
    DLGPROC dlgProc = nullptr;  // dialogs
    HWND parent = 0;            // owner of a top-level window, dialog of a control
    int id = -1;                // controls
    DWORD style = 0;
    bool enabled = true;  // windows without a widget
    DlgItemClass itemClass = DLGC_STATIC;
    std::string text;  // caption of a control as last set (UTF-8)
    QPointer<QWidget> widget;
    DialogState* dialog = nullptr;                   // dialogs: the running DialogBox call's state
    std::map<UINT, std::unique_ptr<QTimer>> timers;  // SetTimer's, by id; go with the entry
};

// The table. Handles are never reused.
Window* Find(HWND window);
Window* FindOfKind(HWND window, WindowKind kind);
HWND Register(std::unique_ptr<Window> window);  // assigns the handle, marks it live
// Removes the entry, marks the handle dead and drops its waiting messages.
void Unregister(HWND window);
std::vector<HWND> ChildrenOf(HWND parent);

// Ties a widget to its handle (WindowOfWidget).
void TagWidget(QWidget* widget, HWND window);

// The posted-message queue can be held back (cursor changes are flushed to
// the screen without handling posted messages meanwhile). Nested.
void HoldBackPostedMessages();
void ReleasePostedMessages();

// The modal hook, called from inside a modal loop right after it shows.
void ReportModal(const ModalEvent& event);

// Runs a modal loop until `finished` says so. The hook event, if any, is
// delivered from inside the loop.
void RunModalLoop(QEventLoop& loop, const ModalEvent* report);

// Dialog manager: messages a dialog's default handling takes.
LRESULT DefDialogHandling(Window& dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Control messages (BM_*, EM_*).
LRESULT ControlMessage(Window& control, UINT message, WPARAM wParam, LPARAM lParam);

// Acting as the user: a left click (press and release) in the widget's middle.
void ClickWidget(QWidget* widget);
// A key press and release sent to `widget`.
void SendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text);

// The level meter control (DLGC_METER), named for screen readers by
// `name`; MeterMessage takes MTM_SETLEVEL and MTM_SETPROGRESS, and says
// false for any other message or widget.
QWidget* MakeMeter(QWidget* parent, const QString& name);
bool MeterMessage(QWidget* widget, UINT message, WPARAM wParam, LPARAM lParam);

// Screen readers: the factory of the dialogs' own readings (dialog role,
// labels, radio buttons); a control or dialog given its handle; a static's
// text changed.
void InstallAccessibleFactory();
void AccessibleControlMade(QWidget* widget);
void AccessibleNameChanged(QWidget* widget);

// The dialog font: the desktop's sans-serif at the template's size.
QFont DialogFont(int pointSize);

// Icons and cursors.
QIcon IconOf(HICON icon);
QImage IconImage(const IconResource& icon);  // null for a malformed resource
void SetProgramIcon(HICON icon);
void ApplyProgramIcon(QWidget* window);

}  // namespace user_internal
