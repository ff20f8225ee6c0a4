// The seven dialog templates as the user gets them: every control read back
// from the real widgets (kind, text, place, size, state) against the layout
// the program's dialogs were designed with.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QRegularExpression>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QWidget>
#include <string>
#include <vector>

#include "platform/user/startup.h"
#include "res/resources.h"
#include "tests/ui/modal_script.h"

namespace {

enum Kind { PUSH, GROUP, EDIT, LTEXT, RADIO, ICON, METER };
enum Flag { TAB = 1, DEF = 2, OFF = 4, BORDER = 8, STOP = 16 };  // STOP: a radio group's tab stop

struct Item {
    Kind kind;
    int id;
    std::string text;
    int x, y, w, h;
    unsigned flags;
};

struct Dialog {
    int id;
    std::string caption;
    int x, y, w, h;
    bool minimizeBox;
    std::vector<Item> items;
};

const std::string RATE =
    "The sampling rate of both the 'Playback' file and the 'Recording' file must be the "
    "same. Stop 'Playback' and 'Record' and change the wave formats to match.";
const std::string DUPLEX =
    "Please make sure you have installed the full duplex sound driver and any other  "
    "applications using the WAVE ";

// What each dialog must show: its caption and frame, and each control's id
// (-1: none), text and rectangle in dialog units, in template order. The
// kind of each control and its tab stop, default, disabled and border come
// from the template's styles, which the widgets are checked against below.
struct Shown {
    int id;
    std::string text;
    int x, y, w, h;
};
struct Frame {
    const DialogTemplate* tmpl;
    std::string caption;
    int x, y, w, h;
    std::vector<Shown> controls;
};

// clang-format off
const std::vector<Frame>& MustShow() {
    static const std::vector<Frame> frames = {
        {&PanelTemplate, "Velmora", 100, 100, 266, 188, {
            {1000, "&Record", 19, 83, 50, 14}, {1018, "<< &Wave Format >>", 104, 120, 60, 14},
            {1001, "&Stop Recording", 72, 83, 50, 14}, {1002, "P&layback", 145, 83, 50, 14},
            {1003, "S&top Playback", 198, 83, 50, 14}, {1006, "&About", 11, 142, 58, 14},
            {1007, "E&xit", 200, 142, 58, 14}, {-1, "Playback Selk", 138, 10, 120, 104},
            {-1, "Recording Selk", 11, 10, 120, 104}, {203, "", 19, 35, 104, 14},
            {-1, "File Name:", 20, 27, 35, 8}, {204, "", 144, 35, 104, 14},
            {-1, "File Name:", 145, 27, 34, 8}, {205, "", 19, 60, 103, 14},
            {206, "", 145, 60, 103, 14}, {207, ">> &OverDub >>", 171, 120, 60, 14},
            {1008, "<< Recor&d+Play >>", 35, 120, 60, 14}, {-1, "File Status:", 147, 51, 36, 9},
            {-1, "File Status:", 21, 51, 36, 9},
            // The strip beyond the classic panel.
            {1020, "Recording Level", 11, 162, 120, 8}, {1021, "", 11, 173, 120, 8},
            {1022, "Playback Level", 138, 162, 120, 8}, {1023, "", 138, 173, 120, 8},
            {1024, "&Undo OverDub", 74, 142, 58, 14}, {1025, "&Calibrate...", 137, 142, 58, 14},
        }},
        {&FormatTemplate, "Wave Recording Format", 0, 0, 205, 106, {
            {-1, "Sampling Rate", 7, 7, 64, 66}, {-1, "No. of Bits", 81, 7, 49, 51},
            {-1, "Channel", 142, 6, 49, 52}, {2, "Cancel", 13, 80, 50, 14}, {1, "OK", 142, 80, 50, 14},
            {1012, "11.025 kHz", 13, 22, 53, 10}, {1013, "22.05 kHz", 14, 37, 49, 10},
            {1010, "44.1 kHz", 14, 53, 45, 10}, {1014, "8-bit", 87, 21, 29, 10},
            {1015, "16-bit", 87, 36, 33, 10}, {1016, "Mono", 148, 21, 34, 10},
            {1017, "Stereo", 148, 36, 37, 10},
        }},
        {&AboutTemplate, "About Velmora", 10, 10, 169, 94, {
            {1, "OK", 121, 68, 41, 14}, {-1, "Wave File Recording and Mixing Program.", 26, 36, 129, 8},
            {-1, "", 7, 13, 18, 20},
        }},
        {&RateRecordTemplate, "Error Message", 0, 0, 154, 79, {
            {1, "OK", 57, 58, 50, 14}, {-1, RATE, 9, 12, 140, 36},
        }},
        {&RatePlaybackTemplate, "Error Message", 0, 0, 154, 77, {
            {1, "OK", 57, 57, 50, 14}, {-1, RATE, 9, 12, 140, 35},
        }},
        {&WaveInBusyTemplate, "Error Message", 0, 0, 154, 85, {
            {1, "OK", 54, 61, 50, 14}, {-1, "The WAVE IN device is currently in use! ", 9, 6, 142, 10},
            {-1, DUPLEX + "IN device.", 9, 20, 136, 34},
        }},
        {&WaveOutBusyTemplate, "Error Message", 0, 0, 159, 82, {
            {1, "OK", 57, 61, 50, 14}, {-1, "The WAVE OUT device is in use! ", 8, 6, 148, 10},
            {-1, DUPLEX + "OUT device.", 9, 21, 136, 34},
        }},
    };
    return frames;
}
// clang-format on

// The kind and flags a template item gives its control.
Item ItemOf(const DialogItemTemplate& t, const Shown& shown) {
    const DWORD type = t.style & 0x000F;
    Kind kind = PUSH;
    if (t.itemClass == DLGC_EDIT) kind = EDIT;
    if (t.itemClass == DLGC_METER) kind = METER;
    if (t.itemClass == DLGC_STATIC) kind = type == SS_ICON ? ICON : LTEXT;
    if (t.itemClass == DLGC_BUTTON && type == BS_GROUPBOX) kind = GROUP;
    if (t.itemClass == DLGC_BUTTON && type == BS_AUTORADIOBUTTON) kind = RADIO;
    unsigned flags = 0;
    if (t.style & WS_TABSTOP) flags |= TAB;
    if (t.itemClass == DLGC_BUTTON && type == BS_DEFPUSHBUTTON) flags |= DEF;
    if (t.style & WS_DISABLED) flags |= OFF;
    if (t.style & WS_BORDER) flags |= BORDER;
    // The first radio button of a group that holds no tab stop is the
    // group's stop while none is checked.
    if (kind == RADIO && (t.style & WS_GROUP)) flags |= STOP;
    return {kind, shown.id, shown.text, shown.x, shown.y, shown.w, shown.h, flags};
}

// The templates' own records against what each dialog must show; the
// dialogs are then checked as built from the records.
const std::vector<Dialog>& Expected() {
    static const std::vector<Dialog> dialogs = [] {
        std::vector<Dialog> out;
        for (const Frame& f : MustShow()) {
            const DialogTemplate& t = *f.tmpl;
            EXPECT_EQ(t.caption, f.caption);
            EXPECT_EQ(std::vector<int>({t.x, t.y, t.cx, t.cy}),
                      std::vector<int>({f.x, f.y, f.w, f.h}))
                << f.caption;
            EXPECT_EQ(t.itemCount, static_cast<int>(f.controls.size())) << f.caption;
            Dialog d{t.id, f.caption, f.x, f.y, f.w, f.h, (t.style & WS_MINIMIZEBOX) != 0, {}};
            for (int i = 0; i < t.itemCount && i < static_cast<int>(f.controls.size()); ++i) {
                const DialogItemTemplate& item = t.items[i];
                const Shown& shown = f.controls[static_cast<size_t>(i)];
                EXPECT_EQ(item.id, shown.id) << f.caption << " item " << i + 1;
                if (item.itemClass != DLGC_STATIC || (item.style & 0x000F) != SS_ICON) {
                    EXPECT_EQ(item.text, shown.text) << f.caption << " item " << i + 1;
                }
                EXPECT_EQ(std::vector<int>({item.x, item.y, item.cx, item.cy}),
                          std::vector<int>({shown.x, shown.y, shown.w, shown.h}))
                    << f.caption << " item " << i + 1;
                d.items.push_back(ItemOf(item, shown));
            }
            out.push_back(d);
        }
        return out;
    }();
    return dialogs;
}

// Dialog units to pixels, as the classic dialog manager converts them: the
// dialog font's average letter width over 4, its height over 8.
struct BaseUnits {
    int x, y;
    int H(int du) const { return (du * x + 2) / 4; }
    int V(int du) const { return (du * y + 4) / 8; }
};

BaseUnits UnitsOf(const QWidget* dialog) {
    const QFontMetrics fm(dialog->font());
    const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return {(fm.horizontalAdvance(letters) + 26) / 52, fm.height()};
}

// The controls of a dialog in creation order: the widgets this layer made.
std::vector<QWidget*> ControlsOf(QWidget* dialog) {
    std::vector<QWidget*> controls;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (WindowOfWidget(w) != 0) controls.push_back(w);
    }
    return controls;
}

