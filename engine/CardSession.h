#pragma once
// The card's run, as the program knows it: started or stopped (cmdActive),
// whether the polling runs (Timer1, on while a started card has input
// ports), whether its reads fail (away), and the words that pass between the
// program and the card: the inputs last read, the outputs last written and
// what the card reads back of them. Whoever needs to know whether the card
// runs asks here; nothing reads a caption or a switch to learn it.
//
// Each change is signalled as it happens, synchronously, by the part that
// makes it: the polling cycle for the inputs and the reads that fail, the card
// handlers for the start, the stop, the writes and the read-back.

#include <QDateTime>
#include <QObject>
#include <cstdint>

namespace bv5 {

enum class CardRun { Stopped, Running, Away };

class CardSession : public QObject {
    Q_OBJECT
  public:
    explicit CardSession(QObject* parent = nullptr);

    // Started (running or away): between a start and a stop of cmdActive.
    bool running() const { return started_; }
    // The polling runs (Timer1 on): started, with input ports to read.
    bool polling() const { return polling_; }
    CardRun state() const;
    // When the card entered its present state (the start of the program for
    // a card never started).
    const QDateTime& since() const { return since_; }
    // Since when its reads fail; null while they work. Kept over a stop: the
    // inputs shown are still the last ones read.
    const QDateTime& awaySince() const { return awaySince_; }

    void start(bool polls);
    void stop();
    // A read failed (away true, at the time given) or worked again.
    void setAway(bool away, const QDateTime& at = QDateTime::currentDateTime());

    // The input positions scanned at the last successful read, bit i for
    // input i.
    std::uint32_t inputWord() const { return inputWord_; }
    void setInputWord(std::uint32_t word);

    // The output word last written (the switches as the card was told them).
    std::uint32_t outputWord() const { return outputWord_; }
    void setOutputWord(std::uint32_t word);

    // What the card reads back of its outputs. Where it cannot, or before it
    // has read back the word last written, readBack() is the word written
    // and mismatch() 0.
    bool readBackSupported() const { return readBackSupported_; }
    std::uint32_t readBack() const { return readBack_; }
    std::uint32_t mismatch() const { return mismatch_; }      // outputs that differ now
    std::uint64_t mismatches() const { return mismatches_; }  // read backs that differed
    void setReadBack(bool supported, std::uint32_t readBack, std::uint32_t mismatch,
                     std::uint64_t mismatches);

  Q_SIGNALS:
    // Started, stopped, away or back (state(), since(), awaySince(), polling()).
    void stateChanged();
    // Every change of a word, with the word before it.
    void inputWordChanged(quint32 before, quint32 now);
    void outputWordChanged(quint32 before, quint32 now);
    // The read-back, its mismatch or whether it is supported changed.
    void readBackChanged();

  private:
    void enter(CardRun before);

    bool started_ = false;
    bool polling_ = false;
    QDateTime since_;
    QDateTime awaySince_;
    std::uint32_t inputWord_ = 0;
    std::uint32_t outputWord_ = 0;
    bool readBackSupported_ = false;
    std::uint32_t readBack_ = 0;
    std::uint32_t mismatch_ = 0;
    std::uint64_t mismatches_ = 0;
};

}  // namespace bv5
