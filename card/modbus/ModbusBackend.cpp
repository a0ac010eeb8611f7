#include "ModbusBackend.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "CardLog.h"
#include "ModbusLink.h"
#include "RealTime.h"

namespace bv5 {

namespace {

using Clock = std::chrono::steady_clock;
using modbus::ModbusLink;

std::uint32_t ChannelMask(int count) {
    return count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1u);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// An average of round trips that follows the recent ones.
void Smooth(Clock::duration& average, Clock::duration sample) {
    average = average == Clock::duration::zero() ? sample : (average * 7 + sample) / 8;
}

std::string Fixed(double value, int decimals = 1) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A round trip as the start-up log line and --list-cards give it; on a serial
// line also the part the line's speed alone takes.
std::string RoundTripText(const ModbusSpec& spec, double measuredMs, int wireBytes) {
    std::string text = "a poll takes " + Fixed(measuredMs) + " ms";
    if (spec.transport == ModbusSpec::Transport::Rtu) {
        text += " (" + Fixed(wireBytes * spec.characterMicroseconds() / 1000.0) +
                " ms of it on the wire at " + std::to_string(spec.baud) + " baud)";
    }
    return text;
}

}  // namespace

ModbusBackend::ModbusBackend(ModbusSpec spec)
    : spec_(std::move(spec)),
      pollInterval_(spec_.pollMs),
      refreshInterval_(spec_.refreshMs),
      stopSignal_(std::make_unique<modbus::StopSignal>()) {}

ModbusBackend::~ModbusBackend() {
    close();
}

BackendError ModbusBackend::open() {
    // Stops a running worker but keeps the wake-up: open() on an open backend
    // carries on for the program that set it.
    if (worker_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopSignal_->raise();
        wake_.notify_all();
        worker_.join();
    }
    stopSignal_->clear();
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
        firstAttemptDone_ = false;
        startError_ = {};
        connected_ = false;
        inputGood_ = false;
        permission_ = false;
        pending_.clear();
        overflowLogged_ = false;
        backlogLogged_ = false;
        state_ = LinkState::Starting;
        lastError_ = "not connected yet";
        youngDeaths_ = 0;
        stats_ = {};
        lastRead_ = {};
        feedback_ = {};
        feedback_.supported = spec_.outputCount > 0;
    }
    worker_ = std::thread([this] { run(); });
    open_ = true;
    // Give the first connection a moment, so that a module that is there is
    // read on the first tick; a module that is away is reported by the worker
    // and does not keep the program from starting.
    const auto bound = std::chrono::milliseconds(std::min(2 * spec_.timeoutMs + 100, 2500));
    BackendError startError;
    {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, bound, [this] { return firstAttemptDone_; });
        startError = startError_;
    }
    if (!startError.ok()) {
        close();
        return startError;
    }
    return BackendError::Ok();
}

