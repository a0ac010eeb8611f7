#pragma once
// The simulated card: the backend used when no card is present (the default).
// Its folder holds card-sim.ini (the driver and its boards) and the live state
// that the program and the card-sim tool share while both run.

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BackendDriver.h"
#include "CardBackend.h"

namespace bv5 {

// Description of the simulated driver, as card-sim.ini holds it.
struct SimBoardConfig {
    QString Name = QStringLiteral("R8U8-SIM");
    int InputPorts = 1;
    int OutputPorts = 1;
    int InOutPorts = 0;
    int PortChannels = 16;
    int InfoResult = 0;
};

struct SimConfig {
    int InitResult = 0;
    std::vector<SimBoardConfig> boards{SimBoardConfig{}};  // Boards = size()
};

// The folder named by BV5_CARD_SIM_DIR, else the per-user default
// ($HOME/.local/state/bv5-card-sim).
QString SimDirectory();

// Reads card-sim.ini of a folder; a missing file or key means its default.
SimConfig ReadSimConfig(const QString& dir);
// Writes card-sim.ini into a folder (created when missing). For tests and tools.
bool WriteSimConfig(const QString& dir, const SimConfig& config);

class SimState;  // the shared live state (see SimState.h)

// The simulated card as a backend ("sim"). Every call except input reads
// appends its driver call line to the shared log, as the program made it
// ("Ixud_WriteDO32 0 0 8 0 -> 0"), so card-sim and the tests see what the
// program did. A configured InitResult, InfoResult or read result is
// reported as that driver code.
class SimBackend final : public CardBackend {
  public:
    explicit SimBackend(QString dir);
    // Releases the shared state without a log line: the log records the
    // program's calls, and the program did not call close.
    ~SimBackend() override;

    std::string name() const override { return "sim"; }
    BackendError open() override;
    void close() override;
    std::vector<BoardDescription> boards() const override;
    BackendError describeBoard(int board, BoardDescription& description) override;
    BackendError setDirections(int board, std::uint32_t outputMask) override;
    BackendError readPort(int board, int port, std::uint32_t& word) override;
    BackendError writePort(int board, int port, std::uint32_t word) override;
    // A write with the driver's second value, which the log line shows.
    BackendError writeWords(int board, int port, std::uint32_t word, std::uint32_t word2);
    // A thread sleeps on the shared state's input sequence and wakes the
    // program at every input change (card-sim set-input, a test's setInput).
    bool setInputWake(std::function<void()> wake) override;
    // Read back after each write: stuck bits (card-sim stick-output) differ.
    OutputFeedback outputFeedback(int board, int port) const override;

    const QString& directory() const { return dir_; }

  private:
    // Success when the board (and port of that direction) can be served.
    BackendError boardCheck(int board) const;
    BackendError portCheck(int board, int port, bool output) const;
    // Success while the state file is sound. One that shrank, vanished or was
    // replaced makes a failing card until a sound one is there again (card-sim
    // sets one up), which is then opened.
    BackendError stateCheck();
    // The same for an input read: a fault on the mapping is seen at once (a
    // flag), a file replaced without a fault yet at most kReadCheckInterval
    // later, as looking costs two system calls and reactive mode reads at
    // every change.
    BackendError readStateCheck();
    std::chrono::steady_clock::time_point nextReadCheck_{};
    BoardDescription describe(std::size_t board) const;
    void startWatcher();
    void stopWatcher();

    QString dir_;
    SimConfig config_;
    std::unique_ptr<SimState> state_;
    bool ready_ = false;  // open() succeeded and no close since
    std::function<void()> wake_;
    // Per output port written since open(): board * SimState::kMaxPorts + port.
    std::map<int, OutputFeedback> feedback_;
    std::thread watcher_;
    std::atomic<bool> stopWatching_{false};
};

// The driver over the simulated card of a folder: what the tests and tools
// use to drive it directly. It passes the driver's second output value on to
// the call log.
class SimulatedCard final : public BackendDriver {
  public:
    explicit SimulatedCard(QString dir);

    const QString& directory() const { return sim_->directory(); }

  protected:
    BackendError writeOutput(int board, int port, std::uint32_t value,
                             std::uint32_t value2) override;

  private:
    SimBackend* sim_;  // owned by the driver
};

// How the program's factory knows the simulated card: "sim" takes no
// arguments and uses the folder of SimDirectory().
std::unique_ptr<CardBackend> CreateSimBackend(std::string_view args, std::string& error);
std::vector<std::string> ListSimCards(std::string_view args);
inline constexpr BackendEntry kSimBackendEntry{
    "sim", "sim  the simulated card in $BV5_CARD_SIM_DIR (card-sim drives it)", CreateSimBackend,
    ListSimCards};

}  // namespace bv5
