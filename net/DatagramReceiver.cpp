#include "DatagramReceiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "RealTime.h"

namespace bv5 {

DatagramReceiver::DatagramReceiver(int fd, Limits limits, std::function<void()> wake,
                                   std::function<bool(const sockaddr*)> admit)
    : fd_(fd),
      limits_(limits),
      wake_(std::move(wake)),
      admit_(std::move(admit)),
      buffer_(static_cast<std::size_t>(kReceiveBatch) * kMaxDatagramBytes) {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
}

DatagramReceiver::~DatagramReceiver() {
    stop();
    if (stopFd_ != -1) ::close(stopFd_);
}

void DatagramReceiver::stop() {
    if (!thread_.joinable()) return;
    if (stopFd_ != -1) {
        const std::uint64_t one = 1;
        // An eventfd write of 1 cannot block or fail short of an overflow.
        [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof(one));
    } else {
        // Without the eventfd, shutting the socket down ends the thread's wait.
        ::shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
}

bool DatagramReceiver::take(qsizetype max, QList<QString>& out) {
    const std::lock_guard lock(mutex_);
    const qsizetype n = std::min(max, inbox_.size());
    for (qsizetype i = 0; i < n; ++i) {
        inboxChars_ -= inbox_.front().size();
        out.append(inbox_.takeFirst());
    }
    woken_ = !inbox_.isEmpty();
    return woken_;
}

qsizetype DatagramReceiver::pending() const {
    const std::lock_guard lock(mutex_);
    return inbox_.size();
}

void DatagramReceiver::run() {
    const realtime::EventPathThread onEventPath("bv5-receiver");
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) == -1) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0 && !readAvailable()) break;
    }
    // Reading ended on an error: wake the taker so that it sees it.
    bool wake = false;
    {
        const std::lock_guard lock(mutex_);
        if (!woken_) wake = woken_ = true;
    }
    if (wake && wake_) wake_();
}

bool DatagramReceiver::readAvailable() {
    for (;;) {
        int count = 0;
        switch (readBatch(true, count)) {
            case Batch::Ended:
                return false;
            case Batch::Empty:
                return true;
            case Batch::Full:
                break;
        }
        // A full batch: more may wait, unless we are asked to end.
        pollfd stop{stopFd_, POLLIN, 0};
        if (::poll(&stop, 1, 0) == 1) return true;
    }
}

bool DatagramReceiver::readHere(qsizetype max) {
    for (qsizetype read = 0; read < max;) {
        int count = 0;
        switch (readBatch(false, count)) {
            case Batch::Ended:
                return false;
            case Batch::Empty:
                return true;
            case Batch::Full:
                read += count;
                break;
        }
    }
    return true;
}

DatagramReceiver::Batch DatagramReceiver::readBatch(bool wake, int& count) {
    std::array<iovec, kReceiveBatch> parts{};
    std::array<mmsghdr, kReceiveBatch> messages{};
    std::array<sockaddr_storage, kReceiveBatch> senders{};
    QList<QString> batch;
    const std::lock_guard lock(readMutex_);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i] = {buffer_.data() + i * kMaxDatagramBytes, kMaxDatagramBytes};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int n = -1;
    do {
        n = ::recvmmsg(fd_, messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        const int error = errno;
        // A peer refusing our traffic (ICMP port unreachable) shows as a
        // refused or reset connection: reading ends, the owner closes.
        if (error == ECONNREFUSED || error == ECONNRESET) {
            error_ = error;
            return Batch::Ended;
        }
        return Batch::Empty;  // nothing more now, or an error that is ignored
    }
    count = n;
    for (int i = 0; i < n; ++i) {
        if (admit_ &&
            !admit_(reinterpret_cast<const sockaddr*>(&senders[static_cast<std::size_t>(i)]))) {
            continue;  // a sender the settings do not allow
        }
        const char* data = static_cast<const char*>(parts[static_cast<std::size_t>(i)].iov_base);
        const auto length = static_cast<qsizetype>(messages[static_cast<std::size_t>(i)].msg_len);
        // A datagram of spaces only, or an empty one, is not kept.
        bool blank = true;
        for (qsizetype j = 0; j < length && blank; ++j) blank = data[j] == ' ';
        // Latin-1 maps every byte to one character, whatever the peer sent.
        if (!blank) batch.append(QString::fromLatin1(data, length));
    }
    push(batch, wake);
    return n < kReceiveBatch ? Batch::Empty : Batch::Full;
}

void DatagramReceiver::push(QList<QString>& batch, bool wake) {
    if (batch.isEmpty()) return;
    bool wakeNow = false;
    long long dropped = 0;
    {
        const std::lock_guard lock(mutex_);
        for (QString& text : batch) {
            if (inbox_.size() >= limits_.items || inboxChars_ + text.size() > limits_.chars) {
                ++dropped;
                continue;
            }
            inboxChars_ += text.size();
            inbox_.append(std::move(text));
        }
        if (wake && !woken_ && !inbox_.isEmpty()) wakeNow = woken_ = true;
    }
    batch.clear();
    if (dropped != 0) dropped_ += dropped;
    if (wakeNow && wake_) wake_();
}

}  // namespace bv5
