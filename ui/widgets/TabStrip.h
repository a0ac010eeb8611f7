#pragma once
// A tab strip: a row of captioned tabs over a page area. Only the page of the
// current tab is shown; the others are hidden and take no input. Picking a tab
// with the mouse makes it current and emits tabActivated; setting the current
// tab from code emits nothing.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <vector>

namespace bv5 {

class TabStrip : public QWidget {
    Q_OBJECT
  public:
    explicit TabStrip(QWidget* parent = nullptr);

    // Adds a tab and returns its page, on which the tab's controls go.
    QWidget* addTab(const QString& caption);

    int count() const { return static_cast<int>(pages_.size()); }
    QString tabText(int index) const;
    QWidget* page(int index) const;
    int currentIndex() const { return current_; }
    // Shows the page of tab `index`; an index out of range is ignored.
    void setCurrentIndex(int index);

    // The header rectangle of tab `index`, in this widget's coordinates.
    QRect tabRect(int index) const;
    // The rectangle that every page fills.
    QRect pageRect() const;
    int headerHeight() const;

  Q_SIGNALS:
    // The operator picked tab `index`.
    void tabActivated(int index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void layoutPages();

    QStringList captions_;
    std::vector<QWidget*> pages_;
    int current_ = -1;
};

}  // namespace bv5
