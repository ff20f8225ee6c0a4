// Modal dialogs built from templates, their controls, and the dialog
// manager's keyboard: Enter, Escape, mnemonics, tab order, radio groups.
#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QUrl>
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/user/internal.h"

namespace user_internal {

// The state of one running DialogBox call; it lives on that call's stack.
struct DialogState {
    bool ended = false;
    int result = 0;
    QEventLoop* loop = nullptr;                         // while the modal loop runs
    std::vector<HWND> controls;                         // in template order
    std::vector<std::pair<int, QFontMetrics>> metrics;  // the controls' font, by stretch
    bool shown = false;
    // Texts too wide for the dialog's font, set narrower once the window is
    // on the screen.
    std::vector<std::pair<QPointer<QWidget>, QString>> narrowLater;
};

namespace {

DialogBaseUnits ComputeBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const int width = metrics.horizontalAdvance(QString::fromLatin1(letters));
    return DialogBaseUnits{(width + 26) / 52, metrics.height()};
}

// Rounds to nearest, as the classic MulDiv does.
int MulDiv(int value, int numerator, int denominator) {
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : -((-product + half) / denominator));
}

bool IsControlClass(const Window& w, DlgItemClass cls) {
    return w.kind == WindowKind::Control && w.itemClass == cls;
}

DWORD ButtonType(const Window& w) { return w.style & 0x000F; }

bool IsPushButton(const Window& w) {
    return IsControlClass(w, DLGC_BUTTON) &&
           (ButtonType(w) == BS_PUSHBUTTON || ButtonType(w) == BS_DEFPUSHBUTTON);
}

bool IsAutoRadio(const Window& w) {
    return IsControlClass(w, DLGC_BUTTON) && ButtonType(w) == BS_AUTORADIOBUTTON;
}

bool IsGroupBox(const Window& w) {
    return IsControlClass(w, DLGC_BUTTON) && ButtonType(w) == BS_GROUPBOX;
}

// The letter after a single '&', lower-cased; 0 when there is none.
QChar MnemonicOf(const std::string& text) {
    const QString s = QString::fromUtf8(text.c_str());
    for (int i = 0; i + 1 < s.size(); ++i) {
        if (s[i] != '&') continue;
        if (s[i + 1] == '&') {
            ++i;
            continue;
        }
        return s[i + 1].toLower();
    }
    return QChar();
}

// A static text as the classic dialogs draw it: wrapped within its
// rectangle, '&' underlining the next letter, spaces kept as they are, and a
// thin black frame with WS_BORDER.
class StaticText : public QFrame {
public:
    StaticText(QWidget* parent, bool border) : QFrame(parent) {
        if (border) {
            setFrameStyle(QFrame::Box | QFrame::Plain);
            setLineWidth(1);
        }
        setFocusPolicy(Qt::NoFocus);
    }
    void setText(const QString& text) {
        text_ = text;
        update();
    }
    const QString& text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override {
        QFrame::paintEvent(event);
        QPainter painter(this);
        QRect area = contentsRect();
        if (frameStyle() != QFrame::NoFrame) area.adjust(1, 0, -1, 0);
        style()->drawItemText(
            &painter, area, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextShowMnemonic,
            palette(), isEnabled(), text_, QPalette::WindowText);
    }

private:
    QString text_;
};

// File names are bytes; a field shows them as text. Valid UTF-8 is read as
// such, and every byte that is not part of it stands for itself as one of
// the code points U+DC80..U+DCFF, which no valid UTF-8 yields: what a field
// is given comes back from it byte for byte.
QString DecodeName(const std::string& bytes) {
    QString text;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned lead = b[i];
        size_t length = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        bool valid = length > 0 && i + length <= n;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = (b[i + k] & 0xC0) == 0x80;
            code = (code << 6) | (b[i + k] & 0x3F);
        }
        static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        valid =
            valid && code >= least[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (!valid) {
            text += QChar(static_cast<char16_t>(0xDC00 + lead));
            ++i;
            continue;
        }
        text += QString::fromUcs4(&code, 1);
        i += length;
    }
    return text;
}

std::string EncodeName(const QString& text) {
    std::string bytes;
    for (int i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            bytes += static_cast<char>(unit - 0xDC00);
            continue;
        }
        const int pair =
            QChar::isHighSurrogate(unit) && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2
                                                                                                : 1;
        bytes += text.mid(i, pair).toStdString();
        i += pair - 1;
    }
    return bytes;
}

