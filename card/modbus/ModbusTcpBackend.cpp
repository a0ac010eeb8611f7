/*
 * Drives one Modbus TCP module for the card interface. A worker thread owns a libmodbus connection
 * and keeps reconnecting, polling and writing, while the interface methods on the caller's thread
 * only exchange state with it under mutex_. readPort returns the last polled word and writePort
 * queues output words. The worker wakes on wake_ for queued writes, for stop, or when the next
 * poll is due, and it plans its poll times around the program's own reads. A failed request closes
 * the connection, and the worker retries with a doubling back-off, rewriting the latest output
 * word after each reconnection. open must come first, since every port call checks it. close
 * raises stop, lets the worker flush its queue within a short bound, then joins it.
 */
#include "ModbusTcpBackend.h"

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "CardLog.h"

namespace bv5 {

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t ChannelMask(int count) {
    // count 4 gives 0xF. The 32 case is split off because shifting 1u by 32 bits is undefined.
    return count >= 32 ? 0xFFFFFFFFu : ((1u << count) - 1u);
}

// libmodbus reports failures through errno, Modbus exceptions included.
std::string ErrnoText(const char* what) {
    // errno is read at once, before building the string can change it. Callers zero errno before
    // each libmodbus call, so a failure that sets no code reads "no reason given".
    const int code = errno;
    return std::string(what) + ": " + (code == 0 ? "no reason given" : modbus_strerror(code));
}

}  // namespace

// Turns the module's host into an address within a bound. getaddrinfo cannot
// be cancelled, so a name is looked up on a thread of its own, which the
// caller leaves behind when the answer is late: that thread holds only its own
// job and ends whenever the resolver answers, so closing the backend never
// waits on a name server. A late lookup is picked up by the next attempt.
class BoundedResolver {
  public:
    // A numeric IPv4 or IPv6 address is returned unchanged, with no thread. For a name, the job is
    // kept across calls: a call that finds job_ set waits again on the lookup already running
    // instead of starting another. A finished job is taken and dropped, so the next call starts a
    // fresh lookup. An empty return means failure, with why set.
    std::string resolve(const std::string& host, std::chrono::milliseconds bound,
                        std::string& why) {
        in6_addr probe{};
        if (inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
            inet_pton(AF_INET6, host.c_str(), &probe) == 1) {
            return host;
        }
        if (!job_) {
            job_ = std::make_shared<Job>();
            // The thread holds its own shared_ptr to the job, so the job outlives both
            // job_.reset() and the resolver when the lookup ends late.
            std::thread([job = job_, host] { job->run(host); }).detach();
        }
        std::unique_lock lock(job_->mutex);
        // The predicate reads finished under the job's mutex, which run also takes to publish its
        // result.
        if (!job_->done.wait_for(lock, bound, [this] { return job_->finished; })) {
            why = "looking up " + host + " takes longer than " + std::to_string(bound.count()) +
                  " ms";
            return {};
        }
        const std::string address = job_->address;
        // why takes the job's error, which is empty after a good lookup, so the text of an earlier
        // late attempt does not linger.
        why = job_->error;
        lock.unlock();
        job_.reset();
        return address;
    }

  private:
    struct Job {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::string address;
        std::string error;

        void run(const std::string& host) {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
            char text[INET6_ADDRSTRLEN] = {};
            if (rc == 0) {
                // Modules speak IPv4 far more often than IPv6: an IPv4 address
                // first when the name has both (as "localhost" has).
                addrinfo* pick = found;
                // Without any IPv4 entry, the first entry is kept.
                for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
                    if (a->ai_family == AF_INET) {
                        pick = a;
                        break;
                    }
                }
                const void* raw =
                    pick->ai_family == AF_INET6
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
                // This numeric text is what resolve returns to Link::connect, which passes it to
                // libmodbus.
                inet_ntop(pick->ai_family, raw, text, sizeof text);
                freeaddrinfo(found);
            }
            // Written under the mutex and then signalled, so a waiting resolve sees address or
            // error complete together with finished.
            std::lock_guard lock(mutex);
            if (rc == 0) {
                address = text;
            } else {
                error = "cannot find host " + host + ": " + gai_strerror(rc);
            }
            finished = true;
            done.notify_all();
        }
    };
    std::shared_ptr<Job> job_;
};

