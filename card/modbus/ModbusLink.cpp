/*
 * Drives one Modbus module over TCP or an RTU serial line, reading its inputs and reading and
 * writing its outputs. libmodbus makes the context, opens the serial port, flushes and frames
 * outgoing requests, but replies are read here with poll, so a StopSignal (an eventfd) can end any
 * wait. Data flows from poll, readBackOutputs and writeOutputs, which build PDUs, through
 * transact, which sends and checks the reply, to readReplyTcp or readReplyRtu and finally
 * readExact. connect must succeed before any request. ctx_, fd_, stopped_, exceptionReply_,
 * singleCoilWrites_ and the last written coils are shared across calls.
 */
#include "ModbusLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace bv5::modbus {

namespace {

// Function codes.
constexpr int kReadCoils = 0x01;
constexpr int kReadDiscreteInputs = 0x02;
constexpr int kReadHoldingRegisters = 0x03;
constexpr int kReadInputRegisters = 0x04;
constexpr int kWriteSingleCoil = 0x05;
constexpr int kWriteSingleRegister = 0x06;
constexpr int kWriteMultipleCoils = 0x0F;

// The exception a module answers for a function it does not have.
constexpr int kIllegalFunction = 0x01;

// libmodbus frames a raw request with transaction id 0, so a TCP reply must
// carry 0. A failed request closes the connection, so no late reply of an
// earlier request can reach a later one.
constexpr int kRawTransactionId = 0;

// modbus_strerror names libmodbus's own codes as well as the system's.
std::string ErrnoText(const char* what, int code) {
    // A code of 0 means the failing call left errno unset, so a fixed text replaces
    // modbus_strerror(0).
    return std::string(what) + ": " + (code == 0 ? "no reason given" : modbus_strerror(code));
}

// Only the low byte is printed, e.g. 0x183 gives "0x83"; "0x", two digits and the terminator fit
// in the 8 bytes.
std::string Hex(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
    return text;
}

// Modbus RTU checksum: start value 0xFFFF, bit-reflected polynomial 0xA001; the low byte is sent
// first, which is how readReplyRtu compares it.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                                  : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

// Big-endian, as Modbus words are: 0x1234 appends 0x12 then 0x34.
void PutWord(std::vector<std::uint8_t>& bytes, int value) {
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The caller must make sure bytes holds at least at + 2 bytes.
int GetWord(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (bytes[at] << 8) | bytes[at + 1];
}

// Milliseconds left until deadline, used as a poll timeout; e.g. 3.4 ms left truncates to 3 and is
// returned as 4, and a passed deadline gives 0.
int Remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Round up, so that a wait never ends a little before its deadline and
    // spins on a zero timeout.
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

// How a connection made without waiting ended.
enum class Connecting { Made, Stopped, Failed };

// Waits until a connection begun without blocking is made, fails, times out
// or the stop signal (stopFd, -1 for none) is raised.
Connecting AwaitConnection(int fd, int stopFd, Clock::time_point deadline, int timeoutMs,
                           std::string& why) {
    // When stopFd is -1, poll ignores that entry and its revents stays 0.
    pollfd waits[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    int rc = 0;
    for (;;) {
        rc = ::poll(waits, 2, Remaining(deadline));
        // An interrupted poll is retried with the time still left, not with the full timeout.
        if (rc < 0 && errno == EINTR) continue;
        break;
    }
    // The stop is checked first, so it wins even when the connection finished in the same poll.
    if (waits[1].revents != 0) {
        why = "stopping";
        return Connecting::Stopped;
    }
    if (rc == 0) {
        why = "cannot connect: no answer within " + std::to_string(timeoutMs) + " ms";
        return Connecting::Failed;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // Once the socket is writable, SO_ERROR holds the result of the connect begun without
    // blocking.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        why = ErrnoText("cannot connect", error);
        return Connecting::Failed;
    }
    return Connecting::Made;
}

// A TCP connection to the numeric address, made without blocking so that the
// stop signal (stopFd, -1 for none) ends the wait; the socket, or -1.
int ConnectTcpSocket(const std::string& address, std::uint16_t port, int stopFd,
                     Clock::time_point deadline, int timeoutMs, std::string& why,
                     Connecting& outcome) {
    // Failed is the default, so every early return below reports a failure rather than a stop.
    outcome = Connecting::Failed;
    addrinfo hints{};
    // Numeric host and service only, so this getaddrinfo never asks a name server; names are
    // resolved earlier by BoundedResolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        why = "bad address " + address;
        return -1;
    }
    const int fd =
        ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        why = ErrnoText("cannot make a socket", errno);
        freeaddrinfo(found);
        return -1;
    }
    const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
    // The list is freed only after connect, because ai_addr points into it.
    freeaddrinfo(found);
    if (rc != 0 && errno != EINPROGRESS) {
        why = ErrnoText("cannot connect", errno);
        ::close(fd);
        return -1;
    }
    // rc of 0 means the connection was made at once, which can happen on a local address, and no
    // wait is needed.
    if (rc != 0) {
        outcome = AwaitConnection(fd, stopFd, deadline, timeoutMs, why);
        if (outcome != Connecting::Made) {
            ::close(fd);
            return -1;
        }
    }
    outcome = Connecting::Made;
    return fd;
}

// Requests are small and each waits for its reply: no Nagle delay. A module
// that lost power or its cable sends no FIN; keepalive finds such a
// connection even when no request is outstanding.
void TuneModuleSocket(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Keepalive probes start after 2 s of silence and repeat every 1 s; after 3 unanswered probes
    // the connection fails, about 5 s in all.
    const int idle = 2, interval = 1, count = 3;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

// The counter starts at 0. Without blocking, clear on an unraised signal returns at once instead
// of waiting.
StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

// Adding 1 makes the eventfd readable until clear is called; several raises add up, and one read
// resets them all.
void StopSignal::raise() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

// Reading an eventfd that is not in semaphore mode returns the whole counter and sets it to 0.
void StopSignal::clear() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &count, sizeof count);
}

