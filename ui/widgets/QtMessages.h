#pragma once
// Operator messages as modal message boxes over the window.

#include <QPointer>
#include <QWidget>

#include "OperatorMessages.h"

namespace bv5 {

class QtMessages final : public OperatorMessages {
  public:
    // Boxes are centred on `parent` (may be null).
    explicit QtMessages(QWidget* parent = nullptr) : parent_(parent) {}

    void show(MessageIcon icon, const QString& title, const QString& text) override;
    MessageAnswer askYesNo(const QString& title, const QString& text) override;

  private:
    QPointer<QWidget> parent_;
};

}  // namespace bv5
