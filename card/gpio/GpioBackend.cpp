#include "GpioBackend.h"

#include <gpiod.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "CardLog.h"
#include "RealTime.h"

namespace bv5::gpio {
namespace {

std::string ErrnoText(int error) {
    return std::strerror(error);
}

bool IsChipName(std::string_view text) {
    constexpr std::string_view prefix = "gpiochip";
    if (text.size() <= prefix.size() || text.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(text.begin() + prefix.size(), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// The chip names under /dev in number order (gpiochip2 before gpiochip10).
std::vector<std::string> ChipNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
        const std::string name = entry.path().filename().string();
        if (IsChipName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

struct ChipCloser {
    void operator()(gpiod_chip* chip) const { gpiod_chip_close(chip); }
};
using ChipPtr = std::unique_ptr<gpiod_chip, ChipCloser>;

std::string Label(gpiod_chip* chip) {
    const char* label = gpiod_chip_label(chip);
    return label != nullptr ? label : "";
}

// The first chip with that label; error is ENOENT when none has it, EACCES
// when none has it but some could not be opened for lack of rights.
ChipPtr OpenByLabel(const std::string& label, int& error) {
    error = ENOENT;
    for (const std::string& name : ChipNames()) {
        ChipPtr chip(gpiod_chip_open(("/dev/" + name).c_str()));
        if (!chip) {
            if (errno == EACCES || errno == EPERM) error = EACCES;
            continue;
        }
        if (Label(chip.get()) == label) return chip;
    }
    return nullptr;
}

// The chip of a card spec (path, gpiochipN or label). When a label is known from
// an earlier open, the chip must carry it: a chip that came back under
// another number is found by its label.
ChipPtr OpenChip(const std::string& spec, const std::string& knownLabel, int& error) {
    if (spec.front() == '/' || IsChipName(spec)) {
        ChipPtr chip(gpiod_chip_open((spec.front() == '/' ? spec : "/dev/" + spec).c_str()));
        error = chip ? 0 : errno;
        if (chip && (knownLabel.empty() || Label(chip.get()) == knownLabel)) return chip;
        if (knownLabel.empty()) return nullptr;
        return OpenByLabel(knownLabel, error);
    }
    return OpenByLabel(spec, error);
}

BackendError Failure(BackendErrorKind kind, std::string text, std::string hint) {
    BackendError result;
    result.kind = kind;
    result.text = "gpio: " + std::move(text);
    result.operatorHint = std::move(hint);
    return result;
}

BackendError ChipError(const std::string& spec, int error) {
    const std::string quoted = "« " + spec + " »";
    switch (error) {
        case EACCES:
        case EPERM:
            return Failure(
                BackendErrorKind::Permission,
                "no permission to open GPIO chip " + spec + " (add the user to group gpio)",
                "Accès refusé à la puce GPIO " + quoted +
                    " : ajoutez l'utilisateur au groupe gpio puis reconnectez-vous.");
        case ENOTTY:
        case ENODEV:
        case EINVAL:
            return Failure(BackendErrorKind::NoDevice,
                           spec + " is not a GPIO chip (" + ErrnoText(error) + ")",
                           quoted + " n'est pas une puce GPIO : vérifiez l'option --card.");
        default:
            return Failure(BackendErrorKind::NoDevice,
                           "GPIO chip " + spec + " not found (" + ErrnoText(error) + ")",
                           "Puce GPIO " + quoted +
                               " introuvable : vérifiez que la carte est branchée et "
                               "l'option --card (liste : --list-cards).");
    }
}

std::uint32_t PortMask(std::size_t lines) {
    return lines >= 32 ? 0xFFFFFFFFu : (1u << lines) - 1u;
}

}  // namespace

struct GpioBackend::Held {
    ChipPtr chip;
    std::string device;  // the chip's name, for messages
    gpiod_line_bulk inputs{};
    gpiod_line_bulk outputs{};
    bool inputsRequested = false;
    bool outputsRequested = false;
    bool inputEvents = false;  // the inputs were requested with edge events

    void releaseInputs() {
        if (inputsRequested) gpiod_line_release_bulk(&inputs);
        inputsRequested = false;
        inputEvents = false;
    }
    ~Held() {
        releaseInputs();
        if (outputsRequested) gpiod_line_release_bulk(&outputs);
    }
};

// Waits on the event files of the input lines and on a bell (an eventfd)
// that stops it or makes it plan its next wake again. It drains every event
// that arrived, hands their edges to the debounce and calls wake at most once
// per round, outside the input lock.
class GpioBackend::Watcher {
  public:
    Watcher(std::vector<int> lineFds, std::function<void()> wake, std::mutex& lock, InputHold& hold)
        : lineFds_(std::move(lineFds)), wake_(std::move(wake)), lock_(lock), hold_(hold) {}

    ~Watcher() {
        if (thread_.joinable()) {
            stop_ = true;
            ring();
            thread_.join();
        }
        if (bell_ >= 0) ::close(bell_);
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // False, with why, when the thread could not be started.
    bool start(std::string& error) {
        bell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (bell_ < 0) {
            error = "eventfd: " + ErrnoText(errno);
            return false;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            error = e.what();
            return false;
        }
        return true;
    }

    // The debounce wants a wake the watcher may not have planned.
    void ring() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(bell_, &one, sizeof one);
    }

  private:
    void run() {
        const realtime::EventPathThread onEventPath("bv5-gpio-watch");
        std::vector<pollfd> fds;
        fds.push_back({bell_, POLLIN, 0});
        for (const int fd : lineFds_) fds.push_back({fd, POLLIN, 0});
        bool failed = false;
        while (true) {
            timespec wait{};
            const timespec* timeout = nullptr;
            {
                const std::lock_guard lock(lock_);
                if (const auto next = hold_.nextWake()) {
                    // ppoll sleeps at least this long, so the wake for the
                    // end of a hold never comes before it ends.
                    const auto left = std::max<std::chrono::nanoseconds>(
                        *next - InputHold::Clock::now(), std::chrono::nanoseconds(0));
                    wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
                    wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
                    timeout = &wait;
                }
            }
            if (::ppoll(fds.data(), fds.size(), timeout, nullptr) < 0) {
                if (errno == EINTR) continue;
                if (!failed) {
                    qCWarning(lcCard, "gpio: waiting for input events failed (%s)",
                              ErrnoText(errno).c_str());
                }
                failed = true;
                // The polling tick still reads; do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (fds[0].revents != 0) {
                std::uint64_t rings = 0;
                [[maybe_unused]] const ssize_t n = ::read(bell_, &rings, sizeof rings);
                if (stop_) return;
            }
            bool wakeNow = false;
            for (std::size_t i = 1; i < fds.size(); ++i) {
                const short revents = fds[i].revents;
                if (revents == 0) continue;
                if ((revents & POLLIN) != 0) {
                    gpiod_line_event events[16];
                    const int count = gpiod_line_event_read_fd_multiple(fds[i].fd, events, 16);
                    if (count >= 0) {
                        const std::lock_guard lock(lock_);
                        const auto now = InputHold::Clock::now();
                        for (int e = 0; e < count; ++e) {
                            wakeNow |= hold_.edge(
                                static_cast<unsigned>(i - 1),
                                events[e].event_type == GPIOD_LINE_EVENT_RISING_EDGE, now);
                        }
                        continue;
                    }
                }
                // The line's file failed (the chip went away): stop waiting
                // on it and let the program read, which finds out and starts
                // looking for the chip again.
                fds[i].fd = -1;
                wakeNow = true;
            }
            {
                const std::lock_guard lock(lock_);
                wakeNow |= hold_.wakeDue(InputHold::Clock::now());
            }
            if (wakeNow) wake_();
        }
    }

    std::vector<int> lineFds_;
    std::function<void()> wake_;
    std::mutex& lock_;
    InputHold& hold_;
    std::atomic<bool> stop_{false};
    int bell_ = -1;
    std::thread thread_;
};

GpioBackend::GpioBackend(GpioMap map)
    : map_(std::move(map)), hold_(std::chrono::milliseconds(map_.debounceMs)) {
    board_.model = "GPIO";
    board_.inputPorts = map_.inputs.empty() ? 0 : 1;
    board_.outputPorts = map_.outputs.empty() ? 0 : 1;
    board_.channelsPerPort = static_cast<int>(std::max(map_.inputs.size(), map_.outputs.size()));
}

GpioBackend::~GpioBackend() {
    close();
}

BackendError GpioBackend::request(Held& held, bool output, bool events) {
    const std::vector<unsigned>& offsets = output ? lines_.outputs : lines_.inputs;
    gpiod_line_bulk& bulk = output ? held.outputs : held.inputs;
    if (offsets.empty()) return BackendError::Ok();
    const std::string& device = held.device;
    if (gpiod_chip_get_lines(held.chip.get(), const_cast<unsigned*>(offsets.data()),
                             static_cast<unsigned>(offsets.size()), &bulk) != 0) {
        const std::string why = ErrnoText(errno);
        return Failure(BackendErrorKind::Io, device + ": " + why, {});
    }
    gpiod_line_request_config config{};
    config.consumer = kConsumer;
    if (output) {
        config.request_type = GPIOD_LINE_REQUEST_DIRECTION_OUTPUT;
        if (map_.outputsActiveLow) config.flags |= GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
    } else {
        config.request_type =
            events ? GPIOD_LINE_REQUEST_EVENT_BOTH_EDGES : GPIOD_LINE_REQUEST_DIRECTION_INPUT;
        if (map_.inputsActiveLow) config.flags |= GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
        if (map_.bias == Bias::PullUp) config.flags |= GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_UP;
        if (map_.bias == Bias::PullDown) config.flags |= GPIOD_LINE_REQUEST_FLAG_BIAS_PULL_DOWN;
    }
    // Outputs start at the current word, so a request never drives a line to
    // another level first.
    int values[GPIOD_LINE_BULK_MAX_LINES] = {};
    for (std::size_t i = 0; i < offsets.size(); ++i) values[i] = (word_ >> i) & 1u;
    if (gpiod_line_request_bulk(&bulk, &config, output ? values : nullptr) == 0) {
        (output ? held.outputsRequested : held.inputsRequested) = true;
        if (!output) held.inputEvents = events;
        return BackendError::Ok();
    }
    const int requestError = errno;
    if (requestError == EBUSY) {
        for (unsigned i = 0; i < offsets.size(); ++i) {
            gpiod_line* line = gpiod_line_bulk_get_line(&bulk, i);
            gpiod_line_update(line);
            if (!gpiod_line_is_used(line)) continue;
            const char* consumer = gpiod_line_consumer(line);
            const std::string holder = consumer != nullptr ? consumer : "?";
            return Failure(
                BackendErrorKind::Busy,
                device + " line " + std::to_string(offsets[i]) + " is held by \"" + holder + "\"",
                "La ligne GPIO " + std::to_string(offsets[i]) + " de " + device +
                    " est déjà prise par « " + holder + " » : fermez l'autre programme.");
        }
        return Failure(
            BackendErrorKind::Busy, device + ": lines busy",
            "Des lignes GPIO de " + device + " sont déjà prises : fermez l'autre programme.");
    }
    return Failure(requestError == EINVAL ? BackendErrorKind::Unsupported : BackendErrorKind::Io,
                   device + ": requesting the " + (output ? "outputs" : "inputs") +
                       (events ? " with edge events" : "") + " failed (" + ErrnoText(requestError) +
                       ")",
                   {});
}

BackendError GpioBackend::attach() {
    auto held = std::make_unique<Held>();
    int error = 0;
    held->chip = OpenChip(map_.chip, lost_ ? label_ : std::string(), error);
    if (!held->chip) return ChipError(map_.chip, error);
    gpiod_chip* chip = held->chip.get();
    held->device = gpiod_chip_name(chip);
    const std::string& device = held->device;
    const unsigned lineCount = gpiod_chip_num_lines(chip);

    std::string mapError;
    std::optional<ResolvedLines> lines;
    if (map_.fromChip() && !lost_) {
        lines = ChipLines(
            lineCount,
            [chip](unsigned offset) {
                ChipLine info;
                gpiod_line* line = gpiod_chip_get_line(chip, offset);
                if (line == nullptr) {
                    info.used = true;
                    return info;
                }
                info.output = gpiod_line_direction(line) == GPIOD_LINE_DIRECTION_OUTPUT;
                info.used = gpiod_line_is_used(line);
                return info;
            },
            mapError);
    } else if (map_.fromChip()) {
        // Back after an unplug: the same lines as at open, whatever their
        // direction now (a chip that comes back has reset them).
        GpioMap same = map_;
        for (const unsigned offset : lines_.inputs) {
            same.inputs.push_back({static_cast<int>(offset), {}});
        }
        for (const unsigned offset : lines_.outputs) {
            same.outputs.push_back({static_cast<int>(offset), {}});
        }
        lines = ResolveGpioMap(same, lineCount, {}, mapError);
    } else {
        lines = ResolveGpioMap(
            map_, lineCount,
            [chip](unsigned offset) {
                gpiod_line* line = gpiod_chip_get_line(chip, offset);
                const char* name = line ? gpiod_line_name(line) : nullptr;
                return std::string(name != nullptr ? name : "");
            },
            mapError);
    }
    if (!lines) {
        return Failure(BackendErrorKind::Config, device + ": " + mapError,
                       "Lignes GPIO mal décrites dans --card : " + mapError);
    }
    lines_ = std::move(*lines);

    // One request per port, so that the output port is written in one call
    // (and the input port read in one, unless it has events: one per line).
    if (BackendError result = request(*held, false, static_cast<bool>(wake_)); !result.ok()) {
        return result;
    }
    if (BackendError result = request(*held, true, false); !result.ok()) return result;
    label_ = Label(chip);
    device_ = device;
    board_.model = (label_.empty() ? device_ : label_).substr(0, 19);
    board_.inputPorts = lines_.inputs.empty() ? 0 : 1;
    board_.outputPorts = lines_.outputs.empty() ? 0 : 1;
    board_.channelsPerPort =
        static_cast<int>(std::max(lines_.inputs.size(), lines_.outputs.size()));
    {
        const std::lock_guard lock(inputLock_);
        hold_.reset();
    }
    held_ = std::move(held);
    return BackendError::Ok();
}

void GpioBackend::detach() {
    stopWatcher();
    held_.reset();
}

void GpioBackend::stopWatcher() {
    // Joins the thread: once this returns, wake_ is not called any more.
    watcher_.reset();
}

void GpioBackend::startWatcher() {
    if (watcher_ || !wake_ || !open_ || lost_ || !held_ || !held_->inputsRequested) return;
    if (!held_->inputEvents) {
        // Set while open: the inputs were requested without events.
        held_->releaseInputs();
        if (const BackendError result = request(*held_, false, true); !result.ok()) {
            qCWarning(lcCard, "%s", result.text.c_str());
            // Nothing is read any more; the next read looks for the chip again.
            lost_ = true;
            detach();
            nextRetry_ = std::chrono::steady_clock::now();
            return;
        }
    }
    std::vector<int> fds;
    for (unsigned i = 0; i < gpiod_line_bulk_num_lines(&held_->inputs); ++i) {
        fds.push_back(gpiod_line_event_get_fd(gpiod_line_bulk_get_line(&held_->inputs, i)));
    }
    auto watcher = std::make_unique<Watcher>(std::move(fds), wake_, inputLock_, hold_);
    std::string error;
    if (!watcher->start(error)) {
        // The program's tick still reads the inputs, only later.
        qCWarning(lcCard, "gpio: no input wake-up, the inputs are read at the tick only (%s)",
                  error.c_str());
        return;
    }
    watcher_ = std::move(watcher);
}

bool GpioBackend::setInputWake(std::function<void()> wake) {
    stopWatcher();
    wake_ = std::move(wake);
    if (wake_) {
        startWatcher();
    } else if (open_ && !lost_ && held_ && held_->inputEvents) {
        // Back to plain requests: a port is then read in one call again.
        held_->releaseInputs();
        if (const BackendError result = request(*held_, false, false); !result.ok()) {
            qCWarning(lcCard, "%s", result.text.c_str());
            lost_ = true;
            detach();
            nextRetry_ = std::chrono::steady_clock::now();
        }
    }
    return true;
}

BackendError GpioBackend::open() {
    // Released as by close(), but the wake function stays.
    detach();
    open_ = false;
    lost_ = false;
    retryError_.clear();
    BackendError result = attach();
    if (!result.ok()) {
        qCWarning(lcCard, "%s", result.text.c_str());
        return result;
    }
    open_ = true;
    qCInfo(lcCard, "gpio: %s (\"%s\") open, %zu inputs, %zu outputs", device_.c_str(),
           label_.c_str(), lines_.inputs.size(), lines_.outputs.size());
    feedback_ = {};
    feedback_.supported = !lines_.outputs.empty();
    readBackOutputs();
    startWatcher();
    return result;
}

void GpioBackend::close() {
    detach();
    feedback_ = {};
    wake_ = nullptr;
    retryError_.clear();
    open_ = false;
    lost_ = false;
}

std::vector<BoardDescription> GpioBackend::boards() const {
    if (!open_) return {};
    return {board_};
}

BackendError GpioBackend::check(int board, int port, bool output) const {
    if (!open_) return Failure(BackendErrorKind::NotOpen, "not open", {});
    if (board != 0) {
        return Failure(BackendErrorKind::BadBoard, "no board " + std::to_string(board), {});
    }
    const int ports = output ? board_.outputPorts : board_.inputPorts;
    if (port < 0 || port >= ports) {
        return Failure(
            BackendErrorKind::BadPort,
            std::string("no ") + (output ? "output" : "input") + " port " + std::to_string(port),
            {});
    }
    return BackendError::Ok();
}

BackendError GpioBackend::setDirections(int board, std::uint32_t /*outputMask*/) {
    // The map fixes each line's direction; there is nothing to switch.
    if (!open_) return Failure(BackendErrorKind::NotOpen, "not open", {});
    if (board != 0) {
        return Failure(BackendErrorKind::BadBoard, "no board " + std::to_string(board), {});
    }
    return BackendError::Ok();
}

BackendError GpioBackend::lose(const char* what, int error) {
    // Not logged here: the driver seam logs the first failed read or write
    // with this text, so the loss makes one line.
    if (!lost_) {
        lost_ = true;
        detach();
        nextRetry_ = std::chrono::steady_clock::now() + kRetryInterval;
    }
    return Failure(BackendErrorKind::Io,
                   std::string(what) + " of " + device_ + " failed (" + ErrnoText(error) +
                       "): the chip is gone, looking for it again",
                   "La puce GPIO " + device_ +
                       " ne répond plus (carte débranchée ?) : elle sera reprise dès son retour.");
}

bool GpioBackend::recover() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextRetry_) return false;
    nextRetry_ = now + kRetryInterval;
    const BackendError result = attach();
    if (!result.ok()) {
        // Still gone is the usual case; a chip that is back but cannot be
        // taken (lines held, map no longer fits) is worth one line per reason.
        if (result.kind != BackendErrorKind::NoDevice && result.text != retryError_) {
            qCWarning(lcCard, "%s", result.text.c_str());
        }
        retryError_ = result.text;
        return false;
    }
    retryError_.clear();
    lost_ = false;
    qCInfo(lcCard, "gpio: %s (\"%s\") is back, output word 0x%x applied again", device_.c_str(),
           label_.c_str(), static_cast<unsigned>(word_));
    readBackOutputs();
    startWatcher();
    return true;
}

BackendError GpioBackend::readPort(int board, int port, std::uint32_t& word) {
    if (BackendError result = check(board, port, false); !result.ok()) return result;
    if (lost_ && !recover()) return lose("read", ENODEV);
    int values[GPIOD_LINE_BULK_MAX_LINES] = {};
    int readError = 0;
    bool wakeSooner = false;
    {
        // The read and the debounce together, so that the watcher sees a
        // hold as soon as the change it holds has been read.
        const std::lock_guard lock(inputLock_);
        if (gpiod_line_get_value_bulk(&held_->inputs, values) != 0) {
            readError = errno;
        } else {
            std::uint32_t levels = 0;
            for (std::size_t i = 0; i < lines_.inputs.size(); ++i) {
                if (values[i] != 0) levels |= 1u << i;
            }
            word = hold_.hold().count() == 0
                       ? levels
                       : hold_.report(levels, InputHold::Clock::now(), &wakeSooner);
        }
    }
    if (readError != 0) return lose("read", readError);
    if (wakeSooner && watcher_) watcher_->ring();
    return BackendError::Ok();
}

BackendError GpioBackend::writePort(int board, int port, std::uint32_t word) {
    if (BackendError result = check(board, port, true); !result.ok()) return result;
    word_ = word & PortMask(lines_.outputs.size());
    // While the chip is gone the word is kept and applied when it is back.
    if (lost_ && !recover()) return lose("write", ENODEV);
    int values[GPIOD_LINE_BULK_MAX_LINES] = {};
    for (std::size_t i = 0; i < lines_.outputs.size(); ++i) values[i] = (word_ >> i) & 1u;
    if (gpiod_line_set_value_bulk(&held_->outputs, values) != 0) return lose("write", errno);
    readBackOutputs();
    return BackendError::Ok();
}

void GpioBackend::readBackOutputs() {
    if (!feedback_.supported || !held_ || !held_->outputsRequested) return;
    int values[GPIOD_LINE_BULK_MAX_LINES] = {};
    if (gpiod_line_get_value_bulk(&held_->outputs, values) != 0) {
        // A driver without a read of its output lines: the writes still work,
        // they are only not checked. A chip gone fails the next read or write.
        qCWarning(lcCard,
                  "gpio: %s cannot read its output lines back (%s): the outputs written "
                  "are not checked on this chip",
                  device_.c_str(), ErrnoText(errno).c_str());
        feedback_ = {};
        return;
    }
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < lines_.outputs.size(); ++i) {
        if (values[i] != 0) word |= 1u << i;
    }
    feedback_.known = true;
    feedback_.written = word_;
    feedback_.readBack = word;
    if (word != word_) ++feedback_.mismatches;
}

OutputFeedback GpioBackend::outputFeedback(int board, int port) const {
    if (!check(board, port, true).ok()) return {};
    return feedback_;
}

std::unique_ptr<CardBackend> CreateGpioBackend(std::string_view args, std::string& error) {
    auto map = ParseGpioMap(args, error);
    if (!map) return nullptr;
    return std::make_unique<GpioBackend>(std::move(*map));
}

std::vector<std::string> ListGpioChips(std::string_view args) {
    std::vector<std::string> lines;
    const std::string wanted(args.substr(0, args.find(',')));
    for (const std::string& name : ChipNames()) {
        ChipPtr chip(gpiod_chip_open(("/dev/" + name).c_str()));
        if (!chip) {
            const std::string why = ErrnoText(errno);
            lines.push_back("gpio:" + name + "  cannot open: " + why);
            continue;
        }
        const std::string label = Label(chip.get());
        const unsigned count = gpiod_chip_num_lines(chip.get());
        lines.push_back("gpio:" + name + "  label \"" + label + "\", " + std::to_string(count) +
                        " lines");
        // With a chip named, its lines too: name, direction and holder.
        if (wanted.empty() || (wanted != name && wanted != label && wanted != "/dev/" + name)) {
            continue;
        }
        for (unsigned offset = 0; offset < count; ++offset) {
            gpiod_line* line = gpiod_chip_get_line(chip.get(), offset);
            if (line == nullptr) continue;
            const char* lineName = gpiod_line_name(line);
            const char* consumer = gpiod_line_consumer(line);
            std::string text =
                "    line " + std::to_string(offset) + "  \"" +
                (lineName != nullptr ? lineName : "") + "\"  " +
                (gpiod_line_direction(line) == GPIOD_LINE_DIRECTION_OUTPUT ? "output" : "input");
            if (consumer != nullptr) text += std::string("  used by \"") + consumer + "\"";
            lines.push_back(std::move(text));
        }
    }
    if (lines.empty()) lines.emplace_back("gpio: no GPIO chip under /dev");
    return lines;
}

bool GpioChipExists(std::string_view chip) {
    for (const std::string& name : ChipNames()) {
        if (chip == name || chip == "/dev/" + name) return true;
        const ChipPtr opened(gpiod_chip_open(("/dev/" + name).c_str()));
        if (opened && Label(opened.get()) == chip) return true;
    }
    return false;
}

}  // namespace bv5::gpio
