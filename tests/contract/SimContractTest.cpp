// The backend contract run against the simulated card: its outside view is
// the shared state file that card-sim uses.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "CardBackendContract.h"
#include "SimState.h"
#include "SimulatedCard.h"

namespace {

struct SimEnv {
    static constexpr bool kAsynchronous = false;
    static constexpr bool kReadsBack = true;

    SimEnv() {
        if (!dir.isValid()) {
            ADD_FAILURE() << "no temporary folder";
            return;
        }
        bv5::SimConfig config;
        config.boards.assign(2, bv5::SimBoardConfig{});
        config.boards[1].InputPorts = 2;
        config.boards[1].OutputPorts = 0;
        config.boards[1].InOutPorts = 2;
        config.boards[1].PortChannels = 8;
        if (!bv5::WriteSimConfig(dir.path(), config)) ADD_FAILURE() << "card-sim.ini not written";
    }

    std::unique_ptr<bv5::CardBackend> make() {
        return std::make_unique<bv5::SimBackend>(dir.path());
    }

    // Each look from outside opens the state and lets it go again, so that
    // released() sees only what backends hold.
    std::unique_ptr<bv5::SimState> outside() {
        auto state = bv5::SimState::Open(dir.path(), bv5::SimState::Access::Existing);
        if (!state) ADD_FAILURE() << "no shared state in " << dir.path().toStdString();
        return state;
    }
    void setInputs(std::uint32_t word) {
        if (auto state = outside()) state->setInput(board, inputPort, word);
    }
    std::uint32_t outputs() {
        auto state = outside();
        return state ? state->output(board, outputPort).value_or(0xDEADBEEF) : 0xDEADBEEF;
    }
    // Neither a descriptor nor a mapping of the state file is left in this process.
    bool released() {
        const QString path = QFileInfo(bv5::SimState::StatePath(dir.path())).canonicalFilePath();
        if (path.isEmpty()) return true;
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (!maps.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read /proc/self/maps";
            return false;
        }
        if (QString::fromLocal8Bit(maps.readAll()).contains(path)) return false;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System)) {
            if (fd.symLinkTarget() == path) return false;
        }
        return true;
    }

    QTemporaryDir dir;
    // Board 1: two input-only ports and two in/out ports of 8 channels.
    int board = 1, inputPort = 3, outputPort = 1;
    std::uint32_t channelMask = 0xFF;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Sim, CardBackendContract, ::testing::Types<SimEnv>);
