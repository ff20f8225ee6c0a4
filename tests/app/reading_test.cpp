// What a screen reader reads of the panel as it changes: the fields' names,
// and the status lines, running time and meter that follow the program.
#include <gtest/gtest.h>

#include <QAccessible>
#include <string>
#include <vector>

#include "tests/app/panel_fixture.h"

namespace {

std::string NameOf(HWND panel, int id) {
    QAccessibleInterface* a =
        QAccessible::queryAccessibleInterface(WidgetOf(GetDlgItem(panel, id)));
    // The fallback text keeps a missing interface apart from an empty name, which the test expects
    // while the status line is blank.
    return a ? a->text(QAccessible::Name).toStdString() : "no interface";
}

using ReadingTest = PanelTest;

TEST_F(ReadingTest, FieldsAreNamedByTheirHalfAndTextsFollowTheProgram) {
    Run([&](HWND) {
        EXPECT_EQ(NameOf(panel, IDC_RECORD_NAME), "Recording File Name");
        EXPECT_EQ(NameOf(panel, IDC_PLAYBACK_NAME), "Playback File Name");
        EXPECT_EQ(NameOf(panel, IDC_RECORD_STATUS), "");
        Click(IDC_RECORD);
        EXPECT_EQ(NameOf(panel, IDC_RECORD_STATUS), "16-bit, 22kHz, Mono");
        EXPECT_EQ(NameOf(panel, IDC_RECORD_TIME), "0:00.0");
        // At 16-bit mono and 22,050 samples a second, 31744 bytes last 31744 / 44100 = 0.72 s,
        // shown as 0:00.7. Each sample is 0x7F7F, 32639 of 32767, about -0.03 dB, hence the
        // meter's 0 dB.
        std::vector<BYTE> loud(31744, 0x7F);
        Capture(loud);
        EXPECT_TRUE(
            PumpMessagesUntil([&] { return NameOf(panel, IDC_RECORD_TIME) == "0:00.7"; }, 5000));
        QAccessibleInterface* meter =
            QAccessible::queryAccessibleInterface(WidgetOf(GetDlgItem(panel, IDC_RECORD_METER)));
        // A null here leaves the lambda at once, before the pointer is used, so the stop click
        // below is skipped too.
        ASSERT_NE(meter, nullptr);
        EXPECT_EQ(meter->text(QAccessible::Name).toStdString(), "Recording Level");
        EXPECT_EQ(meter->text(QAccessible::Value).toStdString(), "Level 0 dB");
        Click(IDC_STOP_RECORDING);
        // Posted messages are dispatched before the status is read again, whereas the text after
        // the record click is checked immediately.
        DispatchPostedMessages();
        EXPECT_EQ(NameOf(panel, IDC_RECORD_STATUS), "");
    });
}

}  // namespace