// One libmodbus context: connects, reads the inputs, writes the outputs. Used by
// one thread at a time (the worker, or the caller of listCards).
class ModbusTcpBackend::Link {
  public:
    explicit Link(const ModbusSpec& spec) : spec_(spec) {}
    ~Link() { release(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected() const { return connected_; }

    // The response timeout bounds every request and the connection itself.
    void setTimeout(int ms) {
        // Before connect there is no context to set; connect calls this again once it has made
        // one.
        if (ctx_ == nullptr) return;
        // 1500 ms gives 1 s and 500000 µs. The same value bounds both the whole reply and each gap
        // between its bytes.
        const auto sec = static_cast<std::uint32_t>(ms / 1000);
        const auto usec = static_cast<std::uint32_t>((ms % 1000) * 1000);
        modbus_set_response_timeout(ctx_, sec, usec);
        modbus_set_byte_timeout(ctx_, sec, usec);
    }

    bool connect(std::string& why) {
        // Each attempt frees the previous context and makes a new one, so nothing of a failed
        // connection carries over.
        release();
        // The name is looked up again on every connection: a module may get
        // another address from DHCP while it is away.
        const std::string address =
            resolver_.resolve(spec_.host, std::chrono::milliseconds(spec_.timeoutMs), why);
        // Empty means the lookup failed or is still running; the resolver has set why.
        if (address.empty()) return false;
        ctx_ = modbus_new_tcp_pi(address.c_str(), std::to_string(spec_.port).c_str());
        if (ctx_ == nullptr) {
            why = "cannot make a Modbus context for " + address;
            return false;
        }
        modbus_set_slave(ctx_, spec_.unit);
        // With recovery off, libmodbus neither reconnects nor retries by itself. Each failure
        // comes back to the worker, which decides when to try again.
        modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
        setTimeout(spec_.timeoutMs);
        // Cleared so that ErrnoText reports only what modbus_connect set.
        errno = 0;
        if (modbus_connect(ctx_) != 0) {
            why = ErrnoText("cannot connect");
            return false;
        }
        connected_ = true;
        // A module that lost power or its cable sends no FIN; keepalive finds
        // such a connection even when no request is outstanding.
        const int socket = modbus_get_socket(ctx_);
        // Probing starts after 2 s of silence, repeats every 1 s and gives up after 3 unanswered
        // probes. A vanished peer is thus found about 5 s after the last traffic.
        const int on = 1, idle = 2, interval = 1, count = 3;
        setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        return true;
    }

    void close() {
        if (!connected_) return;
        modbus_close(ctx_);
        connected_ = false;
    }

    // close only shuts the socket; release also frees the context, and it is what connect and the
    // destructor use.
    void release() {
        close();
        if (ctx_ != nullptr) modbus_free(ctx_);
        ctx_ = nullptr;
    }

    bool readInputs(std::uint32_t& word, std::string& why) {
        errno = 0;
        switch (spec_.inputArea) {
            case ModbusSpec::InputArea::DiscreteInputs: {
                // Sixteen entries cover every in-count the parser allows.
                std::uint8_t bits[16] = {};
                if (modbus_read_input_bits(ctx_, spec_.inputAddress, spec_.inputCount, bits) < 0) {
                    why = ErrnoText("reading discrete inputs");
                    return false;
                }
                word = Pack(bits, spec_.inputCount);
                return true;
            }
            case ModbusSpec::InputArea::InputRegister:
            case ModbusSpec::InputArea::HoldingRegister: {
                std::uint16_t value = 0;
                const bool input = spec_.inputArea == ModbusSpec::InputArea::InputRegister;
                const int got =
                    input ? modbus_read_input_registers(ctx_, spec_.inputAddress, 1, &value)
                          : modbus_read_registers(ctx_, spec_.inputAddress, 1, &value);
                if (got < 0) {
                    why = ErrnoText(input ? "reading the input register"
                                          : "reading the holding register");
                    return false;
                }
                // Bits above the input channels are dropped: with in-count=4, a register reading
                // 0x00F3 gives 0x3.
                word = value & ChannelMask(spec_.inputCount);
                return true;
            }
        }
        return false;
    }

    // Reads the outputs back: how a module without inputs is polled.
    bool readOutputs(std::uint32_t& word, std::string& why) {
        errno = 0;
        if (spec_.outputArea == ModbusSpec::OutputArea::Coils) {
            std::uint8_t bits[16] = {};
            if (modbus_read_bits(ctx_, spec_.outputAddress, spec_.outputCount, bits) < 0) {
                why = ErrnoText("reading coils");
                return false;
            }
            word = Pack(bits, spec_.outputCount);
            return true;
        }
        std::uint16_t value = 0;
        if (modbus_read_registers(ctx_, spec_.outputAddress, 1, &value) < 0) {
            why = ErrnoText("reading the output register");
            return false;
        }
        word = value;
        return true;
    }

    bool poll(std::uint32_t& word, std::string& why) {
        // With in-count=0 the outputs are read back, so each poll is still a request that fails
        // when the module is gone.
        if (spec_.inputCount > 0) return readInputs(word, why);
        return readOutputs(word, why);
    }

    bool writeOutputs(std::uint32_t word, std::string& why) {
        errno = 0;
        if (spec_.outputArea == ModbusSpec::OutputArea::Coils) {
            std::uint8_t bits[16] = {};
            // Bit i of the word goes to coil outputAddress + i, and all coils are written in one
            // request.
            for (int i = 0; i < spec_.outputCount; ++i) bits[i] = (word >> i) & 1u;
            if (modbus_write_bits(ctx_, spec_.outputAddress, spec_.outputCount, bits) < 0) {
                why = ErrnoText("writing coils");
                return false;
            }
            return true;
        }
        // Bits above out-count are cleared before the write: with out-count=8, the word 0x1FF
        // writes 0xFF.
        const auto value = static_cast<std::uint16_t>(word & ChannelMask(spec_.outputCount));
        if (modbus_write_register(ctx_, spec_.outputAddress, value) < 0) {
            why = ErrnoText("writing the output register");
            return false;
        }
        return true;
    }

  private:
    // A non-zero entry i sets bit i: entries {1, 0, 1} give 0b101, which is 5.
    static std::uint32_t Pack(const std::uint8_t* bits, int count) {
        std::uint32_t word = 0;
        for (int i = 0; i < count; ++i) {
            if (bits[i] != 0) word |= 1u << i;
        }
        return word;
    }

    const ModbusSpec& spec_;
    BoundedResolver resolver_;
    modbus_t* ctx_ = nullptr;
    bool connected_ = false;
};

ModbusTcpBackend::ModbusTcpBackend(ModbusSpec spec) : spec_(std::move(spec)) {}

ModbusTcpBackend::~ModbusTcpBackend() {
    close();
}

BackendCapabilities ModbusTcpBackend::capabilities() const {
    BackendCapabilities caps;
    caps.asynchronous = true;
    caps.hotplug = true;
    caps.settableDirections = false;
    return caps;
}

BackendError ModbusTcpBackend::open() {
    // A second open first stops the earlier worker, so at most one worker runs.
    close();
    {
        // Shared state is reset before the thread starts, so the worker never sees values left
        // from a previous run.
        std::lock_guard lock(mutex_);
        stop_ = false;
        firstAttemptDone_ = false;
        connected_ = false;
        inputGood_ = false;
        pending_.clear();
        overflowLogged_ = false;
        state_ = LinkState::Starting;
        lastError_ = "not connected yet";
        stats_ = {};
        lastRead_ = {};
    }
    worker_ = std::thread([this] { run(); });
    open_ = true;
    // Give the first connection a moment, so that a module that is there is
    // read on the first tick; a module that is away is reported by the worker
    // and does not keep the program from starting.
    const auto bound = std::chrono::milliseconds(std::min(2 * spec_.timeoutMs + 100, 2500));
    // timeout=500 waits at most 1100 ms, and timeout=2000 is capped at 2500 ms. The wait ends
    // early once the first poll or failure sets firstAttemptDone_, and open returns Ok either way.
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, bound, [this] { return firstAttemptDone_; });
    return BackendError::Ok();
}

void ModbusTcpBackend::close() {
    // Without a worker there is nothing to stop.
    if (!worker_.joinable()) {
        open_ = false;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the worker's wait predicate cannot miss it between its test and
        // its sleep.
        stop_ = true;
    }
    wake_.notify_all();
    // The join can take up to flushOnStop's 500 ms bound, plus any request still in progress.
    worker_.join();
    open_ = false;
}

std::vector<BoardDescription> ModbusTcpBackend::boards() const {
    if (!open_) return {};
    BoardDescription board;
    board.model = "Modbus TCP";
    board.inputPorts = spec_.inputCount > 0 ? 1 : 0;
    board.outputPorts = spec_.outputCount > 0 ? 1 : 0;
    // One board: a module with both directions has one input port and one output port, each with
    // as many channels as the larger count.
    board.channelsPerPort = std::max(spec_.inputCount, spec_.outputCount);
    return {board};
}

// Callers pass ports as 1 or 0, so a direction whose count is 0 answers BadPort even for port 0.
BackendError ModbusTcpBackend::checkPort(int board, int port, int ports) const {
    if (!open_) return {BackendErrorKind::NotOpen, 0, "modbus-tcp: not open", {}};
    if (board != 0) {
        return {BackendErrorKind::BadBoard,
                0,
                "modbus-tcp: no board " + std::to_string(board) + " (the module is board 0)",
                {}};
    }
    if (port < 0 || port >= ports) {
        return {BackendErrorKind::BadPort, 0, "modbus-tcp: no port " + std::to_string(port), {}};
    }
    return BackendError::Ok();
}

BackendError ModbusTcpBackend::setDirections(int board, std::uint32_t) {
    // The module's ports have fixed directions: nothing to set.
    return checkPort(board, 0, 1);
}

BackendError ModbusTcpBackend::readPort(int board, int port, std::uint32_t& word) {
    if (BackendError e = checkPort(board, port, spec_.inputCount > 0 ? 1 : 0); !e.ok()) return e;
    std::lock_guard lock(mutex_);
    // Reads never touch the network. They return the worker's last good word, or an Io error
    // carrying lastError_ while the link is down or not yet polled.
    if (!inputGood_) {
        return {BackendErrorKind::Io, 0, "modbus-tcp " + spec_.endpoint() + ": " + lastError_,
                "Vérifiez que le module Modbus est alimenté et joignable sur le réseau."};
    }
    word = input_;
    // planPoll times the worker's polls from this moment.
    lastRead_ = Clock::now();
    return BackendError::Ok();
}

BackendError ModbusTcpBackend::writePort(int board, int port, std::uint32_t word) {
    if (BackendError e = checkPort(board, port, spec_.outputCount > 0 ? 1 : 0); !e.ok()) return e;
    {
        std::lock_guard lock(mutex_);
        // current_ keeps the latest word across a disconnection, for the rewrite after
        // reconnecting.
        current_ = word & ChannelMask(spec_.outputCount);
        haveCurrent_ = true;
        // While disconnected the worker writes current_ on reconnecting; only
        // a live connection takes every word in order.
        if (connected_) {
            // At the bound the backlog is dropped and only the new word is queued, so the module
            // jumps to the newest state. The warning is given once per open.
            if (pending_.size() >= kMaxQueuedWrites) {
                pending_.clear();
                if (!overflowLogged_) {
                    qCWarning(lcCard) << "modbus-tcp" << spec_.endpoint().c_str() << ": more than"
                                      << kMaxQueuedWrites
                                      << "output words waiting; the module is too slow, "
                                         "intermediate words skipped";
                    overflowLogged_ = true;
                }
            }
            pending_.push_back(current_);
        }
    }
    // Wakes the worker even when nothing was queued; it then only checks whether a poll is due.
    wake_.notify_all();
    return BackendError::Ok();
}

ModbusTcpBackend::Stats ModbusTcpBackend::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void ModbusTcpBackend::fail(Link& link, const std::string& why) {
    // Only the socket is closed here; the next connect frees the context.
    link.close();
    std::lock_guard lock(mutex_);
    connected_ = false;
    inputGood_ = false;
    // Words queued for the lost connection are dropped. current_ stays and is written after
    // reconnecting.
    pending_.clear();
    lastError_ = why;
    ++stats_.failures;
    // Lets open stop waiting when the first attempt fails.
    firstAttemptDone_ = true;
    // Warned once per outage; downSince_ marks its start for the later "answers again" log.
    if (state_ != LinkState::Down) {
        qCWarning(lcCard).noquote() << "modbus-tcp" << spec_.endpoint().c_str()
                                    << "unreachable:" << why.c_str() << "- retrying";
        state_ = LinkState::Down;
        downSince_ = Clock::now();
    }
    wake_.notify_all();
}

void ModbusTcpBackend::flushOnStop(Link& link) {
    // Words handed over just before closing still reach a module that answers,
    // within a short bound so that closing stays prompt.
    link.setTimeout(std::min(spec_.timeoutMs, 300));
    // With timeout=500, each request gets 300 ms and the whole flush 500 ms; the first failed
    // write ends it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    std::string why;
    while (link.connected() && Clock::now() < deadline) {
        std::uint32_t word = 0;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) break;
            word = pending_.front();
            pending_.pop_front();
        }
        if (!link.writeOutputs(word, why)) break;
        std::lock_guard lock(mutex_);
        ++stats_.writesApplied;
    }
}