std::string KindName(Kind k) {
    static const char* names[] = {"push button",  "group box", "edit field", "static text",
                                  "radio button", "icon",      "meter"};
    return names[k];
}

// Whether a static text shows exactly `text` as the classic dialogs draw
// it: from the top left, wrapped within its rectangle (less a margin of at
// most two pixels a side), over the dialog's ground.
bool ShowsText(QWidget* w, const std::string& text) {
    const QImage shown = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (shown.isNull()) return false;
    const QColor ground = shown.pixelColor(shown.width() - 1, shown.height() - 1);
    for (int margin = 0; margin <= 2; ++margin) {
        QImage drawn(shown.size(), QImage::Format_RGB32);
        drawn.fill(ground);
        QPainter painter(&drawn);
        painter.setFont(w->font());
        w->style()->drawItemText(
            &painter, QRect(QPoint(0, 0), w->size()).adjusted(margin, 0, -margin, 0),
            Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap | Qt::TextShowMnemonic, w->palette(),
            w->isEnabled(), QString::fromStdString(text), QPalette::WindowText);
        painter.end();
        if (shown == drawn) return true;
    }
    return false;
}

// The text of a control as the user sees it; statics are checked by sight.
::testing::AssertionResult HasText(HWND dialog, QWidget* w, const Item& item) {
    std::string text = "?";
    if (item.kind == METER) {
        // A meter shows no text: its template text is its name for screen readers.
        text = w->accessibleName().toStdString();
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        text = g->title().toStdString();
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        text = b->text().toStdString();
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        text = e->text().toStdString();
    } else if (item.id != -1) {
        text = ItemText(dialog, item.id);
    } else if (ShowsText(w, item.text)) {
        return ::testing::AssertionSuccess();
    } else {
        return ::testing::AssertionFailure() << "the static does not show \"" << item.text << "\"";
    }
    if (text == item.text) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "text \"" << text << "\"";
}

