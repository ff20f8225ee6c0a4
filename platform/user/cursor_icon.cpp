// Cursors and icons.
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <map>
#include <utility>

#include "platform/user/internal.h"

namespace user_internal {
namespace {

// Handles of the two system cursors; we choose them.
constexpr HCURSOR ArrowCursor = 1;
constexpr HCURSOR WaitCursor = 2;

HCURSOR& ProgramCursor() {
    static HCURSOR cursor = 0;
    return cursor;
}

struct IconTable {
    std::map<std::pair<HINSTANCE, int>, HICON> loaded;
    std::map<HICON, QIcon> icons;
    HICON next = 1;
    HICON program = 0;  // the icon every window of the program shows
};

IconTable& Icons() {
    static IconTable table;
    return table;
}

// The standard 16-colour palette.
const QRgb Palette16[16] = {
    qRgb(0x00, 0x00, 0x00), qRgb(0x80, 0x00, 0x00), qRgb(0x00, 0x80, 0x00), qRgb(0x80, 0x80, 0x00),
    qRgb(0x00, 0x00, 0x80), qRgb(0x80, 0x00, 0x80), qRgb(0x00, 0x80, 0x80), qRgb(0xC0, 0xC0, 0xC0),
    qRgb(0x80, 0x80, 0x80), qRgb(0xFF, 0x00, 0x00), qRgb(0x00, 0xFF, 0x00), qRgb(0xFF, 0xFF, 0x00),
    qRgb(0x00, 0x00, 0xFF), qRgb(0xFF, 0x00, 0xFF), qRgb(0x00, 0xFF, 0xFF), qRgb(0xFF, 0xFF, 0xFF),
};

// Sends what Qt has queued for the display (a cursor change among it) on
// its way, handling no posted message and no user input meanwhile.
void FlushToScreen() {
    if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()) {
        if (xcb_connection_t* connection = x11->connection()) {
            xcb_flush(connection);
            return;
        }
    }
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
    // Other platforms flush from their event dispatcher: run it once with
    // posted messages held back and user input left waiting.
    HoldBackPostedMessages();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    ReleasePostedMessages();
}

}  // namespace

QImage IconImage(const IconResource& icon) {
    if (!icon.pixels || icon.width <= 0 || icon.height <= 0 || icon.width > 256 ||
        icon.height > 256)
        return QImage();
    QImage image(icon.width, icon.height, QImage::Format_RGB32);
    for (int y = 0; y < icon.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < icon.width; ++x)
            line[x] = Palette16[icon.pixels[y * icon.width + x] & 0x0F];
    }
    return image;
}

QIcon IconOf(HICON icon) {
    auto& icons = Icons().icons;
    auto it = icons.find(icon);
    return it == icons.end() ? QIcon() : it->second;
}

void SetProgramIcon(HICON icon) {
    Icons().program = icon;
    const QIcon qicon = IconOf(icon);
    if (!qicon.isNull()) QApplication::setWindowIcon(qicon);
}

void ApplyProgramIcon(QWidget* window) {
    const QIcon icon = IconOf(Icons().program);
    if (window && !icon.isNull()) window->setWindowIcon(icon);
}

}  // namespace user_internal

using namespace user_internal;

HCURSOR LoadCursor(HINSTANCE, int id) {
    switch (id) {
    case IDC_ARROW:
        return ArrowCursor;
    case IDC_WAIT:
        return WaitCursor;
    default:
        return 0;
    }
}

HCURSOR SetCursor(HCURSOR cursor) {
    const HCURSOR previous = ProgramCursor();
    if (cursor == previous) return previous;
    if (cursor != 0 && cursor != ArrowCursor && cursor != WaitCursor) return previous;
    // One override at most on Qt's stack: ours.
    if (previous != 0) QApplication::restoreOverrideCursor();
    if (cursor == WaitCursor) QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    if (cursor == ArrowCursor) QApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
    ProgramCursor() = cursor;
    // The caller may now keep the GUI thread busy for seconds.
    FlushToScreen();
    return previous;
}

HCURSOR CurrentProgramCursor() { return ProgramCursor(); }

HICON LoadIcon(HINSTANCE instance, int id) {
    if (!instance || !instance->icons) return 0;
    IconTable& table = Icons();
    auto known = table.loaded.find({instance, id});
    if (known != table.loaded.end()) return known->second;
    for (int i = 0; i < instance->iconCount; ++i) {
        const IconResource* icon = instance->icons[i];
        if (!icon || icon->id != id) continue;
        const QImage image = IconImage(*icon);
        if (image.isNull()) return 0;
        const HICON handle = table.next++;
        table.icons[handle] = QIcon(QPixmap::fromImage(image));
        table.loaded[{instance, id}] = handle;
        return handle;
    }
    return 0;
}
