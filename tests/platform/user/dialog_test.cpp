// Dialogs from templates: the widgets they make, and the dialog manager's
// keyboard, mouse and focus behaviour on the real widgets.
#include <QGroupBox>
#include <QLabel>
#include <QApplication>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QRadioButton>
#include <cstring>
#include <string>
#include <vector>

#include "user_support.h"

namespace {

constexpr DWORD PUSH = TEST_CHILD | BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD DEFPUSH = TEST_CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP;
// Radio buttons have no WS_TABSTOP of their own, and the first of each group adds WS_GROUP. The
// tests for Tab and the arrow keys depend on both.
constexpr DWORD RADIO = TEST_CHILD | BS_AUTORADIOBUTTON;
constexpr DWORD LABEL = TEST_CHILD | SS_LEFT | WS_GROUP;

// Numbered on from 100, so ID_ICON is 109. The templates and the tests find controls by these ids,
// which must stay distinct within a dialog.
enum { ID_GO = 100, ID_OTHER, ID_NAME_LABEL, ID_NAME, ID_STATUS, ID_A, ID_B, ID_C, ID_D, ID_ICON };

// One byte per pixel, with each of the 16 palette indexes used once.
const BYTE IconPixels[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const IconResource TestIcon{77, 4, 4, IconPixels};

// Coordinates chosen so that several of them land on a half pixel.
const DialogItemTemplate Items[] = {
    {DLGC_BUTTON, "&Go", ID_GO, 19, 83, 50, 14, DEFPUSH, 0},
    {DLGC_BUTTON, "&Other", ID_OTHER, 72, 83, 50, 14, PUSH | WS_DISABLED, 0},
    {DLGC_BUTTON, "Box", -1, 2, 2, 100, 50, TEST_CHILD | BS_GROUPBOX, 0},
    {DLGC_STATIC, "&Name:", ID_NAME_LABEL, 6, 10, 30, 8, LABEL, 0},
    {DLGC_EDIT, "abc", ID_NAME, 40, 10, 60, 12,
     TEST_CHILD | ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 0},
    {DLGC_STATIC, "", ID_STATUS, 6, 26, 90, 14, LABEL | WS_BORDER, 0},
    {DLGC_BUTTON, "&Alpha", ID_A, 6, 40, 40, 10, RADIO | WS_GROUP, 0},
    {DLGC_BUTTON, "&Beta", ID_B, 50, 40, 40, 10, RADIO, 0},
    {DLGC_BUTTON, "&Cee", ID_C, 6, 54, 40, 10, RADIO | WS_GROUP, 0},
    {DLGC_BUTTON, "&Dee", ID_D, 50, 54, 40, 10, RADIO, 0},
    {DLGC_BUTTON, "Cancel", IDCANCEL, 110, 83, 36, 14, PUSH, 0},
    {DLGC_STATIC, nullptr, ID_ICON, 110, 4, 18, 20, TEST_CHILD | SS_ICON, 77},
};
// Position and size are in dialog units: a quarter of the base width and an eighth of the base
// height. At 7 x 13, the size 150 x 100 is 262.5 x 162.5 pixels, rounded to 263 x 163.
const DialogTemplate Layout{
    910, "Layout", TEST_FRAME | WS_MINIMIZEBOX,       "MS Sans Serif", 8, 10, 20, 150,
    100, Items,    static_cast<int>(std::size(Items))};

// Texts against the width of their controls: 86 pixels for a push button's
// text, as on the panel.
enum { ID_FITS = 200, ID_BIT_WIDE, ID_FAR_TOO_WIDE, ID_WRAPPED };
// At 7 x 13, the buttons 60 units wide have 105 pixels, and the static of 64 x 16 units has 112 x
// 26, so its text has to wrap.
const DialogItemTemplate NarrowItems[] = {
    {DLGC_BUTTON, "&Wave", ID_FITS, 4, 4, 50, 14, PUSH, 0},
    {DLGC_BUTTON, "<< Recor&d+Play >>", ID_BIT_WIDE, 4, 22, 60, 14, PUSH, 0},
    {DLGC_BUTTON, "A text far too long for its button", ID_FAR_TOO_WIDE, 4, 40, 60, 14, PUSH, 0},
    {DLGC_STATIC, "Wave File Recording and Mixing Program.", ID_WRAPPED, 4, 58, 64, 16,
     TEST_CHILD | SS_LEFT, 0},
};
const DialogTemplate Narrow{911,
                            "Narrow",
                            TEST_FRAME,
                            "MS Sans Serif",
                            8,
                            10,
                            20,
                            100,
                            80,
                            NarrowItems,
                            static_cast<int>(std::size(NarrowItems))};

// What the dialog procedure saw, and how it answers.
struct ProcState {
    // TRUE leaves the first focus to the dialog manager; FALSE keeps what the procedure has set,
    // or no control at all.
    BOOL initResult = TRUE;
    bool endInInit = false;
    int focusInInit = 0;  // a control id to SetFocus in WM_INITDIALOG
    // TRUE means that the procedure has dealt with WM_CLOSE, so the default handling sends no
    // IDCANCEL.
    BOOL closeResult = FALSE;
    std::vector<UINT> messages;
    std::vector<std::pair<WPARAM, LPARAM>> commands;
};
// A dialog procedure is a plain function without a context argument, so it reaches the running
// test's state through this pointer. It must be set while a dialog with TestDlgProc exists.
ProcState* Proc = nullptr;

// Records the message before it answers, so messages it does not handle are in the list too.
// WM_COMMAND is recorded and taken but ends nothing: the dialog stays open after Cancel, and a
// test can go on pressing keys.
BOOL TestDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    Proc->messages.push_back(message);
    switch (message) {
    case WM_INITDIALOG:
        if (Proc->endInInit) EndDialog(dialog, 9);
        if (Proc->focusInInit) SetFocus(GetDlgItem(dialog, Proc->focusInInit));
        return Proc->initResult;
    case WM_COMMAND:
        Proc->commands.push_back({wParam, lParam});
        return TRUE;
    case WM_CLOSE:
        return Proc->closeResult;
    default:
        return FALSE;
    }
}

// Gives the tests both templates, the icon and a recording procedure. A test passes its steps to
// Run, which carries them out from the modal hook while DialogBox is still waiting, and the
// records can be examined inside or after that.
class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        Proc = &proc_;
        res_.dialogs = {&Layout, &Narrow};
        res_.icons = {&TestIcon};
    }
    void TearDown() override {
        // The hooks hold references to locals of a test, so none may stay installed once the test
        // is over.
        SetModalHook(ModalHook());
        Proc = nullptr;
    }
    // Runs the dialog; `body` works it while it is open, then it is ended.
    int Run(const std::function<void(HWND)>& body, HWND owner = 0, int templateId = 910) {
        ModalGuard guard;
        // DialogBox does not return while the dialog is open, so the work has to be done in this
        // callback. Other kinds of modal event are left alone.
        SetModalHook([&](const ModalEvent& e) {
            if (e.kind != ModalEvent::DialogOpened) return;
            dialog_ = e.window;
            body(e.window);
            // The body may have ended the dialog itself; otherwise it is ended here, or DialogBox
            // would not return.
            if (IsWindow(e.window)) EndDialog(e.window, 1);
        });
        return DialogBox(res_.instance(), templateId, owner, TestDlgProc);
    }
    // Takes wParam alone, in order of arrival. Comparing the whole list also shows commands that
    // were sent twice or should not have been sent.
    std::vector<WPARAM> CommandIds() const {
        std::vector<WPARAM> ids;
        for (const auto& c : proc_.commands) ids.push_back(c.first);
        return ids;
    }
    ProcState proc_;
    TestResources res_;
    HWND dialog_ = 0;
};