// A poll with zero timeout only looks at the counter, so every waiter polling fd() keeps seeing
// the signal until clear.
bool StopSignal::raised() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Turns the module's host into an address within a bound. getaddrinfo cannot
// be cancelled, so a name is looked up on a thread of its own, which the
// caller leaves behind when the answer is late or the worker stops: that
// thread holds only its own job and ends whenever the resolver answers, so
// closing the backend never waits on a name server. A late lookup is picked
// up by the next attempt.
class BoundedResolver {
  public:
    // Returns the address as text, or an empty string with why set. A literal IPv4 or IPv6 address
    // is returned as it is, without a thread.
    std::string resolve(const std::string& host, std::chrono::milliseconds bound,
                        const StopSignal* stop, std::string& why) {
        in6_addr probe{};
        if (inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
            inet_pton(AF_INET6, host.c_str(), &probe) == 1) {
            return host;
        }
        // A job still running from an earlier, timed-out call is waited on again rather than
        // started twice, so its late answer is used. That job keeps the host it was started with.
        if (!job_) {
            job_ = std::make_shared<Job>();
            // The thread holds its own shared_ptr to the job, so the Job lives on after the
            // resolver drops it or is destroyed.
            std::thread([job = job_, host] { job->run(host); }).detach();
        }
        const auto deadline = Clock::now() + bound;
        // wait_for releases the lock while waiting, so run can store its answer.
        std::unique_lock lock(job_->mutex);
        // Short slices, so that a stop is seen within one of them.
        while (!job_->finished && Clock::now() < deadline) {
            if (stop != nullptr && stop->raised()) {
                why = "stopping";
                return {};
            }
            // With 20 ms slices, a raised stop ends the wait within about 20 ms.
            job_->done.wait_for(lock, std::chrono::milliseconds(20));
        }
        // job_ is kept on a timeout, so the next call picks up the same lookup.
        if (!job_->finished) {
            why = "looking up " + host + " takes longer than " + std::to_string(bound.count()) +
                  " ms";
            return {};
        }
        std::string address = job_->address;
        // error is empty on success, so why is cleared when an address is found.
        why = job_->error;
        lock.unlock();
        // Dropping the finished job makes the next call look the name up afresh.
        job_.reset();
        return address;
    }

