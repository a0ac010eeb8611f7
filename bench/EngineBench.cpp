// bench_engine [COUNT]: the cost of one received message in the engine, from
// the arrival queue through its journal line and its handling, with the
// simulated card behind the output switches (a card write logs a line and
// wakes the card's waiters). COUNT messages of each kind (default 200000) are
// queued and drained; prints the time per message, best of five.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "CardOperations.h"
#include "CardSession.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "OperatorMessages.h"
#include "PanelState.h"
#include "SimulatedCard.h"

namespace {

struct Engine {
    explicit Engine(const QString& dir) : card(dir) {
        bv5::ConnectPanelClicks(panel, ops, &panel);
        ops.InitialiseDriver();
        ops.EnumerateBoards();
        panel.setValue(bv5::Control::cbxBoardNo, 0);
        // Every association row gets the same three choices and starts on the first, so only row 0
        // is associated.
        for (int r = 0; r < bv5::kAssociationRows; ++r) {
            panel.setItems(
                bv5::Control::ComboContactAssocie, r,
                {QStringLiteral("Aucun"), QStringLiteral("Port 00"), QStringLiteral("Port 01")});
            panel.setValue(bv5::Control::ComboContactAssocie, r, 0);
        }
        panel.setValue(bv5::Control::ComboContactAssocie, 0, 1);  // port 00 drives outputs 0 and 1
        panel.setValue(bv5::AssociationMask(0), 0, 1);
        panel.setValue(bv5::AssociationMask(0), 1, 1);
        panel.setText(bv5::Control::TexteAdresseReponse, 0, QStringLiteral("10.0.0.1"));
        panel.setText(bv5::Control::TextePortReponse, 0, QStringLiteral("6000"));
        // A one-hour slice budget, far longer than any timed drain here.
        inbound.setSliceBudget(std::chrono::hours(1));
    }
    // Members are built in declaration order: ops, inbox and inbound take references to members
    // declared above them, so this order must stay.
    bv5::PanelState panel;
    bv5::CardSession session;
    bv5::SimulatedCard card;
    bv5::RecordedMessages messages;
    bv5::CardOperations ops{panel, session, card, messages};
    bv5::Inbox inbox{panel, session};
    bv5::InboundMessages inbound{panel, inbox};
};

// Each of five rounds queues the whole list, times one drain and keeps the lowest time per
// message; for example 200000 messages drained in 40 ms give 200 ns each.
double NsPerMessage(Engine& engine, const QStringList& messages) {
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < 5; ++round) {
        for (const QString& m : messages) engine.inbox.append(m);
        QElapsedTimer clock;
        clock.start();
        engine.inbound.DrainArrivalQueue();
        const double ns = static_cast<double>(clock.nsecsElapsed());
        best = std::min(best, ns / static_cast<double>(messages.size()));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A non-numeric or negative argument makes atoi give zero or less, which becomes 1.
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
    QTemporaryDir dir;
    // The simulated card is given this folder, so its default configuration is written before the
    // Engine is built.
    bv5::WriteSimConfig(dir.path(), bv5::SimConfig{});
    Engine engine(dir.path());

    // Eight prefix characters plus 496 pairs of two give a 1000-character command.
    QString longUnknown = QStringLiteral("R8U8Out:");
    for (int i = 0; i < 496; ++i) longUnknown += QStringLiteral("Z0");
    // Each kind queues count copies of one text, except the long one, which queues count / 100.
    const struct {
        const char* name;
        QStringList messages;
    } kinds[] = {
        {"no command (garbage)", QStringList(count, QStringLiteral("#garbage 1234"))},
        {"R8U8Out: unknown port letters (changes nothing)",
         QStringList(count, QStringLiteral("R8U8Out:Z1Y0"))},
        {"R8U8Out: the output word it already has (changes nothing)",
         QStringList(count, QStringLiteral("R8U8Out:C0"))},
        {"R8U8Out: 496 pairs of unknown letters", QStringList(count / 100, longUnknown)},
        {"Link: already registered",
         QStringList(count, QStringLiteral("Link:<A:10.0.0.1><P:6000>"))},
        {"Link: junk tags, a free row matches the empty pair",
         QStringList(count, QStringLiteral("Link:<X:junk>"))},
    };
    // All kinds run on the same engine in this order, so any state one kind leaves is seen by the
    // next.
    std::printf("bench_engine: %d messages of each kind, best of five\n", count);
    for (const auto& kind : kinds) {
        std::printf("%-60s %8.2f us per message\n", kind.name,
                    NsPerMessage(engine, kind.messages) / 1000.0);
    }
    // A command that switches two outputs (two card writes), for comparison.
    QStringList toggles;
    // Commands alternate A1 and A0, so each one changes the outputs and costs card writes, unlike
    // the kinds above.
    for (int i = 0; i < count / 10; ++i) {
        toggles << (i % 2 == 0 ? QStringLiteral("R8U8Out:A1") : QStringLiteral("R8U8Out:A0"));
    }
    std::printf("%-60s %8.2f us per message\n", "R8U8Out: switching two outputs (two card writes)",
                NsPerMessage(engine, toggles) / 1000.0);
    // The temporary folder and its simulated card configuration are removed when dir goes out of
    // scope.
    return 0;
}
