// The window table, window classes, and posted and sent messages.
//
// Posted messages live in one queue in posting order. A post wakes the GUI
// thread through Qt's event loop (a Qt event to a dispatcher object), so
// every Qt event loop delivers them: the main one, a message box's, a
// dialog's, nested. Delivery pops one message at a time and calls its
// procedure with no lock held, so a procedure may open a modal loop in which
// later messages keep flowing, in order.
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "platform/user/internal.h"

namespace user_internal {
namespace {

const QEvent::Type WakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class Dispatcher;

// Shared between the GUI thread and posting threads.
struct PostedQueue {
    std::mutex mutex;
    std::condition_variable waiting;   // signalled on every post, under `mutex`
    std::deque<MSG> messages;          // guarded by mutex
    std::unordered_set<HWND> live;     // guarded by mutex: handles that are windows now
    bool wakePending = false;          // guarded by mutex: a WakeEvent is on its way
    Dispatcher* dispatcher = nullptr;  // guarded by mutex; owned by qApp (parent)
};

PostedQueue& Queue() {
    static PostedQueue queue;
    return queue;
}

// GUI thread only.
struct Table {
    std::map<HWND, std::unique_ptr<Window>> windows;
    HWND nextHandle = 1;
    int holdBack = 0;
    bool wakeMissed = false;
};

Table& Windows() {
    static Table table;
    return table;
}

void DeliverWaiting();

// Lives on the GUI thread as a child of the application object.
class Dispatcher : public QObject {
public:
    explicit Dispatcher(QObject* parent) : QObject(parent) {}
    ~Dispatcher() override {
        std::lock_guard<std::mutex> lock(Queue().mutex);
        Queue().dispatcher = nullptr;
    }
    bool event(QEvent* e) override {
        if (e->type() != WakeEvent) return QObject::event(e);
        DeliverWaiting();
        return true;
    }
};

// GUI thread: makes sure posts from any thread have somewhere to go.
void EnsureDispatcher() {
    std::lock_guard<std::mutex> lock(Queue().mutex);
    if (!Queue().dispatcher && QCoreApplication::instance())
        Queue().dispatcher = new Dispatcher(QCoreApplication::instance());
}

bool PopMessage(MSG* out, HWND window, UINT min, UINT max, bool remove) {
    PostedQueue& q = Queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (window != 0 && it->hwnd != window) continue;
        if ((min != 0 || max != 0) && (it->message < min || it->message > max)) continue;
        *out = *it;
        if (remove) q.messages.erase(it);
        return true;
    }
    return false;
}

void WakeIfWaiting() {
    PostedQueue& q = Queue();
    // Posted under the lock, so that the dispatcher cannot go meanwhile (its
    // destructor takes the lock); postEvent calls nothing of ours.
    std::lock_guard<std::mutex> lock(q.mutex);
    if (q.messages.empty() || q.wakePending || !q.dispatcher) return;
    q.wakePending = true;
    QCoreApplication::postEvent(q.dispatcher, new QEvent(WakeEvent));
}

int DeliverAll() {
    int delivered = 0;
    MSG msg;
    while (Windows().holdBack == 0 && PopMessage(&msg, 0, 0, 0, true)) {
        DispatchMessage(&msg);
        ++delivered;
    }
    return delivered;
}

// One wake delivers what was waiting when it came; what is posted meanwhile
// has a wake of its own behind Qt's other events, so a busy poster cannot
// starve the windows.
void DeliverWaiting() {
    size_t waiting;
    {
        std::lock_guard<std::mutex> lock(Queue().mutex);
        Queue().wakePending = false;
        waiting = Queue().messages.size();
    }
    if (Windows().holdBack > 0) {
        Windows().wakeMissed = true;
        return;
    }
    MSG msg;
    for (; waiting > 0 && Windows().holdBack == 0; --waiting) {
        if (!PopMessage(&msg, 0, 0, 0, true)) break;
        DispatchMessage(&msg);
    }
    WakeIfWaiting();
}

}  // namespace

Window* Find(HWND window) {
    auto& windows = Windows().windows;
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : it->second.get();
}

Window* FindOfKind(HWND window, WindowKind kind) {
    Window* w = Find(window);
    return w && w->kind == kind ? w : nullptr;
}

