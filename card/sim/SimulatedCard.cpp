/*
 * Implements the simulated card backend. The driver and board layout come from card-sim.ini in the
 * sim folder, read anew at each open(). Live inputs, outputs, read results and the call log go
 * through a SimState mapping shared with the card-sim tool. Each driver-like call checks the board
 * and port first against the configuration, then against the shared state's limits, and appends
 * its call line to the shared log (input reads excepted). A watcher thread sleeps on the state's
 * input sequence and calls the wake callback; it holds a raw pointer to the state, so every path
 * that replaces or releases the state stops it first.
 */
#include "SimulatedCard.h"

#include <unistd.h>

#include <QDir>
#include <QSettings>
#include <QStringList>
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "CardLog.h"
#include "RealTime.h"
#include "SimState.h"

namespace bv5 {

namespace {

// Result codes of the simulated driver (those the program names on start-up).
constexpr std::int16_t kDriverError = 1;
// These codes get their own error kind in Configured; any other configured code is reported as an
// Io failure.
constexpr std::int16_t kNotStarted = 3;
constexpr std::int16_t kBadBoard = 5;
constexpr std::int16_t kBadPort = 11;

// A board count must fit the 16-bit count that Ixud_DriverInit reports.
constexpr int kMaxConfigBoards = std::numeric_limits<std::int16_t>::max();
// Bounds for the init result and every per-board number: ReadInt clamps values of card-sim.ini to
// them, so a later ToInt16 leaves such a value unchanged.
constexpr int kInt16Min = std::numeric_limits<std::int16_t>::min();
constexpr int kInt16Max = std::numeric_limits<std::int16_t>::max();

// ListSimCards builds the same path inline for its message; both must name the same file.
QString IniPath(const QString& dir) {
    return QDir(dir).filePath(QStringLiteral("card-sim.ini"));
}

// An integer key; a missing key or one that is not a number gives the fallback,
// a number outside [low, high] is brought to the nearest bound.
int ReadInt(const QSettings& ini, const QString& key, int fallback, int low, int high) {
    // A missing key gives an invalid QVariant and so the fallback; a present but empty key instead
    // fails the number parse below.
    const QVariant value = ini.value(key);
    if (!value.isValid()) return fallback;
    bool ok = false;
    // Going through text with trimming accepts " 12 " as 12, while "1.5" or "two" fail toLongLong
    // and give the fallback.
    const qlonglong number = value.toString().trimmed().toLongLong(&ok);
    if (!ok) return fallback;
    // Clamping is done in 64 bits before the narrowing cast: with bounds [-32768, 32767], 70000
    // becomes 32767 and -5000000000 becomes -32768.
    return static_cast<int>(std::clamp<qlonglong>(number, low, high));
}

QString ReadText(const QSettings& ini, const QString& key, const QString& fallback) {
    const QVariant value = ini.value(key);
    if (!value.isValid()) return fallback;
    // An unquoted value holding commas comes back as a list.
    if (value.typeId() == QMetaType::QStringList) {
        // The parts are joined with a comma and a space, so the parts R8U8 and SIM give "R8U8,
        // SIM".
        return value.toStringList().join(QStringLiteral(", "));
    }
    return value.toString();
}

QString BoardGroup(std::size_t board) {
    // The key prefix of a board's group: board 2 gives "Board2/", so its name is read from
    // Board2/Name.
    return QStringLiteral("Board%1/").arg(board);
}

// Appends "call -> result" to the shared log and passes the result through, so callers can log and
// return in one expression; with no state open, nothing is logged.
std::int16_t Logged(SimState* state, const std::string& call, std::int16_t result) {
    if (state != nullptr) state->appendLog(call + " -> " + std::to_string(result));
    return result;
}

// Saturates rather than wraps: 40000 becomes 32767.
std::int16_t ToInt16(int value) {
    return static_cast<std::int16_t>(std::clamp(value, kInt16Min, kInt16Max));
}

BackendError Failure(BackendErrorKind kind, std::string text) {
    // Failures found by the simulation itself carry driver code 0, whereas Configured results
    // carry the configured code.
    return {kind, 0, std::move(text), {}};
}

// A result code set in card-sim.ini or through card-sim, reported as given.
BackendError Configured(int code, const std::string& where) {
    // Codes other than the three named ones fall to Io: code 7, for instance, is an Io failure
    // with driver code 7.
    BackendErrorKind kind = BackendErrorKind::Io;
    switch (code) {
        case kNotStarted:
            kind = BackendErrorKind::NotOpen;
            break;
        case kBadBoard:
            kind = BackendErrorKind::BadBoard;
            break;
        case kBadPort:
            kind = BackendErrorKind::BadPort;
            break;
        default:
            break;
    }
    return {
        kind, ToInt16(code), "simulated result " + std::to_string(code) + " (" + where + ')', {}};
}

// A board of card-sim.ini as the window and --list-cards show it.
BoardDescription DescribeSimBoard(const SimConfig& config, std::size_t board) {
    // Precondition: board must index config.boards, which is not checked here.
    const SimBoardConfig& board_config = config.boards[board];
    BoardDescription description;
    description.model = board_config.Name.toStdString();
    description.inputPorts = board_config.InputPorts;
    description.outputPorts = board_config.OutputPorts;
    description.inOutPorts = board_config.InOutPorts;
    description.channelsPerPort = board_config.PortChannels;
    // A nonzero InfoResult leaves the description filled in but marks it as failed; describeBoard
    // then returns the failure and withholds the description, while boards() and ListSimCards pass
    // it on whole, failure included.
    if (board_config.InfoResult != 0) {
        description.describeResult =
            Configured(board_config.InfoResult, "Board" + std::to_string(board) + "/InfoResult");
    }
    return description;
}

}  // namespace

QString SimDirectory() {
    // An empty variable counts as unset.
    QString fromEnvironment = qEnvironmentVariable("BV5_CARD_SIM_DIR");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) return QDir(home).filePath(QStringLiteral(".local/state/bv5-card-sim"));
    // Without HOME, the user id in the folder name keeps different users on one machine apart.
    return QStringLiteral("/tmp/bv5-card-sim-%1").arg(::getuid());
}