bool IsKind(QWidget* w, Kind k) {
    switch (k) {
    case PUSH:
        return qobject_cast<QPushButton*>(w) != nullptr;
    case GROUP:
        return qobject_cast<QGroupBox*>(w) != nullptr;
    case EDIT:
        return qobject_cast<QLineEdit*>(w) != nullptr;
    case RADIO:
        return qobject_cast<QRadioButton*>(w) != nullptr;
    case LTEXT:
        return qobject_cast<QFrame*>(w) != nullptr;
    case ICON:
        return qobject_cast<QLabel*>(w) != nullptr;
    case METER: {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        return a && a->role() == QAccessible::ProgressBar;
    }
    }
    return false;
}

QAccessible::Role RoleOf(Kind k) {
    switch (k) {
    case PUSH:
        return QAccessible::PushButton;
    case GROUP:
        return QAccessible::Grouping;
    case EDIT:
        return QAccessible::EditableText;
    case LTEXT:
        return QAccessible::StaticText;
    case RADIO:
        return QAccessible::RadioButton;
    case ICON:
        return QAccessible::Graphic;
    case METER:
        return QAccessible::ProgressBar;
    }
    return QAccessible::NoRole;
}

// What a screen reader reads of a control: its role, and for buttons and
// texts the text as shown, without the mnemonic marker.
void CheckReading(QWidget* w, const Item& item) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), RoleOf(item.kind));
    QString shown = QString::fromStdString(item.text);
    shown.remove(QRegularExpression("&(?=.)"));
    if (item.kind != EDIT && item.kind != ICON) {
        EXPECT_EQ(a->text(QAccessible::Name), shown);
    }
    if (item.kind == RADIO) {
        EXPECT_TRUE(a->state().checkable);
        EXPECT_EQ(a->state().checked != 0, qobject_cast<QAbstractButton*>(w)->isChecked());
    }
}

