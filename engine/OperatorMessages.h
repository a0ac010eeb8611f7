#pragma once
// Messages to the operator: a box titled with the window's caption. The window
// shows real boxes; headless runs write them to standard error; tests record.

#include <QString>
#include <functional>
#include <vector>

namespace bv5 {

enum class MessageIcon { Critical, Information, Question };
enum class MessageAnswer { Ok, Yes, No };

// Neither call waits for the operator: a box stays up, modal, while the
// program goes on (ticks, arrivals), and what follows the operator's answer
// runs when it comes. Nothing runs a nested event loop for a box.
class OperatorMessages {
  public:
    virtual ~OperatorMessages() = default;
    // An OK box. closed, when given, runs once the operator has closed it.
    virtual void show(MessageIcon icon, const QString& title, const QString& text,
                      std::function<void()> closed = {}) = 0;
    // A Yes/No box whose default button is Yes; answered runs with the answer.
    virtual void askYesNo(const QString& title, const QString& text,
                          std::function<void(MessageAnswer)> answered) = 0;
};

// Writes "title: text" on standard error and takes the default answer at once.
class StderrMessages final : public OperatorMessages {
  public:
    void show(MessageIcon icon, const QString& title, const QString& text,
              std::function<void()> closed = {}) override;
    void askYesNo(const QString& title, const QString& text,
                  std::function<void(MessageAnswer)> answered) override;
};

// Keeps every message; closes boxes and answers questions at once, with a
// preset answer.
class RecordedMessages final : public OperatorMessages {
  public:
    struct Entry {
        MessageIcon icon;
        QString title;
        QString text;
    };
    void show(MessageIcon icon, const QString& title, const QString& text,
              std::function<void()> closed = {}) override;
    void askYesNo(const QString& title, const QString& text,
                  std::function<void(MessageAnswer)> answered) override;

    std::vector<Entry> entries;
    MessageAnswer answer = MessageAnswer::Yes;
};

}  // namespace bv5
