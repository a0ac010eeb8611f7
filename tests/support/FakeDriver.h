/*
 * FakeDriver answers each CardDriver call from public fields that a test sets beforehand:
 * totalBoards and initResult for init, one FakeBoard per board for card info, and input with
 * readResult for reads. Every call except Ixud_ReadDI32 appends a formatted line to calls, so a
 * test can compare the exact order of driver calls. Reads only bump reads, and writes are also
 * kept as Write records. setInputWake stores the callback for the test to invoke.
 */
#pragma once
// An in-memory card driver for unit tests: records every call and returns the
// codes and values the test sets.

#include <QString>
#include <QStringList>
#include <cstring>
#include <functional>
#include <vector>

#include "CardDriver.h"

namespace bv5::test {

// One card's answer to Ixud_GetCardInfo: by default one input port, one output port and 16
// channels per port.
struct FakeBoard {
    std::int16_t inputPorts = 1;
    std::int16_t outputPorts = 1;
    std::int16_t inOutPorts = 0;
    std::int16_t channels = 16;
    // Nonzero makes Ixud_GetCardInfo return this code without filling anything.
    std::int16_t infoResult = 0;
    const char* name = "FAKE";
};

class FakeDriver : public CardDriver {
  public:
    std::int16_t initResult = 0;
    std::int16_t totalBoards = 1;
    std::vector<FakeBoard> boards{FakeBoard{}};
    std::uint32_t input = 0;
    std::int16_t readResult = 0;
    // Counts every Ixud_ReadDI32, including those that fail with readResult.
    int reads = 0;
    QStringList calls;  // every call but the reads
    struct Write {
        std::int16_t board, port;
        std::uint32_t value, value2;
    };
    std::vector<Write> writes;

    std::int16_t Ixud_DriverInit(std::int16_t& total) override {
        total = totalBoards;
        calls << QStringLiteral("Ixud_DriverInit");
        return initResult;
    }
    std::int16_t Ixud_GetCardInfo(std::int16_t board, DeviceInfoRecord&, CardInfoRecord& info,
                                  ModelNameBuffer& name) override {
        calls << QStringLiteral("Ixud_GetCardInfo %1").arg(board);
        // The board number wraps modulo the list size, so with the single default FakeBoard every
        // board gets the same record; with two boards, board 3 reads boards[1].
        const FakeBoard& b = boards.at(static_cast<std::size_t>(board) % boards.size());
        // Returned before any field or name is set, so the caller's records keep what they held.
        if (b.infoResult != 0) return b.infoResult;
        info.setField(CardInfoRecord::kInputPortsOffset, b.inputPorts);
        info.setField(CardInfoRecord::kOutputPortsOffset, b.outputPorts);
        info.setField(CardInfoRecord::kInOutPortsOffset, b.inOutPorts);
        info.setField(CardInfoRecord::kPortChannelsOffset, b.channels);
        // Copies at most size()-1 bytes and leaves the buffer's last byte untouched; a shorter
        // name is padded with zeros up to that length.
        std::strncpy(name.data(), b.name, name.size() - 1);
        return 0;
    }
    std::int16_t Ixud_SetDIOModes32(std::int16_t board, std::uint32_t mask) override {
        calls << QStringLiteral("Ixud_SetDIOModes32 %1 %2").arg(board).arg(mask);
        return 0;
    }
    std::int16_t Ixud_ReadDI32(std::int16_t, std::int16_t, std::uint32_t& v,
                               std::uint32_t& v2) override {
        ++reads;
        // On failure v and v2 keep the caller's values, but the read has already been counted.
        if (readResult != 0) return readResult;
        v = input;
        // The second word always reads as 0.
        v2 = 0;
        return 0;
    }
    std::int16_t Ixud_WriteDO32(std::int16_t board, std::int16_t port, std::uint32_t v,
                                std::uint32_t v2) override {
        calls << QStringLiteral("Ixud_WriteDO32 %1 %2 %3 %4").arg(board).arg(port).arg(v).arg(v2);
        writes.push_back({board, port, v, v2});
        return 0;
    }
    std::int16_t Ixud_DriverClose() override {
        calls << QStringLiteral("Ixud_DriverClose");
        return 0;
    }
    // Reactive mode's wake-up: kept for the test to call, as a card's thread
    // would when its inputs may have changed.
    bool canWake = true;
    // Empty until a setInputWake call succeeds.
    std::function<void()> wake;
    bool setInputWake(std::function<void()> w) override {
        // With canWake false the callback is dropped, wake keeps its earlier value and the caller
        // sees the refusal.
        if (!canWake) return false;
        wake = std::move(w);
        return true;
    }
};

}  // namespace bv5::test