TEST_F(Dialogs, BaseUnitsComeFromTheDesktopSansSerif) {
    // The pixel values in the other tests are worked out from these units. If this test fails,
    // expect those to fail with it.
    const DialogBaseUnits base = GetDialogBaseUnits();
    // DejaVu Sans at 8 points; about 11 x 11 would mean no font was found.
    EXPECT_EQ(base.x, 7);
    EXPECT_EQ(base.y, 13);
}

TEST_F(Dialogs, TemplateBecomesWidgets) {
    struct Expect {
        int id;
        QRect pixels;  // at base units 7 x 13, rounded to nearest
        const char* text;
        bool enabled;
        bool isDefault;
    };
    // For ID_GO, x is 19 * 7 / 4 = 33.25, y is 83 * 13 / 8 = 134.875, the width 50 * 7 / 4 = 87.5
    // and the height 14 * 13 / 8 = 22.75, which gives 33, 135, 88 and 23. Halves are rounded up.
    const Expect table[] = {
        {ID_GO, {33, 135, 88, 23}, "&Go", true, true},
        {ID_OTHER, {126, 135, 88, 23}, "&Other", false, false},
        {ID_NAME_LABEL, {11, 16, 53, 13}, "&Name:", true, false},
        {ID_NAME, {70, 16, 105, 20}, "abc", true, false},
        {ID_STATUS, {11, 42, 158, 23}, "", true, false},
        {ID_A, {11, 65, 70, 16}, "&Alpha", true, false},
        {ID_B, {88, 65, 70, 16}, "&Beta", true, false},
        {ID_D, {88, 88, 70, 16}, "&Dee", true, false},
        {IDCANCEL, {193, 135, 63, 23}, "Cancel", true, false},
    };
    Run([&](HWND dialog) {
        QWidget* window = WidgetOf(dialog);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->size(), QSize(263, 163));
        EXPECT_EQ(window->windowTitle(), "Layout");
        EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
        for (const Expect& e : table) {
            SCOPED_TRACE(e.id);
            const HWND control = GetDlgItem(dialog, e.id);
            ASSERT_NE(control, 0u);
            QWidget* widget = WidgetOf(control);
            ASSERT_NE(widget, nullptr);
            EXPECT_EQ(widget->parentWidget(), window);
            EXPECT_EQ(widget->geometry(), e.pixels);
            char text[64];
            GetDlgItemText(dialog, e.id, text, sizeof text);
            EXPECT_STREQ(text, e.text);
            EXPECT_EQ(IsWindowEnabled(control) != FALSE, e.enabled);
            // The cast gives null for labels, edit fields and radio buttons, so the default state
            // is checked for push buttons alone.
            if (auto* push = qobject_cast<QPushButton*>(widget)) {
                EXPECT_EQ(push->isDefault(), e.isDefault);
                EXPECT_EQ(push->text(), e.text);
            }
            // The mapping must work in both directions: from the window to its widget and back to
            // the same window.
            EXPECT_EQ(WindowOfWidget(widget), control);
        }
        // The icon static shows the icon at the icon's own size.
        auto* icon = qobject_cast<QLabel*>(WidgetOf(GetDlgItem(dialog, ID_ICON)));
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->pixmap().size(), QSize(4, 4));
        // 110 * 7 / 4 = 192.5 and 4 * 13 / 8 = 6.5, both rounded up. The size above comes from the
        // icon and not from the 18 x 20 units of the template.
        EXPECT_EQ(icon->pos(), QPoint(193, 7));
        EXPECT_EQ(GetDlgItem(dialog, 4242), 0u);
    });
}