void ModbusBackend::close() {
    {
        std::lock_guard lock(wakeMutex_);
        inputWake_ = nullptr;
        wakeSet_ = false;
    }
    if (!worker_.joinable()) {
        open_ = false;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // Ends any wait of the worker at once, on the module included.
    stopSignal_->raise();
    wake_.notify_all();
    worker_.join();
    open_ = false;
}

bool ModbusBackend::setInputWake(std::function<void()> wake) {
    std::lock_guard lock(wakeMutex_);
    inputWake_ = std::move(wake);
    wakeSet_ = static_cast<bool>(inputWake_);
    return true;
}

void ModbusBackend::notifyInputs() {
    std::lock_guard lock(wakeMutex_);
    if (inputWake_) inputWake_();
}

std::vector<BoardDescription> ModbusBackend::boards() const {
    if (!open_) return {};
    BoardDescription board;
    board.model = spec_.transport == ModbusSpec::Transport::Rtu ? "Modbus RTU" : "Modbus TCP";
    board.inputPorts = spec_.inputCount > 0 ? 1 : 0;
    board.outputPorts = spec_.outputCount > 0 ? 1 : 0;
    board.channelsPerPort = std::max(spec_.inputCount, spec_.outputCount);
    return {board};
}

std::string ModbusBackend::who() const {
    return name() + " " + spec_.endpoint();
}

BackendError ModbusBackend::checkPort(int board, int port, int ports) const {
    if (!open_) return {BackendErrorKind::NotOpen, 0, name() + ": not open", {}};
    if (board != 0) {
        return {BackendErrorKind::BadBoard,
                0,
                name() + ": no board " + std::to_string(board) + " (the module is board 0)",
                {}};
    }
    if (port < 0 || port >= ports) {
        return {BackendErrorKind::BadPort, 0, name() + ": no port " + std::to_string(port), {}};
    }
    return BackendError::Ok();
}

std::string ModbusBackend::operatorHint() const {
    if (spec_.transport == ModbusSpec::Transport::Tcp) {
        return "Vérifiez que le module Modbus est alimenté et joignable sur le réseau.";
    }
    if (permission_) {
        return "Accès refusé au port série : ajoutez l'utilisateur au groupe dialout "
               "(sudo usermod -aG dialout UTILISATEUR), puis reconnectez-vous.";
    }
    return "Vérifiez que l'adaptateur série est branché, que la carte Modbus est alimentée, et "
           "sa vitesse et son numéro d'esclave.";
}

BackendError ModbusBackend::setDirections(int board, std::uint32_t) {
    // The module's ports have fixed directions: nothing to set.
    return checkPort(board, 0, 1);
}

BackendError ModbusBackend::readPort(int board, int port, std::uint32_t& word) {
    if (BackendError e = checkPort(board, port, spec_.inputCount > 0 ? 1 : 0); !e.ok()) return e;
    std::lock_guard lock(mutex_);
    if (!inputGood_) {
        return {BackendErrorKind::Io, 0, name() + " " + spec_.endpoint() + ": " + lastError_,
                operatorHint()};
    }
    word = input_;
    lastRead_ = Clock::now();
    return BackendError::Ok();
}

BackendError ModbusBackend::writePort(int board, int port, std::uint32_t word) {
    if (BackendError e = checkPort(board, port, spec_.outputCount > 0 ? 1 : 0); !e.ok()) return e;
    {
        std::lock_guard lock(mutex_);
        current_ = word & ChannelMask(spec_.outputCount);
        haveCurrent_ = true;
        // While disconnected the worker writes current_ on reconnecting; only
        // a live connection takes every word in order.
        if (connected_) {
            if (pending_.size() >= kMaxQueuedWrites) {
                stats_.wordsSkipped += pending_.size();
                pending_.clear();
                if (!overflowLogged_) {
                    const std::string line =
                        who() + ": more than " + std::to_string(kMaxQueuedWrites) +
                        " output words waiting; the module is too slow, intermediate words "
                        "skipped";
                    qCWarning(lcCard).noquote() << line.c_str();
                    overflowLogged_ = true;
                }
            }
            pending_.push_back({current_, Clock::now()});
        }
    }
    wake_.notify_all();
    return BackendError::Ok();
}

OutputFeedback ModbusBackend::outputFeedback(int board, int port) const {
    if (!checkPort(board, port, spec_.outputCount > 0 ? 1 : 0).ok()) return {};
    std::lock_guard lock(mutex_);
    return feedback_;
}

void ModbusBackend::applied(std::uint32_t word, bool refresh) {
    std::lock_guard lock(mutex_);
    ++stats_.writesApplied;
    if (refresh) ++stats_.refreshes;
    // The same word written again keeps its read back until the next one,
    // so that a refresh does not make a known read back unknown for a while.
    if (!feedback_.known || feedback_.written != word) {
        feedback_.written = word;
        feedback_.known = false;
    }
}

void ModbusBackend::readBack(std::uint32_t word) {
    std::lock_guard lock(mutex_);
    ++stats_.readBacks;
    feedback_.readBack = word;
    feedback_.known = true;
    if (word != feedback_.written) ++feedback_.mismatches;
}

void ModbusBackend::readBackRefused(const std::string& why) {
    const std::string line = who() + " does not let its outputs be read back (" + why +
                             "): the outputs written are not checked on this module";
    qCWarning(lcCard).noquote() << line.c_str();
    std::lock_guard lock(mutex_);
    feedback_ = {};
}

ModbusBackend::Stats ModbusBackend::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool ModbusBackend::takeWord(std::uint32_t& word, Clock::duration writeTime) {
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return false;
    if (pending_.size() > 1 && writeTime * pending_.size() > kMaxWriteBacklog) {
        // The module cannot keep up: the latest word stands for the run.
        stats_.wordsSkipped += pending_.size() - 1;
        if (!backlogLogged_) {
            const std::string line =
                who() + ": " + std::to_string(pending_.size()) + " output words waiting, about " +
                Fixed(Ms(writeTime * pending_.size()) / 1000.0) + " s of writes at " +
                Fixed(Ms(writeTime)) + " ms each: writing only the latest of them";
            qCWarning(lcCard).noquote() << line.c_str();
            backlogLogged_ = true;
        }
        word = pending_.back().word;
        pending_.clear();
        return true;
    }
    word = pending_.front().word;
    pending_.pop_front();
    return true;
}

void ModbusBackend::fail(ModbusLink& link, const std::string& why, bool young) {
    link.close();
    std::lock_guard lock(mutex_);
    connected_ = false;
    inputGood_ = false;
    pending_.clear();
    lastError_ = why;
    ++stats_.failures;
    firstAttemptDone_ = true;
    if (young) ++youngDeaths_;
    const auto now = Clock::now();
    if (state_ == LinkState::Flapping) {
        if (young) ++flappingDrops_;
    } else if (young && youngDeaths_ >= kFlappingAfter) {
        const std::string line = who() + " keeps dropping the link soon after answering (" +
                                 std::to_string(youngDeaths_) + " times in a row, last: " + why +
                                 ") - backing off up to " + Fixed(kMaxBackoff.count() / 1000.0, 0) +
                                 " s between attempts; logged again once the link holds";
        qCWarning(lcCard).noquote() << line.c_str();
        state_ = LinkState::Flapping;
        flappingDrops_ = static_cast<std::uint64_t>(youngDeaths_);
        flappingSince_ = now;
    } else if (state_ != LinkState::Down) {
        const std::string line = who() + " unreachable: " + why + " - retrying";
        qCWarning(lcCard).noquote() << line.c_str();
        state_ = LinkState::Down;
        downSince_ = now;
    }
    wake_.notify_all();
}

void ModbusBackend::flushOnStop(ModbusLink& link) {
    // Words handed over just before closing still reach a module that answers,
    // within a short bound so that closing stays prompt. Not after a request
    // that the stop interrupted: its reply may still come.
    if (!link.connected() || link.stopped()) return;
    link.honourStop(false);
    const auto deadline = Clock::now() + kFlushOnClose;
    std::string why;
    while (Clock::now() < deadline) {
        std::uint32_t word = 0;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) break;
            word = pending_.front().word;
            pending_.pop_front();
        }
        const auto bound =
            std::min(deadline, Clock::now() + std::chrono::milliseconds(spec_.timeoutMs));
        if (!link.writeOutputs(word, bound, why)) break;
        std::lock_guard lock(mutex_);
        ++stats_.writesApplied;
    }
    link.honourStop(true);
}

