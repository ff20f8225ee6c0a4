// The level meter control: a bar drawn from the last level it was given,
// with a short peak hold and a clip mark, or a long task's progress instead.
// GUI thread only; the meter keeps no timer running while nothing changes.
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "platform/user/internal.h"

namespace user_internal {

namespace {

// What the bar spans: 60 dB below full scale up to full scale.
constexpr double FLOOR_DB = -60.0;
// How long the highest recent peak and the clip mark stay shown.
constexpr int HOLD_MS = 1500;
constexpr int FULL_SCALE = 32767;

double DecibelsOf(int peak) {
    if (peak <= 0) return FLOOR_DB;
    return std::max(FLOOR_DB, 20.0 * std::log10(static_cast<double>(peak) / FULL_SCALE));
}

class LevelMeter : public QWidget {
public:
    explicit LevelMeter(QWidget* parent) : QWidget(parent) {
        setFocusPolicy(Qt::NoFocus);
        hold_.setSingleShot(true);
        hold_.setInterval(HOLD_MS);
        QObject::connect(&hold_, &QTimer::timeout, this, [this] {
            held_ = peak_;
            clipped_ = false;
            Changed();
        });
    }

    void SetLevel(int peak, bool clipped) {
        peak_ = std::clamp(peak, 0, FULL_SCALE);
        if (!hold_.isActive() || peak_ >= held_) {
            held_ = peak_;
            hold_.start();
        }
        if (clipped) {
            clipped_ = true;
            hold_.start();
        }
        Changed();
    }

    // -1: no task; the level shows again.
    void SetProgress(int perMille) {
        progress_ = perMille < 0 ? -1 : std::min(perMille, 1000);
        Changed();
    }

    // What a screen reader reads as the meter's value.
    QString ValueText() const {
        if (progress_ >= 0) return QStringLiteral("Progress %1 %").arg(progress_ / 10);
        if (clipped_) return QStringLiteral("Clipping");
        if (peak_ == 0) return QStringLiteral("Silent");
        return QStringLiteral("Level %1 dB").arg(static_cast<int>(std::lround(DecibelsOf(peak_))));
    }

    // The value as a number: per mille done, or the level in dB.
    double Value() const { return progress_ >= 0 ? progress_ : DecibelsOf(peak_); }
    double Minimum() const { return progress_ >= 0 ? 0.0 : FLOOR_DB; }
    double Maximum() const { return progress_ >= 0 ? 1000.0 : 0.0; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect frame = rect().adjusted(0, 0, -1, -1);
        painter.fillRect(rect(), palette().base());
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawRect(frame);
        const QRect inside = frame.adjusted(1, 1, 0, 0);
        // The clip mark takes the right end, a square of the bar's height.
        const int mark = progress_ >= 0 ? 0 : inside.height();
        const int span = inside.width() - mark;
        auto widthOf = [span](double fraction) {
            return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * span));
        };
        auto fractionOf = [](int peak) {
            return peak <= 0 ? 0.0 : (DecibelsOf(peak) - FLOOR_DB) / -FLOOR_DB;
        };
        const QColor bar = palette().color(QPalette::Highlight);
        if (progress_ >= 0) {
            painter.fillRect(inside.x(), inside.y(), widthOf(progress_ / 1000.0), inside.height(),
                             bar);
            return;
        }
        painter.fillRect(inside.x(), inside.y(), widthOf(fractionOf(peak_)), inside.height(), bar);
        if (held_ > 0) {
            const int x = inside.x() + std::max(0, widthOf(fractionOf(held_)) - 2);
            painter.fillRect(x, inside.y(), 2, inside.height(),
                             palette().color(QPalette::WindowText));
        }
        const QRect clip(inside.x() + span, inside.y(), mark, inside.height());
        painter.drawLine(clip.topLeft(), clip.bottomLeft());
        if (clipped_) painter.fillRect(clip.adjusted(1, 0, 0, 0), QColor(Qt::red));
    }

private:
    void Changed() {
        update();
        const QString now = ValueText();
        if (now == announced_) return;
        announced_ = now;
        QAccessibleValueChangeEvent event(this, Value());
        QAccessible::updateAccessibility(&event);
    }

    int peak_ = 0;
    int held_ = 0;
    bool clipped_ = false;
    int progress_ = -1;
    QTimer hold_;
    QString announced_;
};

class MeterAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit MeterAccessible(LevelMeter* meter)
        : QAccessibleWidget(meter, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    // The reading also as the description, for readers that show a value
    // only as a number.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value || t == QAccessible::Description) return Meter()->ValueText();
        return QAccessibleWidget::text(t);
    }
    QVariant currentValue() const override { return Meter()->Value(); }
    void setCurrentValue(const QVariant&) override {}  // read only
    QVariant maximumValue() const override { return Meter()->Maximum(); }
    QVariant minimumValue() const override { return Meter()->Minimum(); }
    QVariant minimumStepSize() const override { return 1.0; }

private:
    LevelMeter* Meter() const { return static_cast<LevelMeter*>(widget()); }
};

QAccessibleInterface* MeterFactory(const QString&, QObject* object) {
    if (auto* meter = dynamic_cast<LevelMeter*>(object)) return new MeterAccessible(meter);
    return nullptr;
}

}  // namespace

QWidget* MakeMeter(QWidget* parent, const QString& name) {
    static const bool installed = (QAccessible::installFactory(MeterFactory), true);
    (void)installed;
    auto* meter = new LevelMeter(parent);
    meter->setAccessibleName(name);
    return meter;
}

bool MeterMessage(QWidget* widget, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* meter = dynamic_cast<LevelMeter*>(widget);
    if (!meter) return false;
    if (message == MTM_SETLEVEL) {
        meter->SetLevel(static_cast<int>(wParam), lParam != 0);
    } else if (message == MTM_SETPROGRESS) {
        meter->SetProgress(wParam == MTM_NOPROGRESS ? -1 : static_cast<int>(wParam));
    } else {
        return false;
    }
    return true;
}

}  // namespace user_internal
