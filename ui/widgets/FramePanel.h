#pragma once
// A white frame panel with its caption in bold on a blue gradient band along
// the top. A widget may sit at the right end of the band (a port list, say).
// Disabling the panel disables everything inside it.

#include <QFrame>
#include <QPointer>
#include <QString>

namespace bv5 {

class FramePanel : public QFrame {
    Q_OBJECT
  public:
    explicit FramePanel(const QString& caption, QWidget* parent = nullptr);

    QString caption() const { return caption_; }
    void setCaption(const QString& caption);

    // Height of the caption band; 0 for a panel without caption.
    int bandHeight() const;
    // The area below the band and inside the border, where the controls go.
    QRect contentRect() const;
    // Keeps `widget` (a child of this panel) at the right end of the band.
    void setBandWidget(QWidget* widget, int width);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void placeBandWidget();

    QString caption_;
    QPointer<QWidget> bandWidget_;
    int bandWidgetWidth_ = 0;
};

}  // namespace bv5