// A name field: a file dropped from a file manager becomes its path, byte
// for byte, in place of what the field held.
class NameField : public QLineEdit {
public:
    NameField(const QString& text, QWidget* parent) : QLineEdit(text, parent) {}

protected:
    void dragEnterEvent(QDragEnterEvent* event) override {
        if (DroppedFile(event->mimeData()).empty()) return QLineEdit::dragEnterEvent(event);
        event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        if (DroppedFile(event->mimeData()).empty()) return QLineEdit::dragMoveEvent(event);
        event->acceptProposedAction();
    }
    void dropEvent(QDropEvent* event) override {
        const std::string path = DroppedFile(event->mimeData());
        if (path.empty()) return QLineEdit::dropEvent(event);
        setText(DecodeName(path));
        setFocus(Qt::OtherFocusReason);
        event->acceptProposedAction();
    }

private:
    // The first local file's path as the file system has it; empty for
    // anything else.
    static std::string DroppedFile(const QMimeData* data) {
        if (!data || !data->hasUrls() || data->urls().isEmpty()) return std::string();
        const QUrl url = data->urls().first();
        if (!url.isLocalFile()) return std::string();
        return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1())
            .toStdString();
    }
};

class DialogWidget : public QWidget {
public:
    DialogWidget(QWidget* owner, Qt::WindowFlags flags) : QWidget(owner, flags) {}
    HWND handle = 0;

protected:
    void closeEvent(QCloseEvent* event) override {
        // The title bar's close button: the dialog procedure decides.
        event->ignore();
        if (handle) SendMessage(handle, WM_CLOSE, 0, 0);
    }
};

DialogState* StateOf(HWND dialog) {
    Window* w = FindOfKind(dialog, WindowKind::Dialog);
    return w ? w->dialog : nullptr;
}

void SendCommand(HWND dialog, int id, HWND control) {
    SendMessage(dialog, WM_COMMAND, static_cast<WPARAM>(static_cast<WORD>(id)),
                static_cast<LPARAM>(MAKELONG(static_cast<WORD>(control), BN_CLICKED)));
}

// The group of a control: from the item that starts it (WS_GROUP, or the
// first item) up to the next one that starts another. Empty when the control
// is not in the dialog.
std::pair<size_t, size_t> GroupOf(const DialogState& state, HWND control) {
    const auto& controls = state.controls;
    const auto at = std::find(controls.begin(), controls.end(), control);
    if (at == controls.end()) return {0, 0};
    size_t first = static_cast<size_t>(at - controls.begin());
    while (first > 0) {
        Window* c = Find(controls[first]);
        if (c && (c->style & WS_GROUP)) break;
        --first;
    }
    size_t last = static_cast<size_t>(at - controls.begin()) + 1;
    while (last < controls.size()) {
        Window* c = Find(controls[last]);
        if (c && (c->style & WS_GROUP)) break;
        ++last;
    }
    return {first, last};
}

// An automatic radio button was clicked: it and only it is checked in its
// group.
void CheckInGroup(HWND dialog, HWND clicked) {
    DialogState* state = StateOf(dialog);
    if (!state) return;
    const auto& controls = state->controls;
    const auto [first, last] = GroupOf(*state, clicked);
    for (size_t i = first; i < last; ++i) {
        Window* c = Find(controls[i]);
        if (!c || !IsAutoRadio(*c) || !c->widget) continue;
        static_cast<QRadioButton*>(c->widget.data())->setChecked(controls[i] == clicked);
    }
}

// Arrow keys move the focus within the focused control's group, wrapping,
// over the controls that can take it; an automatic radio button that gets
// the focus this way is clicked, so the check follows.
bool ArrowInGroup(DialogState& state, QWidget* focus, bool forward) {
    Window* focused = Find(WindowOfWidget(focus));
    if (!focused || IsControlClass(*focused, DLGC_EDIT)) return false;
    const auto [first, last] = GroupOf(state, focused->handle);
    const size_t count = last - first;
    if (count < 2) return true;
    const size_t at = static_cast<size_t>(
        std::find(state.controls.begin(), state.controls.end(), focused->handle) -
        state.controls.begin());
    for (size_t step = 1; step < count; ++step) {
        const size_t offset = forward ? step : count - step;
        Window* c = Find(state.controls[first + (at - first + offset) % count]);
        if (!c || !c->widget || !c->widget->isEnabled() || c->widget->isHidden()) continue;
        if (IsControlClass(*c, DLGC_STATIC) || IsGroupBox(*c)) continue;
        c->widget->setFocus(Qt::TabFocusReason);
        if (IsAutoRadio(*c)) static_cast<QAbstractButton*>(c->widget.data())->click();
        return true;
    }
    return true;
}

