#pragma once
// Messages to the operator: a box titled with the window's caption. The window
// shows real boxes; headless runs write them to standard error; tests record.

#include <QString>
#include <vector>

namespace bv5 {

enum class MessageIcon { Critical, Information, Question };
enum class MessageAnswer { Ok, Yes, No };

class OperatorMessages {
  public:
    virtual ~OperatorMessages() = default;
    // An OK box. Returns when the operator has closed it.
    virtual void show(MessageIcon icon, const QString& title, const QString& text) = 0;
    // A Yes/No box whose default button is Yes.
    virtual MessageAnswer askYesNo(const QString& title, const QString& text) = 0;
};

// Writes "title: text" on standard error and takes the default answer.
class StderrMessages final : public OperatorMessages {
  public:
    void show(MessageIcon icon, const QString& title, const QString& text) override;
    MessageAnswer askYesNo(const QString& title, const QString& text) override;
};

// Keeps every message; answers questions with a preset answer.
class RecordedMessages final : public OperatorMessages {
  public:
    struct Entry {
        MessageIcon icon;
        QString title;
        QString text;
    };
    void show(MessageIcon icon, const QString& title, const QString& text) override;
    MessageAnswer askYesNo(const QString& title, const QString& text) override;

    std::vector<Entry> entries;
    MessageAnswer answer = MessageAnswer::Yes;
};

}  // namespace bv5
