// Window classes, hidden windows, and posted and sent messages, including
// delivery from another thread inside nested modal loops.
#include <QMessageBox>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "user_support.h"

namespace {

// One call of the window procedure as RecordingProc logged it. Equality covers all four fields, so
// comparing the whole log with an expected vector checks windows, arguments and order in one step.
struct Delivery {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Delivery& o) const {
        return window == o.window && message == o.message && wParam == o.wParam &&
               lParam == o.lParam;
    }
};

// Every window of the test class writes to this one log, so tests filter it by window. It has no
// lock: the poster threads below only call PostMessage and leave reading the log to the test's own
// thread.
std::vector<Delivery>& Log() {
    static std::vector<Delivery> log;
    return log;
}

// What a procedure under test should do besides logging.
std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>& Extra() {
    // An empty function means default handling. Tests store lambdas here that may capture their
    // locals by reference, so it must be emptied before those locals can be called into again.
    static std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> extra;
    return extra;
}

LRESULT RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Logged before any handling, so a message comes ahead of whatever its own handler sends or
    // dispatches, and a handler that pumps messages already finds it in the log.
    Log().push_back({window, message, wParam, lParam});
    // A set handler replaces DefWindowProc rather than adding to it. A test that relies on default
    // handling, such as WM_CLOSE destroying the window, must leave Extra empty.
    if (Extra()) return Extra()(window, message, wParam, lParam);
    return DefWindowProc(window, message, wParam, lParam);
}

const char* const TestClass = "MessagesTestClass";

class Messages : public ::testing::Test {
protected:
    // Registered once for the whole suite, because registering the same class name again returns
    // 0, as the first test checks.
    static void SetUpTestSuite() {
        WNDCLASS wc{};
        wc.style = CS_SAVEBITS;
        wc.lpfnWndProc = RecordingProc;
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.lpszClassName = TestClass;
        ASSERT_NE(RegisterClass(&wc), 0);
    }
    void SetUp() override {
        Log().clear();
        Extra() = nullptr;
        DispatchPostedMessages();  // nothing of an earlier test is left waiting
    }
    // Runs after the test body has returned, when locals captured by reference are gone. The
    // handler and the modal hook are therefore dropped first; DestroyWindow sends WM_DESTROY,
    // which would otherwise call a dead lambda.
    void TearDown() override {
        Extra() = nullptr;
        SetModalHook(ModalHook());
        // Windows that a test destroyed itself are skipped. This relies on handles not being
        // reused, or an old handle could name some other window.
        for (HWND w : made_)
            if (IsWindow(w)) DestroyWindow(w);
        DispatchPostedMessages();
    }
    // Creation already logs a WM_CREATE, so tests that count or compare deliveries clear the log
    // after making their windows. The handle is remembered for TearDown.
    HWND MakeHidden(HWND owner = 0) {
        const HWND w =
            CreateWindow(TestClass, "", WS_POPUP, 0, 0, 0, 0, owner, 0, nullptr, nullptr);
        made_.push_back(w);
        return w;
    }
    // Gives only the message numbers sent to one window, in delivery order; the parameters are
    // left out.
    std::vector<UINT> Messages_(HWND window) const {
        std::vector<UINT> out;
        for (const Delivery& d : Log())
            if (d.window == window) out.push_back(d.message);
        return out;
    }
    std::vector<HWND> made_;
};

TEST_F(Messages, ClassesAreRegisteredOnceAndCreateNeedsAKnownClass) {
    WNDCLASS wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = TestClass;
    EXPECT_EQ(RegisterClass(&wc), 0) << "a second class of the same name";
    EXPECT_EQ(CreateWindow("NoSuchClass", "", WS_POPUP, 0, 0, 0, 0, 0, 0, nullptr, nullptr), 0u);
}

TEST_F(Messages, HiddenPopupIsAProcedureWithAHandleAndNoWidget) {
    const HWND w = MakeHidden();
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(IsWindow(w));
    EXPECT_EQ(WidgetOf(w), nullptr);
    EXPECT_EQ(Messages_(w), std::vector<UINT>{WM_CREATE});
}

