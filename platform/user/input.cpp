// Acting as the user in tests: real mouse and key events sent to the real
// widgets, so that their own behaviour (disabled controls, focus, radio
// groups, the dialog manager's keys) takes part.
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>

#include "platform/user/internal.h"

namespace user_internal {

void ClickWidget(QWidget* widget) {
    if (!widget) return;
    QPointer<QWidget> target = widget;
    // What the window system's press does before the widget sees it; a sent
    // event skips that step.
    if (widget->isEnabled() && (widget->focusPolicy() & Qt::ClickFocus))
        widget->setFocus(Qt::MouseFocusReason);
    const QPointF local(widget->width() / 2.0, widget->height() / 2.0);
    const QPointF global = widget->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    if (!target) return;  // the click may have ended the window
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

void SendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    if (!widget) return;
    QPointer<QWidget> target = widget;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    if (!target) return;
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

}  // namespace user_internal

using namespace user_internal;

namespace {

// Where keyboard input for a window goes: its focused control, else itself.
QWidget* KeyTarget(HWND window) {
    QWidget* widget = WidgetOf(window);
    if (!widget) return nullptr;
    QWidget* top = widget->window();
    if (QWidget* focus = top->focusWidget()) return focus;
    return top;
}

}  // namespace

void ClickButton(HWND dialog, int id) { ClickWidget(WidgetOf(GetDlgItem(dialog, id))); }

void TypeText(HWND dialog, int id, const std::string& text) {
    QWidget* widget = WidgetOf(GetDlgItem(dialog, id));
    if (!widget) return;
    widget->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) edit->selectAll();
    const QString typed = QString::fromUtf8(text.c_str());
    for (const QChar c : typed) {
        const int key = c.unicode() < 0x80 ? static_cast<int>(QChar(c).toUpper().unicode())
                                           : static_cast<int>(Qt::Key_unknown);
        SendKey(widget, key, Qt::NoModifier, QString(c));
    }
}

void PressKey(HWND window, TestKey key) {
    QWidget* target = KeyTarget(window);
    switch (key) {
    case KEY_ENTER:
        SendKey(target, Qt::Key_Return, Qt::NoModifier, "\r");
        break;
    case KEY_ESCAPE:
        SendKey(target, Qt::Key_Escape, Qt::NoModifier, QString(QChar(27)));
        break;
    case KEY_TAB:
        SendKey(target, Qt::Key_Tab, Qt::NoModifier, "\t");
        break;
    case KEY_SPACE:
        SendKey(target, Qt::Key_Space, Qt::NoModifier, " ");
        break;
    case KEY_UP:
        SendKey(target, Qt::Key_Up, Qt::NoModifier, QString());
        break;
    case KEY_DOWN:
        SendKey(target, Qt::Key_Down, Qt::NoModifier, QString());
        break;
    case KEY_BACKTAB:
        SendKey(target, Qt::Key_Backtab, Qt::ShiftModifier, QString());
        break;
    }
}

void PressMnemonic(HWND window, char letter) {
    const QChar c = QChar::fromLatin1(letter);
    SendKey(KeyTarget(window), c.toUpper().unicode(), Qt::AltModifier, QString(c));
}

void PressCloseButton(HWND window) {
    QWidget* widget = WidgetOf(window);
    if (!widget) return;
    QCloseEvent close;
    QApplication::sendEvent(widget->window(), &close);
}