SimConfig ReadSimConfig(const QString& dir) {
    const QSettings ini(IniPath(dir), QSettings::IniFormat);
    const SimBoardConfig defaults;
    SimConfig config;
    // InitResult defaults to 0, so the driver starts; Boards defaults to 1, and 0 is allowed,
    // giving a driver with no boards.
    config.InitResult = ReadInt(ini, QStringLiteral("Driver/InitResult"), 0, kInt16Min, kInt16Max);
    const int boards = ReadInt(ini, QStringLiteral("Driver/Boards"), 1, 0, kMaxConfigBoards);
    // Every board starts from the defaults, so a key missing in one group takes the SimBoardConfig
    // default, not another board's value.
    config.boards.assign(static_cast<std::size_t>(boards), defaults);
    for (std::size_t b = 0; b < config.boards.size(); ++b) {
        const QString group = BoardGroup(b);
        SimBoardConfig& board = config.boards[b];
        board.Name = ReadText(ini, group + QLatin1String("Name"), defaults.Name);
        board.InputPorts = ReadInt(ini, group + QLatin1String("InputPorts"), defaults.InputPorts,
                                   kInt16Min, kInt16Max);
        board.OutputPorts = ReadInt(ini, group + QLatin1String("OutputPorts"), defaults.OutputPorts,
                                    kInt16Min, kInt16Max);
        board.InOutPorts = ReadInt(ini, group + QLatin1String("InOutPorts"), defaults.InOutPorts,
                                   kInt16Min, kInt16Max);
        board.PortChannels = ReadInt(ini, group + QLatin1String("PortChannels"),
                                     defaults.PortChannels, kInt16Min, kInt16Max);
        board.InfoResult = ReadInt(ini, group + QLatin1String("InfoResult"), defaults.InfoResult,
                                   kInt16Min, kInt16Max);
    }
    return config;
}

