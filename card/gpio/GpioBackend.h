#pragma once
// The card backend of Linux GPIO chips (the GPIO character device, through
// libgpiod): one board whose input port and output port are lines of one chip
// chosen by a line map (GpioMap.h). Reads and writes are single ioctls on the
// line requests, so every call is quick and synchronous.
//
// When the chip goes away (a USB bridge unplugged), reads and writes fail (the
// driver seam logs the first failure); the backend then looks for the chip
// again, by its name or its label, at most every kRetryInterval, requests the
// lines anew with the last output word and logs one line when it is back.
//
// Input wake-up (setInputWake): the input lines are then requested with edge
// events on both edges, and a watcher thread waits on their event files and
// calls the wake function when any line moved. An event is only a hint: the
// program reads the levels afterwards, so an event the kernel dropped (its
// queue overflows under a storm of edges) loses nothing. Without a wake
// function the lines are requested without events and there is no thread.
//
// Read back: after each write of the outputs (and after the lines are
// requested with the output word, at open and when the chip is back) the
// output lines are read back in one call and the result kept for
// outputFeedback. A chip whose driver cannot read its output lines is logged
// once and reported as not read back; its writes go on.
//
// Debounce (debounce=MS, InputHold.h) applies to what readPort reports, with
// or without the wake-up; with it, the watcher also wakes the program when a
// hold during which the line moved has ended.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CardBackend.h"
#include "GpioMap.h"
#include "InputHold.h"

struct gpiod_chip;

namespace bv5::gpio {

class GpioBackend final : public CardBackend {
  public:
    static constexpr std::chrono::milliseconds kRetryInterval{250};
    static constexpr const char* kConsumer = "BV5_Tools_R8U8";

    explicit GpioBackend(GpioMap map);
    ~GpioBackend() override;

    std::string name() const override { return "gpio"; }
    BackendError open() override;
    void close() override;
    std::vector<BoardDescription> boards() const override;
    BackendError setDirections(int board, std::uint32_t outputMask) override;
    BackendError readPort(int board, int port, std::uint32_t& word) override;
    BackendError writePort(int board, int port, std::uint32_t word) override;
    bool setInputWake(std::function<void()> wake) override;
    OutputFeedback outputFeedback(int board, int port) const override;

  private:
    struct Held;    // the chip and the two line requests
    class Watcher;  // the thread that waits on the input lines' events

    // Opens the chip, resolves the map and requests both ports (the inputs
    // with events when a wake function is set); on failure nothing is held.
    BackendError attach();
    // Requests one port's lines into held; the inputs with edge events or not.
    BackendError request(Held& held, bool output, bool events);
    // Stops the watcher, then releases the lines and the chip.
    void detach();
    // Starts the watcher when a wake function is set and the inputs are held,
    // requesting the inputs again with events first if they have none.
    void startWatcher();
    void stopWatcher();
    // Marks the chip lost after a failed transfer and returns the error to
    // report.
    BackendError lose(const char* what, int error);
    // While lost: tries to take the chip back, at most every kRetryInterval.
    bool recover();
    BackendError check(int board, int port, bool output) const;
    // Reads the output lines back after word_ was driven onto them.
    void readBackOutputs();

    GpioMap map_;
    ResolvedLines lines_;  // the ports' offsets, from the map or from the chip
    std::unique_ptr<Held> held_;
    std::function<void()> wake_;
    std::unique_ptr<Watcher> watcher_;
    // Taken by readPort around the read and the debounce, and by the watcher
    // for the debounce; never while calling wake_.
    std::mutex inputLock_;
    InputHold hold_;
    bool open_ = false;       // open() succeeded and no close() since
    bool lost_ = false;       // open, but the chip went away
    std::string label_;       // the chip's label at the last attach, to find it again
    std::string device_;      // the chip's name at the last attach, for messages
    std::uint32_t word_ = 0;  // the output word, applied on every request
    std::string retryError_;  // why the last attempt to take the chip back failed
    std::chrono::steady_clock::time_point nextRetry_{};
    BoardDescription board_;
    OutputFeedback feedback_;  // of the output port, the only one
};

// The factory's entry points.
std::unique_ptr<CardBackend> CreateGpioBackend(std::string_view args, std::string& error);
// One line per GPIO chip: name, label and number of lines (or why it cannot
// be opened).
std::vector<std::string> ListGpioChips(std::string_view args);
// Whether a chip answers to that name (gpiochipN, /dev/gpiochipN) or label, as
// ListGpioChips matches a chip named in its arguments.
bool GpioChipExists(std::string_view chip);

}  // namespace bv5::gpio

namespace bv5 {
inline constexpr BackendEntry kGpioBackendEntry{"gpio", gpio::kGpioSyntax, gpio::CreateGpioBackend,
                                                gpio::ListGpioChips};
}  // namespace bv5
