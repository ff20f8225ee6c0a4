// Message boxes, modal loops and the modal hook.
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "platform/user/internal.h"

namespace user_internal {
namespace {

// The static inside the function is built on first use, so SetModalHook works however early it is
// called; until then the hook is empty and ReportModal does nothing.
ModalHook& Hook() {
    static ModalHook hook;
    return hook;
}

}  // namespace

void ReportModal(const ModalEvent& event) {
    const ModalHook hook = Hook();  // the hook may replace itself
    if (hook) hook(event);
}

// The zero timer is queued before exec, so it can only fire once the loop is running. It keeps its
// own copy of the event, and having the loop as context drops it if the loop is gone first.
void RunModalLoop(QEventLoop& loop, const ModalEvent* report) {
    if (report) {
        QTimer::singleShot(0, &loop, [event = *report] {
            // The window may have closed before the timer fired; its handle is then dead and the
            // hook hears nothing.
            if (IsWindow(event.window)) ReportModal(event);
        });
    }
    loop.exec(QEventLoop::DialogExec);
}

}  // namespace user_internal

using namespace user_internal;

void SetModalHook(ModalHook hook) { Hook() = std::move(hook); }

int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    const QString body = QString::fromUtf8(text ? text : "");
    const QString title = QString::fromUtf8(caption ? caption : "");
    // The owner's widget may go while the box is open (it then takes the box
    // with it), hence the guarded pointer.
    QPointer<QMessageBox> box = new QMessageBox(WidgetOf(owner));
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(body);
    // Only the second hex digit picks the icon: 0x31 is looked up as 0x30.
    switch (type & 0x00F0) {
    case MB_ICONHAND:
        box->setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box->setIcon(QMessageBox::Question);
        break;
    case MB_ICONEXCLAMATION:
        box->setIcon(QMessageBox::Warning);
        break;
    case MB_ICONASTERISK:
        box->setIcon(QMessageBox::Information);
        break;
    default:
        box->setIcon(QMessageBox::NoIcon);
        break;
    }
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    ApplyProgramIcon(box);

    auto entry = std::make_unique<Window>();
    entry->kind = WindowKind::MessageBox;
    entry->parent = owner;
    entry->text = text ? text : "";
    entry->widget = box.data();
    const HWND handle = Register(std::move(entry));

    QEventLoop loop;
    QObject::connect(box, &QDialog::finished, &loop, &QEventLoop::quit);
    // A box deleted along with its owner may never emit finished; without this connection the loop
    // would keep waiting.
    QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
    box->show();
    const ModalEvent event{ModalEvent::MessageBoxOpened, handle, owner, body.toStdString(),
                           title.toStdString(),          type,   0};
    RunModalLoop(loop, &event);
    Unregister(handle);
    if (box) {
        box->hide();
        delete box.data();
    }
    return IDOK;
}

#ifdef VELMORA_TEST_HOOKS
// The click finishes the box, which quits the loop in MessageBox; that call unregisters and
// deletes the box once control is back there.
void AnswerMessageBox(HWND box) {
    Window* w = FindOfKind(box, WindowKind::MessageBox);
    if (!w || !w->widget) return;
    auto* messageBox = qobject_cast<QMessageBox*>(w->widget.data());
    if (!messageBox) return;
    if (QAbstractButton* ok = messageBox->button(QMessageBox::Ok)) ClickWidget(ok);
}
#endif