HWND Register(std::unique_ptr<Window> window) {
    EnsureDispatcher();
    Table& table = Windows();
    const HWND handle = table.nextHandle++;
    window->handle = handle;
    if (window->widget) TagWidget(window->widget, handle);
    table.windows[handle] = std::move(window);
    std::lock_guard<std::mutex> lock(Queue().mutex);
    Queue().live.insert(handle);
    return handle;
}

void Unregister(HWND window) {
    auto& windows = Windows().windows;
    if (auto it = windows.find(window); it != windows.end()) {
        // A window may go from inside its own WM_TIMER.
        for (auto& timer : it->second->timers) {
            timer.second->stop();
            timer.second.release()->deleteLater();
        }
        windows.erase(it);
    }
    PostedQueue& q = Queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.live.erase(window);
    q.messages.erase(std::remove_if(q.messages.begin(), q.messages.end(),
                                    [window](const MSG& m) { return m.hwnd == window; }),
                     q.messages.end());
}

std::vector<HWND> ChildrenOf(HWND parent) {
    std::vector<HWND> children;
    for (const auto& entry : Windows().windows)
        if (entry.second->parent == parent && entry.second->kind == WindowKind::Control)
            children.push_back(entry.first);
    return children;
}

void TagWidget(QWidget* widget, HWND window) {
    widget->setProperty("velmoraWindow", QVariant::fromValue<quint32>(window));
}

void HoldBackPostedMessages() { ++Windows().holdBack; }

void ReleasePostedMessages() {
    Table& table = Windows();
    if (table.holdBack > 0) --table.holdBack;
    if (table.holdBack == 0 && table.wakeMissed) {
        table.wakeMissed = false;
        WakeIfWaiting();
    }
}

}  // namespace user_internal

using namespace user_internal;

namespace {

struct WindowClass {
    WNDCLASS wc;
    std::string name;
};

std::map<std::string, WindowClass>& Classes() {
    static std::map<std::string, WindowClass> classes;
    return classes;
}

}  // namespace

ATOM RegisterClass(const WNDCLASS* wc) {
    if (!wc || !wc->lpszClassName || !wc->lpfnWndProc) return 0;
    auto& classes = Classes();
    const std::string name = wc->lpszClassName;
    if (name.empty() || classes.count(name)) return 0;
    if (classes.size() >= 0xBFFF) return 0;
    WindowClass entry{*wc, name};
    entry.wc.lpszClassName = nullptr;  // the caller's string need not outlive the call
    entry.wc.lpszMenuName = nullptr;
    classes.emplace(name, entry);
    return static_cast<ATOM>(0xC000 + classes.size() - 1);
}

HWND CreateWindow(LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                  int height, HWND parent, HMENU, HINSTANCE, void* param) {
    if (!className) return 0;
    auto it = Classes().find(className);
    if (it == Classes().end()) return 0;
    auto window = std::make_unique<Window>();
    window->kind = WindowKind::Plain;
    window->wndProc = it->second.wc.lpfnWndProc;
    window->parent = parent;
    window->style = style;
    window->text = windowName ? windowName : "";
    const bool widgetless = (style & WS_POPUP) && !(style & WS_VISIBLE);
    std::unique_ptr<QWidget> widget;
    if (!widgetless) {
        QWidget* owner = WidgetOf(parent);
        widget = std::make_unique<QWidget>(owner, owner ? Qt::Window : Qt::WindowFlags());
        widget->setWindowTitle(QString::fromUtf8(window->text.c_str()));
        widget->setGeometry(x, y, std::max(width, 1), std::max(height, 1));
        ApplyProgramIcon(widget.get());
        window->widget = widget.get();
    }
    const HWND handle = Register(std::move(window));
    if (SendMessage(handle, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
        DestroyWindow(handle);
        return 0;
    }
    if (widget && (style & WS_VISIBLE)) widget->show();
    widget.release();  // deleted by DestroyWindow (or by its owner's widget)
    return handle;
}

BOOL DestroyWindow(HWND window) {
    Window* w = Find(window);
    if (!w || w->kind == WindowKind::Control) return FALSE;
    if (w->kind == WindowKind::Dialog && w->dialog) {
        // A running dialog ends through its own call, which destroys it.
        EndDialog(window, 0);
        return TRUE;
    }
    SendMessage(window, WM_DESTROY, 0, 0);
    w = Find(window);  // the procedure may have destroyed it already
    if (!w) return TRUE;
    QPointer<QWidget> widget = w->widget;
    for (HWND child : ChildrenOf(window)) Unregister(child);
    Unregister(window);
    if (widget) {
        widget->hide();
        widget->deleteLater();
    }
    return TRUE;
}

BOOL IsWindow(HWND window) { return Find(window) != nullptr; }

LRESULT DefWindowProc(HWND window, UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) DestroyWindow(window);
    return 0;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    {
        auto& q = user_internal::Queue();
        std::lock_guard<std::mutex> lock(q.mutex);
        if (!q.live.count(window)) return FALSE;
        q.messages.push_back(MSG{window, message, wParam, lParam});
        q.waiting.notify_all();
    }
    user_internal::WakeIfWaiting();
    return TRUE;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(window);
    if (!w) return 0;
    switch (w->kind) {
    case WindowKind::Plain:
        return w->wndProc ? w->wndProc(window, message, wParam, lParam) : 0;
    case WindowKind::Dialog: {
        const DLGPROC proc = w->dlgProc;
        const BOOL handled = proc ? proc(window, message, wParam, lParam) : FALSE;
        if (handled) return handled;
        w = Find(window);
        return w ? DefDialogHandling(*w, message, wParam, lParam) : 0;
    }
    case WindowKind::Control:
        return ControlMessage(*w, message, wParam, lParam);
    case WindowKind::MessageBox:
        return 0;
    }
    return 0;
}

