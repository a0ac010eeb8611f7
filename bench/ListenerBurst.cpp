// bench_listener_burst [N]: a peer sends N datagrams of 60 bytes back to back
// to the listener while the program's 50 ms tick keeps the thread busy; prints
// how many reached the arrival queue, the receive buffer the system granted,
// and the memory one queued message costs.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "CardSession.h"
#include "Inbox.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "PollingCycle.h"
#include "UdpListener.h"

namespace {

constexpr int kPayloadBytes = 60;
constexpr int kQueuedForMemory = 100000;
constexpr int kBusyMsPerTick = 20;
constexpr int kQuietMsBeforeGivingUp = 2000;

long ResidentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

QByteArray Payload(int i) {
    QByteArray payload = QByteArray::number(i).rightJustified(8, '0');
    payload.append(QByteArray(kPayloadBytes - payload.size(), 'p'));
    return payload;
}

// Appends many 60-character messages to a queue and reports what they cost.
void MeasureQueuedMessage() {
    bv5::PanelState panel;
    bv5::CardSession session;
    bv5::Inbox inbox(panel, session);
    QList<QString> texts;  // built first, so only the queue's own cost is measured
    texts.reserve(kQueuedForMemory);
    for (int i = 0; i < kQueuedForMemory; ++i) texts.append(QString::fromLatin1(Payload(i)));

    // Copies of the texts would share their data: the queue gets fresh ones.
    malloc_trim(0);
    const long rssBefore = ResidentBytes();
    const size_t heapBefore = mallinfo2().uordblks;
    for (const QString& text : texts) inbox.append(QString(text.constData(), text.size()));
    const long rssAfter = ResidentBytes();
    const size_t heapAfter = mallinfo2().uordblks;

    std::printf("queued %d messages of %d characters\n", kQueuedForMemory, kPayloadBytes);
    std::printf("  resident memory: +%ld bytes, %.1f bytes per message\n", rssAfter - rssBefore,
                double(rssAfter - rssBefore) / kQueuedForMemory);
    std::printf("  heap in use:     +%zu bytes, %.1f bytes per message\n", heapAfter - heapBefore,
                double(heapAfter - heapBefore) / kQueuedForMemory);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::atoi(argv[1]) : 5000;
    if (total <= 0) {
        std::fprintf(stderr, "usage: bench_listener_burst [N > 0]\n");
        return 2;
    }

    bv5::PanelState panel;
    bv5::StderrMessages messages;
    bv5::CardSession session;
    bv5::Inbox inbox(panel, session);
    bv5::UdpListener listener(panel, messages, bv5::Inbox::kBound);
    QObject::connect(&panel, &bv5::PanelState::clicked, &listener, [&](bv5::Control control, int) {
        if (control == bv5::Control::CheckEcoute) listener.CheckEcoute_Click();
    });
    // As the program wires them: the listener carries, the inbox admits.
    QObject::connect(&listener, &bv5::UdpListener::arrived, &inbox, &bv5::Inbox::admit);
    QObject::connect(&listener, &bv5::UdpListener::dropped, &inbox, &bv5::Inbox::noteDropped);
    // The card runs: arrivals are queued for the polling cycle.
    session.start(true);
    panel.setText(bv5::Control::TexteAdresseEcoute, QStringLiteral("127.0.0.2"));
    panel.setText(bv5::Control::TextePortEcoute, QStringLiteral("0"));
    panel.setValue(bv5::Control::CheckEcoute, 1);
    if (listener.socketHandle() == -1) return 1;
    const std::uint16_t port = listener.localPort();

    // The program's tick: drain the queue as the polling cycle does, then keep
    // the thread busy as a card read and the sends would.
    long drained = 0;
    int ticks = 0;
    QTimer tick;
    tick.setInterval(bv5::PollingCycle::kTimer1IntervalMs);
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        ++ticks;
        bv5::Arrival arrival;
        while (inbox.takeFirst(arrival)) ++drained;
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMsPerTick));
    });
    tick.start();

    std::atomic<bool> senderDone{false};
    std::atomic<int> sendFailures{0};
    std::atomic<qint64> sendNs{0};
    std::thread peer([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < total; ++i) {
            const QByteArray payload = Payload(i);
            if (::send(fd, payload.constData(), payload.size(), 0) != payload.size())
                ++sendFailures;
        }
        sendNs = clock.nsecsElapsed();
        ::close(fd);
        senderDone = true;
    });

    QElapsedTimer burst;
    burst.start();
    qint64 lastProgressMs = 0;
    long lastSeen = 0;
    qint64 allInMs = -1;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        const long seen = drained + inbox.size();
        if (seen != lastSeen) {
            lastSeen = seen;
            lastProgressMs = burst.elapsed();
        }
        if (seen >= total) {
            allInMs = burst.elapsed();
            app.quit();
        } else if (senderDone && burst.elapsed() - lastProgressMs > kQuietMsBeforeGivingUp) {
            app.quit();
        }
    });
    watch.start();
    app.exec();
    peer.join();

    const long received = drained + inbox.size();
    std::printf("received %ld of %d\n", received, total);
    std::printf("  datagrams of %d bytes, %d send failures, sent in %.1f ms\n", kPayloadBytes,
                sendFailures.load(), double(sendNs.load()) / 1e6);
    if (allInMs >= 0) std::printf("  all in the arrival queue after %lld ms\n", allInMs);
    std::printf("  busy %d ms of every %d ms tick, %d ticks\n", kBusyMsPerTick,
                bv5::PollingCycle::kTimer1IntervalMs, ticks);
    std::printf("effective SO_RCVBUF: %d bytes\n", listener.receiveBufferSize());

    panel.setValue(bv5::Control::CheckEcoute, 0);
    MeasureQueuedMessage();
    return received == total ? 0 : 1;
}