TEST_F(Messages, DestroySendsDestroyAndTheHandleIsNeverReused) {
    const HWND first = MakeHidden();
    // Drops the WM_CREATE, so that the next check sees only what destruction sends.
    Log().clear();
    EXPECT_TRUE(DestroyWindow(first));
    EXPECT_EQ(Messages_(first), std::vector<UINT>{WM_DESTROY});
    EXPECT_FALSE(IsWindow(first));
    EXPECT_FALSE(DestroyWindow(first));
    EXPECT_FALSE(PostMessage(first, WM_USER, 0, 0));
    EXPECT_EQ(SendMessage(first, WM_USER, 0, 0), 0);
    // Posted messages, timers and made_ know a window by its handle alone, so a new window must
    // not take over the handle of a dead one.
    for (int i = 0; i < 3; ++i) EXPECT_NE(MakeHidden(), first);
}

TEST_F(Messages, DefaultHandlingOfCloseDestroysTheWindow) {
    const HWND w = MakeHidden();
    SendMessage(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
    // WM_CLOSE reaches DefWindowProc through RecordingProc, and the WM_DESTROY is logged from
    // inside that call, hence after it.
    EXPECT_EQ(Messages_(w), (std::vector<UINT>{WM_CREATE, WM_CLOSE, WM_DESTROY}));
}

TEST_F(Messages, SendIsSynchronousAndReturnsTheProcedureResult) {
    const HWND w = MakeHidden();
    // Doubling wParam gives a result that default handling would not produce by chance: 21 sent
    // must come back as 42.
    Extra() = [](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        return message == WM_USER ? static_cast<LRESULT>(wParam * 2) : 0;
    };
    Log().clear();
    EXPECT_EQ(SendMessage(w, WM_USER, 21, 0), 42);
    ASSERT_EQ(Log().size(), 1u) << "handled inside the call";
    EXPECT_EQ(DispatchPostedMessages(), 0) << "nothing was queued";
}

TEST_F(Messages, PostsAreDeliveredLaterInOrderAcrossWindows) {
    const HWND a = MakeHidden();
    const HWND b = MakeHidden();
    Log().clear();
    ASSERT_TRUE(PostMessage(a, WM_USER + 1, 1, 10));
    ASSERT_TRUE(PostMessage(b, WM_USER + 2, 2, 20));
    ASSERT_TRUE(PostMessage(a, WM_USER + 3, 3, 30));
    EXPECT_TRUE(Log().empty()) << "never inside the posting call";
    // The return value is the number of messages delivered. The expected log alternates a, b, a,
    // so the order is that of posting and not grouped by window.
    EXPECT_EQ(DispatchPostedMessages(), 3);
    const std::vector<Delivery> expected{
        {a, WM_USER + 1, 1, 10}, {b, WM_USER + 2, 2, 20}, {a, WM_USER + 3, 3, 30}};
    EXPECT_EQ(Log(), expected);
}

TEST_F(Messages, TheEventLoopDeliversPostsWithoutHelp) {
    const HWND w = MakeHidden();
    Log().clear();
    PostMessage(w, WM_USER, 7, 0);
    EXPECT_TRUE(PumpMessagesUntil([] { return !Log().empty(); }, 5000));
}

TEST_F(Messages, TimersTickUntilKilledOrTheirWindowGoes) {
    const HWND w = MakeHidden();
    const HWND other = MakeHidden();
    // Counts the logged ticks of one timer, told apart by window and by the timer id carried in
    // wParam.
    auto ticks = [](HWND window, WPARAM id) {
        int n = 0;
        for (const Delivery& d : Log())
            if (d.window == window && d.message == WM_TIMER && d.wParam == id) ++n;
        return n;
    };
    Log().clear();
    EXPECT_FALSE(SetTimer(0, 1, 5));
    ASSERT_TRUE(SetTimer(w, 1, 5));
    ASSERT_TRUE(SetTimer(other, 2, 5));
    // A timer killed from inside its own tick stops there.
    Extra() = [](HWND window, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        // Only id 2 is killed, so timer 1 goes on ticking. Its three ticks at the same interval
        // give timer 2 time to tick again if the kill had no effect.
        if (message == WM_TIMER && wParam == 2) KillTimer(window, 2);
        return 0;
    };
    EXPECT_TRUE(PumpMessagesUntil([&] { return ticks(w, 1) >= 3; }, 5000));
    EXPECT_EQ(ticks(other, 2), 1);
    // The timer is already gone, so killing it a second time reports failure.
    EXPECT_FALSE(KillTimer(other, 2));
    DestroyWindow(w);
    // Timer 1 is not killed explicitly; destroying its window has to end it. The count is taken
    // after that, and must still be the same once timer 3 has ticked three times.
    const int before = ticks(w, 1);
    // Another window's timer shows time passing.
    ASSERT_TRUE(SetTimer(other, 3, 5));
    EXPECT_TRUE(PumpMessagesUntil([&] { return ticks(other, 3) >= 3; }, 5000));
    EXPECT_EQ(ticks(w, 1), before);
    EXPECT_TRUE(KillTimer(other, 3));
}

TEST_F(Messages, MessagesPostedWhileDeliveringFollowInTurn) {
    const HWND w = MakeHidden();
    Extra() = [](HWND window, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        // The chain runs 0, 1, 2, 3: the first three each post a successor and 3 posts none. One
        // dispatch call must therefore deliver four messages, including those queued while it
        // runs.
        if (message == WM_USER && wParam < 3) PostMessage(window, WM_USER, wParam + 1, 0);
        return 0;
    };
    Log().clear();
    PostMessage(w, WM_USER, 0, 0);
    EXPECT_EQ(DispatchPostedMessages(), 4);
}

TEST_F(Messages, AWindowDestroyedBeforeDeliveryDropsItsMessages) {
    const HWND gone = MakeHidden();
    const HWND stays = MakeHidden();
    PostMessage(gone, WM_USER, 1, 0);
    PostMessage(stays, WM_USER, 2, 0);
    PostMessage(gone, WM_USER, 3, 0);
    DestroyWindow(gone);
    // Cleared after DestroyWindow so the WM_DESTROY does not count. Of the three posted messages
    // only the one for the surviving window is left.
    Log().clear();
    EXPECT_EQ(DispatchPostedMessages(), 1);
    const std::vector<Delivery> expected{{stays, WM_USER, 2, 0}};
    EXPECT_EQ(Log(), expected);
}

TEST_F(Messages, PeekFiltersByWindowAndRangeAndCanLeaveTheMessage) {
    const HWND a = MakeHidden();
    const HWND b = MakeHidden();
    PostMessage(a, WM_USER + 5, 1, 0);
    PostMessage(b, WM_USER + 1, 2, 0);
    PostMessage(a, WM_USER + 1, 3, 0);
    MSG msg{};

    // Window 0 with range 0 to 0 filters nothing and finds the oldest message. For window a, the
    // range up to WM_USER + 2 skips the older WM_USER + 5 and finds wParam 3. Posted wParams start
    // at 1 so that 0 can stand for no match.
    struct Case {
        HWND window;
        UINT min, max;
        WPARAM expected;  // 0: none found
    } cases[] = {
        {0, 0, 0, 1},
        {b, 0, 0, 2},
        {a, WM_USER, WM_USER + 2, 3},
        {0, WM_USER + 6, WM_USER + 9, 0},
    };
    for (const Case& c : cases) {
        // PM_NOREMOVE leaves the queue as it was, so each case searches the same three messages.
        const BOOL found = PeekMessage(&msg, c.window, c.min, c.max, PM_NOREMOVE);
        EXPECT_EQ(found != FALSE, c.expected != 0) << "case expecting " << c.expected;
        if (found) {
            EXPECT_EQ(msg.wParam, c.expected);
        }
    }
    // Takes a message from behind two older ones; the loop below must then find those two in their
    // posting order, 1 and 2.
    ASSERT_TRUE(PeekMessage(&msg, a, WM_USER + 1, WM_USER + 1, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 3u);
    Log().clear();
    while (PeekMessage(&msg, 0, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessage(&msg);
    }
    ASSERT_EQ(Log().size(), 2u);
    EXPECT_EQ(Log()[0].wParam, 1u);
    EXPECT_EQ(Log()[1].wParam, 2u);
}

TEST_F(Messages, WaitReturnsWhenAnotherThreadPostsAndHandlesNothing) {
    const HWND w = MakeHidden();
    Log().clear();
    // With nothing queued and no time to wait, the result is false; this also shows that the later
    // true comes from the thread's post.
    EXPECT_FALSE(WaitMessageTimeout(0));
    // The post may land before or during the wait, and the wait must report it in both cases.
    std::thread poster([w] { PostMessage(w, WM_USER, 9, 0); });
    const BOOL arrived = WaitMessageTimeout(20000);
    poster.join();
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(Log().empty()) << "waiting handles no message";
    EXPECT_EQ(DispatchPostedMessages(), 1);
}

TEST_F(Messages, QuitMessageIsQueuedForTheThread) {
    PostQuitMessage(3);
    MSG msg{};
    // Removing the message also keeps it from staying in the queue for later tests. It belongs to
    // no window, and the exit code travels in wParam.
    ASSERT_TRUE(PeekMessage(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, 0u);
    EXPECT_EQ(msg.wParam, 3u);
}

// --- Message boxes --------------------------------------------------------

TEST_F(Messages, MessageBoxShowsCaptionTextIconAndOneOkButton) {
    struct Case {
        UINT type;
        QMessageBox::Icon icon;
    } cases[] = {
        {MB_OK, QMessageBox::NoIcon},
        {MB_OK | MB_ICONEXCLAMATION, QMessageBox::Warning},
    };
    for (const Case& c : cases) {
        ModalGuard guard;
        std::vector<ModalEvent> seen;
        // Starts as a value that neither case expects, so the icon check cannot pass unless the
        // hook has set it.
        QMessageBox::Icon icon = QMessageBox::Critical;
        int buttons = 0;
        QString title, text;
        // Runs while MessageBox is still blocking. Everything to be checked is copied out here,
        // because the box no longer exists once the call returns.
        SetModalHook([&](const ModalEvent& e) {
            seen.push_back(e);
            auto* box = qobject_cast<QMessageBox*>(WidgetOf(e.window));
            ASSERT_NE(box, nullptr);
            icon = box->icon();
            buttons = static_cast<int>(box->buttons().size());
            title = box->windowTitle();
            text = box->text();
            EXPECT_TRUE(box->isVisible());
            AnswerMessageBox(e.window);
        });
        EXPECT_EQ(MessageBox(0, "Disk Full ! Recording Operation Aborted", "Error Message", c.type),
                  IDOK);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, ModalEvent::MessageBoxOpened);
        EXPECT_EQ(seen[0].text, "Disk Full ! Recording Operation Aborted");
        EXPECT_EQ(seen[0].caption, "Error Message");
        EXPECT_EQ(seen[0].type, c.type);
        EXPECT_EQ(icon, c.icon) << "type " << c.type;
        EXPECT_EQ(buttons, 1);
        EXPECT_EQ(title, "Error Message");
        EXPECT_EQ(text, "Disk Full ! Recording Operation Aborted");
        EXPECT_FALSE(IsWindow(seen[0].window)) << "the box is gone after it ends";
    }
}

TEST_F(Messages, MessageBoxOfAWidgetlessOwnerHasNoParent) {
    ModalGuard guard;
    const HWND owner = MakeHidden();
    HWND reportedOwner = 0;
    // A non-null marker that is only compared, never dereferenced; finding nullptr afterwards
    // proves that the hook ran and saw no parent.
    QWidget* parent = reinterpret_cast<QWidget*>(1);
    SetModalHook([&](const ModalEvent& e) {
        reportedOwner = e.owner;
        parent = WidgetOf(e.window)->parentWidget();
        AnswerMessageBox(e.window);
    });
    MessageBox(owner, "text", "Error Messages", MB_OK);
    EXPECT_EQ(reportedOwner, owner);
    EXPECT_EQ(parent, nullptr);
}

TEST_F(Messages, MessageBoxEndsByEscapeAndByTheCloseButton) {
    // The first pass presses Escape, the second the close button. Both must return IDOK although
    // OK itself is not pressed.
    for (int way = 0; way < 2; ++way) {
        ModalGuard guard;
        bool seen = false;
        SetModalHook([&](const ModalEvent& e) {
            seen = true;
            if (way == 0)
                PressKey(e.window, KEY_ESCAPE);
            else
                PressCloseButton(e.window);
        });
        EXPECT_EQ(MessageBox(0, "text", "caption", MB_OK), IDOK);
        EXPECT_TRUE(seen);
    }
}

TEST_F(Messages, HookMayLeaveTheBoxOpenForALaterAnswer) {
    ModalGuard guard;
    HWND box = 0;
    SetModalHook([&](const ModalEvent& e) { box = e.window; });
    const HWND w = MakeHidden();
    // Answered from a posted message, after the hook has returned.
    Extra() = [&box](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message == WM_USER && box) AnswerMessageBox(box);
        return 0;
    };
    // The zero timer fires only once an event loop runs, here the one inside MessageBox. It posts
    // to w, whose handler then answers the box through the handle the hook stored.
    QTimer::singleShot(0, [w] { PostMessage(w, WM_USER, 0, 0); });
    EXPECT_EQ(MessageBox(0, "later", "caption", MB_OK), IDOK);
    EXPECT_NE(box, 0u);
}

// A device thread posts while the GUI thread sits in a message box opened
// inside a dialog: every message arrives, in order, while the box is open.
TEST_F(Messages, PostsFromAThreadFlowInsideABoxInsideADialog) {
    static const DialogItemTemplate items[] = {
        {DLGC_BUTTON, "OK", IDOK, 10, 10, 40, 14, TEST_CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    };
    static const DialogTemplate dialog{900, "Outer", TEST_FRAME, "MS Sans Serif", 8, 0,
                                       0,   100,     40,         items,           1};
    TestResources res;
    res.dialogs.push_back(&dialog);

    const HWND target = MakeHidden();
    constexpr int Count = 200;
    std::atomic<bool> start{false};
    // Waits for the flag so that nothing is posted before the inner box is open. The short sleep
    // after every twentieth post spreads the messages over time instead of queuing them in one
    // burst.
    std::thread poster([&] {
        while (!start.load()) std::this_thread::yield();
        for (int i = 0; i < Count; ++i) {
            PostMessage(target, WM_USER, static_cast<WPARAM>(i), 0);
            if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    ModalGuard guard(20000);
    bool boxOpen = false;
    int deliveredOutsideBox = 0;
    Extra() = [&](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
        if (message == WM_USER && !boxOpen) ++deliveredOutsideBox;
        return 0;
    };
    // Entered twice, one call inside the other: first for the dialog, whose MessageBox call then
    // enters it again for the box. The 5 given to EndDialog becomes the result of DialogBox.
    SetModalHook([&](const ModalEvent& e) {
        if (e.kind == ModalEvent::DialogOpened) {
            boxOpen = true;
            MessageBox(e.window, "inner", "Error Message", MB_OK);
            boxOpen = false;
            EndDialog(e.window, 5);
            return;
        }
        start = true;
        // Keeps the box open until all 200 messages are logged or the wait gives up, and only then
        // answers it.
        PumpMessagesUntil(
            [&] {
                int n = 0;
                for (const Delivery& d : Log()) n += d.message == WM_USER;
                return n == Count;
            },
            15000);
        AnswerMessageBox(e.window);
    });
    Log().clear();
    EXPECT_EQ(
        DialogBox(res.instance(), 900, 0, [](HWND, UINT, WPARAM, LPARAM) -> BOOL { return FALSE; }),
        5);
    // Normally already set by the hook. If the box never opened, the poster would still be
    // spinning and join would not return.
    start = true;
    poster.join();
    DispatchPostedMessages();
    // Each wParam is its posting index, so requiring 200 entries with order[i] equal to i rules
    // out lost, doubled and reordered messages.
    std::vector<WPARAM> order;
    for (const Delivery& d : Log())
        if (d.message == WM_USER) order.push_back(d.wParam);
    ASSERT_EQ(order.size(), static_cast<size_t>(Count));
    for (int i = 0; i < Count; ++i) ASSERT_EQ(order[i], static_cast<WPARAM>(i));
    EXPECT_EQ(deliveredOutsideBox, 0);
}

// --- Cursor --------------------------------------------------------------

TEST_F(Messages, WaitCursorCoversTheProgramWithoutDeliveringPosts) {
    const HWND w = MakeHidden();
    Log().clear();
    PostMessage(w, WM_USER, 0, 0);
    const HCURSOR wait = LoadCursor(nullptr, IDC_WAIT);
    ASSERT_NE(wait, 0u);
    // SetCursor returns the cursor it replaces, which the test keeps to restore later; the
    // restoring call must in turn return the wait cursor.
    const HCURSOR before = SetCursor(wait);
    EXPECT_TRUE(Log().empty()) << "a cursor change handles no posted message";
    EXPECT_EQ(CurrentProgramCursor(), wait);
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    EXPECT_EQ(SetCursor(before), wait);
    EXPECT_EQ(CurrentProgramCursor(), before);
    // The override cursor is expected to be gone only if no program cursor was set before the
    // test.
    if (before == 0) {
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
    EXPECT_TRUE(PumpMessagesUntil([] { return !Log().empty(); }, 5000))
        << "the held-back message is delivered afterwards";
}

}  // namespace