void ButtonClicked(HWND dialog, HWND control) {
    Window* w = Find(control);
    if (!w) return;
    const int id = w->id;
    if (IsAutoRadio(*w)) CheckInGroup(dialog, control);
    SendCommand(dialog, id, control);
}

HWND FindDefaultButton(const DialogState& state) {
    for (HWND h : state.controls) {
        Window* c = Find(h);
        if (c && IsPushButton(*c) && ButtonType(*c) == BS_DEFPUSHBUTTON) return h;
    }
    return 0;
}

bool CanTakeFocus(const Window& c) {
    return c.widget && c.widget->isEnabled() && !c.widget->isHidden() &&
           c.widget->focusPolicy() != Qt::NoFocus;
}

void GiveFocus(Window& c) {
    c.widget->setFocus(Qt::ShortcutFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(c.widget.data())) edit->selectAll();
}

void Enter(HWND dialog, DialogState& state, QWidget* focus) {
    if (Window* f = Find(WindowOfWidget(focus)); f && IsPushButton(*f) && f->widget->isEnabled()) {
        SendCommand(dialog, f->id, f->handle);
        return;
    }
    if (const HWND def = FindDefaultButton(state)) {
        Window* d = Find(def);
        if (d->widget && d->widget->isEnabled()) SendCommand(dialog, d->id, def);
        return;
    }
    SendCommand(dialog, IDOK, GetDlgItem(dialog, IDOK));
}

// The stops Tab visits, in template order: every control with WS_TABSTOP
// that can take the focus, and each group of automatic radio buttons that
// has none, at its checked button (its first when none is checked).
std::vector<HWND> TabStops(const DialogState& state) {
    std::vector<HWND> stops;
    const auto& controls = state.controls;
    size_t groupSeen = controls.size();  // the first item of the last radio group looked at
    for (size_t i = 0; i < controls.size(); ++i) {
        Window* c = Find(controls[i]);
        if (!c) continue;
        if ((c->style & WS_TABSTOP) && CanTakeFocus(*c)) {
            stops.push_back(controls[i]);
            continue;
        }
        if (!IsAutoRadio(*c)) continue;
        const auto [first, last] = GroupOf(state, controls[i]);
        if (first == groupSeen) continue;
        groupSeen = first;
        HWND stop = 0;
        bool ownStop = false;
        for (size_t k = first; k < last; ++k) {
            Window* r = Find(controls[k]);
            if (!r) continue;
            ownStop = ownStop || (r->style & WS_TABSTOP);
            if (!IsAutoRadio(*r) || !CanTakeFocus(*r)) continue;
            const bool checked = static_cast<QAbstractButton*>(r->widget.data())->isChecked();
            if (!stop || checked) stop = controls[k];
            if (checked) break;
        }
        if (!ownStop && stop) stops.push_back(stop);
    }
    return stops;
}

// Tab and Shift+Tab: from the focused control's stop (a radio button's is
// its group's) to the next or previous one, wrapping.
bool TabMove(const DialogState& state, QWidget* focus, bool forward) {
    const std::vector<HWND> stops = TabStops(state);
    if (stops.empty()) return true;
    const HWND focused = WindowOfWidget(focus);
    const Window* f = Find(focused);
    const bool inRadioGroup = f && IsAutoRadio(*f);
    int at = -1;
    for (size_t i = 0; i < stops.size() && at < 0; ++i) {
        if (stops[i] == focused ||
            (inRadioGroup && GroupOf(state, stops[i]) == GroupOf(state, focused)))
            at = static_cast<int>(i);
    }
    const int count = static_cast<int>(stops.size());
    const int next = at < 0 ? (forward ? 0 : count - 1) : (at + (forward ? 1 : count - 1)) % count;
    Window* stop = Find(stops[next]);
    stop->widget->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(stop->widget.data())) edit->selectAll();
    return true;
}