bool WriteSimConfig(const QString& dir, const SimConfig& config) {
    if (!QDir().mkpath(dir)) return false;
    QSettings ini(IniPath(dir), QSettings::IniFormat);
    // Clearing first drops any key not rewritten below, such as the groups of boards beyond a
    // smaller new count.
    ini.clear();
    ini.setValue(QStringLiteral("Driver/InitResult"), config.InitResult);
    ini.setValue(QStringLiteral("Driver/Boards"), static_cast<int>(config.boards.size()));
    for (std::size_t b = 0; b < config.boards.size(); ++b) {
        const QString group = BoardGroup(b);
        const SimBoardConfig& board = config.boards[b];
        ini.setValue(group + QLatin1String("Name"), board.Name);
        ini.setValue(group + QLatin1String("InputPorts"), board.InputPorts);
        ini.setValue(group + QLatin1String("OutputPorts"), board.OutputPorts);
        ini.setValue(group + QLatin1String("InOutPorts"), board.InOutPorts);
        ini.setValue(group + QLatin1String("PortChannels"), board.PortChannels);
        ini.setValue(group + QLatin1String("InfoResult"), board.InfoResult);
    }
    ini.sync();
    // sync() writes the file; its status tells a failed write or a format error apart from
    // success.
    return ini.status() == QSettings::NoError;
}

SimBackend::SimBackend(QString dir) : dir_(std::move(dir)) {}

SimBackend::~SimBackend() {
    stopWatcher();
}

bool SimBackend::setInputWake(std::function<void()> wake) {
    // The watcher captures the callback by copy, so it is restarted to pick up the new one; an
    // empty function leaves no watcher running.
    stopWatcher();
    wake_ = std::move(wake);
    startWatcher();
    return true;
}

void SimBackend::startWatcher() {
    // Starts only with a callback, an open state and a successful init; a watcher already running
    // is left alone, so calling twice still gives one thread.
    if (!wake_ || !state_ || !ready_ || watcher_.joinable()) return;
    stopWatching_ = false;
    // The sequence is taken here, not in the thread: a change made before
    // the thread runs must wake, and so must stopWatcher's own bump.
    watcher_ = std::thread(
        [this, state = state_.get(), wake = wake_, seen = state_->inputSequence()]() mutable {
            // Each pass sleeps until the sequence moves from the last one seen; the stop flag is
            // checked after the wake, so stopWatcher's bump ends the loop without calling wake.
            const realtime::EventPathThread onEventPath("bv5-sim-watch");
            for (;;) {
                const std::uint32_t seq = state->waitInputChange(seen);
                if (stopWatching_.load()) return;
                seen = seq;
                wake();
            }
        });
}

void SimBackend::stopWatcher() {
    if (!watcher_.joinable()) return;
    // The flag must be set before the bump, since the thread checks it right after waitInputChange
    // returns. state_ is still the state the thread sleeps on, because every caller stops the
    // watcher before replacing state_.
    stopWatching_ = true;
    state_->wakeInputWaiters();
    watcher_.join();
}

BackendError SimBackend::boardCheck(int board) const {
    // Before open(), or after a failed init, every board call fails as not open, and the log
    // records it that way.
    if (!ready_) return Failure(BackendErrorKind::NotOpen, "the simulated card is not started");
    if (board < 0 || static_cast<std::size_t>(board) >= config_.boards.size()) {
        return Failure(BackendErrorKind::BadBoard, "no simulated board " + std::to_string(board));
    }
    return BackendError::Ok();
}

BackendError SimBackend::portCheck(int board, int port, bool output) const {
    if (BackendError result = boardCheck(board); !result.ok()) return result;
    const SimBoardConfig& config = config_.boards[static_cast<std::size_t>(board)];
    // A direction's port count includes the in-out ports: with OutputPorts 1 and InOutPorts 2,
    // output ports 0 to 2 are valid.
    const int ports = (output ? config.OutputPorts : config.InputPorts) + config.InOutPorts;
    // Built only for a failure: reads run at every tick and every wake-up.
    const auto where = [&] {
        return std::string(output ? "output" : "input") + " port " + std::to_string(port) +
               " of simulated board " + std::to_string(board);
    };
    if (port < 0 || port >= ports) return Failure(BackendErrorKind::BadPort, "no " + where());
    // Boards and ports beyond the shared state cannot be served.
    if (!SimState::BoardInRange(board)) {
        return Failure(BackendErrorKind::BadBoard,
                       "simulated board " + std::to_string(board) + " has no shared state");
    }
    if (!SimState::InRange(board, port)) {
        return Failure(BackendErrorKind::BadPort, where() + " has no shared state");
    }
    return BackendError::Ok();
}

BoardDescription SimBackend::describe(std::size_t board) const {
    return DescribeSimBoard(config_, board);
}