BOOL PeekMessage(MSG* msg, HWND window, UINT min, UINT max, UINT remove) {
    if (!msg) return FALSE;
    MSG found{};
    if (!user_internal::PopMessage(&found, window, min, max, (remove & PM_REMOVE) != 0))
        return FALSE;
    *msg = found;
    return TRUE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessage(const MSG* msg) {
    if (!msg) return 0;
    if (msg->hwnd == 0) {
        if (msg->message == WM_QUIT) QCoreApplication::exit(static_cast<int>(msg->wParam));
        return 0;
    }
    return SendMessage(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL WaitMessageTimeout(int milliseconds) {
    auto& q = user_internal::Queue();
    std::unique_lock<std::mutex> lock(q.mutex);
    if (milliseconds < 0) milliseconds = 0;
    return q.waiting.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&q] { return !q.messages.empty(); })
               ? TRUE
               : FALSE;
}

BOOL SetTimer(HWND window, UINT id, UINT milliseconds) {
    Window* w = Find(window);
    if (!w) return FALSE;
    std::unique_ptr<QTimer>& timer = w->timers[id];
    if (!timer) {
        timer = std::make_unique<QTimer>();
        QObject::connect(timer.get(), &QTimer::timeout,
                         [window, id] { SendMessage(window, WM_TIMER, id, 0); });
    }
    timer->start(static_cast<int>(milliseconds));
    return TRUE;
}

BOOL KillTimer(HWND window, UINT id) {
    Window* w = Find(window);
    // Deleted later: the timer may be the one whose WM_TIMER is running now.
    if (!w || !w->timers.count(id)) return FALSE;
    w->timers[id]->stop();
    w->timers[id].release()->deleteLater();
    w->timers.erase(id);
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    {
        auto& q = user_internal::Queue();
        std::lock_guard<std::mutex> lock(q.mutex);
        q.messages.push_back(MSG{0, WM_QUIT, static_cast<WPARAM>(exitCode), 0});
        q.waiting.notify_all();
    }
    user_internal::WakeIfWaiting();
}

void PumpPaintMessages() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

// ---------------------------------------------------------------------------
// Test seams: pumping.

int DispatchPostedMessages() { return user_internal::DeliverAll(); }

void PumpMessages(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(std::max(milliseconds, 0), &loop, &QEventLoop::quit);
    loop.exec();
}

bool PumpMessagesUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || std::chrono::steady_clock::now() >= deadline) loop.quit();
    });
    poll.start(1);
    loop.exec();
    return done();
}

QWidget* WidgetOf(HWND window) {
    Window* w = Find(window);
    return w ? w->widget.data() : nullptr;
}

HWND WindowOfWidget(const QWidget* widget) {
    if (!widget) return 0;
    const QVariant v = widget->property("velmoraWindow");
    if (!v.isValid()) return 0;
    const HWND handle = v.value<quint32>();
    Window* w = Find(handle);
    return w && w->widget == widget ? handle : 0;
}