// Alt+letter: the next control (after the focused one, wrapping) whose text
// marks that letter. A button acts as if clicked; a label moves the focus
// to the control after it.
bool Mnemonic(DialogState& state, QWidget* focus, QChar letter) {
    const auto& controls = state.controls;
    if (controls.empty() || letter.isNull()) return false;
    const HWND focused = WindowOfWidget(focus);
    size_t start = 0;
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls[i] == focused) start = i + 1;
    for (size_t n = 0; n < controls.size(); ++n) {
        const size_t i = (start + n) % controls.size();
        Window* c = Find(controls[i]);
        if (!c || !c->widget || !c->widget->isEnabled() || c->widget->isHidden()) continue;
        if (IsControlClass(*c, DLGC_EDIT) || MnemonicOf(c->text) != letter) continue;
        if (IsControlClass(*c, DLGC_STATIC) || IsGroupBox(*c)) {
            for (size_t k = i + 1; k < controls.size(); ++k) {
                Window* next = Find(controls[k]);
                if (next && CanTakeFocus(*next)) {
                    GiveFocus(*next);
                    break;
                }
            }
            return true;
        }
        auto* button = qobject_cast<QAbstractButton*>(c->widget.data());
        if (!button) return true;
        if (IsAutoRadio(*c)) button->setFocus(Qt::ShortcutFocusReason);
        button->click();
        return true;
    }
    return false;
}

// The dialog manager's keys, seen before the focused control gets them.
class DialogKeys : public QObject {
public:
    explicit DialogKeys(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || !object->isWidgetType())
            return QObject::eventFilter(object, event);
        auto* widget = static_cast<QWidget*>(object);
        const HWND dialog = WindowOfWidget(widget->window());
        DialogState* state = StateOf(dialog);
        if (!state || state->ended) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        const Qt::KeyboardModifiers mods =
            key->modifiers() &
            (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
        QWidget* focus = widget->window()->focusWidget();
        if (!focus) focus = widget;
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
            Enter(dialog, *state, focus);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            if (mods & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
            return TabMove(*state, focus, key->key() == Qt::Key_Tab && !(mods & Qt::ShiftModifier));
        case Qt::Key_Escape:
            if (mods != Qt::NoModifier) return false;
            SendCommand(dialog, IDCANCEL, GetDlgItem(dialog, IDCANCEL));
            return true;
        case Qt::Key_Up:
        case Qt::Key_Left:
        case Qt::Key_Down:
        case Qt::Key_Right:
            if (mods != Qt::NoModifier) return false;
            return ArrowInGroup(*state, focus,
                                key->key() == Qt::Key_Down || key->key() == Qt::Key_Right);
        default:
            break;
        }
        if (mods == Qt::AltModifier && !key->text().isEmpty()) {
            Mnemonic(*state, focus, key->text().at(0).toLower());
            return true;
        }
        if (mods == Qt::AltModifier && key->key() >= Qt::Key_A && key->key() <= Qt::Key_Z) {
            Mnemonic(*state, focus, QChar('a' + (key->key() - Qt::Key_A)));
            return true;
        }
        return false;
    }
};

// As on the classic desktop, a push button that has the focus is the one
// Enter runs, and is drawn as the default; elsewhere the template's default is.
void FocusChanged(QWidget* now) {
    if (!now) return;
    DialogState* state = StateOf(WindowOfWidget(now->window()));
    if (!state) return;
    Window* focused = Find(WindowOfWidget(now));
    const bool onPush = focused && IsPushButton(*focused);
    for (HWND h : state->controls) {
        Window* c = Find(h);
        if (!c || !IsPushButton(*c) || !c->widget) continue;
        const bool isDefault = onPush ? h == focused->handle : ButtonType(*c) == BS_DEFPUSHBUTTON;
        static_cast<QPushButton*>(c->widget.data())->setDefault(isDefault);
    }
}

