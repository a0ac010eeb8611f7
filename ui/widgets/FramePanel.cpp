/*
 * Draws a white frame with a one-pixel border and an optional bold caption on a horizontal
 * gradient band. bandHeight comes from the bold font's metrics, and contentRect is the area left
 * inside the border and below the band. An optional band widget is placed again after each resize,
 * font change or enable change, so it stays at the right end of the band.
 */
#include "FramePanel.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

namespace bv5 {

namespace {
constexpr int kBorder = 1;
}  // namespace

FramePanel::FramePanel(const QString& caption, QWidget* parent)
    : QFrame(parent), caption_(caption) {
    // White background, inherited by the controls inside so that check boxes
    // and labels blend with the panel.
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);
    setAutoFillBackground(true);
}

void FramePanel::setCaption(const QString& caption) {
    caption_ = caption;
    update();
}

int FramePanel::bandHeight() const {
    if (caption_.isEmpty()) return 0;
    QFont bold = font();
    bold.setBold(true);
    // The band is 4 px taller than the bold text. For example, a bold height of 13 gives a band of
    // 17.
    return QFontMetrics(bold).height() + 4;
}

QRect FramePanel::contentRect() const {
    // Without a caption, the band height is 0 and only the border is removed.
    return rect().adjusted(kBorder, kBorder + bandHeight(), -kBorder, -kBorder);
}

void FramePanel::setBandWidget(QWidget* widget, int width) {
    bandWidget_ = widget;
    bandWidgetWidth_ = width;
    placeBandWidget();
}

void FramePanel::placeBandWidget() {
    if (!bandWidget_) return;
    // The band is at least 16 px high, so a band widget on a panel without a caption still gets a
    // 14 px height.
    const int band = std::max(bandHeight(), 16);
    // The widget sits 1 px inside the border on the right and at the top. For example, a width of
    // 200 with a 92 px widget gives x = 106 and y = 2.
    bandWidget_->setGeometry(width() - kBorder - 1 - bandWidgetWidth_, kBorder + 1,
                             bandWidgetWidth_, band - 2);
}

void FramePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);

    const int band = bandHeight();
    if (band > 0) {
        const QRect bandRect(kBorder, kBorder, width() - 2 * kBorder, band);
        QLinearGradient gradient(bandRect.topLeft(), bandRect.topRight());
        if (isEnabled()) {
            gradient.setColorAt(0.0, QColor(0x1c, 0x4d, 0xa8));
            gradient.setColorAt(1.0, QColor(0xa9, 0xc9, 0xf2));
        } else {
            gradient.setColorAt(0.0, QColor(0x80, 0x8c, 0xa3));
            gradient.setColorAt(1.0, QColor(0xd6, 0xdd, 0xe8));
        }
        p.fillRect(bandRect, gradient);

        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        p.setPen(isEnabled() ? QColor(Qt::white) : QColor(0xe8, 0xe8, 0xe8));
        // The caption text is inset 4 px on each side and centred vertically in the band.
        p.drawText(bandRect.adjusted(4, 0, -4, 0), Qt::AlignLeft | Qt::AlignVCenter, caption_);
    }

    p.setPen(QColor(0x7f, 0x9d, 0xb9));
    // The rect is shrunk by one pixel, so the outline's right and bottom edges stay inside the
    // widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void FramePanel::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    placeBandWidget();
}

void FramePanel::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    // Enabling changes the band colours, and a font change changes the band height.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange) {
        placeBandWidget();
        update();
    }
}

}  // namespace bv5
