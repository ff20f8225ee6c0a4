// Helpers of the windowing tests: a guard that ends hung modal loops, and
// small dialog templates of our own.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "platform/user/user.h"
#include "platform/user/user_test.h"

// A QVERIFY inside a hook cannot stop a modal loop that never ends: this
// timer fails the test and ends every open box and dialog instead.
class ModalGuard {
public:
    explicit ModalGuard(int milliseconds = 10000) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [] {
            ADD_FAILURE() << "a modal loop did not end; ended by the guard";
            SetModalHook(ModalHook());
            for (int i = 0; i < 20; ++i) {
                QWidget* modal = QApplication::activeModalWidget();
                if (!modal) {
                    for (QWidget* w : QApplication::topLevelWidgets())
                        if (w->isVisible() && w->isModal()) modal = w;
                }
                if (!modal) break;
                const HWND h = WindowOfWidget(modal);
                if (h && !EndDialog(h, -2)) AnswerMessageBox(h);
                if (!h) modal->hide();
            }
        });
        timer_.start(milliseconds);
    }
    ~ModalGuard() { SetModalHook(ModalHook()); }

private:
    QTimer timer_;
};

// A resource module over templates and icons that the test owns.
struct TestResources {
    std::vector<const DialogTemplate*> dialogs;
    std::vector<const IconResource*> icons;
    ResourceModule module{};
    HINSTANCE instance() {
        module.dialogs = dialogs.data();
        module.dialogCount = static_cast<int>(dialogs.size());
        module.icons = icons.data();
        module.iconCount = static_cast<int>(icons.size());
        return &module;
    }
};

constexpr DWORD TEST_CHILD = WS_CHILD | WS_VISIBLE;
constexpr DWORD TEST_FRAME = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