void InstallDialogKeys() {
    static QPointer<DialogKeys> keys;
    if (keys) return;
    keys = new DialogKeys(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(keys);
    QObject::connect(qApp, &QApplication::focusChanged, keys,
                     [](QWidget*, QWidget* now) { FocusChanged(now); });
}

const DialogTemplate* FindTemplate(HINSTANCE instance, int id) {
    if (!instance || !instance->dialogs) return nullptr;
    for (int i = 0; i < instance->dialogCount; ++i)
        if (instance->dialogs[i] && instance->dialogs[i]->id == id) return instance->dialogs[i];
    return nullptr;
}

// The font of a dialog's controls at each width, looked up once per dialog:
// looking a font up costs far more than measuring a text with it.
const QFontMetrics& MetricsAt(DialogState& state, const QFont& base, int stretch) {
    for (const auto& [at, metrics] : state.metrics)
        if (at == stretch) return metrics;
    QFont font = base;
    font.setStretch(stretch);
    state.metrics.emplace_back(stretch, QFontMetrics(font));
    return state.metrics.back().second;
}

// The desktop's sans-serif is wider than the font the templates were laid
// out for: a text that would not fit its control is set narrower (down to
// three quarters of its width, the widest that fits) rather than cut off.
// Most texts fit in the dialog's own font, so only the others cost a
// narrower font's look-up; their first guess comes from how much too wide
// they are.
void FitText(QWidget* widget, const QString& text, DialogState& state) {
    QWidget* dialog = widget->parentWidget();
    if (!dialog) return;
    QRect room = widget->rect();
    int flags = Qt::TextShowMnemonic;
    if (qobject_cast<QPushButton*>(widget)) {
        room.adjust(4, 0, -4, 0);
    } else if (qobject_cast<QRadioButton*>(widget)) {
        const int indicator = widget->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) +
                              widget->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
        room.adjust(indicator + 1, 0, 0, 0);
    } else if (qobject_cast<QGroupBox*>(widget)) {
        room.adjust(8, 0, -8, 0);
    } else if (dynamic_cast<StaticText*>(widget)) {
        flags |= Qt::TextWordWrap;
    } else {
        return;
    }
    const QFont base = dialog->font();
    QSize needed;
    const auto fits = [&](int stretch) {
        needed = MetricsAt(state, base, stretch)
                     .boundingRect(room, flags | Qt::AlignLeft | Qt::AlignTop, text)
                     .size();
        return needed.width() <= room.width() && needed.height() <= room.height();
    };
    auto& later = state.narrowLater;
    later.erase(std::remove_if(later.begin(), later.end(),
                               [widget](const auto& entry) { return entry.first == widget; }),
                later.end());
    if (fits(QFont::Unstretched)) {
        widget->setFont(base);
        return;
    }
    if (!state.shown) {
        // The narrower font's look-up waits until the window is mapped;
        // nothing is painted before it is done.
        widget->setFont(base);
        later.emplace_back(widget, text);
        return;
    }
    int stretch = needed.width() > room.width() ? room.width() * 100 / needed.width() / 5 * 5 : 95;
    stretch = std::clamp(stretch, 75, 95);
    if (fits(stretch)) {
        while (stretch < 95 && fits(stretch + 5)) stretch += 5;
    } else {
        while (stretch > 75) {
            stretch -= 5;
            if (fits(stretch)) break;
        }
    }
    QFont font = base;
    font.setStretch(stretch);
    widget->setFont(font);
}

void SetButtonText(QAbstractButton* button, const QString& text) {
    button->setText(text);
    // The dialog manager handles mnemonics itself; Qt's own shortcut would
    // click later, through a timer.
    button->setShortcut(QKeySequence());
}

QWidget* MakeButton(QWidget* parent, const DialogItemTemplate& item, const QString& text) {
    switch (item.style & 0x000F) {
    case BS_GROUPBOX: {
        auto* box = new QGroupBox(text, parent);
        box->setFocusPolicy(Qt::NoFocus);
        return box;
    }
    case BS_AUTORADIOBUTTON: {
        auto* radio = new QRadioButton(parent);
        SetButtonText(radio, text);
        radio->setAutoExclusive(false);  // groups follow the template, not the parent
        return radio;
    }
    default: {
        auto* button = new QPushButton(parent);
        SetButtonText(button, text);
        button->setAutoDefault(false);
        button->setDefault((item.style & 0x000F) == BS_DEFPUSHBUTTON);
        return button;
    }
    }
}