// The box is the third item of the template, so the order of creation alone would put it above the
// two push buttons.
TEST_F(Dialogs, GroupBoxesAreDrawnBehindTheControlsTheyFrame) {
    Run([&](HWND dialog) {
        QWidget* window = WidgetOf(dialog);
        int boxAt = -1, firstOther = -1, at = 0;
        for (QObject* child : window->children()) {  // bottom to top
            if (!child->isWidgetType()) continue;
            if (qobject_cast<QGroupBox*>(child))
                boxAt = at;
            else if (firstOther < 0)
                firstOther = at;
            // Only widgets are counted, so other child objects such as layouts do not shift the
            // positions being compared.
            ++at;
        }
        ASSERT_GE(boxAt, 0);
        EXPECT_LT(boxAt, firstOther);
    });
}

// A group of radio buttons without a tab stop is one stop (Alpha, Beta);
// one that holds a tab stop (Cee, Dee and Cancel) is not.
TEST_F(Dialogs, TabFollowsTemplateTabStopsSkippingDisabledWithOneStopPerRadioGroup) {
    std::vector<HWND> visited, back;
    Run([&](HWND dialog) {
        // The procedure returns TRUE from WM_INITDIALOG, so the dialog manager has already put the
        // focus on the first tab stop.
        visited.push_back(GetFocus());
        for (int i = 0; i < 4; ++i) {
            PressKey(dialog, KEY_TAB);
            visited.push_back(GetFocus());
        }
        for (int i = 0; i < 2; ++i) {
            PressKey(dialog, KEY_BACKTAB);
            back.push_back(GetFocus());
        }
        // Other is left out because it is disabled, and Beta because its group is entered at
        // Alpha. Cee and Dee have no tab stop, and their group has one in Cancel, so Tab goes
        // there and then wraps to Go. Back from Go come Cancel and Alpha.
        const std::vector<HWND> expected{GetDlgItem(dialog, ID_GO), GetDlgItem(dialog, ID_NAME),
                                         GetDlgItem(dialog, ID_A), GetDlgItem(dialog, IDCANCEL),
                                         GetDlgItem(dialog, ID_GO)};
        EXPECT_EQ(visited, expected);
        EXPECT_EQ(back,
                  (std::vector<HWND>{GetDlgItem(dialog, IDCANCEL), GetDlgItem(dialog, ID_A)}));
    });
}