Clock::time_point ModbusTcpBackend::planPoll(Clock::time_point pollStart,
                                             Clock::duration roundTrip) const {
    // The program reads the port on its own 50 ms tick. Polling just before
    // that tick, ahead by a round trip and a margin for the timer's jitter,
    // hands each tick a word at most one interval old, instead of up to two
    // when both run freely.
    const auto now = Clock::now();
    // When lastRead_ is unset or older than four intervals, polls simply follow one another an
    // interval apart.
    if (lastRead_ == Clock::time_point{} || now - lastRead_ > 4 * kPollInterval) {
        return pollStart + kPollInterval;  // nobody reading at the tick: run freely
    }
    // The lead is the smoothed round trip plus 5 ms, capped at 25 ms: an 8 ms round trip gives 13
    // ms, a 30 ms one gives 25 ms. tick then starts one interval after the last read and steps by
    // whole intervals until the poll it implies falls at least half an interval after this poll's
    // start.
    const auto lead = std::min<Clock::duration>(roundTrip + std::chrono::milliseconds(5),
                                                std::chrono::milliseconds(25));
    // The next tick that this poll did not serve: polls stay at least half an
    // interval apart, whatever the lead's small changes from one poll to the next.
    auto tick = lastRead_ + kPollInterval;
    while (tick - lead < pollStart + kPollInterval / 2) tick += kPollInterval;
    return tick - lead;
}