  private:
    // Shared between the lookup thread and the caller. address, error and finished are read and
    // written under mutex, and finished is set only once.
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
            // No service is given: only the address is wanted, and the port comes from the spec.
            const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
            char text[INET6_ADDRSTRLEN] = {};
            if (rc == 0) {
                // Modules speak IPv4 far more often than IPv6: an IPv4 address
                // first when the name has both (as "localhost" has).
                addrinfo* pick = found;
                for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
                    if (a->ai_family == AF_INET) {
                        pick = a;
                        break;
                    }
                }
                // The address bytes sit at a different place in sockaddr_in and sockaddr_in6, so
                // the family of the chosen entry picks the cast.
                const void* raw =
                    pick->ai_family == AF_INET6
                        ? static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr)
                        : static_cast<const void*>(
                              &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
                inet_ntop(pick->ai_family, raw, text, sizeof text);
                freeaddrinfo(found);
            }
            // The lock is taken only after getaddrinfo, so a caller waiting on done is never held
            // up by the name server.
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
    // Null when no lookup is outstanding.
    std::shared_ptr<Job> job_;
};

ModbusLink::ModbusLink(const ModbusSpec& spec, const StopSignal* stop)
    : spec_(spec), stop_(stop), resolver_(std::make_unique<BoundedResolver>()) {}

ModbusLink::~ModbusLink() {
    close();
}