QWidget* MakeStatic(QWidget* parent, const DialogItemTemplate& item, const QString& text,
                    HINSTANCE instance) {
    if ((item.style & 0x000F) != SS_ICON) {
        auto* label = new StaticText(parent, (item.style & WS_BORDER) != 0);
        label->setText(text);
        return label;
    }
    auto* label = new QLabel(parent);
    const QIcon icon = IconOf(LoadIcon(instance, item.iconId));
    if (!icon.isNull()) {
        const QSize size = icon.availableSizes().value(0, QSize(32, 32));
        label->setPixmap(icon.pixmap(size));
    }
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QWidget* MakeControl(QWidget* parent, const DialogItemTemplate& item, HINSTANCE instance,
                     const DialogBaseUnits& base, DialogState& state) {
    const QString text = QString::fromUtf8(item.text ? item.text : "");
    QWidget* widget = nullptr;
    switch (item.itemClass) {
    case DLGC_BUTTON:
        widget = MakeButton(parent, item, text);
        break;
    case DLGC_EDIT: {
        auto* edit = new NameField(text, parent);
        edit->setFrame((item.style & WS_BORDER) != 0);
        widget = edit;
        break;
    }
    case DLGC_STATIC:
        widget = MakeStatic(parent, item, text, instance);
        break;
    case DLGC_METER:
        widget = MakeMeter(parent, text);
        break;
    }
    widget->setGeometry(MulDiv(item.x, base.x, 4), MulDiv(item.y, base.y, 8),
                        MulDiv(item.cx, base.x, 4), MulDiv(item.cy, base.y, 8));
    if (auto* label = qobject_cast<QLabel*>(widget); label && !label->pixmap().isNull()) {
        // An icon static takes the icon's own size, as the classic ones do.
        widget->resize(label->pixmap().size() / label->pixmap().devicePixelRatio());
    }
    const bool pushOrEdit = item.itemClass == DLGC_EDIT ||
                            (item.itemClass == DLGC_BUTTON && (item.style & 0x000F) != BS_GROUPBOX);
    if (pushOrEdit)
        widget->setFocusPolicy((item.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
    widget->setEnabled((item.style & WS_DISABLED) == 0);
    FitText(widget, text, state);
    if (!(item.style & WS_VISIBLE)) widget->hide();
    return widget;
}

// The dialog's window, sized and placed from the template in dialog units.
DialogWidget* MakeDialogWindow(const DialogTemplate& tmpl, QWidget* owner, const QFont& font,
                               const DialogBaseUnits& base) {
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (tmpl.style & WS_CAPTION) flags |= Qt::WindowTitleHint;
    if (tmpl.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (tmpl.style & WS_MINIMIZEBOX) flags |= Qt::WindowMinimizeButtonHint;
    auto* widget = new DialogWidget(owner, flags);
    widget->setFont(font);
    widget->setWindowTitle(QString::fromUtf8(tmpl.caption ? tmpl.caption : ""));
    widget->setWindowModality(Qt::ApplicationModal);
    widget->setFocusPolicy(Qt::ClickFocus);
    ApplyProgramIcon(widget);
    widget->setFixedSize(MulDiv(tmpl.cx, base.x, 4), MulDiv(tmpl.cy, base.y, 8));
    QPoint origin(MulDiv(tmpl.x, base.x, 4), MulDiv(tmpl.y, base.y, 8));
    if (owner) origin += owner->mapToGlobal(QPoint(0, 0));
    widget->move(origin);
    return widget;
}

// Makes and registers the template's controls in its order; returns the
// first enabled tab stop, which WM_INITDIALOG gets.
HWND MakeControls(HWND dialog, QWidget* window, const DialogTemplate& tmpl, HINSTANCE instance,
                  const DialogBaseUnits& base, DialogState& state) {
    std::vector<QWidget*> groupBoxes;
    HWND firstTabStop = 0;
    for (int i = 0; i < tmpl.itemCount; ++i) {
        const DialogItemTemplate& item = tmpl.items[i];
        QWidget* control = MakeControl(window, item, instance, base, state);
        auto c = std::make_unique<Window>();
        c->kind = WindowKind::Control;
        c->parent = dialog;
        c->id = item.id;
        c->style = item.style;
        c->itemClass = item.itemClass;
        c->text = item.text ? item.text : "";
        c->widget = control;
        const HWND handle = Register(std::move(c));
        AccessibleControlMade(control);
        state.controls.push_back(handle);
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            QObject::connect(button, &QAbstractButton::clicked, button,
                             [dialog, handle] { ButtonClicked(dialog, handle); });
        }
        if (qobject_cast<QGroupBox*>(control)) groupBoxes.push_back(control);
        if (!firstTabStop && (item.style & WS_TABSTOP) && !(item.style & WS_DISABLED) &&
            (control->focusPolicy() & Qt::TabFocus))
            firstTabStop = handle;
    }
    // Group boxes frame the controls drawn over them.
    for (QWidget* box : groupBoxes) box->lower();
    return firstTabStop;
}

// Shows the dialog and runs its modal loop until EndDialog, unless
// WM_INITDIALOG ended it already.
void RunDialog(QPointer<DialogWidget> widget, DialogState& state, LRESULT init, HWND firstTabStop,
               const ModalEvent& event) {
    if (state.ended || !widget) return;
    QEventLoop loop;
    state.loop = &loop;
    QObject::connect(widget, &QObject::destroyed, &loop, &QEventLoop::quit);
    widget->show();
    state.shown = true;
    for (const auto& [control, text] : std::exchange(state.narrowLater, {}))
        if (control) FitText(control, text, state);
    if (init) {
        if (Window* first = Find(firstTabStop); first && first->widget)
            first->widget->setFocus(Qt::TabFocusReason);
    } else if (!widget->focusWidget()) {
        widget->setFocus(Qt::OtherFocusReason);
    }
    widget->activateWindow();
    if (!state.ended) RunModalLoop(loop, &event);
    state.loop = nullptr;
}

void DestroyDialog(HWND dialog) {
    Window* w = FindOfKind(dialog, WindowKind::Dialog);
    if (!w) return;
    SendMessage(dialog, WM_DESTROY, 0, 0);
    w = FindOfKind(dialog, WindowKind::Dialog);
    if (!w) return;
    for (HWND child : ChildrenOf(dialog)) Unregister(child);
    Unregister(dialog);
}

}  // namespace

LRESULT DefDialogHandling(Window& dialog, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE)
        SendCommand(dialog.handle, IDCANCEL, GetDlgItem(dialog.handle, IDCANCEL));
    return 0;
}

LRESULT ControlMessage(Window& control, UINT message, WPARAM wParam, LPARAM lParam) {
    QWidget* widget = control.widget;
    if (!widget) return 0;
    switch (message) {
    case MTM_SETLEVEL:
    case MTM_SETPROGRESS:
        MeterMessage(widget, message, wParam, lParam);
        return 0;
    case BM_GETCHECK:
        if (auto* button = qobject_cast<QAbstractButton*>(widget))
            return button->isCheckable() && button->isChecked() ? BST_CHECKED : BST_UNCHECKED;
        return 0;
    case BM_SETCHECK:
        if (auto* button = qobject_cast<QAbstractButton*>(widget); button && button->isCheckable())
            button->setChecked(wParam == BST_CHECKED);
        return 0;
    case EM_LIMITTEXT:
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            const WPARAM most = wParam == 0 || wParam > 32767 ? 32767 : wParam;
            edit->setMaxLength(static_cast<int>(most));
        }
        return 0;
    default:
        return 0;
    }
}