Clock::time_point ModbusBackend::planPoll(Clock::time_point pollStart,
                                          Clock::duration roundTrip) const {
    // Told of every change through the wake-up, or polling at an interval of
    // its own: poll at that interval (back to back when a round trip takes
    // longer).
    if (wakeSet_ || pollInterval_ != kProgramTick) return pollStart + pollInterval_;
    // The program reads the port on its own 50 ms tick. Polling just before
    // that tick, ahead by a round trip and a margin for the timer's jitter,
    // hands each tick a word at most one interval old, instead of up to two
    // when both run freely.
    const auto now = Clock::now();
    if (lastRead_ == Clock::time_point{} || now - lastRead_ > 4 * kProgramTick) {
        return pollStart + kProgramTick;  // nobody reading at the tick: run freely
    }
    const auto lead = std::min<Clock::duration>(roundTrip + std::chrono::milliseconds(5),
                                                std::chrono::milliseconds(25));
    // The next tick that this poll did not serve: polls stay at least half an
    // interval apart, whatever the lead's small changes from one poll to the next.
    auto tick = lastRead_ + kProgramTick;
    while (tick - lead < pollStart + kProgramTick / 2) tick += kProgramTick;
    return tick - lead;
}

// The worker's state that outlives a connection.
struct ModbusBackend::WorkerState {
    explicit WorkerState(bool outputs) : readBackOn(outputs) {}
    std::chrono::milliseconds backoff = kFirstBackoff;
    Clock::time_point nextAttempt = Clock::now();
    // Round trips, smoothed: a poll's plans the next one, a write's sizes the
    // backlog.
    Clock::duration readTime = std::chrono::milliseconds(1);
    Clock::duration writeTime = Clock::duration::zero();
    bool readBackOn;  // until the module refuses it
};