void ModbusTcpBackend::run() {
    Link link(spec_);
    // The back-off starts at kFirstBackoff, doubles after each failure up to kMaxBackoff, and
    // returns to kFirstBackoff after a good poll.
    auto backoff = kFirstBackoff;
    auto nextAttempt = Clock::now();
    auto nextPoll = Clock::now();
    Clock::duration roundTrip = std::chrono::milliseconds(1);
    std::string why;
    const auto failAndBackOff = [&](const std::string& reason) {
        fail(link, reason);
        nextAttempt = Clock::now() + backoff;
        backoff = std::min(backoff * 2, kMaxBackoff);
    };

    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // While disconnected, only stop cuts short the wait for the next attempt. While
            // connected, queued words also end it, so writes go out without waiting for the poll.
            if (!link.connected()) {
                wake_.wait_until(lock, nextAttempt, [this] { return stop_; });
            } else {
                wake_.wait_until(lock, nextPoll, [this] { return stop_ || !pending_.empty(); });
            }
            if (stop_) break;
        }

        if (!link.connected()) {
            if (!link.connect(why)) {
                failAndBackOff(why);
                continue;
            }
            std::optional<std::uint32_t> again;
            {
                std::lock_guard lock(mutex_);
                connected_ = true;
                ++stats_.connects;
                pending_.clear();  // current_ holds the latest of them
                if (haveCurrent_) again = current_;
            }
            // Words handed over while disconnected were never queued, so the module gets the
            // latest word right after each reconnection. A failed rewrite counts as a failed
            // connection.
            if (again && !link.writeOutputs(*again, why)) {
                failAndBackOff(why);
                continue;
            }
            if (again) {
                std::lock_guard lock(mutex_);
                ++stats_.writesApplied;
            }
            // Polls at once after connecting, so inputGood_ returns without waiting an interval.
            nextPoll = Clock::now();
        }

        // Every word written while connected, in order.
        bool failed = false;
        for (;;) {
            std::uint32_t word = 0;
            {
                std::lock_guard lock(mutex_);
                // stop_ ends the drain between words, leaving the rest to flushOnStop and its
                // shorter bound.
                if (pending_.empty() || stop_) break;
                word = pending_.front();
                pending_.pop_front();
            }
            if (!link.writeOutputs(word, why)) {
                failed = true;
                break;
            }
            std::lock_guard lock(mutex_);
            ++stats_.writesApplied;
        }
        if (failed) {
            failAndBackOff(why);
            continue;
        }

        const auto pollStart = Clock::now();
        // Woken for writes before a poll is due: back to waiting.
        if (pollStart < nextPoll) continue;
        std::uint32_t word = 0;
        if (!link.poll(word, why)) {
            failAndBackOff(why);
            continue;
        }
        backoff = kFirstBackoff;
        // Smoothed with a weight of 1/8 on the new sample: 8 ms followed by a 16 ms poll gives (56
        // + 16) / 8 = 9 ms.
        roundTrip = (roundTrip * 7 + (Clock::now() - pollStart)) / 8;
        std::lock_guard lock(mutex_);
        nextPoll = planPoll(pollStart, roundTrip);
        // A module without inputs still sets inputGood_, which marks it reachable, but input_ is
        // left unchanged.
        if (spec_.inputCount > 0) input_ = word;
        inputGood_ = true;
        firstAttemptDone_ = true;
        // Logged on the first success and on each return after an outage; a poll while already Up
        // logs nothing.
        if (state_ == LinkState::Starting) {
            qCInfo(lcCard).noquote() << "modbus-tcp" << spec_.endpoint().c_str()
                                     << "connected:" << spec_.layout().c_str();
        } else if (state_ == LinkState::Down) {
            const auto away =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - downSince_);
            qCInfo(lcCard).noquote() << "modbus-tcp" << spec_.endpoint().c_str()
                                     << "answers again after" << away.count() / 1000.0 << "s";
        }
        state_ = LinkState::Up;
        // Wakes open, which waits for firstAttemptDone_.
        wake_.notify_all();
    }

    // Reached only through stop: queued words get a last chance before the socket closes.
    flushOnStop(link);
    link.close();
    std::lock_guard lock(mutex_);
    connected_ = false;
    inputGood_ = false;
    pending_.clear();
}

