// What assistive technology reads of the dialogs this layer builds: the
// dialog role for every dialog window, static texts as labels named by the
// text they show, and automatic radio buttons as radio buttons with their
// check. Qt asks the factory for an interface the first time a screen
// reader (or a test) looks at a widget; GUI thread only.
#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include "platform/user/internal.h"

namespace user_internal {

namespace {

// The text as shown: a single '&' marks the next letter and is not read.
QString WithoutMnemonic(const QString& text) {
    QString shown;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size()) ++i;
        shown += text[i];
    }
    return shown;
}

Window* ControlOf(const QWidget* widget) { return Find(WindowOfWidget(widget)); }

class DialogAccessible : public QAccessibleWidget {
public:
    explicit DialogAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Dialog) {}
};

class LabelAccessible : public QAccessibleWidget {
public:
    explicit LabelAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        if (t != QAccessible::Name) return QAccessibleWidget::text(t);
        const Window* c = ControlOf(widget());
        return c ? WithoutMnemonic(QString::fromUtf8(c->text.c_str())) : QString();
    }
};

class RadioAccessible : public QAccessibleWidget {
public:
    explicit RadioAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::RadioButton) {}
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return WithoutMnemonic(Button()->text());
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = Button()->isChecked();
        return s;
    }
    QStringList actionNames() const override {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == pressAction() && widget()->isEnabled()) {
            Button()->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

private:
    QAbstractButton* Button() const { return static_cast<QAbstractButton*>(widget()); }
};

enum class Reading { Qt, Dialog, Label, Radio };

Reading ReadingOf(const QWidget* widget) {
    const Window* w = ControlOf(widget);
    if (!w) return Reading::Qt;
    if (w->kind == WindowKind::Dialog) return Reading::Dialog;
    if (w->kind != WindowKind::Control) return Reading::Qt;
    const DWORD type = w->style & 0x000F;
    if (w->itemClass == DLGC_STATIC && type != SS_ICON) return Reading::Label;
    if (w->itemClass == DLGC_BUTTON && type == BS_AUTORADIOBUTTON &&
        qobject_cast<const QAbstractButton*>(widget))
        return Reading::Radio;
    return Reading::Qt;
}

QAccessibleInterface* Factory(const QString&, QObject* object) {
    if (!object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    switch (ReadingOf(widget)) {
    case Reading::Dialog:
        return new DialogAccessible(widget);
    case Reading::Label:
        return new LabelAccessible(widget);
    case Reading::Radio:
        return new RadioAccessible(widget);
    case Reading::Qt:
        break;
    }
    return nullptr;
}

bool IsOurs(QAccessibleInterface* made) {
    return dynamic_cast<DialogAccessible*>(made) || dynamic_cast<LabelAccessible*>(made) ||
           dynamic_cast<RadioAccessible*>(made);
}

}  // namespace

void InstallAccessibleFactory() {
    static const bool installed = (QAccessible::installFactory(Factory), true);
    (void)installed;
}

void AccessibleControlMade(QWidget* widget) {
    // An interface Qt made for the widget before it had its handle (every
    // accessibility event asks for one, wanted or not) is a generic one; the
    // next question gets ours.
    if (ReadingOf(widget) == Reading::Qt) return;
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(widget);
        made && !IsOurs(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void AccessibleNameChanged(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

}  // namespace user_internal