// One connection to the module, from the attempt to connect to its failure or
// the worker's stop: it connects and writes the latest word again, then takes
// one step at a time (a queued or refreshed word, the read back of a write, or
// a poll) and waits between the steps for what comes next.
class ModbusBackend::Session {
  public:
    enum class End { Failed, Stopped };

    Session(ModbusBackend& backend, ModbusLink& link, WorkerState& worker)
        : backend_(backend), link_(link), worker_(worker), timeout_(backend.spec_.timeoutMs) {}

    End run() {
        if (const auto end = connect()) return *end;
        for (;;) {
            if (const auto end = step()) return *end;
            if (!waitForWork()) return End::Stopped;
        }
    }

  private:
    // Opens the link; once open, writes the latest word again, since a module
    // that restarted comes up with its outputs off.
    std::optional<End> connect() {
        bool configError = false;
        bool permission = false;
        if (!link_.connect(why_, configError, permission)) {
            if (link_.stopped() || startRefused(configError, permission)) return End::Stopped;
            return lost();
        }
        connectedAt_ = Clock::now();
        lastWrite_ = connectedAt_;
        std::optional<std::uint32_t> again;
        {
            std::lock_guard lock(backend_.mutex_);
            backend_.connected_ = true;
            ++backend_.stats_.connects;
            backend_.pending_.clear();  // current_ holds the latest of them
            if (backend_.haveCurrent_) again = backend_.current_;
        }
        if (again && !write(*again, false)) return lost();
        nextPoll_ = Clock::now();
        lastWasRead_ = false;
        return std::nullopt;
    }

    // Retrying cannot mend a driver without RS-485, nor a device the user may
    // not open: the start fails and says why, and the worker waits for its stop.
    bool startRefused(bool configError, bool permission) {
        std::unique_lock lock(backend_.mutex_);
        backend_.permission_ = permission;
        if (!configError && !(permission && !backend_.firstAttemptDone_)) return false;
        backend_.startError_ = {
            configError ? BackendErrorKind::Config : BackendErrorKind::Permission, 0,
            backend_.name() + " " + backend_.spec_.endpoint() + ": " + why_,
            configError ? "Le pilote du port série ne prend pas en charge le mode RS-485 : "
                          "retirez l'option rs485 ou utilisez un adaptateur RS-485."
                        : backend_.operatorHint()};
        backend_.lastError_ = why_;
        backend_.firstAttemptDone_ = true;
        backend_.wake_.notify_all();
        backend_.wake_.wait(lock, [this] { return backend_.stop_; });
        return true;
    }