// Checks one dialog as it stands on screen; `owner` is 0 or the window it
// was placed against.
void CheckDialog(const Dialog& want, HWND window, HWND owner) {
    QWidget* dialog = WidgetOf(window);
    ASSERT_NE(dialog, nullptr);
    SCOPED_TRACE("template " + std::to_string(want.id));
    const BaseUnits u = UnitsOf(dialog);
    EXPECT_EQ(dialog->windowTitle().toStdString(), want.caption);
    EXPECT_EQ(dialog->font().pointSize(), 8);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->width(), u.H(want.w));
    EXPECT_EQ(dialog->height(), u.V(want.h));
    EXPECT_EQ((dialog->windowFlags() & Qt::WindowMinimizeButtonHint) != 0, want.minimizeBox);
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowSystemMenuHint);
    QAccessibleInterface* reading = QAccessible::queryAccessibleInterface(dialog);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading->role(), QAccessible::Dialog);
    EXPECT_EQ(reading->text(QAccessible::Name).toStdString(), want.caption);
    QPoint origin(0, 0);
    if (owner != 0) origin = WidgetOf(owner)->mapToGlobal(QPoint(0, 0));
    // The template places the dialog's window, frame included.
    EXPECT_EQ(dialog->frameGeometry().topLeft(), origin + QPoint(u.H(want.x), u.V(want.y)));

    // Controls are found by kind and place; their order shows in the tab walk
    // below. Each one the template has is there, and nothing else.
    const std::vector<QWidget*> controls = ControlsOf(dialog);
    EXPECT_EQ(controls.size(), want.items.size());
    for (size_t i = 0; i < want.items.size(); ++i) {
        const Item& item = want.items[i];
        SCOPED_TRACE("item " + std::to_string(i + 1) + " (" + KindName(item.kind) + " \"" +
                     item.text + "\")");
        const QPoint place(u.H(item.x), u.V(item.y));
        QWidget* w = nullptr;
        for (QWidget* c : controls)
            if (IsKind(c, item.kind) && c->mapTo(dialog, QPoint(0, 0)) == place) w = c;
        ASSERT_NE(w, nullptr) << "no " << KindName(item.kind) << " at " << place.x() << ","
                              << place.y();
        if (item.id != -1) {
            EXPECT_EQ(WidgetOf(GetDlgItem(window, item.id)), w);
        }
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(w->isEnabled(), (item.flags & OFF) == 0);
        CheckReading(w, item);
        if (item.kind == ICON) {
            // An icon control takes the size of its icon, 32 x 32.
            auto* label = qobject_cast<QLabel*>(w);
            ASSERT_NE(label, nullptr);
            ASSERT_FALSE(label->pixmap().isNull());
            EXPECT_EQ(label->pixmap().size(), QSize(32, 32));
            EXPECT_EQ(w->size(), QSize(32, 32));
            continue;
        }
        EXPECT_EQ(w->size(), QSize(u.H(item.w), u.V(item.h)));
        EXPECT_TRUE(HasText(window, w, item));
        if (auto* push = qobject_cast<QPushButton*>(w)) {
            EXPECT_EQ(push->isDefault(), (item.flags & DEF) != 0);
        }
        if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            EXPECT_TRUE(edit->hasFrame());
        }
        if (item.kind == LTEXT) {
            EXPECT_EQ(qobject_cast<QFrame*>(w)->frameShape() != QFrame::NoFrame,
                      (item.flags & BORDER) != 0);
        }
    }

    // Tab walks the enabled tab stops in template order and comes round
    // again; a group of radio buttons without a stop of its own is one, at
    // its first button while none is checked.
    std::vector<int> stops;
    for (const Item& item : want.items)
        if ((item.flags & (TAB | STOP)) && !(item.flags & OFF)) stops.push_back(item.id);
    ASSERT_FALSE(stops.empty());
    SetFocus(GetDlgItem(window, stops[0]));
    std::vector<int> walked;
    for (size_t i = 0; i <= stops.size(); ++i) {
        int id = 0;
        for (const Item& item : want.items)
            if (item.id != -1 && GetFocus() == GetDlgItem(window, item.id)) id = item.id;
        walked.push_back(id);
        PressKey(window, KEY_TAB);
    }
    std::vector<int> round = stops;
    round.push_back(stops[0]);
    EXPECT_EQ(walked, round);
}