bool ModbusTcpBackend::Probe(const ModbusSpec& spec, std::string& why) {
    // One connection and one poll with the spec's timeout. The link and its context go with the
    // return, while a lookup still running finishes on its own thread.
    Link link(spec);
    std::uint32_t word = 0;
    return link.connect(why) && link.poll(word, why);
}

namespace {

std::unique_ptr<CardBackend> CreateModbusTcp(std::string_view args, std::string& error) {
    std::optional<ModbusSpec> spec = ParseModbusSpec(args, error);
    if (!spec) return nullptr;
    return std::make_unique<ModbusTcpBackend>(std::move(*spec));
}

std::vector<std::string> ListModbusTcp(std::string_view args) {
    if (args.empty()) {
        return {"modbus-tcp: no module given; probe one with --card modbus-tcp:HOST[:PORT]"};
    }
    std::string error;
    const std::optional<ModbusSpec> spec = ParseModbusSpec(args, error);
    if (!spec) return {error};
    std::string why;
    // Blocks the caller while it looks up, connects and polls once.
    const bool answers = ModbusTcpBackend::Probe(*spec, why);
    return {"modbus-tcp:" + std::string(args) + "  " + spec->endpoint() + ", " + spec->layout() +
            (answers ? " - answers" : " - does not answer (" + why + ")")};
}

}  // namespace

// The registry entry: the name, the usage line, and the functions that build a backend from a spec
// and probe one for --list-cards.
const BackendEntry kModbusTcpEntry = {
    "modbus-tcp",
    "modbus-tcp:HOST[:PORT][,unit=N][,in=di:A|ir:A|hr:A][,in-count=N][,out=coil:A|hr:A]"
    "[,out-count=N][,timeout=MS]  an Ethernet I/O module over Modbus TCP",
    &CreateModbusTcp,
    &ListModbusTcp,
};

}  // namespace bv5