    // A request failed: the link is closed and the next attempt backed off,
    // unless the worker's stop ended the request.
    End lost() {
        if (link_.stopped()) return End::Stopped;
        const bool young =
            link_.connected() && answered_ && Clock::now() - connectedAt_ < kSteadyAfter;
        backend_.fail(link_, why_, young);
        worker_.nextAttempt = Clock::now() + worker_.backoff;
        worker_.backoff = std::min(worker_.backoff * 2, kMaxBackoff);
        return End::Failed;
    }

    // One request: a queued word goes out at once, unless a poll is due and
    // the last request was a write: then the poll has its turn. So does the
    // latest word when refresh= says it is time to write it again. The
    // outputs are read back once nothing else waits for its turn: one request
    // after the writes, never one per poll.
    std::optional<End> step() {
        const auto now = Clock::now();
        noteSteady(now);
        const bool pollDue = now >= nextPoll_;
        const bool ourTurn = !pollDue || lastWasRead_;
        std::uint32_t word = 0;
        bool rewrite = false;
        if (ourTurn && nextWord(now, word, rewrite)) {
            if (!write(word, rewrite)) return lost();
            return std::nullopt;
        }
        if (ourTurn && readBackDue_) {
            if (!readBack()) return lost();
            return std::nullopt;
        }
        if (pollDue && !poll()) return lost();
        return std::nullopt;
    }

    // A connection that answered and held for kSteadyAfter is steady: the
    // back-off starts afresh, and a link called flapping holds again.
    void noteSteady(Clock::time_point now) {
        if (!answered_ || steady_ || now - connectedAt_ < kSteadyAfter) return;
        steady_ = true;
        worker_.backoff = kFirstBackoff;
        std::lock_guard lock(backend_.mutex_);
        backend_.youngDeaths_ = 0;
        if (backend_.state_ == LinkState::Flapping) {
            const std::string line = backend_.who() + " holds the link again after " +
                                     std::to_string(backend_.flappingDrops_) +
                                     " dropped connections in " +
                                     Fixed(Ms(now - backend_.flappingSince_) / 1000.0) + " s";
            qCInfo(lcCard).noquote() << line.c_str();
            backend_.state_ = LinkState::Up;
        }
    }

    // The word to write now, if any: the next queued word, else the latest
    // word again once refresh= says it is time.
    bool nextWord(Clock::time_point now, std::uint32_t& word, bool& rewrite) {
        const auto writeTime =
            worker_.writeTime == Clock::duration::zero() ? worker_.readTime : worker_.writeTime;
        if (backend_.takeWord(word, writeTime)) return true;
        const auto refresh = backend_.refreshInterval_;
        if (refresh.count() == 0 || now < lastWrite_ + refresh) return false;
        std::lock_guard lock(backend_.mutex_);
        if (!backend_.haveCurrent_) {
            lastWrite_ = now;  // nothing written yet: nothing to refresh
            return false;
        }
        word = backend_.current_;
        rewrite = true;
        return true;
    }

    // A rewrite writes every coil, also to a module written coil by coil.
    bool write(std::uint32_t word, bool rewrite) {
        const auto start = Clock::now();
        if (!link_.writeOutputs(word, start + timeout_, why_, rewrite)) return false;
        lastWrite_ = Clock::now();
        Smooth(worker_.writeTime, lastWrite_ - start);
        answered_ = true;
        lastWasRead_ = false;
        readBackDue_ = worker_.readBackOn;
        backend_.applied(word, rewrite);
        return true;
    }

    // False when the link failed; a module that refuses to read its outputs
    // back is not asked again.
    bool readBack() {
        readBackDue_ = false;
        bool refused = false;
        std::uint32_t back = 0;
        if (!link_.readBackOutputs(back, Clock::now() + timeout_, why_, refused)) {
            if (link_.stopped() || !refused) return false;
            worker_.readBackOn = false;
            backend_.readBackRefused(why_);
            return true;
        }
        answered_ = true;
        lastWasRead_ = false;
        backend_.readBack(back);
        return true;
    }

