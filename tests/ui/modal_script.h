// Test helper: runs a modal dialog or the whole program while a script acts
// on the windows that open, as a user would. Every message box and dialog
// that opens is recorded; it is answered by the next scripted answer or, when
// none is left, the way a user would get rid of it: OK for boxes and notices,
// Cancel for the format dialog.
#pragma once

#include <gtest/gtest.h>

#include <QTimer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/user/user.h"
#include "platform/user/user_test.h"
#include "res/resource.h"

struct ModalScript {
    typedef std::function<void(const ModalEvent&)> Answer;

    std::vector<ModalEvent> seen;  // everything that opened, in order
    std::deque<Answer> answers;    // used one per window, in order

    // Installs the hook. `first` is called for the first window that opens
    // (the dialog under test; with `firstTemplate`, the first dialog of that
    // template) instead of an answer, and must end it.
    void Install(const Answer& first, int firstTemplate = 0) {
        firstWindow = 0;
        SetModalHook([this, first, firstTemplate](const ModalEvent& e) {
            if (firstWindow == 0 && (firstTemplate == 0 || (e.kind == ModalEvent::DialogOpened &&
                                                            e.templateId == firstTemplate))) {
                firstWindow = e.window;
                first(e);
                return;
            }
            seen.push_back(e);
            if (!answers.empty()) {
                Answer a = answers.front();
                answers.pop_front();
                a(e);
            } else {
                Dismiss(e);
            }
        });
    }
    ~ModalScript() { SetModalHook({}); }

    static void Dismiss(const ModalEvent& e) {
        if (e.kind == ModalEvent::MessageBoxOpened) {
            AnswerMessageBox(e.window);
        } else if (e.templateId == IDD_FORMAT) {
            ClickButton(e.window, IDCANCEL);
        } else {
            ClickButton(e.window, IDOK);
        }
    }

    // Boxes and dialogs seen with this text / template.
    int Boxes(const std::string& text) const {
        int n = 0;
        for (const ModalEvent& e : seen)
            if (e.kind == ModalEvent::MessageBoxOpened && e.text == text) ++n;
        return n;
    }
    int Dialogs(int templateId) const {
        int n = 0;
        for (const ModalEvent& e : seen)
            if (e.kind == ModalEvent::DialogOpened && e.templateId == templateId) ++n;
        return n;
    }
    std::string Describe() const {
        std::string s;
        for (const ModalEvent& e : seen) {
            s += e.kind == ModalEvent::MessageBoxOpened
                     ? "[box \"" + e.caption + "\": " + e.text + "] "
                     : "[dialog " + std::to_string(e.templateId) + "] ";
        }
        return s.empty() ? "nothing" : s;
    }

    HWND firstWindow = 0;
};

// A test that hangs in a modal loop cannot be stopped by an assertion; this
// fails it and ends every window that is still open.
class ModalWatchdog {
public:
    ModalWatchdog(ModalScript& script, int ms) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, [&script]() {
            ADD_FAILURE() << "a modal window was left open; seen: " << script.Describe();
            for (auto it = script.seen.rbegin(); it != script.seen.rend(); ++it) {
                if (!IsWindow(it->window)) continue;
                if (it->kind == ModalEvent::MessageBoxOpened) {
                    AnswerMessageBox(it->window);
                } else {
                    EndDialog(it->window, -99);
                }
            }
            if (IsWindow(script.firstWindow)) EndDialog(script.firstWindow, -99);
        });
        timer.start(ms);
    }

private:
    QTimer timer;
};

inline std::string ItemText(HWND dialog, int id) {
    char text[4096];
    text[0] = '\0';
    GetDlgItemText(dialog, id, text, sizeof text);
    return text;
}
