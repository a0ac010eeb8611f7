#pragma once
// The receiving thread of the listening socket. It only reads: batches of
// datagrams (recvmmsg) go into a bounded inbox that the window's thread takes
// from at its read event. So the socket is read while the window's thread is
// busy (a long drain, a notification), and a burst does not overflow the
// kernel's receive buffer, whose size an ordinary user cannot raise past the
// system's cap.
//
// The window's thread may read the socket too (readHere), when its event loop
// sees it readable: a datagram that comes while that thread is idle is then
// taken on its own wake-up, without waiting for the receiving thread to run
// and wake it (on a busy processor each wake-up of a thread can cost
// milliseconds). Each read and the queueing of what it read happen under one
// lock, so the inbox keeps the socket's order whichever thread reads.

#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct sockaddr;

namespace bv5 {

class DatagramReceiver {
  public:
    // Longest datagram kept; the bytes beyond are dropped.
    static constexpr int kMaxDatagramBytes = 1024;
    // Datagrams read by one system call.
    static constexpr int kReceiveBatch = 64;

    struct Limits {
        qsizetype items = 0;
        qsizetype chars = 0;
    };

    // Starts reading fd (a non-blocking datagram socket that stays open until
    // stop() returns). wake runs on the receiving thread when datagrams wait
    // and the taker has not been woken for them yet; it must only post.
    // admit, when given, runs on the receiving thread for each datagram with
    // its sender's address: a datagram it refuses is dropped unread.
    DatagramReceiver(int fd, Limits limits, std::function<void()> wake,
                     std::function<bool(const sockaddr*)> admit = {});
    ~DatagramReceiver();
    DatagramReceiver(const DatagramReceiver&) = delete;
    DatagramReceiver& operator=(const DatagramReceiver&) = delete;

    // Ends the thread and waits for it. Whatever was read stays to be taken.
    void stop();

    // Reads what the socket holds, up to about max datagrams, into the inbox,
    // on the calling thread; the receiving thread may be reading meanwhile.
    // False when reading must end (error() says why).
    bool readHere(qsizetype max);

    // Moves up to max datagrams, oldest first, to the end of out. Returns true
    // when more wait: the taker is then not woken again for them and should
    // come back by itself.
    bool take(qsizetype max, QList<QString>& out);

    // Datagrams read but not taken yet.
    qsizetype pending() const;
    // Datagrams dropped because the inbox was full.
    long long dropped() const { return dropped_.load(); }
    // The errno of the read error that ended the reading (a refused or reset
    // connection), 0 while reading goes on.
    int error() const { return error_.load(); }

  private:
    enum class Batch {
        Full,   // a whole batch: more may wait
        Empty,  // the socket had no more for now
        Ended,  // a refused or reset connection: reading ends
    };
    void run();
    // Reads until the socket has nothing more; false when reading must end.
    bool readAvailable();
    // One recvmmsg and the queueing of what it read, under readMutex_.
    // count: the datagrams read (kept or not). wake: wake the taker.
    Batch readBatch(bool wake, int& count);
    void push(QList<QString>& batch, bool wake);

    const int fd_;
    const Limits limits_;
    const std::function<void()> wake_;
    const std::function<bool(const sockaddr*)> admit_;
    int stopFd_ = -1;  // an eventfd that ends the thread's wait

    // Held by a reader from its recvmmsg until what it read is queued.
    std::mutex readMutex_;
    std::vector<char> buffer_;  // kReceiveBatch datagrams, under readMutex_

    mutable std::mutex mutex_;
    QList<QString> inbox_;
    qsizetype inboxChars_ = 0;
    bool woken_ = false;  // a wake is outstanding: the taker will come

    std::atomic<long long> dropped_{0};
    std::atomic<int> error_{0};
    std::thread thread_;
};

}  // namespace bv5