QFont DialogFont(int pointSize) {
    QFont font(QStringLiteral("Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // Asked for outright, so that a text that fits is drawn in the very font
    // its fit was measured with.
    font.setStretch(QFont::Unstretched);
    font.setPointSize(pointSize > 0 ? pointSize : 8);
    return font;
}

}  // namespace user_internal

using namespace user_internal;

DialogBaseUnits GetDialogBaseUnits() { return ComputeBaseUnits(DialogFont(8)); }

QRect DialogUnitsToPixels(int x, int y, int cx, int cy) {
    const DialogBaseUnits base = GetDialogBaseUnits();
    return QRect(MulDiv(x, base.x, 4), MulDiv(y, base.y, 8), MulDiv(cx, base.x, 4),
                 MulDiv(cy, base.y, 8));
}

int DialogBox(HINSTANCE instance, int templateId, HWND owner, DLGPROC proc) {
    const DialogTemplate* tmpl = FindTemplate(instance, templateId);
    if (!tmpl || (tmpl->itemCount > 0 && !tmpl->items)) return -1;
    InstallDialogKeys();
    InstallAccessibleFactory();

    const QFont font = DialogFont(tmpl->fontPointSize);
    const DialogBaseUnits base = ComputeBaseUnits(font);
    // Guarded: an owner that goes while the dialog runs takes it along.
    QPointer<DialogWidget> widget = MakeDialogWindow(*tmpl, WidgetOf(owner), font, base);

    DialogState state;
    auto entry = std::make_unique<Window>();
    entry->kind = WindowKind::Dialog;
    entry->dlgProc = proc;
    entry->parent = owner;
    entry->style = tmpl->style;
    entry->text = tmpl->caption ? tmpl->caption : "";
    entry->widget = widget.data();
    entry->dialog = &state;
    const HWND dialog = Register(std::move(entry));
    widget->handle = dialog;
    AccessibleControlMade(widget);

    const HWND firstTabStop = MakeControls(dialog, widget, *tmpl, instance, base, state);
    const LRESULT init = SendMessage(dialog, WM_INITDIALOG, firstTabStop, 0);
    const ModalEvent event{ModalEvent::DialogOpened,           dialog, owner,     std::string(),
                           tmpl->caption ? tmpl->caption : "", 0,      templateId};
    RunDialog(widget, state, init, firstTabStop, event);
    if (widget) widget->hide();
    DestroyDialog(dialog);
    if (widget) delete widget.data();
    return state.result;
}

BOOL EndDialog(HWND dialog, int result) {
    DialogState* state = StateOf(dialog);
    if (!state) return FALSE;
    if (!state->ended) {
        state->ended = true;
        state->result = result;
    }
    if (QWidget* widget = WidgetOf(dialog)) widget->hide();
    if (state->loop) state->loop->quit();
    return TRUE;
}

HWND GetDlgItem(HWND dialog, int id) {
    DialogState* state = StateOf(dialog);
    if (!state) return 0;
    for (HWND h : state->controls) {
        Window* c = Find(h);
        if (c && c->id == id) return h;
    }
    return 0;
}

UINT GetDlgItemText(HWND dialog, int id, LPSTR text, int max) {
    if (!text || max <= 0) return 0;
    text[0] = '\0';
    Window* c = Find(GetDlgItem(dialog, id));
    if (!c) return 0;
    std::string value = c->text;
    if (auto* edit = qobject_cast<QLineEdit*>(c->widget.data())) value = EncodeName(edit->text());
    size_t n = std::min(value.size(), static_cast<size_t>(max - 1));
    // Never end on half a character.
    while (n > 0 && n < value.size() && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
    return static_cast<UINT>(n);
}

BOOL SetDlgItemText(HWND dialog, int id, LPCSTR text) {
    Window* c = Find(GetDlgItem(dialog, id));
    if (!c || !c->widget) return FALSE;
    c->text = text ? text : "";
    const QString value = QString::fromUtf8(c->text.c_str());
    QWidget* widget = c->widget;
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        edit->setText(DecodeName(c->text));
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
        box->setTitle(value);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        SetButtonText(button, value);
    } else if (auto* label = dynamic_cast<StaticText*>(widget)) {
        label->setText(value);
        AccessibleNameChanged(label);
    }
    if (DialogState* state = StateOf(c->parent)) FitText(widget, value, *state);
    return TRUE;
}

BOOL SetAccessibleName(HWND window, LPCSTR name) {
    Window* w = Find(window);
    if (!w || !w->widget) return FALSE;
    w->widget->setAccessibleName(QString::fromUtf8(name ? name : ""));
    return TRUE;
}

BOOL EnableWindow(HWND window, BOOL enable) {
    Window* w = Find(window);
    if (!w) return FALSE;
    BOOL wasDisabled;
    if (w->widget) {
        wasDisabled = w->widget->testAttribute(Qt::WA_Disabled) ? TRUE : FALSE;
        w->widget->setEnabled(enable != FALSE);
    } else {
        wasDisabled = w->enabled ? FALSE : TRUE;
        w->enabled = enable != FALSE;
    }
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
    Window* w = Find(window);
    if (!w) return FALSE;
    if (w->widget) return w->widget->isEnabled() ? TRUE : FALSE;
    return w->enabled ? TRUE : FALSE;
}

LRESULT SendDlgItemMessage(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND control = GetDlgItem(dialog, id);
    return control ? SendMessage(control, message, wParam, lParam) : 0;
}

UINT IsDlgButtonChecked(HWND dialog, int id) {
    return static_cast<UINT>(SendDlgItemMessage(dialog, id, BM_GETCHECK, 0, 0));
}

HWND SetFocus(HWND window) {
    const HWND previous = GetFocus();
    Window* w = Find(window);
    if (w && w->widget) w->widget->setFocus(Qt::OtherFocusReason);
    return previous;
}

HWND GetFocus() {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) {
        // Without an active window (no window manager), the modal window's
        // own focus child is where keys go.
        if (QWidget* modal = QApplication::activeModalWidget()) focus = modal->focusWidget();
    }
    for (QWidget* w = focus; w; w = w->parentWidget()) {
        if (const HWND h = WindowOfWidget(w)) return h;
        if (w->isWindow()) break;
    }
    return 0;
}
