#pragma once
// Rules an operator may set on outputs (settings section [Sorties]; none by
// default):
// - a pulse: an output switched on switches itself off after its length; a
//   new "on" meanwhile restarts the length; a stop of the card ends every
//   pulse at once, its output off;
// - interlock groups: the outputs of a group are never on together; switching
//   one on switches the others of its groups off first, in the same card write.
// Every way of switching an output (a command, the grid, the operator) goes
// through the output switches, and so through these rules.

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace bv5 {

class PanelState;

class OutputRules : public QObject {
    Q_OBJECT
  public:
    explicit OutputRules(PanelState& panel, QObject* parent = nullptr);
    ~OutputRules() override;

    void setPulse(int output, int ms);  // 0: no pulse
    int pulse(int output) const;
    void addInterlock(std::uint32_t outputs);
    const std::vector<std::uint32_t>& interlocks() const { return interlocks_; }

    // Before output i is written on in word: the others of its groups that
    // are on in it, which the caller's write switches off (their pulses end
    // here). Returns those outputs.
    std::uint32_t beforeOn(int i, std::uint32_t word);
    // Once output i's new value is written: its pulse starts, starts again or
    // ends.
    void afterWrite(int i, int value);
    // An "on" given to output i while it is on already: nothing is written,
    // but its pulse starts its length again.
    void onAgain(int i);
    // The card stops: the pulses under way end now, their outputs off.
    void endPulses();
    // The outputs whose pulse runs.
    std::uint32_t pulsing() const;

  private:
    PanelState& panel_;
    std::array<int, 16> pulseMs_{};
    std::array<std::unique_ptr<QTimer>, 16> timers_;
    std::vector<std::uint32_t> interlocks_;
};

}  // namespace bv5
