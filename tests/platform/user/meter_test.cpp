// The level meter control: what it draws and what a screen reader reads
// from the levels and progress it is sent.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QImage>

#include "user_support.h"

namespace {

// Drives the meter inside a real modal dialog with MTM_ messages and judges it from outside, by
// its accessible text and by the pixels of a grabbed image. WithMeter opens the dialog and calls
// the test's body from the modal hook, so a body runs while DialogBox has not yet returned. Each
// call builds a new dialog, so no level, clip hold or progress carries over from one call to the
// next.
enum { ID_METER = 300 };

const DialogItemTemplate MeterItems[] = {
    {DLGC_METER, "Input Level", ID_METER, 4, 4, 120, 8, TEST_CHILD, 0},
    {DLGC_BUTTON, "OK", IDOK, 40, 20, 40, 14, TEST_CHILD | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
};
// The closing 2 is the length of MeterItems, and 920 is the id that WithMeter hands to DialogBox;
// each pair must change together.
const DialogTemplate MeterDialog{920, "Meter", TEST_FRAME, "MS Sans Serif", 8, 0,
                                 0,   130,     40,         MeterItems,      2};

BOOL KeepOpen(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

void WithMeter(const std::function<void(HWND dialog, QWidget* meter)>& body) {
    TestResources res;
    res.dialogs = {&MeterDialog};
    ModalGuard guard;
    SetModalHook([&](const ModalEvent& e) {
        QWidget* meter = WidgetOf(GetDlgItem(e.window, ID_METER));
        // EXPECT, not ASSERT: an ASSERT would return from the hook before EndDialog and leave the
        // modal loop running until the guard's timer fires.
        EXPECT_NE(meter, nullptr);
        if (meter) body(e.window, meter);
        EndDialog(e.window, 1);
    });
    DialogBox(res.instance(), 920, 0, KeepOpen);
    SetModalHook(ModalHook());
}

QString ValueText(QWidget* meter) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(meter);
    return a ? a->text(QAccessible::Value) : QString("no interface");
}

// How far the bar reaches, in pixels from the left: the run of the
// highlight colour along the meter's middle row.
int BarWidth(QWidget* meter) {
    const QImage image = meter->grab().toImage();
    const QRgb bar = meter->palette().color(QPalette::Highlight).rgb();
    int width = 0;
    // Counts exact colour matches over the whole row, so a gap does not end the count and a
    // blended edge pixel is left out.
    for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, image.height() / 2) == bar) ++width;
    return width;
}

bool ShowsClipMark(QWidget* meter) {
    const QImage image = meter->grab().toImage();
    return image.pixel(image.width() - 3, image.height() / 2) == QColor(Qt::red).rgb();
}

TEST(Meter, IsAProgressBarNamedByItsTemplate) {
    WithMeter([](HWND, QWidget* meter) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(meter);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->role(), QAccessible::ProgressBar);
        EXPECT_EQ(a->text(QAccessible::Name), "Input Level");
        EXPECT_NE(a->valueInterface(), nullptr);
        EXPECT_EQ(ValueText(meter), "Silent");
        EXPECT_EQ(a->text(QAccessible::Description), "Silent");
        EXPECT_EQ(BarWidth(meter), 0);
    });
}

TEST(Meter, ReadsTheLastLevelInDecibels) {
    // The text is 20 * log10(peak / 32767), rounded: 16384 gives -6.02 and 3277 gives -20.0. A
    // peak of 1 would be about -90 dB, so -60 is the floor for anything but zero. The clipped flag
    // outranks the level.
    struct Case {
        WPARAM peak;
        LPARAM clipped;
        const char* text;
    };
    const Case cases[] = {
        {32767, 0, "Level 0 dB"}, {16384, 0, "Level -6 dB"}, {3277, 0, "Level -20 dB"},
        {1, 0, "Level -60 dB"},   {0, 0, "Silent"},          {32767, 1, "Clipping"},
        {40000, 0, "Level 0 dB"},  // beyond full scale reads as full scale
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new meter for each case matters: on a shared one the clip hold of the sixth case would
        // still read "Clipping" in the seventh.
        WithMeter([&](HWND dialog, QWidget* meter) {
            SendDlgItemMessage(dialog, ID_METER, MTM_SETLEVEL, c.peak, c.clipped);
            EXPECT_EQ(ValueText(meter), c.text);
        });
    }
}

TEST(Meter, BarFollowsTheLevelWhileThePeakHoldAndClipMarkStayAWhile) {
    WithMeter([](HWND dialog, QWidget* meter) {
        SendDlgItemMessage(dialog, ID_METER, MTM_SETLEVEL, 16384, 0);
        const int half = BarWidth(meter);
        SendDlgItemMessage(dialog, ID_METER, MTM_SETLEVEL, 32767, 1);
        const int full = BarWidth(meter);
        EXPECT_GT(half, 0);
        EXPECT_GT(full, half);
        EXPECT_TRUE(ShowsClipMark(meter));
        // A quieter block: the bar drops at once, the clip mark stays shown
        // for the hold and then goes.
        SendDlgItemMessage(dialog, ID_METER, MTM_SETLEVEL, 3277, 0);
        EXPECT_LT(BarWidth(meter), half);
        EXPECT_TRUE(ShowsClipMark(meter));
        EXPECT_EQ(ValueText(meter), "Clipping");
        // The 5 s limit is shorter than the guard's 10 s, so a mark that stays fails here first.
        EXPECT_TRUE(PumpMessagesUntil([&] { return !ShowsClipMark(meter); }, 5000));
        EXPECT_EQ(ValueText(meter), "Level -20 dB");
    });
}

TEST(Meter, ShowsProgressUntilToldToGoBackToTheLevel) {
    WithMeter([](HWND dialog, QWidget* meter) {
        // Progress counts in thousandths, 500 being 50 %. The level set first must survive
        // underneath, as the last check reads it again.
        SendDlgItemMessage(dialog, ID_METER, MTM_SETLEVEL, 3277, 0);
        SendDlgItemMessage(dialog, ID_METER, MTM_SETPROGRESS, 500, 0);
        EXPECT_EQ(ValueText(meter), "Progress 50 %");
        const int half = BarWidth(meter);
        SendDlgItemMessage(dialog, ID_METER, MTM_SETPROGRESS, 1000, 0);
        EXPECT_EQ(ValueText(meter), "Progress 100 %");
        // Two pixels of slack for rounding: a full bar of 101 pixels may have a half of 50, which
        // doubles to 100.
        EXPECT_NEAR(BarWidth(meter), 2 * half, 2);
        SendDlgItemMessage(dialog, ID_METER, MTM_SETPROGRESS, MTM_NOPROGRESS, 0);
        EXPECT_EQ(ValueText(meter), "Level -20 dB");
    });
}

}  // namespace
