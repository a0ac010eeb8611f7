/*
 * Implements the simulated driver on a folder: each Ixud_DriverInit reads card-sim.ini into a
 * SimConfig and opens, creating when needed, the SimState shared with the card-sim tool. Later
 * calls check the board and port against that configuration and against the bounds of the shared
 * state, then read inputs from it or store outputs into it. While the state is open, every call
 * except input reads appends its arguments and result to the state's log. Until an init succeeds,
 * and again after Ixud_DriverClose, every board call returns kNotStarted.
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
#include "SimState.h"

namespace bv5 {

namespace {

// Result codes of the simulated driver (those the program names on start-up).
constexpr std::int16_t kDriverError = 1;
constexpr std::int16_t kNotStarted = 3;
constexpr std::int16_t kBadBoard = 5;
constexpr std::int16_t kBadPort = 11;

// A board count must fit the 16-bit count that Ixud_DriverInit reports.
constexpr int kMaxConfigBoards = std::numeric_limits<std::int16_t>::max();
// Bounds used to bring ini values into the 16-bit fields and result codes of the driver.
constexpr int kInt16Min = std::numeric_limits<std::int16_t>::min();
constexpr int kInt16Max = std::numeric_limits<std::int16_t>::max();

QString IniPath(const QString& dir) {
    return QDir(dir).filePath(QStringLiteral("card-sim.ini"));
}

// An integer key; a missing key or one that is not a number gives the fallback,
// a number outside [low, high] is brought to the nearest bound.
int ReadInt(const QSettings& ini, const QString& key, int fallback, int low, int high) {
    // An invalid variant here means the key is absent, or the whole file is missing.
    const QVariant value = ini.value(key);
    if (!value.isValid()) return fallback;
    bool ok = false;
    // Parsed as a 64-bit number after trimming, so " 40000 " parses and is then clamped to 32767
    // rather than being rejected.
    const qlonglong number = value.toString().trimmed().toLongLong(&ok);
    if (!ok) return fallback;
    // Clamping happens in qlonglong before narrowing, so an out-of-range number cannot wrap:
    // Boards = -2 gives 0.
    return static_cast<int>(std::clamp<qlonglong>(number, low, high));
}

QString ReadText(const QSettings& ini, const QString& key, const QString& fallback) {
    const QVariant value = ini.value(key);
    if (!value.isValid()) return fallback;
    // An unquoted value holding commas comes back as a list.
    if (value.typeId() == QMetaType::QStringList) {
        // For example, Name = R8U8,rev2 comes back as two items and is rejoined as "R8U8, rev2",
        // so spacing after commas may differ from the file.
        return value.toStringList().join(QStringLiteral(", "));
    }
    return value.toString();
}

QString BoardGroup(std::size_t board) {
    // The key prefix of one board, e.g. "Board0/" for keys such as Board0/Name.
    return QStringLiteral("Board%1/").arg(board);
}

std::int16_t Logged(SimState* state, const std::string& call, std::int16_t result) {
    // Writes lines such as "Ixud_DriverInit 1 -> 0"; with no open state nothing is written, and
    // the result is always passed through unchanged.
    if (state != nullptr) state->appendLog(call + " -> " + std::to_string(result));
    return result;
}

std::int16_t ToInt16(int value) {
    return static_cast<std::int16_t>(std::clamp(value, kInt16Min, kInt16Max));
}

}  // namespace

QString SimDirectory() {
    QString fromEnvironment = qEnvironmentVariable("BV5_CARD_SIM_DIR");
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) return QDir(home).filePath(QStringLiteral(".local/state/bv5-card-sim"));
    // The user id keeps each user's fallback folder apart when HOME is unset.
    return QStringLiteral("/tmp/bv5-card-sim-%1").arg(::getuid());
}

SimConfig ReadSimConfig(const QString& dir) {
    // Opened read-only in effect; a missing file yields no keys, so every value takes its
    // fallback.
    const QSettings ini(IniPath(dir), QSettings::IniFormat);
    const SimBoardConfig defaults;
    SimConfig config;
    config.InitResult = ReadInt(ini, QStringLiteral("Driver/InitResult"), 0, kInt16Min, kInt16Max);
    // Defaults to one board; zero is allowed and leaves the list empty, so every later board call
    // returns kBadBoard.
    const int boards = ReadInt(ini, QStringLiteral("Driver/Boards"), 1, 0, kMaxConfigBoards);
    // Replaces the single default board of SimConfig, and every board starts from the
    // SimBoardConfig defaults before its own keys are applied.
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
    // Creates the folder first, because QSettings does not create missing directories.
    if (!QDir().mkpath(dir)) return false;
    QSettings ini(IniPath(dir), QSettings::IniFormat);
    // Clearing drops the groups of boards beyond the new count, which would otherwise linger in
    // the file.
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
    // sync flushes to disk; its status is the only report of a failed write.
    return ini.status() == QSettings::NoError;
}

SimulatedCard::SimulatedCard(QString dir) : dir_(std::move(dir)) {}

SimulatedCard::~SimulatedCard() = default;

std::int16_t SimulatedCard::boardCheck(std::int16_t board) const {
    // Checked before the board number, so a call before init reports kNotStarted even for a bad
    // board.
    if (!ready_) return kNotStarted;
    if (board < 0 || static_cast<std::size_t>(board) >= config_.boards.size()) return kBadBoard;
    return 0;
}

std::int16_t SimulatedCard::portCheck(std::int16_t board, std::int16_t port, bool output) const {
    if (const std::int16_t result = boardCheck(board); result != 0) return result;
    const SimBoardConfig& config = config_.boards[static_cast<std::size_t>(board)];
    // Ports of a direction include the in/out ports: OutputPorts 1 and InOutPorts 2 make output
    // ports 0 to 2 valid.
    const int ports = (output ? config.OutputPorts : config.InputPorts) + config.InOutPorts;
    if (port < 0 || port >= ports) return kBadPort;
    // Boards and ports beyond the shared state cannot be served.
    if (!SimState::BoardInRange(board)) return kBadBoard;
    if (!SimState::InRange(board, port)) return kBadPort;
    return 0;
}

std::int16_t SimulatedCard::Ixud_DriverInit(std::int16_t& totalBoards) {
    // The ini is reread at every init, so edits take effect at the next start without restarting
    // the tool.
    config_ = ReadSimConfig(dir_);
    ready_ = false;
    // The previous state is released before the new one is opened.
    state_.reset();
    QString error;
    state_ = SimState::Open(dir_, SimState::Access::Create, &error);
    if (!state_) {
        qCWarning(lcCard, "simulated card: %s", qUtf8Printable(error));
        totalBoards = 0;
        // No log line here, since there is no state to log into.
        return kDriverError;
    }
    const std::int16_t result = ToInt16(config_.InitResult);
    // A configured non-zero InitResult leaves the driver not ready and reports 0 boards, but the
    // state stays open so later calls still log.
    ready_ = result == 0;
    // The cast cannot overflow, since ReadSimConfig caps the board count at the 16-bit maximum.
    totalBoards = ready_ ? static_cast<std::int16_t>(config_.boards.size()) : 0;
    return Logged(state_.get(), "Ixud_DriverInit " + std::to_string(totalBoards), result);
}

std::int16_t SimulatedCard::Ixud_GetCardInfo(std::int16_t board, DeviceInfoRecord& devInfo,
                                             CardInfoRecord& cardInfo, ModelNameBuffer& name) {
    (void)devInfo;  // nothing of it is read; left as given
    const std::string call = "Ixud_GetCardInfo " + std::to_string(board);
    // Refused calls are logged as well, with their code.
    if (const std::int16_t result = boardCheck(board); result != 0) {
        return Logged(state_.get(), call, result);
    }
    const SimBoardConfig& config = config_.boards[static_cast<std::size_t>(board)];
    // A non-zero InfoResult is returned with the record and name left untouched.
    const std::int16_t result = ToInt16(config.InfoResult);
    if (result == 0) {
        cardInfo.setField(CardInfoRecord::kInputPortsOffset, ToInt16(config.InputPorts));
        cardInfo.setField(CardInfoRecord::kOutputPortsOffset, ToInt16(config.OutputPorts));
        cardInfo.setField(CardInfoRecord::kInOutPortsOffset, ToInt16(config.InOutPorts));
        cardInfo.setField(CardInfoRecord::kPortChannelsOffset, ToInt16(config.PortChannels));
        // One byte per character; the bytes after the NUL stay as they were.
        const QByteArray text = config.Name.toLatin1();
        const auto length =
            std::min<std::size_t>(static_cast<std::size_t>(text.size()), name.size() - 1);
        std::copy_n(text.constData(), length, name.begin());
        name[length] = '\0';
    }
    return Logged(state_.get(), call, result);
}

std::int16_t SimulatedCard::Ixud_SetDIOModes32(std::int16_t board, std::uint32_t mask) {
    // Only the board is checked; the mask appears in the log but is not kept.
    return Logged(state_.get(),
                  "Ixud_SetDIOModes32 " + std::to_string(board) + ' ' + std::to_string(mask),
                  boardCheck(board));
}

std::int16_t SimulatedCard::Ixud_ReadDI32(std::int16_t board, std::int16_t port,
                                          std::uint32_t& value, std::uint32_t& value2) {
    // Input reads run on every polling tick and are not logged.
    if (const std::int16_t result = portCheck(board, port, false); result != 0) return result;
    // The shared state can make reads of a board fail with a code of its own.
    if (const std::int16_t result = state_->readResult(board); result != 0) return result;
    // A channel the state has no value for reads as 0.
    value = state_->input(board, port).value_or(0);
    value2 = 0;
    return 0;
}

std::int16_t SimulatedCard::Ixud_WriteDO32(std::int16_t board, std::int16_t port,
                                           std::uint32_t value, std::uint32_t value2) {
    const std::int16_t result = portCheck(board, port, true);
    // Logged before the output changes, so whoever sees the new output also
    // finds the call in the log.
    Logged(state_.get(),
           "Ixud_WriteDO32 " + std::to_string(board) + ' ' + std::to_string(port) + ' ' +
               std::to_string(value) + ' ' + std::to_string(value2),
           result);
    // Stored only when the checks pass, and value2 appears in the log but is never stored.
    if (result == 0) state_->storeOutput(board, port, value);
    return result;
}

std::int16_t SimulatedCard::Ixud_DriverClose() {
    // Logged before the state is dropped, because the log lives in the state; returns 0 even
    // without a prior init.
    Logged(state_.get(), "Ixud_DriverClose", 0);
    ready_ = false;
    state_.reset();
    return 0;
}

std::unique_ptr<CardDriver> CreateCardDriver() {
    return std::make_unique<SimulatedCard>(SimDirectory());
}

}  // namespace bv5
