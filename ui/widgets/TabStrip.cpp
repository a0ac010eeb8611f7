#include "TabStrip.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace bv5 {

namespace {
constexpr int kTabPadding = 6;  // each side of a caption
}  // namespace

TabStrip::TabStrip(QWidget* parent) : QWidget(parent) {}

QWidget* TabStrip::addTab(const QString& caption) {
    auto* page = new QWidget(this);
    captions_.append(caption);
    pages_.push_back(page);
    if (current_ < 0) current_ = 0;
    page->setVisible(count() - 1 == current_);
    layoutPages();
    update();
    return page;
}

QString TabStrip::tabText(int index) const {
    return index >= 0 && index < count() ? captions_.at(index) : QString();
}

QWidget* TabStrip::page(int index) const {
    return index >= 0 && index < count() ? pages_[static_cast<std::size_t>(index)] : nullptr;
}

void TabStrip::setCurrentIndex(int index) {
    if (index < 0 || index >= count() || index == current_) return;
    // Show the new page before hiding the old one so that focus moves into it.
    pages_[static_cast<std::size_t>(index)]->show();
    if (current_ >= 0) pages_[static_cast<std::size_t>(current_)]->hide();
    current_ = index;
    update();
}

int TabStrip::headerHeight() const {
    return fontMetrics().height() + 6;
}

QRect TabStrip::pageRect() const {
    return rect().adjusted(1, headerHeight(), -1, -1);
}

QRect TabStrip::tabRect(int index) const {
    if (index < 0 || index >= count()) return {};
    // Each tab is as wide as its caption with some padding. The caption is
    // measured in bold, as the current tab shows it, so that no caption is cut
    // when its tab becomes current and the tabs stay in place. When the
    // captions do not fit, the padding shrinks first, then the width is shared
    // out evenly (and long captions are elided).
    // A caption's width is rounded up: the drawing elides a caption whose exact
    // width exceeds its room by a fraction of a pixel.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetricsF fm(bold);
    const int available = width() - 2;
    std::vector<int> widths;
    int textTotal = 0;
    for (const QString& caption : captions_) {
        widths.push_back(static_cast<int>(std::ceil(fm.horizontalAdvance(caption))));
        textTotal += widths.back();
    }
    const int padding = std::clamp((available - textTotal) / (2 * count()), 1, kTabPadding);
    int total = 0;
    for (int& w : widths) {
        w += 2 * padding;
        total += w;
    }
    if (total > available) std::fill(widths.begin(), widths.end(), available / count());
    int x = 1;
    for (int i = 0; i < index; ++i) x += widths[static_cast<std::size_t>(i)];
    return QRect(x, 0, widths[static_cast<std::size_t>(index)], headerHeight());
}

void TabStrip::layoutPages() {
    const QRect area = pageRect();
    for (QWidget* page : pages_) page->setGeometry(area);
}

void TabStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int header = headerHeight();
    const QColor border(0x7f, 0x9d, 0xb9);
    p.fillRect(pageRect(), palette().color(QPalette::Window));

    for (int i = 0; i < count(); ++i) {
        const QRect tab = tabRect(i);
        const bool current = i == current_;
        const QRect shape = current ? tab.adjusted(0, 0, -1, 0) : tab.adjusted(0, 2, -1, -1);
        p.fillRect(shape, current ? QColor(Qt::white) : QColor(0xdd, 0xe6, 0xf0));
        p.setPen(border);
        p.drawLine(shape.topLeft(), shape.topRight());
        p.drawLine(shape.topLeft(), shape.bottomLeft());
        p.drawLine(shape.topRight(), shape.bottomRight());
        QFont f = font();
        f.setBold(current);
        p.setFont(f);
        p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                 QPalette::WindowText));
        const QString text =
            QFontMetrics(f).elidedText(captions_.at(i), Qt::ElideRight, tab.width() - 2);
        p.drawText(shape, Qt::AlignCenter, text);
    }

    // Page border, open under the current tab.
    p.setPen(border);
    const QRect page = rect().adjusted(0, header - 1, -1, -1);
    const QRect cur = tabRect(current_);
    p.drawLine(page.topLeft(), QPoint(cur.isValid() ? cur.left() : page.right(), page.top()));
    if (cur.isValid()) p.drawLine(QPoint(cur.right() - 1, page.top()), page.topRight());
    p.drawLine(page.topLeft(), page.bottomLeft());
    p.drawLine(page.bottomLeft(), page.bottomRight());
    p.drawLine(page.topRight(), page.bottomRight());
}

void TabStrip::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    for (int i = 0; i < count(); ++i) {
        if (tabRect(i).contains(event->position().toPoint())) {
            setCurrentIndex(i);
            Q_EMIT tabActivated(i);
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

void TabStrip::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutPages();
}

void TabStrip::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        layoutPages();
        update();
    }
}

}  // namespace bv5