TEST_F(Dialogs, FocusAfterInitDependsOnItsResult) {
    struct Case {
        BOOL initResult;
        int focusInInit;
        int expected;  // control id; 0: the dialog itself, no control
    } cases[] = {
        {TRUE, 0, ID_GO},
        {FALSE, 0, 0},
        {FALSE, ID_NAME, ID_NAME},
    };
    for (const Case& c : cases) {
        // Assigning to the same object clears the records of the previous case and keeps the
        // global pointer valid.
        proc_ = ProcState();
        proc_.initResult = c.initResult;
        proc_.focusInInit = c.focusInInit;
        Run([&](HWND dialog) {
            const HWND expected = c.expected ? GetDlgItem(dialog, c.expected) : dialog;
            EXPECT_EQ(GetFocus(), expected) << "init result " << c.initResult;
        });
    }
}

// Enter goes to the focused push button if there is one, otherwise to the default button. A radio
// button or an edit field therefore gives ID_GO, while Cancel with the focus gives IDCANCEL.
TEST_F(Dialogs, EnterGivesTheDefaultOrTheFocusedPushButton) {
    struct Case {
        int focus;  // control id given the focus first
        TestKey key;
        WPARAM command;  // what the key sends
    } cases[] = {
        {ID_GO, KEY_ENTER, ID_GO}, {ID_NAME, KEY_ENTER, ID_GO},     {IDCANCEL, KEY_ENTER, IDCANCEL},
        {ID_A, KEY_ENTER, ID_GO},  {IDCANCEL, KEY_SPACE, IDCANCEL},  // the button's own key
    };
    for (const Case& c : cases) {
        proc_ = ProcState();
        Run([&](HWND dialog) {
            SetFocus(GetDlgItem(dialog, c.focus));
            PressKey(dialog, c.key);
        });
        // The list must hold exactly one command, so a key handled by both the button and the
        // dialog would fail here.
        EXPECT_EQ(CommandIds(), std::vector<WPARAM>{c.command}) << "focus on " << c.focus;
    }
}

TEST_F(Dialogs, EscapeAndTheCloseButtonGiveCancel) {
    struct Case {
        bool closeButton;
        BOOL closeResult;
        std::vector<WPARAM> commands;
    } cases[] = {
        {false, FALSE, {IDCANCEL}},
        {true, FALSE, {IDCANCEL}},  // WM_CLOSE's default handling
        {true, TRUE, {}},           // the procedure took WM_CLOSE itself
    };
    for (const Case& c : cases) {
        proc_ = ProcState();
        proc_.closeResult = c.closeResult;
        Run([&](HWND dialog) {
            // The focus is in the edit field, so Escape has to get past a control that takes keys
            // itself.
            SetFocus(GetDlgItem(dialog, ID_NAME));
            if (c.closeButton)
                PressCloseButton(dialog);
            else
                PressKey(dialog, KEY_ESCAPE);
        });
        EXPECT_EQ(CommandIds(), c.commands);
        // Escape sends its command directly, without WM_CLOSE. The close button always sends
        // WM_CLOSE first, and a command follows only if the procedure returned FALSE.
        const bool sawClose = std::count(proc_.messages.begin(), proc_.messages.end(),
                                         static_cast<UINT>(WM_CLOSE)) > 0;
        EXPECT_EQ(sawClose, c.closeButton);
    }
}

TEST_F(Dialogs, ClickSendsCommandWithControlAndNotificationUnlessDisabled) {
    Run([&](HWND dialog) {
        ClickButton(dialog, ID_OTHER);  // disabled at creation
        ClickButton(dialog, ID_GO);
        const HWND go = GetDlgItem(dialog, ID_GO);
        // Fatal on failure, because the next lines index the first entry. One command also means
        // that the click on the disabled button sent nothing.
        ASSERT_EQ(proc_.commands.size(), 1u);
        EXPECT_EQ(proc_.commands[0].first, static_cast<WPARAM>(ID_GO));
        // lParam packs two values: the low 16 bits of the control's handle and, above them, the
        // notification code. That is why the handle is cut to its low word before comparing.
        EXPECT_EQ(LOWORD(static_cast<DWORD>(proc_.commands[0].second)), LOWORD(go));
        EXPECT_EQ(HIWORD(static_cast<DWORD>(proc_.commands[0].second)), BN_CLICKED);
        // EnableWindow returns whether the window was disabled before the call, so the first call
        // gives TRUE and the second, which changes nothing, FALSE.
        EXPECT_TRUE(EnableWindow(GetDlgItem(dialog, ID_OTHER), TRUE)) << "was disabled";
        EXPECT_FALSE(EnableWindow(GetDlgItem(dialog, ID_OTHER), TRUE)) << "was enabled";
        ClickButton(dialog, ID_OTHER);
        EXPECT_EQ(CommandIds(), (std::vector<WPARAM>{ID_GO, ID_OTHER}));
    });
}

