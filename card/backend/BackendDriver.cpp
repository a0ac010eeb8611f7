/*
 * Adapts a CardBackend to the driver calls the program makes: each call forwards to the backend
 * and passes the returned BackendError through finish. That method maps the error to a result code
 * with DriverCode, keeps the operator hint and the last error text, and logs only changes in each
 * call kind's failure state. FillCardRecord and BoardSummary turn one BoardDescription into either
 * the card record and model name or a single line of text.
 */
#include "BackendDriver.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <limits>
#include <utility>

#include "CardLog.h"

namespace bv5 {

namespace {

constexpr int kInt16Min = std::numeric_limits<std::int16_t>::min();
constexpr int kInt16Max = std::numeric_limits<std::int16_t>::max();

std::int16_t ToInt16(int value) {
    return static_cast<std::int16_t>(std::clamp(value, kInt16Min, kInt16Max));
}

// Indexed by the Call enum, so the names must stay in its order Init, Describe, Directions, Read,
// Write.
const char* CallName(int call) {
    static const char* const names[] = {"open", "describe board", "set directions", "read",
                                        "write"};
    return names[call];
}

}  // namespace

std::int16_t DriverCode(const BackendError& error) {
    // A code carried by the error wins: a Config error with driverCode 7 gives 7, and with
    // driverCode 0 it gives 10.
    if (error.driverCode != 0) return error.driverCode;
    switch (error.kind) {
        case BackendErrorKind::None:
            return 0;
        case BackendErrorKind::NotOpen:
            return 3;  // "Driver non lancé."
        case BackendErrorKind::NoDevice:
            return 6;  // "Carte R8U8 absente."
        case BackendErrorKind::BadBoard:
            return 5;  // "Erreur sur le n° de carte."
        case BackendErrorKind::BadPort:
            return 11;  // "N° de port invalide."
        case BackendErrorKind::Unsupported:
            return 12;  // "Modèle de carte non supporté."
        case BackendErrorKind::Config:
            return 10;  // "Invalid size."
        case BackendErrorKind::Permission:
        case BackendErrorKind::Busy:
        case BackendErrorKind::Io:
            return 1;  // "Erreur de Driver."
    }
    // Reached only for a kind value outside the enumerators.
    return 1;
}

void FillCardRecord(const BoardDescription& board, CardInfoRecord& record, ModelNameBuffer& name) {
    record.setField(CardInfoRecord::kInputPortsOffset, ToInt16(board.inputPorts));
    record.setField(CardInfoRecord::kOutputPortsOffset, ToInt16(board.outputPorts));
    record.setField(CardInfoRecord::kInOutPortsOffset, ToInt16(board.inOutPorts));
    record.setField(CardInfoRecord::kPortChannelsOffset, ToInt16(board.channelsPerPort));
    // One byte per character, as the board list reads it.
    const QByteArray text = QString::fromStdString(board.model).toLatin1();
    const auto length =
        std::min<std::size_t>(static_cast<std::size_t>(text.size()), name.size() - 1);
    std::copy_n(text.constData(), length, name.begin());
    name[length] = '\0';
}

std::string BoardSummary(int board, const BoardDescription& description) {
    // For example, 'board 0 "R8U8": 1 input port, 1 output port, 0 in/out ports, 16 channels per
    // port'.
    std::string line = "board " + std::to_string(board) + " \"" + description.model + "\": ";
    if (!description.describeResult.ok()) {
        return line + "cannot be described, code " +
               std::to_string(DriverCode(description.describeResult)) + ": " +
               description.describeResult.text;
    }
    auto ports = [](int count, const char* kind) {
        // Singular only for exactly one; a count of 0 reads as "0 in/out ports".
        return std::to_string(count) + ' ' + kind + (count == 1 ? " port" : " ports");
    };
    return line + ports(description.inputPorts, "input") + ", " +
           ports(description.outputPorts, "output") + ", " +
           ports(description.inOutPorts, "in/out") + ", " +
           std::to_string(description.channelsPerPort) + " channels per port";
}

BackendDriver::BackendDriver(std::unique_ptr<CardBackend> backend)
    : backend_(std::move(backend)), name_(backend_->name()) {}

BackendDriver::~BackendDriver() = default;

std::int16_t BackendDriver::finish(Call call, const BackendError& error) {
    const std::int16_t code = DriverCode(error);
    // Overwritten on every call, success included, so the hint always belongs to the latest call.
    operatorHint_ = error.operatorHint;
    if (code != 0) {
        // Kept across later successes; an error without text is recorded as, e.g., "code 6".
        lastErrorText_ = error.text.empty() ? "code " + std::to_string(code) : error.text;
    }
    std::int16_t& state = failing_[static_cast<std::size_t>(call)];
    // Logs only on a change: a read failing with 1 on every tick gives one warning, a switch to 6
    // gives a second, and a return to 0 gives one "works again".
    if (code != state) {
        if (code != 0) {
            qCWarning(lcCard, "card %s: %s failed, code %d: %s", name_.c_str(), CallName(call),
                      code, error.text.empty() ? "(no detail)" : error.text.c_str());
        } else {
            qCInfo(lcCard, "card %s: %s works again", name_.c_str(), CallName(call));
        }
        state = code;
    }
    return code;
}

std::int16_t BackendDriver::Ixud_DriverInit(std::int16_t& totalBoards) {
    const BackendError result = backend_->open();
    const std::int16_t code = finish(Init, result);
    // The board count is capped at the 16-bit maximum; it is 0 when opening fails.
    totalBoards = code == 0 ? ToInt16(static_cast<int>(std::min<std::size_t>(
                                  backend_->boards().size(), static_cast<std::size_t>(kInt16Max))))
                            : 0;
    return code;
}

std::int16_t BackendDriver::Ixud_GetCardInfo(std::int16_t board, DeviceInfoRecord& devInfo,
                                             CardInfoRecord& cardInfo, ModelNameBuffer& name) {
    (void)devInfo;  // nothing of it is read; left as given
    BoardDescription description;
    const std::int16_t code = finish(Describe, backend_->describeBoard(board, description));
    // The record and name stay as given when describing fails.
    if (code == 0) FillCardRecord(description, cardInfo, name);
    return code;
}

std::int16_t BackendDriver::Ixud_SetDIOModes32(std::int16_t board, std::uint32_t mask) {
    return finish(Directions, backend_->setDirections(board, mask));
}

std::int16_t BackendDriver::Ixud_ReadDI32(std::int16_t board, std::int16_t port,
                                          std::uint32_t& value, std::uint32_t& value2) {
    std::uint32_t word = 0;
    const std::int16_t code = finish(Read, backend_->readPort(board, port, word));
    // On failure the caller's value and value2 are left unchanged.
    if (code == 0) {
        value = word;
        value2 = 0;
    }
    return code;
}

std::int16_t BackendDriver::Ixud_WriteDO32(std::int16_t board, std::int16_t port,
                                           std::uint32_t value, std::uint32_t value2) {
    return finish(Write, writeOutput(board, port, value, value2));
}

BackendError BackendDriver::writeOutput(int board, int port, std::uint32_t value,
                                        std::uint32_t value2) {
    (void)value2;
    return backend_->writePort(board, port, value);
}

std::int16_t BackendDriver::Ixud_DriverClose() {
    // The close is not passed through finish: its outcome is not reported, the result is always 0,
    // and the recorded failure states remain.
    backend_->close();
    return 0;
}

}  // namespace bv5
