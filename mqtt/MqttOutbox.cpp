/*
 * Keeps one entry per topic in a vector, in the order topics were first set, with a hash from
 * topic to index. It also keeps a count of marked entries and a cursor with no marked entry before
 * it: set and markAll mark entries and pull the cursor back, and take walks forward from it. All
 * of this state is under one mutex. The wake callback is copied out and called only after the lock
 * is released, so it may call back into the outbox.
 */
#include "MqttOutbox.h"

namespace bv5 {

void MqttOutbox::setWake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
}

void MqttOutbox::set(const QString& topic, const QByteArray& payload, bool retain) {
    {
        std::lock_guard lock(mutex_);
        const auto found = index_.constFind(topic);
        if (found == index_.constEnd()) {
            index_.insert(topic, entries_.size());
            entries_.push_back({{topic, payload, retain}, true});
            ++marked_;
        } else {
            Entry& entry = entries_[found.value()];
            // The same payload and retain flag marks nothing and wakes nobody, whether or not the
            // entry is still marked.
            if (entry.message.payload == payload && entry.message.retain == retain) return;
            entry.message.payload = payload;
            entry.message.retain = retain;
            // An entry already marked is sent with its new payload by the take still to come, so
            // there is no second wake.
            if (entry.marked) return;
            entry.marked = true;
            ++marked_;
            // The newly marked entry may lie before the cursor; moving the cursor back keeps the
            // rule that nothing marked lies before it.
            cursor_ = std::min(cursor_, found.value());
        }
    }
    wake();
}

void MqttOutbox::markAll() {
    {
        std::lock_guard lock(mutex_);
        for (Entry& entry : entries_) entry.marked = true;
        marked_ = entries_.size();
        cursor_ = 0;
    }
    wake();
}

bool MqttOutbox::take(Message& message) {
    std::lock_guard lock(mutex_);
    if (marked_ == 0) return false;
    for (; cursor_ < entries_.size(); ++cursor_) {
        Entry& entry = entries_[cursor_];
        if (!entry.marked) continue;
        entry.marked = false;
        --marked_;
        message = entry.message;
        // The next take starts after the entry just taken, so each call returns the next marked
        // topic in order.
        ++cursor_;
        return true;
    }
    return false;
}

std::size_t MqttOutbox::topics() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t MqttOutbox::marked() const {
    std::lock_guard lock(mutex_);
    return marked_;
}

void MqttOutbox::wake() {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
    }
    if (wake) wake();
}

}  // namespace bv5