TEST_F(Dialogs, MnemonicsClickButtonsAndLabelsMoveTheFocusOn) {
    Run([&](HWND dialog) {
        PressMnemonic(dialog, 'g');
        PressMnemonic(dialog, 'o');  // disabled: nothing
        EXPECT_EQ(CommandIds(), std::vector<WPARAM>{ID_GO});
        // A label cannot take the focus, so its mnemonic passes it to the next control, the edit
        // field. The capital letter matches as well.
        PressMnemonic(dialog, 'N');
        EXPECT_EQ(GetFocus(), GetDlgItem(dialog, ID_NAME));
        PressMnemonic(dialog, 'b');  // typed in the edit field: still the dialog's
        EXPECT_EQ(IsDlgButtonChecked(dialog, ID_B), static_cast<UINT>(BST_CHECKED));
        char text[16];
        GetDlgItemText(dialog, ID_NAME, text, sizeof text);
        // The letter was used as a mnemonic and must not have been typed into the field as well.
        EXPECT_STREQ(text, "abc");
    });
}

TEST_F(Dialogs, AutomaticRadioButtonsMoveTheCheckWithinTheirGroup) {
    Run([&](HWND dialog) {
        // One digit for each button in the order A, B, C, D: "1001" means Alpha and Dee. The first
        // two and the last two are separate groups, so each half holds one 1.
        auto checks = [&] {
            std::string s;
            for (int id : {ID_A, ID_B, ID_C, ID_D}) s += IsDlgButtonChecked(dialog, id) ? '1' : '0';
            return s;
        };
        // Setting the check by message is not a click: it sends no WM_COMMAND, so these two do not
        // appear in the list of commands below.
        SendDlgItemMessage(dialog, ID_A, BM_SETCHECK, BST_CHECKED, 0);
        SendDlgItemMessage(dialog, ID_D, BM_SETCHECK, BST_CHECKED, 0);
        EXPECT_EQ(checks(), "1001");
        ClickButton(dialog, ID_B);
        EXPECT_EQ(checks(), "0101");
        ClickButton(dialog, ID_B);  // clicking the checked one keeps it
        EXPECT_EQ(checks(), "0101");
        ClickButton(dialog, ID_C);
        EXPECT_EQ(checks(), "0110");
        PressMnemonic(dialog, 'a');
        EXPECT_EQ(checks(), "1010");
        EnableWindow(GetDlgItem(dialog, ID_D), FALSE);
        ClickButton(dialog, ID_D);
        EXPECT_EQ(checks(), "1010");
        // B appears twice because a click on the checked button still notifies. The mnemonic
        // counts as a click on Alpha, and the disabled Dee sent nothing.
        EXPECT_EQ(CommandIds(), (std::vector<WPARAM>{ID_B, ID_B, ID_C, ID_A}));
        EXPECT_EQ(IsDlgButtonChecked(dialog, ID_GO), static_cast<UINT>(BST_UNCHECKED));

        // Arrows move the focus within the group, wrapping, and the check
        // with it. The second group runs on to the end: Cancel is in it.
        EnableWindow(GetDlgItem(dialog, ID_D), TRUE);
        ClickButton(dialog, ID_C);
        PressKey(dialog, KEY_DOWN);
        EXPECT_EQ(checks(), "1001");
        EXPECT_EQ(GetFocus(), GetDlgItem(dialog, ID_D));
        PressKey(dialog, KEY_DOWN);
        EXPECT_EQ(GetFocus(), GetDlgItem(dialog, IDCANCEL));
        // Cancel is the last in the group, so Down goes back to Cee, the first. While the focus
        // was on Cancel, the check stayed with Dee.
        PressKey(dialog, KEY_DOWN);
        EXPECT_EQ(checks(), "1010") << "wrapped to the group's first";
        // From Cee, Up wraps to Cancel and the second Up reaches Dee.
        PressKey(dialog, KEY_UP);
        PressKey(dialog, KEY_UP);
        EXPECT_EQ(checks(), "1001");
        ClickButton(dialog, ID_A);
        // Alpha is the first of its group and Cee starts the next one, so Up wraps to Beta and
        // leaves the second group's check alone.
        PressKey(dialog, KEY_UP);
        EXPECT_EQ(checks(), "0101");
    });
}