// Can be called twice in a row. After modbus_set_socket the context owns the descriptor, so fd_ is
// closed directly only when no context exists.
void ModbusLink::close() {
    if (ctx_ != nullptr) {
        modbus_close(ctx_);  // closes fd_, which the context owns
        modbus_free(ctx_);
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    ctx_ = nullptr;
    fd_ = -1;
}

// Resets per-connection state. haveLastCoils_ is cleared so the first coil write after a reconnect
// sends every coil. singleCoilWrites_ is kept, so a module found to lack function 15 stays in
// single-coil mode.
bool ModbusLink::connect(std::string& why, bool& configError, bool& permission) {
    close();
    stopped_ = false;
    configError = false;
    permission = false;
    haveLastCoils_ = false;
    return spec_.transport == ModbusSpec::Transport::Rtu ? connectRtu(why, configError, permission)
                                                         : connectTcp(why);
}

bool ModbusLink::connectTcp(std::string& why) {
    // One deadline covers both lookup and connect: with a 1000 ms timeout and a 300 ms lookup, the
    // connect has about 700 ms left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(spec_.timeoutMs);
    // The name is looked up again on every connection: a module may get
    // another address from DHCP while it is away.
    const std::string address = resolver_->resolve(
        spec_.host, std::chrono::milliseconds(spec_.timeoutMs), honourStop_ ? stop_ : nullptr, why);
    if (address.empty()) {
        // resolve only reports a stop through the text "stopping", so stopped_ is derived from it.
        stopped_ = why == "stopping";
        return false;
    }
    // The connection is made here rather than by modbus_connect, whose wait
    // for an unanswered connection cannot be interrupted.
    Connecting outcome = Connecting::Failed;
    const int fd =
        ConnectTcpSocket(address, spec_.port, honourStop_ && stop_ != nullptr ? stop_->fd() : -1,
                         deadline, spec_.timeoutMs, why, outcome);
    if (fd < 0) {
        stopped_ = outcome == Connecting::Stopped;
        return false;
    }
    TuneModuleSocket(fd);

    // The context gets the already connected socket through modbus_set_socket; modbus_connect is
    // never called for TCP.
    ctx_ = modbus_new_tcp_pi(address.c_str(), std::to_string(spec_.port).c_str());
    if (ctx_ == nullptr) {
        why = "cannot make a Modbus context for " + address;
        ::close(fd);
        return false;
    }
    modbus_set_socket(ctx_, fd);
    modbus_set_slave(ctx_, spec_.unit);
    // Without recovery, libmodbus neither reconnects nor flushes on an error of its own accord.
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    fd_ = fd;
    return true;
}

bool ModbusLink::connectRtu(std::string& why, bool& configError, bool& permission) {
    ctx_ = modbus_new_rtu(spec_.device.c_str(), spec_.baud, spec_.parity, spec_.dataBits,
                          spec_.stopBits);
    if (ctx_ == nullptr) {
        why = ErrnoText(("cannot make a Modbus context for " + spec_.device).c_str(), errno);
        return false;
    }
    modbus_set_slave(ctx_, spec_.unit);
    modbus_set_error_recovery(ctx_, MODBUS_ERROR_RECOVERY_NONE);
    // libmodbus opens the device without blocking (O_NONBLOCK) and sets the
    // line: speed, parity, data and stop bits, raw mode.
    errno = 0;
    if (modbus_connect(ctx_) != 0) {
        const int code = errno;
        // Permission is reported apart from other open failures, so the caller can tell the two
        // cases apart.
        permission = code == EACCES || code == EPERM;
        why = ErrnoText(("cannot open " + spec_.device).c_str(), code);
        modbus_free(ctx_);
        ctx_ = nullptr;
        return false;
    }
    // The serial descriptor stays owned by the context; fd_ is kept for poll and read in
    // readExact.
    fd_ = modbus_get_socket(ctx_);
    if (spec_.rs485) {
        // The driver switches the transmitter on for each frame; a port
        // without RS-485 support refuses the request.
        errno = 0;
        if (modbus_rtu_set_serial_mode(ctx_, MODBUS_RTU_RS485) != 0) {
            why = ErrnoText(("the driver of " + spec_.device + " refuses RS-485 mode").c_str(),
                            errno);
            configError = true;
            // close frees the context and resets fd_, so a refused RS-485 mode leaves the link
            // closed.
            close();
            return false;
        }
    }
    return true;
}

// Estimated bytes on the wire for one poll: a request of 8 (unit, function, address, count, CRC)
// and a reply of 5 plus data. For example, 12 discrete inputs give (12+7)/8 = 2 data bytes, so
// 8+5+2 = 15; a register read is always 2 data bytes.
int ModbusLink::pollWireBytes() const {
    // RTU: unit, function, address, count, CRC; the reply: unit, function,
    // byte count, data, CRC.
    const bool bits = spec_.inputCount > 0
                          ? spec_.inputArea == ModbusSpec::InputArea::DiscreteInputs
                          : spec_.outputArea == ModbusSpec::OutputArea::Coils;
    const int count = spec_.inputCount > 0 ? spec_.inputCount : spec_.outputCount;
    const int data = bits ? (count + 7) / 8 : 2;
    return 8 + 5 + data;
}

// A single register write and its echo are 8 bytes each. A multiple-coils request is 9 bytes plus
// the coil bytes, and its reply 8: 16 coils give 9+2+8 = 19.
int ModbusLink::writeWireBytes() const {
    if (spec_.outputArea == ModbusSpec::OutputArea::HoldingRegister) return 8 + 8;
    return 9 + (spec_.outputCount + 7) / 8 + 8;
}

// Appends exactly count more bytes to frame, or returns false with why set on timeout, stop, end
// of stream or read error. Each poll waits only for the time left before deadline.
bool ModbusLink::readExact(Bytes& frame, std::size_t count, Clock::time_point deadline,
                           std::string& why) {
    const std::size_t want = frame.size() + count;
    // 260 bytes hold the largest Modbus frame.
    std::uint8_t buffer[260];
    while (frame.size() < want) {
        // The second entry stays at -1 and is ignored when stops are not honoured.
        pollfd waits[2] = {{fd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (honourStop_ && stop_ != nullptr) waits[1].fd = stop_->fd();
        const int rc = ::poll(waits, 2, Remaining(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            why = ErrnoText("waiting for the reply", errno);
            return false;
        }
        if (waits[1].revents != 0) {
            why = "stopping";
            stopped_ = true;
            return false;
        }
        // The elapsed time is measured from requestStart_, so it includes the send and every
        // earlier read of this reply.
        if (rc == 0) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requestStart_)
                    .count();
            why = "timed out: " +
                  (frame.empty() ? std::string("no reply")
                                 : std::to_string(frame.size()) + " bytes of a reply") +
                  " after " + std::to_string(waited) + " ms";
            return false;
        }
        // Never more than the frame still needs: what follows belongs to no
        // request and is flushed before the next one.
        const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, want - frame.size()));
        if (n > 0) {
            frame.insert(frame.end(), buffer, buffer + n);
        } else if (n == 0) {
            why = spec_.transport == ModbusSpec::Transport::Tcp ? "the module closed the connection"
                                                                : "the serial device went away";
            return false;
        } else if (errno != EAGAIN && errno != EINTR) {
            why = ErrnoText(spec_.transport == ModbusSpec::Transport::Tcp
                                ? "reading the reply"
                                : "reading the serial device",
                            errno);
            return false;
        }
    }
    return true;
}

