#pragma once
// The driver seam over a card backend: the six driver calls the program makes,
// carried out by a neutral backend (CardBackend.h). It builds the card record
// and the model name from the backend's board description, turns backend
// errors into the driver's result codes, and logs each kind of call once when
// it starts failing (with code and text) and once when it works again.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "CardBackend.h"
#include "CardDriver.h"

namespace bv5 {

// The driver result code for a backend error: its own code when it has one,
// else the code the window already explains for that kind of failure.
std::int16_t DriverCode(const BackendError& error);

// Fills the four port fields of a card record and the NUL-ended model name
// (Latin-1, at most 19 characters) from a board description. The other bytes
// of the record and the name's bytes after the NUL stay as they were.
void FillCardRecord(const BoardDescription& board, CardInfoRecord& record, ModelNameBuffer& name);

// One line for --list-cards: the board number, its model, its ports and
// channels, or why it cannot be described.
std::string BoardSummary(int board, const BoardDescription& description);

class BackendDriver : public CardDriver {
  public:
    explicit BackendDriver(std::unique_ptr<CardBackend> backend);
    ~BackendDriver() override;
    BackendDriver(const BackendDriver&) = delete;
    BackendDriver& operator=(const BackendDriver&) = delete;

    std::int16_t Ixud_DriverInit(std::int16_t& totalBoards) override;
    std::int16_t Ixud_GetCardInfo(std::int16_t board, DeviceInfoRecord& devInfo,
                                  CardInfoRecord& cardInfo, ModelNameBuffer& name) override;
    std::int16_t Ixud_SetDIOModes32(std::int16_t board, std::uint32_t mask) override;
    std::int16_t Ixud_ReadDI32(std::int16_t board, std::int16_t port, std::uint32_t& value,
                               std::uint32_t& value2) override;
    std::int16_t Ixud_WriteDO32(std::int16_t board, std::int16_t port, std::uint32_t value,
                                std::uint32_t value2) override;
    std::int16_t Ixud_DriverClose() override;
    std::string operatorHint() const override { return operatorHint_; }
    bool setInputWake(std::function<void()> wake) override {
        return backend_->setInputWake(std::move(wake));
    }
    OutputFeedback outputFeedback(std::int16_t board, std::int16_t port) const override {
        return backend_->outputFeedback(board, port);
    }
    std::string lastErrorText() const override { return lastErrorText_; }
    std::string backendName() const override { return backend_->name(); }

    CardBackend& backend() { return *backend_; }
    const CardBackend& backend() const { return *backend_; }

  protected:
    // Writes an output port. The second value has no place in a neutral
    // backend and is dropped; a driver whose backend records it overrides this.
    virtual BackendError writeOutput(int board, int port, std::uint32_t value,
                                     std::uint32_t value2);

  private:
    enum Call { Init, Describe, Directions, Read, Write, CallCount };

    // Logs a change of the call's state, keeps the operator hint and returns
    // the driver code.
    std::int16_t finish(Call call, const BackendError& error);

    std::unique_ptr<CardBackend> backend_;
    std::string name_;
    // 0 while the call kind works, else the code it last failed with.
    std::array<std::int16_t, CallCount> failing_{};
    std::string operatorHint_;
    std::string lastErrorText_;
};

}  // namespace bv5
