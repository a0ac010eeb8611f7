#pragma once
// Card discovery and selection, activation and output writing: the handlers of
// the card panel, working on the panel state through the card driver.

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>

#include "PanelState.h"

namespace bv5 {

class CardDriver;
class CardSession;
class OperatorMessages;
class OutputRules;

// The operator's text for a failed driver initialisation.
QString DriverInitMessage(std::int16_t code);

class CardOperations;
// Connects the panel's clicks of the card's controls (an output switch, the
// board and port selections) to their handlers, for as long as context lives:
// for a harness that builds the engine alone, as the application object does.
void ConnectPanelClicks(PanelState& panel, CardOperations& ops, const QObject* context);

class CardOperations {
  public:
    CardOperations(PanelState& panel, CardSession& session, CardDriver& driver,
                   OperatorMessages& messages);

    // Initialises the driver; on failure shows the message for its code and
    // returns false; closed runs once the operator has closed the message.
    bool InitialiseDriver(std::function<void()> closed = {});
    // Describes boards 0 .. TotalBoards - 1 (at most 32) and lists them.
    void EnumerateBoards();

    // Runs the click handler of a card control (cbxOut(i), cbxBoardNo,
    // cbxInputPort, cbxOutputPort), as the panel's clicked signal asks;
    // false for any other control.
    bool Click(Control control, int index);
    // The click handlers.
    void cbxBoardNo_Click();
    void cbxOutputPort_Click();
    void cbxInputPort_Click();
    void cmdActive_Click();
    void cbxOut_Click(int index);

    // The output word last written (the card session's).
    std::uint32_t OutputWord() const;

    // Pulse and interlock rules applied to every output change (none: null).
    void setRules(OutputRules* rules) { rules_ = rules; }

    // Looks at what the card reads back of its outputs: keeps it in the card
    // session and logs an episode of read backs that differ from what was
    // written: one line when it starts, one when the outputs have read back
    // as written for kMismatchEpisodeHold, with the count of differing read
    // backs in between. Run after each write and at each tick.
    void CheckOutputs();
    // How long the outputs must follow before an episode of differing read
    // backs ends. A peer that switches a stuck output more often than this
    // keeps one episode open instead of logging two lines per switch.
    static constexpr std::chrono::seconds kMismatchEpisodeHold{60};
    // The time CheckOutputs goes by (a test sets its own).
    std::function<std::chrono::steady_clock::time_point()> clock;

  private:
    PanelState& panel_;
    CardSession& session_;
    CardDriver& driver_;
    OperatorMessages& messages_;
    OutputRules* rules_ = nullptr;
    bool differing_ = false;         // an episode is open
    std::uint64_t episodeBase_ = 0;  // the session's mismatches before the episode
    bool agreeing_ = false;          // read back as written since agreeingSince_
    std::chrono::steady_clock::time_point agreeingSince_{};
};

}  // namespace bv5