// Reads the 7-byte MBAP header, checks it, and leaves the function code and data in reply. The
// length counts the unit byte, so length - 1 PDU bytes follow.
bool ModbusLink::readReplyTcp(Bytes& reply, int& unit, Clock::time_point deadline,
                              std::string& why) {
    // MBAP header: transaction id, protocol id (0), length of what follows
    // (unit + PDU), unit.
    Bytes header;
    if (!readExact(header, 7, deadline, why)) return false;
    const int transaction = GetWord(header, 0);
    const int protocol = GetWord(header, 2);
    const int length = GetWord(header, 4);
    // Raw requests carry transaction id 0, so any other id cannot be a reply to this request.
    if (transaction != kRawTransactionId) {
        why = "reply to transaction " + std::to_string(transaction) + " instead of " +
              std::to_string(kRawTransactionId);
        return false;
    }
    if (protocol != 0) {
        why = "reply with protocol id " + std::to_string(protocol) + " instead of 0";
        return false;
    }
    // At least the unit and a function code (2) are needed, and at most 254 bytes fit in a Modbus
    // frame.
    if (length < 2 || length > 254) {
        why = "reply with a length of " + std::to_string(length) + " bytes";
        return false;
    }
    unit = header[6];
    reply.clear();
    return readExact(reply, static_cast<std::size_t>(length - 1), deadline, why);
}

// An RTU frame has no length field, so the unit and function code are read first, and the function
// code tells how many bytes follow.
bool ModbusLink::readReplyRtu(Bytes& reply, int& unit, Clock::time_point deadline,
                              std::string& why) {
    // Unit, function code, then a length that the function code tells, CRC.
    Bytes frame;
    if (!readExact(frame, 2, deadline, why)) return false;
    const int function = frame[1];
    std::size_t rest = 0;
    if ((function & 0x80) != 0) {
        // An exception reply carries one exception code and the 2-byte CRC.
        rest = 1 + 2;
    } else if (function >= kReadCoils && function <= kReadInputRegisters) {
        if (!readExact(frame, 1, deadline, why)) return false;
        // Reads carry a byte count before the data. For 10 coils the count is 2, so 2 data bytes
        // plus the CRC follow: 7 bytes in all.
        rest = frame[2] + 2u;
    } else if (function == kWriteSingleCoil || function == kWriteSingleRegister ||
               function == kWriteMultipleCoils || function == 0x10) {
        // Function 0x10 is accepted here as well: like the other writes, it echoes the address and
        // the value or count (4 bytes) before the CRC.
        rest = 4 + 2;
    } else {
        why = "reply with unknown function code " + Hex(function);
        return false;
    }
    if (!readExact(frame, rest, deadline, why)) return false;
    // The CRC covers everything but its own two bytes, which arrive low byte first.
    const std::uint16_t crc = Crc16(frame.data(), frame.size() - 2);
    const std::uint16_t sent =
        static_cast<std::uint16_t>(frame[frame.size() - 2] | (frame[frame.size() - 1] << 8));
    if (crc != sent) {
        why = "reply with a bad checksum";
        return false;
    }
    unit = frame[0];
    // Unit and CRC are dropped, so reply has the same shape as the TCP one: function code, then
    // data.
    reply.assign(frame.begin() + 1, frame.end() - 2);
    return true;
}