TEST_F(Dialogs, EndDialogDuringInitEndsBeforeItIsShown) {
    proc_.endInInit = true;
    bool hooked = false;
    SetModalHook([&](const ModalEvent&) { hooked = true; });
    EXPECT_EQ(DialogBox(res_.instance(), 910, 0, TestDlgProc), 9);
    // The hook reports dialogs that have opened; this one ends within WM_INITDIALOG and must not
    // get that far.
    EXPECT_FALSE(hooked);
    EXPECT_EQ(proc_.messages.front(), static_cast<UINT>(WM_INITDIALOG));
    // Even a dialog that was never shown is destroyed in the normal way, so the procedure can
    // release what it set up.
    EXPECT_EQ(proc_.messages.back(), static_cast<UINT>(WM_DESTROY));
}

TEST_F(Dialogs, RunReportsToTheHookAndEndsWithTheResult) {
    ModalEvent seen{};
    ModalGuard guard;
    SetModalHook([&](const ModalEvent& e) {
        // Copied because the checks on it run after DialogBox has returned, when the dialog's
        // window no longer exists.
        seen = e;
        EXPECT_TRUE(WidgetOf(e.window)->isVisible());
        EndDialog(e.window, 33);
    });
    EXPECT_EQ(DialogBox(res_.instance(), 910, 0, TestDlgProc), 33);
    EXPECT_EQ(seen.kind, ModalEvent::DialogOpened);
    EXPECT_EQ(seen.templateId, 910);
    EXPECT_EQ(seen.caption, "Layout");
    EXPECT_FALSE(IsWindow(seen.window));
    EXPECT_EQ(proc_.messages.back(), static_cast<UINT>(WM_DESTROY));
    // An unknown template id gives -1, which tells a dialog that could not be made from one that
    // ended with a result.
    EXPECT_EQ(DialogBox(res_.instance(), 4242, 0, TestDlgProc), -1);
}

TEST_F(Dialogs, OwnedDialogIsPlacedRelativeToTheOwnersClientArea) {
    WNDCLASS wc{};
    wc.lpfnWndProc = [](HWND w, UINT m, WPARAM p, LPARAM l) { return DefWindowProc(w, m, p, l); };
    wc.lpszClassName = "DialogOwnerClass";
    RegisterClass(&wc);
    const HWND owner = CreateWindow("DialogOwnerClass", "Owner", WS_OVERLAPPED | WS_VISIBLE, 50, 60,
                                    400, 300, 0, 0, nullptr, nullptr);
    ASSERT_NE(WidgetOf(owner), nullptr);
    // Both points are taken while the dialog is open and compared after Run, when its widget is
    // gone.
    QPoint expected;
    QPoint placed;
    Run(
        [&](HWND dialog) {
            // 10 * 7 / 4 = 17.5 and 20 * 13 / 8 = 32.5, rounded up to 18 and 33. mapToGlobal
            // counts from the owner's client area, so its frame and title bar are not part of the
            // offset.
            expected = WidgetOf(owner)->mapToGlobal(QPoint(18, 33));  // (10, 20) dialog units
            placed = WidgetOf(dialog)->pos();
            EXPECT_EQ(WidgetOf(dialog)->parentWidget(), WidgetOf(owner));
        },
        owner);
    EXPECT_EQ(placed, expected);
    DestroyWindow(owner);
}

TEST_F(Dialogs, TextOfControlsRoundTripsWithLimits) {
    Run([&](HWND dialog) {
        EXPECT_TRUE(SetDlgItemText(dialog, ID_STATUS, "16-bit, 22kHz, Mono"));
        EXPECT_TRUE(SetDlgItemText(dialog, ID_GO, "&Again"));
        char text[32];
        EXPECT_EQ(GetDlgItemText(dialog, ID_STATUS, text, sizeof text), 19u);
        EXPECT_STREQ(text, "16-bit, 22kHz, Mono");
        GetDlgItemText(dialog, ID_GO, text, sizeof text);
        EXPECT_STREQ(text, "&Again");
        SetFocus(GetDlgItem(dialog, IDCANCEL));
        PressMnemonic(dialog, 'a');  // searched after the focus, wrapping: "&Again" first
        EXPECT_EQ(CommandIds(), std::vector<WPARAM>{ID_GO});

        // max counts the terminating zero: 15 leaves room for 14 bytes, so the long name ends
        // after "long-". The two-byte character does not fit the single byte that max 2 leaves,
        // and the result is empty.
        struct Case {
            const char* value;
            int max;
            const char* expected;
        } cases[] = {
            {"selk1.wav", 15, "selk1.wav"},
            {"a-rather-long-name.wav", 15, "a-rather-long-"},
            {"abc", 3, "ab"},
            {"abc", 1, ""},
            {"\xC3\xA4"
             "b",
             2, ""},  // never half a character
            {"\xC3\xA4"
             "b",
             3, "\xC3\xA4"},
        };
        for (const Case& c : cases) {
            SetDlgItemText(dialog, ID_NAME, c.value);
            // Filling the buffer first makes a missing terminator show up as extra letters in the
            // comparison.
            std::memset(text, 'x', sizeof text);
            const UINT n = GetDlgItemText(dialog, ID_NAME, text, c.max);
            EXPECT_STREQ(text, c.expected) << c.value << " max " << c.max;
            EXPECT_EQ(n, std::strlen(c.expected));
        }
        text[0] = 'x';
        EXPECT_EQ(GetDlgItemText(dialog, ID_NAME, text, 0), 0u);
        EXPECT_EQ(text[0], 'x') << "nothing is written for max 0";
    });
}

