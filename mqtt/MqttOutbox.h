#pragma once
// What the program has to say on the broker: the latest payload of every topic
// it publishes, each marked while the broker has not been sent it. The window's
// thread sets payloads; the client's thread takes the marked ones and sends
// them. A topic changed ten times while the broker was slow or away is sent
// once, with its last payload, so the backlog never holds more than one
// message per topic, and a (re)connect marks every topic again: the broker
// then holds the whole state whatever it lost.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <functional>
#include <mutex>
#include <vector>

namespace bv5 {

class MqttOutbox {
  public:
    struct Message {
        QString topic;
        QByteArray payload;
        bool retain = true;
    };

    // Called (under no lock of the outbox) when a topic is newly marked: the
    // client wakes its thread there.
    void setWake(std::function<void()> wake);

    // Sets the latest payload of a topic; marks it unless it already held
    // exactly that payload and was sent. New topics keep the order they were
    // first set in, which is the order of a full resend.
    void set(const QString& topic, const QByteArray& payload, bool retain = true);
    // Marks every topic (after a (re)connect, or the automation system's
    // birth message).
    void markAll();
    // The first marked topic in order, unmarked; false when none is marked.
    bool take(Message& message);
    std::size_t topics() const;
    std::size_t marked() const;

  private:
    struct Entry {
        Message message;
        bool marked = true;
    };
    void wake();

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    QHash<QString, std::size_t> index_;
    std::size_t marked_ = 0;
    std::size_t cursor_ = 0;  // no marked entry before it
    std::function<void()> wake_;
};

}  // namespace bv5