BackendError SimBackend::open() {
    // Stopped first, because the watcher holds a raw pointer into the state released below.
    stopWatcher();
    // Feedback from an earlier session is dropped, so only writes since this open count.
    feedback_.clear();
    // The configuration is read anew here, so edits to card-sim.ini take effect at the next open.
    config_ = ReadSimConfig(dir_);
    ready_ = false;
    // The old mapping is released before the new open, so a failure leaves no state open.
    state_.reset();
    QString error;
    state_ = SimState::Open(dir_, SimState::Access::Create, &error);
    if (!state_) {
        BackendError failure = Failure(BackendErrorKind::Io, error.toStdString());
        // A failure to open the state carries kDriverError as its driver code.
        failure.driverCode = kDriverError;
        return failure;
    }
    const std::int16_t result = ToInt16(config_.InitResult);
    // A nonzero InitResult such as 3 keeps ready_ false: no watcher starts, the log line reports 0
    // boards, and Configured maps the result to NotOpen.
    ready_ = result == 0;
    startWatcher();
    const auto totalBoards = ready_ ? static_cast<std::int16_t>(config_.boards.size()) : 0;
    Logged(state_.get(), "Ixud_DriverInit " + std::to_string(totalBoards), result);
    // After a configured failure the state stays open: the calls that follow
    // fail as not started and still appear in the log.
    return result == 0 ? BackendError::Ok() : Configured(result, "Driver/InitResult");
}

void SimBackend::close() {
    stopWatcher();
    wake_ = nullptr;
    // Logged before the state is released so the line reaches the log; with no state open, nothing
    // is written.
    Logged(state_.get(), "Ixud_DriverClose", 0);
    ready_ = false;
    state_.reset();
}

std::vector<BoardDescription> SimBackend::boards() const {
    std::vector<BoardDescription> all;
    // Empty when not started, just as a failed driver init reports no boards.
    if (!ready_) return all;
    all.reserve(config_.boards.size());
    for (std::size_t b = 0; b < config_.boards.size(); ++b) all.push_back(describe(b));
    return all;
}

BackendError SimBackend::describeBoard(int board, BoardDescription& description) {
    BackendError result = boardCheck(board);
    if (result.ok()) {
        const BoardDescription found = describe(static_cast<std::size_t>(board));
        result = found.describeResult;
        // On failure, the caller's description is left unchanged.
        if (result.ok()) description = found;
    }
    Logged(state_.get(), "Ixud_GetCardInfo " + std::to_string(board), DriverCode(result));
    return result;
}

BackendError SimBackend::setDirections(int board, std::uint32_t outputMask) {
    BackendError result = boardCheck(board);
    Logged(state_.get(),
           "Ixud_SetDIOModes32 " + std::to_string(board) + ' ' + std::to_string(outputMask),
           DriverCode(result));
    return result;
}

BackendError SimBackend::readPort(int board, int port, std::uint32_t& word) {
    // Input reads run on every polling tick and are not logged.
    if (BackendError result = portCheck(board, port, false); !result.ok()) return result;
    // Checked after the port, so bad arguments fail without a state check; the state check itself
    // is throttled in readStateCheck.
    if (BackendError result = readStateCheck(); !result.ok()) return result;
    const std::int16_t code = state_->readResult(board);
    // An empty optional reads as 0.
    const std::uint32_t value = state_->input(board, port).value_or(0);
    // Both reads go through the mapping; if either faulted, zero-filled memory answered it, so the
    // values are dropped and the state is checked and possibly reopened.
    if (state_->lost()) return stateCheck();  // the file went away during the read
    // A configured read result takes precedence over the value, and the caller's word is left
    // unchanged.
    if (code != 0) return Configured(code, "read result of board " + std::to_string(board));
    word = value;
    return BackendError::Ok();
}

BackendError SimBackend::writePort(int board, int port, std::uint32_t word) {
    return writeWords(board, port, word, 0);
}

