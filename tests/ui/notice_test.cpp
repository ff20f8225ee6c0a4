// The notices and the About box: Escape leaves them open, so that they are
// read; OK, Enter and the title bar's close button end them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>
#include <functional>

#include "platform/user/startup.h"
#include "res/resources.h"
#include "tests/ui/modal_script.h"
#include "ui/ui.h"

namespace {

struct Way {
    const char* name;
    std::function<void(HWND)> act;
};

class NoticeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { PlatformSetup(&VelmoraResources, IDI_VELMORA); }
};

TEST_F(NoticeTest, EscapeLeavesOpenAndEveryOtherWayOutEnds) {
    const int templates[] = {IDD_ABOUT, IDD_RATE_RECORD, IDD_RATE_PLAYBACK, IDD_WAVEIN_BUSY,
                             IDD_WAVEOUT_BUSY};
    const Way ways[] = {
        {"OK button", [](HWND w) { ClickButton(w, IDOK); }},
        {"Enter key", [](HWND w) { PressKey(w, KEY_ENTER); }},
        {"close button", [](HWND w) { PressCloseButton(w); }},
    };
    for (int id : templates) {
        for (const Way& way : ways) {
            SCOPED_TRACE("template " + std::to_string(id) + ", " + way.name);
            ModalScript script;
            ModalWatchdog watchdog(script, 10000);
            bool focusOnOk = false;
            bool openAfterEscape = false;
            HWND dialog = 0;
            script.Install([&](const ModalEvent& e) {
                dialog = e.window;
                focusOnOk = GetFocus() == GetDlgItem(dialog, IDOK) && GetFocus() != 0;
                PressKey(dialog, KEY_ESCAPE);
                // Whatever Escape set off has run once what it posted and the
                // events it caused are handled.
                DispatchPostedMessages();
                QCoreApplication::processEvents();
                openAfterEscape =
                    IsWindow(dialog) && WidgetOf(dialog) && WidgetOf(dialog)->isVisible();
                if (openAfterEscape) way.act(dialog);
            });
            EXPECT_EQ(DialogBox(&VelmoraResources, id, 0, NoticeDlgProc), 1);
            EXPECT_TRUE(openAfterEscape);
            EXPECT_TRUE(focusOnOk);
            EXPECT_TRUE(script.seen.empty()) << script.Describe();
        }
    }
}

}  // namespace
