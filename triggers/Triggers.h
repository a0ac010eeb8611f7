#pragma once
// The triggers at work: each read of the inputs is compared with the one
// before, and every trigger of an input that went on or off (as its edge
// says) hands its message to its target at once, in table order, in the
// read that saw the change. The targets send without waiting (Target.h).
//
// The first read after a start (and after forget(): the card stopped, or its
// reads failed) only sets the state: a contact already closed then fires
// nothing, so starting the program never fires the show.

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "TriggerTable.h"

namespace bv5::triggers {

class Target;

class Triggers : public QObject {
    Q_OBJECT
  public:
    explicit Triggers(std::vector<Trigger> table, QObject* parent = nullptr);
    ~Triggers() override;

    const std::vector<Trigger>& table() const { return table_; }
    // The targets, in the order the table first names them.
    QList<const Target*> targets() const;
    // Triggers fired since the start.
    long long fired() const { return fired_; }

    // The input word of a successful read (bit i for input i).
    void inputsRead(std::uint32_t word);
    // The next read sets the state again without firing.
    void forget() { known_ = false; }

  Q_SIGNALS:
    // A target sent, failed or dropped something.
    void countersChanged();

  private:
    void fire(const Trigger& trigger, bool level);
    Target* targetFor(const Trigger& trigger, bool level);

    std::vector<Trigger> table_;
    QNetworkAccessManager http_;
    std::vector<std::unique_ptr<Target>> targets_;
    bool known_ = false;
    std::uint32_t word_ = 0;
    long long fired_ = 0;
};

}  // namespace bv5::triggers