BackendError SimBackend::writeWords(int board, int port, std::uint32_t word, std::uint32_t word2) {
    BackendError result = portCheck(board, port, true);
    // Writes check the state every time, without the throttle that reads use.
    if (result.ok()) result = stateCheck();
    // Logged before the output changes, so whoever sees the new output also
    // finds the call in the log.
    Logged(state_.get(),
           "Ixud_WriteDO32 " + std::to_string(board) + ' ' + std::to_string(port) + ' ' +
               std::to_string(word) + ' ' + std::to_string(word2),
           DriverCode(result));
    // Only word reaches the shared outputs; word2 appears in the log line alone.
    if (result.ok()) state_->storeOutput(board, port, word);
    if (result.ok() && state_->lost()) return stateCheck();
    if (result.ok()) {
        // The key is board * 16 + port: board 2, port 3 gives 35, and multiplying by kMaxPorts
        // keeps the keys of different ports apart.
        OutputFeedback& f = feedback_[board * SimState::kMaxPorts + port];
        f.supported = true;
        f.known = true;
        f.written = word;
        // The read-back differs from the written word when stuck bits disagree with it, and each
        // such write counts one mismatch.
        f.readBack = state_->outputReadBack(board, port).value_or(word);
        if (f.readBack != word) ++f.mismatches;
    }
    return result;
}

OutputFeedback SimBackend::outputFeedback(int board, int port) const {
    OutputFeedback none;
    none.supported = true;
    // Ports outside the shared state get empty feedback, as do ports not written since open().
    if (!SimState::InRange(board, port)) return none;
    const auto it = feedback_.find(board * SimState::kMaxPorts + port);
    return it != feedback_.end() ? it->second : none;
}

BackendError SimBackend::readStateCheck() {
    constexpr std::chrono::milliseconds kReadCheckInterval{50};
    const auto now = std::chrono::steady_clock::now();
    // A fault flag skips the wait; otherwise intact() runs at most every 50 ms, so reads at 0, 10
    // and 60 ms check the state at 0 and 60.
    if (!state_->lost() && now < nextReadCheck_) return BackendError::Ok();
    nextReadCheck_ = now + kReadCheckInterval;
    return stateCheck();
}

BackendError SimBackend::stateCheck() {
    // The reopen uses Access::Existing, so a missing or foreign file is not recreated here, and
    // the card keeps failing until card-sim sets up a sound one.
    if (state_->intact()) return BackendError::Ok();
    if (auto reopened = SimState::Open(dir_, SimState::Access::Existing)) {
        // The watcher sleeps on the old file's sequence: it follows the new one.
        stopWatcher();
        state_ = std::move(reopened);
        startWatcher();
        return BackendError::Ok();
    }
    return Failure(BackendErrorKind::Io, "the state file " +
                                             SimState::StatePath(dir_).toStdString() +
                                             " shrank, vanished or was replaced");
}

// The base is built first, so backend() already returns the SimBackend made in the initializer,
// and the cast is to its true type.
SimulatedCard::SimulatedCard(QString dir)
    : BackendDriver(std::make_unique<SimBackend>(std::move(dir))),
      sim_(static_cast<SimBackend*>(&backend())) {}

BackendError SimulatedCard::writeOutput(int board, int port, std::uint32_t value,
                                        std::uint32_t value2) {
    return sim_->writeWords(board, port, value, value2);
}

std::unique_ptr<CardBackend> CreateSimBackend(std::string_view args, std::string& error) {
    // Any argument text is refused, even whitespace.
    if (!args.empty()) {
        error = "sim takes no arguments, got \"" + std::string(args) + '"';
        return nullptr;
    }
    return std::make_unique<SimBackend>(SimDirectory());
}

std::vector<std::string> ListSimCards(std::string_view args) {
    (void)args;
    // Read from card-sim.ini alone: listing neither starts the simulated
    // driver nor writes to its call log.
    const QString dir = SimDirectory();
    const SimConfig config = ReadSimConfig(dir);
    std::vector<std::string> lines;
    // A failing start hides the boards: a single line names the code and the file to edit.
    if (config.InitResult != 0) {
        lines.push_back("sim  the simulated driver is set to fail its start with code " +
                        std::to_string(config.InitResult) + " (" +
                        QDir(dir).filePath(QStringLiteral("card-sim.ini")).toStdString() + ')');
        return lines;
    }
    for (std::size_t b = 0; b < config.boards.size(); ++b) {
        lines.push_back("sim  " + BoardSummary(static_cast<int>(b), DescribeSimBoard(config, b)));
    }
    return lines;
}

}  // namespace bv5