    bool poll() {
        const auto pollStart = Clock::now();
        std::uint32_t word = 0;
        if (!link_.poll(word, pollStart + timeout_, why_)) return false;
        const auto roundTrip = Clock::now() - pollStart;
        Smooth(worker_.readTime, roundTrip);
        answered_ = true;
        lastWasRead_ = true;
        nextPoll_ =
            backend_.polled(word, pollStart, roundTrip, worker_.readTime, link_.pollWireBytes());
        return true;
    }

    // Waits for a queued word, the next poll or the next refresh; after a
    // write not read back yet, nothing is waited for. False once stopping.
    bool waitForWork() {
        std::unique_lock lock(backend_.mutex_);
        if (!readBackDue_) {
            auto until = nextPoll_;
            if (backend_.refreshInterval_.count() > 0 && backend_.haveCurrent_) {
                until = std::min(until, lastWrite_ + backend_.refreshInterval_);
            }
            backend_.wake_.wait_until(
                lock, until, [this] { return backend_.stop_ || !backend_.pending_.empty(); });
        }
        return !backend_.stop_;
    }

    ModbusBackend& backend_;
    ModbusLink& link_;
    WorkerState& worker_;
    const std::chrono::milliseconds timeout_;
    std::string why_;
    Clock::time_point connectedAt_;
    Clock::time_point lastWrite_;  // the last output write acknowledged, for refresh=
    Clock::time_point nextPoll_;
    bool readBackDue_ = false;  // a write has not been read back yet
    bool answered_ = false;     // the connection has answered a request
    bool steady_ = false;       // and held for kSteadyAfter since
    bool lastWasRead_ = false;
};

Clock::time_point ModbusBackend::polled(std::uint32_t word, Clock::time_point pollStart,
                                        Clock::duration roundTrip, Clock::duration smoothed,
                                        int wireBytes) {
    bool changed = false;
    Clock::time_point next;
    {
        std::lock_guard lock(mutex_);
        next = planPoll(pollStart, smoothed);
        ++stats_.polls;
        if (spec_.inputCount > 0) {
            changed = !inputGood_ || input_ != word;
            input_ = word;
        }
        inputGood_ = true;
        permission_ = false;
        firstAttemptDone_ = true;
        if (state_ == LinkState::Starting) {
            const std::string line = who() + " connected: " + spec_.layout() + "; " +
                                     RoundTripText(spec_, Ms(roundTrip), wireBytes);
            qCInfo(lcCard).noquote() << line.c_str();
        } else if (state_ == LinkState::Down) {
            const std::string line = who() + " answers again after " +
                                     Fixed(Ms(Clock::now() - downSince_) / 1000.0) + " s";
            qCInfo(lcCard).noquote() << line.c_str();
        }
        if (state_ != LinkState::Flapping) state_ = LinkState::Up;
        wake_.notify_all();
    }
    if (changed) notifyInputs();
    return next;
}

void ModbusBackend::run() {
    const realtime::EventPathThread onEventPath("bv5-modbus");
    ModbusLink link(spec_, stopSignal_.get());
    WorkerState worker(spec_.outputCount > 0);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait_until(lock, worker.nextAttempt, [this] { return stop_; });
            if (stop_) break;
        }
        if (Session(*this, link, worker).run() == Session::End::Stopped) break;
    }
    flushOnStop(link);
    link.close();
    std::lock_guard lock(mutex_);
    connected_ = false;
    inputGood_ = false;
    pending_.clear();
}

bool ModbusBackend::Probe(const ModbusSpec& spec, std::string& why, double& roundTripMs) {
    ModbusLink link(spec, nullptr);
    bool configError = false;
    bool permission = false;
    if (!link.connect(why, configError, permission)) return false;
    std::uint32_t word = 0;
    const auto start = Clock::now();
    if (!link.poll(word, start + std::chrono::milliseconds(spec.timeoutMs), why)) return false;
    roundTripMs = Ms(Clock::now() - start);
    return true;
}