// A text that does not fit its control in the dialog's font is drawn in the
// widest narrower one (down to 75 %) that it fits, the others in the
// dialog's own; a new text is fitted again.
TEST_F(Dialogs, TextsTooWideAreDrawnNarrowerJustAsFarAsNeeded) {
    Run(
        [&](HWND dialog) {
            const QFont own = WidgetOf(dialog)->font();
            QWidget* const wrapped = WidgetOf(GetDlgItem(dialog, ID_WRAPPED));
            const auto textOf = [&](int id) {
                char text[128];
                GetDlgItemText(dialog, id, text, sizeof text);
                return QString::fromUtf8(text);
            };
            // Fits: within the button's text room, or the static's rectangle.
            const auto fits = [&](int id, int stretch) {
                QWidget* w = WidgetOf(GetDlgItem(dialog, id));
                QFont font = own;
                font.setStretch(stretch);
                const bool isStatic = w == wrapped;
                // The text of a button has 4 pixels less on each side, while a static uses its
                // whole rectangle.
                const QRect room = isStatic ? w->rect() : w->rect().adjusted(4, 0, -4, 0);
                // Measured with TextShowMnemonic, so the & is not counted as a character. Word
                // wrap applies to the static alone, where the height decides as well as the width.
                const QRect needed = QFontMetrics(font).boundingRect(
                    room,
                    Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic |
                        (isStatic ? Qt::TextWordWrap : 0),
                    textOf(id));
                return needed.width() <= room.width() && needed.height() <= room.height();
            };
            // Also checks that family and point size are still the dialog's: only the horizontal
            // stretch may change.
            const auto stretchOf = [&](int id) {
                const QFont font = WidgetOf(GetDlgItem(dialog, id))->font();
                EXPECT_EQ(font.family(), own.family());
                EXPECT_EQ(font.pointSize(), own.pointSize());
                return font.stretch();
            };
            EXPECT_EQ(stretchOf(ID_FITS), 100);
            for (int id : {ID_BIT_WIDE, ID_WRAPPED}) {
                SCOPED_TRACE(id);
                // If 85 was chosen, for example, the text must fit at 85 and no longer at 90.
                const int stretch = stretchOf(id);
                EXPECT_LT(stretch, 100);
                EXPECT_TRUE(fits(id, stretch));
                EXPECT_FALSE(fits(id, stretch + 5)) << "narrower than needed: " << stretch;
            }
            // Narrowing stops at 75, although this text is still too wide there.
            EXPECT_EQ(stretchOf(ID_FAR_TOO_WIDE), 75);

            SetDlgItemText(dialog, ID_BIT_WIDE, "&Wave");
            // Back to full width: the fit starts from the dialog's font again and not from the
            // narrowed one.
            EXPECT_EQ(stretchOf(ID_BIT_WIDE), 100);
            SetDlgItemText(dialog, ID_FITS, "A text far too long for its button");
            EXPECT_EQ(stretchOf(ID_FITS), 75);
        },
        0, 911);
}

