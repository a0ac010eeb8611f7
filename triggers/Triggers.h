#pragma once
// The triggers at work: told each change of the inputs a read sees, every
// trigger of an input that went on or off (as its edge says) hands its
// message to its target at once, in table order, inside the read that saw
// the change. The targets send without waiting (Target.h).
//
// The first read after the start (and after forget(): the card stopped, or
// its reads failed) only sets the state: a contact already closed then fires
// nothing, so starting the program or the card never fires the show. That
// read is the first one to report a change, or the first one done
// (readDone()) if it saw none.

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

    // A change of the input word seen by a read (bit i for input i).
    void inputsChanged(std::uint32_t before, std::uint32_t now);
    // A read of the card's inputs worked (whether or not it saw a change).
    void readDone() { settling_ = false; }
    // The next read sets the state again without firing.
    void forget() { settling_ = true; }

  Q_SIGNALS:
    // A target sent, failed or dropped something.
    void countersChanged();

  private:
    void fire(const Trigger& trigger, bool level);
    Target* targetFor(const Trigger& trigger, bool level);

    std::vector<Trigger> table_;
    QNetworkAccessManager http_;
    std::vector<std::unique_ptr<Target>> targets_;
    bool settling_ = true;
    long long fired_ = 0;
};

}  // namespace bv5::triggers