namespace {

std::unique_ptr<CardBackend> CreateModbusTcp(std::string_view args, std::string& error) {
    std::optional<ModbusSpec> spec = ParseModbusSpec(args, error);
    if (!spec) return nullptr;
    return std::make_unique<ModbusBackend>(std::move(*spec));
}

std::unique_ptr<CardBackend> CreateModbusRtu(std::string_view args, std::string& error) {
    std::optional<ModbusSpec> spec = ParseModbusRtuSpec(args, error);
    if (!spec) return nullptr;
    return std::make_unique<ModbusBackend>(std::move(*spec));
}

std::string ProbeLine(const char* name, std::string_view args, const ModbusSpec& spec) {
    std::string why;
    double roundTripMs = 0.0;
    ModbusLink sizes(spec, nullptr);
    const bool answers = ModbusBackend::Probe(spec, why, roundTripMs);
    return std::string(name) + ":" + std::string(args) + "  " + spec.endpoint() + ", " +
           spec.layout() +
           (answers ? " - answers, " + RoundTripText(spec, roundTripMs, sizes.pollWireBytes())
                    : " - does not answer (" + why + ")");
}

std::vector<std::string> ListModbusTcp(std::string_view args) {
    if (args.empty()) {
        return {"modbus-tcp: no module given; probe one with --card modbus-tcp:HOST[:PORT]"};
    }
    std::string error;
    const std::optional<ModbusSpec> spec = ParseModbusSpec(args, error);
    if (!spec) return {error};
    return {ProbeLine("modbus-tcp", args, *spec)};
}

// The serial ports that udev names by the adapter's serial number: the names
// a card spec should use, since they survive replugging.
std::vector<std::string> SerialPortsById() {
    std::vector<std::string> lines;
    const char* folder = "/dev/serial/by-id";
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return lines;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = std::string(folder) + "/" + entry->d_name;
        char target[PATH_MAX];
        const char* real = ::realpath(path.c_str(), target);
        lines.push_back("modbus-rtu:" + path +
                        (real != nullptr ? "  (" + std::string(real) + ")" : std::string()));
    }
    ::closedir(dir);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> ListModbusRtu(std::string_view args) {
    if (args.empty()) {
        std::vector<std::string> lines = SerialPortsById();
        lines.emplace_back(lines.empty()
                               ? "modbus-rtu: no USB serial adapter in /dev/serial/by-id; probe a "
                                 "board with --card modbus-rtu:DEVICE[,baud=N][,unit=N]"
                               : "modbus-rtu: probe a board with --card "
                                 "modbus-rtu:DEVICE[,baud=N][,unit=N]");
        return lines;
    }
    std::string error;
    const std::optional<ModbusSpec> spec = ParseModbusRtuSpec(args, error);
    if (!spec) return {error};
    return {ProbeLine("modbus-rtu", args, *spec)};
}

}  // namespace

const BackendEntry kModbusTcpBackendEntry = {
    "modbus-tcp",
    "modbus-tcp:HOST[:PORT][,unit=N][,in=di:A|ir:A|hr:A][,in-count=N][,out=coil:A|hr:A]"
    "[,out-count=N][,timeout=MS][,poll=MS][,refresh=MS]  an Ethernet I/O module over Modbus "
    "TCP",
    &CreateModbusTcp,
    &ListModbusTcp,
};

const BackendEntry kModbusRtuBackendEntry = {
    "modbus-rtu",
    "modbus-rtu:DEVICE[,baud=9600][,parity=N|E|O][,data=8][,stop=1|2][,unit=N][,in=..]"
    "[,in-count=N][,out=..][,out-count=N][,timeout=MS][,poll=MS][,refresh=MS][,rs485]  a "
    "serial relay or "
    "I/O board over Modbus RTU (RS-485 or USB); name a USB adapter by its stable "
    "/dev/serial/by-id/... path",
    &CreateModbusRtu,
    &ListModbusRtu,
};

}  // namespace bv5
