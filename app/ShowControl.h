#pragma once
// The show-control interfaces, both opt-in and read once at start-up: the
// triggers of the settings' [Declencheurs] section (an input edge sends OSC,
// HTTP or UDP to the show) and the OSC listener of [OSC] (OSC messages become
// output commands). With neither section nothing here sends or listens.
//
// An adapter, not a second engine: it is told each read of the inputs, and
// hands each OSC command, with its source, to the command entry the
// application object gives it, where the rules of a UDP command apply.

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

#include "OscSettings.h"

namespace bv5 {

class IniDocument;

namespace osc {
class OscListener;
}
namespace triggers {
class Triggers;
}

class ShowControl : public QObject {
    Q_OBJECT
  public:
    // Reads both sections and logs what they set up and any line not taken.
    explicit ShowControl(const IniDocument& settings, QObject* parent = nullptr);
    ~ShowControl() override;

    bool hasTriggers() const { return triggers_ != nullptr; }
    bool hasListener() const { return listener_ != nullptr; }

    // Which senders may command over OSC (the allowed senders).
    void setAdmit(std::function<bool(const QHostAddress&)> admit);
    // Opens the OSC listener, when there is one; false (logged) when it cannot.
    bool start();

    // A change of the inputs seen by a read; a read that worked; the card
    // stopped or its reads failed (Triggers.h).
    void inputsChanged(quint32 before, quint32 now);
    void readDone();
    void forget();

    // Adds the show-control parts of --status (only those configured).
    void addStatus(QJsonObject& status) const;

    const triggers::Triggers* triggers() const { return triggers_.get(); }
    const osc::OscListener* listener() const { return listener_.get(); }

  Q_SIGNALS:
    // One command for the command entry, with its source ("OSC 10.0.0.30").
    void command(const QString& text, const QString& source);

  private:
    std::unique_ptr<triggers::Triggers> triggers_;
    osc::ListenOptions listen_;
    std::unique_ptr<osc::OscListener> listener_;
};

// The lines of the text --status for the parts addStatus gave (none when
// none is configured).
QStringList ShowControlStatusLines(const QJsonObject& status);

}  // namespace bv5
