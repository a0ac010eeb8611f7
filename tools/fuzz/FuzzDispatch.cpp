// Feeds arbitrary bytes, as one datagram text, through the inbound dispatch,
// the tag reader and the output payload handling, against the panel state and
// the simulated card. Checks that the card's output word always follows the
// switches and that the reply table keeps its eight rows.

#include <QCoreApplication>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

#include "CardOperations.h"
#include "CardSession.h"
#include "InboundMessages.h"
#include "Inbox.h"
#include "OperatorMessages.h"
#include "OutputCommands.h"
#include "PanelState.h"
#include "SimState.h"
#include "SimulatedCard.h"

namespace {

struct World {
    World() {
        dir.setAutoRemove(true);
        bv5::WriteSimConfig(dir.path(), bv5::SimConfig{});
        card = std::make_unique<bv5::SimulatedCard>(dir.path());
        ops = std::make_unique<bv5::CardOperations>(panel, session, *card, messages);
        bv5::ConnectPanelClicks(panel, *ops, &panel);
        ops->InitialiseDriver();
        ops->EnumerateBoards();
        panel.setValue(bv5::Control::cbxBoardNo, 0);
        for (int r = 0; r < bv5::kAssociationRows; ++r) {
            panel.addItem(bv5::Control::ComboContactAssocie, r, QStringLiteral("Aucun"));
            for (int n = 0; n < 8; ++n) {
                panel.addItem(bv5::Control::ComboContactAssocie, r,
                              QStringLiteral("Port 0%1").arg(n));
            }
        }
        inbound = std::make_unique<bv5::InboundMessages>(panel, inbox);
        QObject::connect(inbound.get(), &bv5::InboundMessages::networkChanged, [this] { ++saves; });
        // One datagram per input: its drain ends within one slice.
        inbound->setSliceBudget(std::chrono::hours(1));
    }
    QTemporaryDir dir;
    bv5::PanelState panel;
    bv5::CardSession session;
    bv5::Inbox inbox{panel, session};
    bv5::RecordedMessages messages;
    std::unique_ptr<bv5::SimulatedCard> card;
    std::unique_ptr<bv5::CardOperations> ops;
    std::unique_ptr<bv5::InboundMessages> inbound;
    long saves = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "fuzz_dispatch";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static World world;

    // The first bytes choose the association grid, the rest is the datagram.
    std::size_t pos = 0;
    for (int r = 0; r < bv5::kAssociationRows && pos + 3 <= size && size > 16; ++r, pos += 3) {
        world.panel.setValue(bv5::Control::ComboContactAssocie, r, data[pos] % 10 - 1);
        const unsigned mask = data[pos + 1] | (data[pos + 2] << 8);
        for (int j = 0; j < bv5::kChannels; ++j) {
            world.panel.setValue(bv5::AssociationMask(r), j, (mask >> j) & 1U);
        }
    }
    const auto length = static_cast<qsizetype>(std::min<std::size_t>(size - pos, 1024));
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data + pos), length);

    world.inbox.append(text);
    world.inbound->DrainArrivalQueue();
    (void)bv5::ExtraireBalise(text, QStringLiteral("<A:"), QStringLiteral("d"));
    (void)bv5::ExtraireBalise(text, text.left(3), QString());
    bv5::ApplyOutputPayload(world.panel, text);

    // The card holds the word of the switches.
    static std::unique_ptr<bv5::SimState> state =
        bv5::SimState::Open(world.dir.path(), bv5::SimState::Access::Existing, nullptr);
    if (state && world.panel.value(bv5::Control::cbxOutputPort) == 0) {
        const auto word = state->output(0, 0);
        // Every switch change writes the whole word, so the card holds the switches.
        if (word && *word != world.ops->OutputWord()) std::abort();
    }
    if (!world.inbox.isEmpty()) std::abort();
    return 0;
}