// Sends one request and reads its reply. Only the unit is added here, and libmodbus adds the MBAP
// header or the CRC. A true result leaves a reply whose function code matches the request. An
// exception reply returns false with exceptionReply_ set.
bool ModbusLink::transact(const Bytes& pdu, Bytes& reply, Clock::time_point deadline,
                          std::string& why) {
    if (ctx_ == nullptr) {
        why = "not connected";
        return false;
    }
    // requestStart_ only feeds the elapsed time in readExact's timeout message.
    requestStart_ = Clock::now();
    exceptionReply_ = false;
    // Bytes that arrived since the last reply answer no request of ours.
    modbus_flush(ctx_);
    Bytes request;
    request.reserve(pdu.size() + 1);
    request.push_back(static_cast<std::uint8_t>(spec_.unit));
    request.insert(request.end(), pdu.begin(), pdu.end());
    // Cleared so that a send failure with no errno is not reported under a stale code.
    errno = 0;
    if (modbus_send_raw_request(ctx_, request.data(), static_cast<int>(request.size())) < 0) {
        why = ErrnoText(spec_.transport == ModbusSpec::Transport::Tcp
                            ? "sending the request"
                            : "writing to the serial device",
                        errno);
        return false;
    }
    int unit = -1;
    const bool read = spec_.transport == ModbusSpec::Transport::Tcp
                          ? readReplyTcp(reply, unit, deadline, why)
                          : readReplyRtu(reply, unit, deadline, why);
    if (!read) return false;
    // A reply from another unit, for example on a shared RS-485 line, is rejected.
    if (unit != spec_.unit) {
        why = "reply from unit " + std::to_string(unit) + " to a request for unit " +
              std::to_string(spec_.unit);
        return false;
    }
    if (reply.empty()) {
        why = "empty reply";
        return false;
    }
    const int function = reply[0];
    // An exception reply sets the high bit of the function code, e.g. 0x0F becomes 0x8F, and
    // carries exactly one exception code.
    if (function == (pdu[0] | 0x80)) {
        if (reply.size() != 2) {
            why = "exception reply of " + std::to_string(reply.size()) + " bytes";
            return false;
        }
        exceptionReply_ = true;
        // libmodbus names the standard exceptions ("Illegal data address").
        why = std::string("Modbus exception ") + std::to_string(reply[1]) + ": " +
              modbus_strerror(MODBUS_ENOBASE + reply[1]);
        return false;
    }
    if (function != pdu[0]) {
        why = "reply with function " + Hex(function) + " to a request with function " + Hex(pdu[0]);
        return false;
    }
    return true;
}