BOOL KeepOpenProc(HWND, UINT message, WPARAM, LPARAM) {
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

class TemplateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PlatformSetup(&VelmoraResources, IDI_VELMORA); }
};

// Every template opens as designed; the owned ones are placed against their
// owner, a panel.
TEST_F(TemplateTest, DialogsStandAsDesigned) {
    for (const Dialog& want : Expected()) {
        ModalScript script;
        ModalWatchdog watchdog(script, 20000);
        HWND checked = 0;
        script.Install([&](const ModalEvent& panel) {
            if (want.id == IDD_PANEL) {
                CheckDialog(want, panel.window, 0);
                checked = panel.window;
            } else {
                script.answers.push_back([&](const ModalEvent& e) {
                    CheckDialog(want, e.window, panel.window);
                    checked = e.window;
                    EndDialog(e.window, 7);
                });
                EXPECT_EQ(DialogBox(&VelmoraResources, want.id, panel.window, KeepOpenProc), 7);
            }
            EndDialog(panel.window, 0);
        });
        EXPECT_EQ(DialogBox(&VelmoraResources, IDD_PANEL, 0, KeepOpenProc), 0);
        EXPECT_NE(checked, 0u) << "template " << want.id << " never opened";
    }
}

// The two rate notices say the same and differ only in their layout.
TEST(TemplateData, RateNoticesDifferOnlyInGeometry) {
    const DialogTemplate& a = RateRecordTemplate;
    const DialogTemplate& b = RatePlaybackTemplate;
    EXPECT_STREQ(a.caption, b.caption);
    EXPECT_EQ(a.style, b.style);
    ASSERT_EQ(a.itemCount, b.itemCount);
    for (int i = 0; i < a.itemCount; ++i) {
        EXPECT_STREQ(a.items[i].text, b.items[i].text);
        EXPECT_EQ(a.items[i].id, b.items[i].id);
        EXPECT_EQ(a.items[i].style, b.items[i].style);
    }
    EXPECT_NE(a.cy, b.cy);
}

// The module hands out every template by id, and the icon as a 32 x 32
// map of palette indexes.
TEST(TemplateData, ModuleHoldsEveryTemplateAndTheIcon) {
    std::vector<int> ids;
    for (int i = 0; i < VelmoraResources.dialogCount; ++i)
        ids.push_back(VelmoraResources.dialogs[i]->id);
    EXPECT_EQ(ids, (std::vector<int>{101, 102, 103, 201, 202, 204, 205, 301}));
    ASSERT_EQ(VelmoraResources.iconCount, 1);
    const IconResource* icon = VelmoraResources.icons[0];
    EXPECT_EQ(icon->id, IDI_VELMORA);
    ASSERT_EQ(icon->width, 32);
    ASSERT_EQ(icon->height, 32);
    int used[16] = {};
    for (int i = 0; i < 32 * 32; ++i) {
        ASSERT_LT(icon->pixels[i], 16);
        ++used[icon->pixels[i]];
    }
    // Light grey ground, black faders and needles, yellow faces, red scale ends.
    EXPECT_GT(used[7], 0);
    EXPECT_GT(used[0], 0);
    EXPECT_GT(used[0xB], 0);
    EXPECT_GT(used[9], 0);
    EXPECT_EQ(icon->pixels[0], 7);
}

}  // namespace
