#pragma once
// What the Modbus backend tests share: waiting for a condition, the card log
// lines a test watches, and reads of the module's input port (board 0, port 0).

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CardBackend.h"

namespace bv5::test {

// Polls the condition every 10 ms until it holds or the seconds have passed.
inline bool Eventually(const std::function<bool()>& condition, int seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The log lines of category "bv5.card" while the object lives.
class CardLog {
  public:
    CardLog() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        previous_ = qInstallMessageHandler(&CardLog::handle);
    }
    ~CardLog() { qInstallMessageHandler(previous_); }
    CardLog(const CardLog&) = delete;
    CardLog& operator=(const CardLog&) = delete;

    // How many lines hold text.
    int count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const std::string& line : lines_) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const std::string& line : lines_) text += line + '\n';
        return text;
    }

  private:
    static void handle(QtMsgType, const QMessageLogContext& context, const QString& message) {
        if (context.category == nullptr || std::string(context.category) != "bv5.card") return;
        std::lock_guard lock(mutex_);
        lines_.push_back(message.toStdString());
    }
    static inline std::mutex mutex_;
    static inline std::vector<std::string> lines_;
    QtMessageHandler previous_ = nullptr;
};

// The input port reads, and reads expected.
inline bool ReadsOk(CardBackend& backend, std::uint32_t expected) {
    std::uint32_t word = 0;
    return backend.readPort(0, 0, word).ok() && word == expected;
}

// The text of the input port's read failure; empty when it reads.
inline std::string ReadError(CardBackend& backend) {
    std::uint32_t word = 0;
    const BackendError e = backend.readPort(0, 0, word);
    return e.ok() ? std::string() : e.text;
}

// Polls the input port for a while: whether it ever read.
inline bool EverReadsOk(CardBackend& backend, std::chrono::milliseconds during) {
    const auto end = std::chrono::steady_clock::now() + during;
    while (std::chrono::steady_clock::now() < end) {
        std::uint32_t word = 0;
        if (backend.readPort(0, 0, word).ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace bv5::test
