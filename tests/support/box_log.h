// Test helper: every message box that opens is recorded and answered at once,
// with the number of files the file service held open at that moment. No
// dialog is expected; one that opens fails the test and is cancelled.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mmio/mmio_test.h"
#include "platform/user/user.h"
#include "platform/user/user_test.h"

struct BoxSeen {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
    int openFiles;
};

// Installs its hook while it lives.
struct BoxLog {
    std::vector<BoxSeen> boxes;

    BoxLog() {
        SetModalHook([this](const ModalEvent& e) {
            if (e.kind == ModalEvent::MessageBoxOpened) {
                Note(e);
                AnswerMessageBox(e.window);
            } else {
                ADD_FAILURE() << "unexpected dialog " << e.templateId;
                EndDialog(e.window, IDCANCEL);
            }
        });
    }
    ~BoxLog() { SetModalHook({}); }
    BoxLog(const BoxLog&) = delete;
    BoxLog& operator=(const BoxLog&) = delete;

    // Records a box; for hooks of a test's own that still want it noted.
    void Note(const ModalEvent& e) {
        boxes.push_back({e.owner, e.text, e.caption, e.type, MmioFaults::OpenFiles()});
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const BoxSeen& b : boxes) t.push_back(b.text);
        return t;
    }
    void Clear() { boxes.clear(); }
};
