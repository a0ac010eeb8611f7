#pragma once
// Operator messages as application-modal message boxes over the window. A box
// is opened and the call returns: no nested event loop runs while it is up.

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include "OperatorMessages.h"

namespace bv5 {

class QtMessages final : public OperatorMessages {
  public:
    // Boxes are centred on `parent` (may be null).
    explicit QtMessages(QWidget* parent = nullptr) : parent_(parent) {}

    void show(MessageIcon icon, const QString& title, const QString& text,
              std::function<void()> closed = {}) override;
    void askYesNo(const QString& title, const QString& text,
                  std::function<void(MessageAnswer)> answered) override;

  private:
    QPointer<QWidget> parent_;
};

// Loads Qt's own French texts (the boxes' buttons "Oui" and "Non", the edit
// menus) into the application, from Debian's qt6-translations-l10n; false
// when they are not installed (Qt's texts then stay in English).
bool InstallQtFrenchTranslations(QCoreApplication& app);

}  // namespace bv5