// Bits come packed from the low bit of the first data byte: bit i of word is byte i/8, bit i%8.
// For example, i = 9 is bit 1 of reply[3]. The reply must be the function code, a byte count of
// (count+7)/8, and that many bytes.
bool ModbusLink::readBits(int function, int address, int count, std::uint32_t& word,
                          Clock::time_point deadline, std::string& why) {
    Bytes pdu{static_cast<std::uint8_t>(function)};
    PutWord(pdu, address);
    PutWord(pdu, count);
    Bytes reply;
    if (!transact(pdu, reply, deadline, why)) return false;
    const std::size_t bytes = (static_cast<std::size_t>(count) + 7) / 8;
    if (reply.size() < 2 || reply[1] != bytes || reply.size() != 2 + bytes) {
        why = "reply of " + std::to_string(reply.size()) + " bytes to a read of " +
              std::to_string(count) + " bits";
        return false;
    }
    word = 0;
    for (int i = 0; i < count; ++i) {
        if ((reply[2 + static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1u) word |= 1u << i;
    }
    return true;
}

// Reads one register; the reply must be the function code, a byte count of 2, and the two data
// bytes, high byte first.
bool ModbusLink::readRegister(int function, int address, std::uint16_t& value,
                              Clock::time_point deadline, std::string& why) {
    Bytes pdu{static_cast<std::uint8_t>(function)};
    PutWord(pdu, address);
    PutWord(pdu, 1);
    Bytes reply;
    if (!transact(pdu, reply, deadline, why)) return false;
    if (reply.size() != 4 || reply[1] != 2) {
        why = "reply of " + std::to_string(reply.size()) + " bytes to a read of one register";
        return false;
    }
    value = static_cast<std::uint16_t>(GetWord(reply, 2));
    return true;
}

// For single-coil, single-register and multiple-coils writes, the reply echoes request bytes 1 to
// 4, so those four bytes are compared.
bool ModbusLink::write(const Bytes& pdu, Clock::time_point deadline, std::string& why) {
    Bytes reply;
    if (!transact(pdu, reply, deadline, why)) return false;
    // Every write's reply echoes the address and the value or the count.
    if (reply.size() != 5 || !std::equal(reply.begin() + 1, reply.end(), pdu.begin() + 1)) {
        why = "reply to a write that does not echo it";
        return false;
    }
    return true;
}

// Reads the inputs when inputCount is positive, otherwise reads back the outputs. A register input
// is masked to inputCount bits: with inputCount 4, 0x00F5 gives 0x5.
bool ModbusLink::poll(std::uint32_t& word, Clock::time_point deadline, std::string& why) {
    const std::uint32_t mask = (1u << std::max(spec_.inputCount, spec_.outputCount)) - 1u;
    if (spec_.inputCount > 0) {
        switch (spec_.inputArea) {
            case ModbusSpec::InputArea::DiscreteInputs:
                if (readBits(kReadDiscreteInputs, spec_.inputAddress, spec_.inputCount, word,
                             deadline, why)) {
                    return true;
                }
                why = "reading discrete inputs: " + why;
                return false;
            case ModbusSpec::InputArea::InputRegister:
            case ModbusSpec::InputArea::HoldingRegister: {
                const bool input = spec_.inputArea == ModbusSpec::InputArea::InputRegister;
                std::uint16_t value = 0;
                if (readRegister(input ? kReadInputRegisters : kReadHoldingRegisters,
                                 spec_.inputAddress, value, deadline, why)) {
                    word = value & ((1u << spec_.inputCount) - 1u);
                    return true;
                }
                why = (input ? "reading the input register: " : "reading the holding register: ") +
                      why;
                return false;
            }
        }
        // Reached only if inputArea holds a value that none of the cases above names.
        return false;
    }
    if (spec_.outputArea == ModbusSpec::OutputArea::Coils) {
        if (readBits(kReadCoils, spec_.outputAddress, spec_.outputCount, word, deadline, why)) {
            return true;
        }
        why = "reading coils: " + why;
        return false;
    }
    std::uint16_t value = 0;
    if (!readRegister(kReadHoldingRegisters, spec_.outputAddress, value, deadline, why)) {
        why = "reading the output register: " + why;
        return false;
    }
    // mask is built from the larger of the two counts, which is outputCount on this path because
    // inputCount is 0 here.
    word = value & mask;
    return true;
}

// refused is set only when the module answered with a Modbus exception, as opposed to a timeout or
// a broken connection. word is masked to outputCount bits on every return.
bool ModbusLink::readBackOutputs(std::uint32_t& word, Clock::time_point deadline, std::string& why,
                                 bool& refused) {
    const std::uint32_t mask = (1u << spec_.outputCount) - 1u;
    bool read = false;
    if (spec_.outputArea == ModbusSpec::OutputArea::Coils) {
        read = readBits(kReadCoils, spec_.outputAddress, spec_.outputCount, word, deadline, why);
        if (!read) why = "reading the coils back: " + why;
    } else {
        std::uint16_t value = 0;
        read = readRegister(kReadHoldingRegisters, spec_.outputAddress, value, deadline, why);
        if (read) word = value;
        if (!read) why = "reading the output register back: " + why;
    }
    refused = !read && exceptionReply_;
    word &= mask;
    return read;
}

// Writes all outputs from word. In single-coil mode, every forces each coil to be written, not
// only the changed ones.
bool ModbusLink::writeOutputs(std::uint32_t word, Clock::time_point deadline, std::string& why,
                              bool every) {
    const std::uint32_t mask = (1u << spec_.outputCount) - 1u;
    word &= mask;
    // All outputs are bits of one holding register, written with function 6.
    if (spec_.outputArea == ModbusSpec::OutputArea::HoldingRegister) {
        Bytes pdu{kWriteSingleRegister};
        PutWord(pdu, spec_.outputAddress);
        PutWord(pdu, static_cast<int>(word));
        if (write(pdu, deadline, why)) return true;
        why = "writing the output register: " + why;
        return false;
    }
    if (!singleCoilWrites_) {
        // The coil bytes go lowest first, coil 0 in bit 0: 10 coils with word 0x2A5 send a byte
        // count of 2, then 0xA5 and 0x02.
        Bytes pdu{kWriteMultipleCoils};
        PutWord(pdu, spec_.outputAddress);
        PutWord(pdu, spec_.outputCount);
        const int bytes = (spec_.outputCount + 7) / 8;
        pdu.push_back(static_cast<std::uint8_t>(bytes));
        for (int i = 0; i < bytes; ++i) pdu.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        Bytes reply;
        if (transact(pdu, reply, deadline, why)) {
            if (reply.size() != 5 || !std::equal(reply.begin() + 1, reply.end(), pdu.begin() + 1)) {
                why = "writing coils: reply to a write that does not echo it";
                return false;
            }
            return true;
        }
        // A module without function 15 answers "illegal function": from then
        // on its coils are written one by one.
        const std::string illegal =
            std::string("Modbus exception ") + std::to_string(kIllegalFunction) + ":";
        // rfind at position 0 is a prefix test against the text that transact builds for exception
        // 1.
        if (why.rfind(illegal, 0) != 0) {
            why = "writing coils: " + why;
            return false;
        }
        // This stays set for the life of the link, since connect does not clear it.
        singleCoilWrites_ = true;
        // Cleared so the fallback below writes every coil once.
        haveLastCoils_ = false;
    }
    // Every coil after a reconnect, then only those that change.
    const std::uint32_t changed = haveLastCoils_ && !every ? (word ^ lastCoils_) : mask;
    for (int i = 0; i < spec_.outputCount; ++i) {
        if (((changed >> i) & 1u) == 0) continue;
        const bool on = ((word >> i) & 1u) != 0;
        Bytes pdu{kWriteSingleCoil};
        PutWord(pdu, spec_.outputAddress + i);
        // Modbus encodes a single coil as 0xFF00 for on and 0x0000 for off.
        PutWord(pdu, on ? 0xFF00 : 0x0000);
        if (!write(pdu, deadline, why)) {
            // After a failure partway through, which coils took effect is unknown, so the next
            // call writes them all.
            haveLastCoils_ = false;
            why.insert(0, "writing coil " + std::to_string(spec_.outputAddress + i) + ": ");
            return false;
        }
    }
    // Stored only after every write succeeded, so the next call compares against what the module
    // really holds.
    lastCoils_ = word;
    haveLastCoils_ = true;
    return true;
}

}  // namespace bv5::modbus
