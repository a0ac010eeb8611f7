#pragma once
// The simulated card: the driver used when no card is present (the default).
// Its folder holds card-sim.ini (the driver and its boards) and the live state
// that the program and the card-sim tool share while both run.

#include <QString>
#include <memory>
#include <vector>

#include "CardDriver.h"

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

class SimulatedCard final : public CardDriver {
  public:
    explicit SimulatedCard(QString dir);
    ~SimulatedCard() override;

    std::int16_t Ixud_DriverInit(std::int16_t& totalBoards) override;
    std::int16_t Ixud_GetCardInfo(std::int16_t board, DeviceInfoRecord& devInfo,
                                  CardInfoRecord& cardInfo, ModelNameBuffer& name) override;
    std::int16_t Ixud_SetDIOModes32(std::int16_t board, std::uint32_t mask) override;
    std::int16_t Ixud_ReadDI32(std::int16_t board, std::int16_t port, std::uint32_t& value,
                               std::uint32_t& value2) override;
    std::int16_t Ixud_WriteDO32(std::int16_t board, std::int16_t port, std::uint32_t value,
                                std::uint32_t value2) override;
    std::int16_t Ixud_DriverClose() override;

    const QString& directory() const { return dir_; }

  private:
    // 0 when the board (and port of that direction) can be served, else the
    // driver's result code.
    std::int16_t boardCheck(std::int16_t board) const;
    std::int16_t portCheck(std::int16_t board, std::int16_t port, bool output) const;

    QString dir_;
    SimConfig config_;
    std::unique_ptr<SimState> state_;
    bool ready_ = false;  // Ixud_DriverInit succeeded and no close since
};

// The driver the program uses: the simulated card in SimDirectory().
std::unique_ptr<CardDriver> CreateCardDriver();

}  // namespace bv5