// File names are bytes: a field gives back what it was given, valid UTF-8
// or not, and a file dropped from a file manager becomes its path.
TEST_F(Dialogs, NameFieldsKeepTheBytesOfFileNames) {
    // Several of these are not valid UTF-8: Latin-1 letters, a sequence cut short, an overlong
    // form and a surrogate. Going through a QString with the usual replacement character would
    // lose their bytes.
    const std::string names[] = {
        "plain.wav",
        "caf\xc3\xa9 \xe2\x99\xab.wav",
        "latin1-\xe9t\xe9.wav",
        "\xff\xfe",
        "cut-\xe2\x99",
        "overlong-\xc0\xaf",
        "surrogate-\xed\xa0\x80",
        "emoji-\xf0\x9f\x8e\xb5",
    };
    auto read = [](HWND dialog) {
        char text[256];
        const UINT n = GetDlgItemText(dialog, ID_NAME, text, sizeof text);
        return std::string(text, n);
    };
    Run([&](HWND dialog) {
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(SetDlgItemText(dialog, ID_NAME, name.c_str()));
            EXPECT_EQ(read(dialog), name);
        }
        QWidget* field = WidgetOf(GetDlgItem(dialog, ID_NAME));
        // Sends the two events in the order a real drag has, since a widget is asked on entering
        // whether it takes the data. The caller keeps the data alive through both.
        auto drop = [&](QMimeData* data) {
            const QPoint middle = field->rect().center();
            QDragEnterEvent enter(middle, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(field, &enter);
            QDropEvent dropped(QPointF(middle), Qt::CopyAction, data, Qt::LeftButton,
                               Qt::NoModifier);
            QApplication::sendEvent(field, &dropped);
        };
        QMimeData file;
        file.setUrls({QUrl::fromEncoded("file:///tmp/take%20one-%FF.wav")});
        file.setText("file:///tmp/take%20one-%FF.wav");
        drop(&file);
        EXPECT_EQ(read(dialog), "/tmp/take one-\xff.wav");
        // Not a local file: the field is left to Qt's own text drop.
        SetDlgItemText(dialog, ID_NAME, "x");
        QMimeData remote;
        remote.setUrls({QUrl("https://example.org/a.wav")});
        drop(&remote);
        EXPECT_EQ(read(dialog).find("/tmp"), std::string::npos);
    });
}

TEST_F(Dialogs, TypedTextScrollsAndHonoursTheLimit) {
    Run([&](HWND dialog) {
        char text[64];
        TypeText(dialog, ID_NAME, "a-name-much-longer-than-the-field-is-wide.wav");
        GetDlgItemText(dialog, ID_NAME, text, sizeof text);
        // The field is 105 pixels wide, and the longer text is kept whole. The old "abc" has been
        // replaced.
        EXPECT_STREQ(text, "a-name-much-longer-than-the-field-is-wide.wav");
        // The limit is set while a longer text is in the field; of the eight letters typed next,
        // five are kept.
        SendDlgItemMessage(dialog, ID_NAME, EM_LIMITTEXT, 5, 0);
        TypeText(dialog, ID_NAME, "abcdefgh");
        GetDlgItemText(dialog, ID_NAME, text, sizeof text);
        EXPECT_STREQ(text, "abcde");
    });
}

TEST(Icons, SixteenColourPaletteMapsEveryIndex) {
    TestResources res;
    res.icons = {&TestIcon};
    const HICON icon = LoadIcon(res.instance(), 77);
    ASSERT_NE(icon, 0u);
    // A second load must return the same handle instead of making another icon.
    EXPECT_EQ(LoadIcon(res.instance(), 77), icon) << "loaded once";
    EXPECT_EQ(LoadIcon(res.instance(), 78), 0u);
    // In the index, 1 stands for red, 2 for green, 4 for blue and 8 for the bright form: 12 = 8 +
    // 4 is bright blue. The greys 7 and 8 do not follow this, as 7 is the lighter one.
    const QRgb expected[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080,
                               0x008080, 0xC0C0C0, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00,
                               0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    // Seen through an icon static, as the About box shows it.
    static const DialogItemTemplate iconItem[] = {
        {DLGC_STATIC, nullptr, 5, 0, 0, 18, 20, TEST_CHILD | SS_ICON, 77}};
    static const DialogTemplate withIcon{911, "Icon", TEST_FRAME, "MS Sans Serif", 8, 0,
                                         0,   40,     40,         iconItem,        1};
    res.dialogs = {&withIcon};
    QImage image;
    SetModalHook([&](const ModalEvent& e) {
        auto* label = qobject_cast<QLabel*>(WidgetOf(GetDlgItem(e.window, 5)));
        // The image is copied out before the dialog ends, because the label goes away with it.
        if (label) image = label->pixmap().toImage();
        EndDialog(e.window, 0);
    });
    ModalGuard guard;
    // TestDlgProc cannot be used here: it needs the Proc pointer, which the Dialogs fixture sets
    // and this test does not have.
    DialogBox(res.instance(), 911, 0, [](HWND, UINT, WPARAM, LPARAM) -> BOOL { return FALSE; });
    ASSERT_EQ(image.size(), QSize(4, 4));
    // Index i is at column i % 4 and row i / 4, so 6 is at column 2 of row 1. The mask leaves the
    // alpha byte out, which is checked separately below.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(image.pixel(i % 4, i / 4) & 0xFFFFFF, expected[i]) << "index " << i;
    EXPECT_EQ(image.pixel(0, 0) >> 24, 0xFFu) << "no transparent pixels";
    // There is no fixture to do this, and the hook refers to a local variable of this test.
    SetModalHook(ModalHook());
}

}  // namespace
