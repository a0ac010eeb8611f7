#include "SimState.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <type_traits>

namespace bv5 {

namespace {

constexpr std::uint32_t kMagic = 0x43355642;  // "BV5C" read as little-endian bytes
constexpr std::uint32_t kVersion = 2;

}  // namespace

struct SimLogEntry {
    std::uint32_t length;
    char text[SimState::kLogLineBytes];
};

struct SimShared {
    // Header: magic is stored last when a file is set up, so a file whose
    // magic reads right is complete.
    std::atomic<std::uint32_t> magic;
    std::uint32_t version;
    std::uint32_t byteSize;
    std::uint32_t boards;
    std::uint32_t ports;
    std::uint32_t logCapacity;
    std::uint32_t logLineBytes;
    // Futex word: bumped after every output change.
    std::atomic<std::uint32_t> writeSeq;
    // Futex word: bumped after every input change.
    std::atomic<std::uint32_t> inputSeq;
    std::atomic<std::uint32_t> inputs[SimState::kMaxBoards][SimState::kMaxPorts];
    std::atomic<std::uint32_t> outputs[SimState::kMaxBoards][SimState::kMaxPorts];
    std::atomic<std::int32_t> readResults[SimState::kMaxBoards];
    // Output bits that read back as stuckValue whatever is written (a relay
    // that does not follow): card-sim stick-output.
    std::atomic<std::uint32_t> stuckMask[SimState::kMaxBoards][SimState::kMaxPorts];
    std::atomic<std::uint32_t> stuckValue[SimState::kMaxBoards][SimState::kMaxPorts];
    // Lines appended since the last reset; line i is in log[i % kLogCapacity].
    // Changed under the file lock only.
    std::atomic<std::uint64_t> logCount;
    SimLogEntry log[SimState::kLogCapacity];
};

static_assert(std::is_standard_layout_v<SimShared>);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

namespace {

// Holds flock() on the state file for one scope.
class FileLock {
  public:
    FileLock(int fd, int operation) : fd_(fd) {
        while (::flock(fd_, operation) == -1 && errno == EINTR) {
        }
    }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

long Futex(const std::atomic<std::uint32_t>* word, int op, std::uint32_t value,
           const timespec* timeout) {
    // Shared (non-private) operations: the word lives in a file mapping that
    // several processes share.
    return ::syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(word), op, value, timeout,
                     nullptr, 0);
}

void WakeWaiters(SimShared* shared) {
    shared->writeSeq.fetch_add(1, std::memory_order_seq_cst);
    Futex(&shared->writeSeq, FUTEX_WAKE, INT_MAX, nullptr);
}

void WakeInputWaiters(SimShared* shared) {
    shared->inputSeq.fetch_add(1, std::memory_order_seq_cst);
    Futex(&shared->inputSeq, FUTEX_WAKE, INT_MAX, nullptr);
}

bool HeaderMatches(const SimShared* shared) {
    return shared->magic.load(std::memory_order_acquire) == kMagic && shared->version == kVersion &&
           shared->byteSize == sizeof(SimShared) && shared->boards == SimState::kMaxBoards &&
           shared->ports == SimState::kMaxPorts && shared->logCapacity == SimState::kLogCapacity &&
           shared->logLineBytes == SimState::kLogLineBytes;
}

void SetUp(SimShared* shared) {
    // The file is freshly sized, so every value is already zero.
    shared->version = kVersion;
    shared->byteSize = sizeof(SimShared);
    shared->boards = SimState::kMaxBoards;
    shared->ports = SimState::kMaxPorts;
    shared->logCapacity = SimState::kLogCapacity;
    shared->logLineBytes = SimState::kLogLineBytes;
    shared->magic.store(kMagic, std::memory_order_release);
}

QString Errno(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The mappings that a SIGBUS on them must not kill the process for. A slot is
// free while begin is 0; the handler only reads the table.
struct GuardedMapping {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::atomic<bool>*> lost{nullptr};
};
constexpr int kGuardSlots = 32;
GuardedMapping g_guarded[kGuardSlots];
struct sigaction g_previousBusAction {};
std::once_flag g_busHandlerInstalled;

// A fault on a guarded mapping means its file no longer covers it: map
// zero-filled memory over the whole mapping (mmap is a plain system call,
// safe here), mark it lost and return, so the faulting access runs again on
// that memory. Any other SIGBUS goes to the handler that was there before, or
// kills the process as it would have.
void OnBusError(int signo, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardedMapping& slot : g_guarded) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
        if (begin == 0 || address < begin || address >= end) continue;
        // The address comes from a mapping this process made: the cast back is exact.
        // NOLINTNEXTLINE(performance-no-int-to-ptr)
        void* replaced = ::mmap(reinterpret_cast<void*>(begin), end - begin, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (replaced != MAP_FAILED) {
            if (std::atomic<bool>* lost = slot.lost.load(std::memory_order_acquire)) {
                lost->store(true, std::memory_order_release);
            }
            return;
        }
    }
    if ((g_previousBusAction.sa_flags & SA_SIGINFO) != 0 &&
        g_previousBusAction.sa_sigaction != nullptr) {
        g_previousBusAction.sa_sigaction(signo, info, context);
        return;
    }
    if ((g_previousBusAction.sa_flags & SA_SIGINFO) == 0 &&
        g_previousBusAction.sa_handler != SIG_DFL && g_previousBusAction.sa_handler != SIG_IGN) {
        g_previousBusAction.sa_handler(signo);
        return;
    }
    // The access runs again on return and faults again, now with the default action.
    ::signal(SIGBUS, SIG_DFL);
}

void InstallBusHandler() {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(SIGBUS, &action, &g_previousBusAction);
}

// Registers a mapping; returns its slot, or -1 when every slot is taken (the
// mapping then works unguarded, as it did before there was a guard).
int GuardMapping(void* begin, std::size_t length, std::atomic<bool>* lost) {
    std::call_once(g_busHandlerInstalled, InstallBusHandler);
    static std::mutex slots;
    std::lock_guard guard(slots);
    for (int i = 0; i < kGuardSlots; ++i) {
        GuardedMapping& slot = g_guarded[i];
        if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
        slot.lost.store(lost, std::memory_order_release);
        slot.end.store(reinterpret_cast<std::uintptr_t>(begin) + length, std::memory_order_release);
        slot.begin.store(reinterpret_cast<std::uintptr_t>(begin), std::memory_order_release);
        return i;
    }
    return -1;
}

void UnguardMapping(int slot) {
    if (slot < 0) return;
    g_guarded[slot].begin.store(0, std::memory_order_release);
    g_guarded[slot].end.store(0, std::memory_order_release);
    g_guarded[slot].lost.store(nullptr, std::memory_order_release);
}

// Opens the state file (made when creating): its descriptor, or -1 with why.
int OpenStateFile(const QByteArray& nativePath, const QString& path, bool create, QString& why) {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(nativePath.constData(), flags, 0600);
    if (fd != -1) return fd;
    const int openError = errno;
    why = openError == ENOENT ? QStringLiteral(
                                    "no simulated card state at %1 (start the program or "
                                    "run card-sim set-input first)")
                                    .arg(path)
                              : QStringLiteral("cannot open %1: %2").arg(path, Errno(openError));
    return -1;
}

// What the opened state file is, seen under its lock.
enum class StateFile {
    Ours,      // the size of this build's state: mapped, its header then says
    Empty,     // made by us: to be set up
    Other,     // another size: another format
    Replaced,  // replaced or removed while we waited for the lock: open it again
    Refused,   // not to be used, why says why
};

StateFile InspectStateFile(int fd, const QByteArray& nativePath, const QString& path, bool create,
                           QString& why) {
    struct stat fileStat {};
    struct stat pathStat {};
    if (::fstat(fd, &fileStat) == -1) {
        const int statError = errno;
        why = QStringLiteral("cannot read %1: %2").arg(path, Errno(statError));
        return StateFile::Refused;
    }
    if (::stat(nativePath.constData(), &pathStat) == -1 || pathStat.st_ino != fileStat.st_ino ||
        pathStat.st_dev != fileStat.st_dev) {
        return StateFile::Replaced;
    }
    if (!S_ISREG(fileStat.st_mode)) {
        why = QStringLiteral("%1 is not a regular file").arg(path);
        return StateFile::Refused;
    }
    if (fileStat.st_uid != ::geteuid()) {
        // A file planted by another user (for instance in the shared /tmp
        // fallback folder) must not drive or watch our card.
        why = QStringLiteral("%1 belongs to another user").arg(path);
        return StateFile::Refused;
    }
    if (fileStat.st_size == 0) {
        if (create) return StateFile::Empty;
        // Created by a process that has not set it up yet.
        why = QStringLiteral("the simulated card state at %1 is not set up yet").arg(path);
        return StateFile::Refused;
    }
    return fileStat.st_size == static_cast<off_t>(sizeof(SimShared)) ? StateFile::Ours
                                                                     : StateFile::Other;
}

// Maps the state file, set up first when empty. Null with why when it cannot
// be mapped; null without why when its header is of another format.
SimShared* MapStateFile(int fd, bool empty, const QString& path, QString& why) {
    if (empty && ::ftruncate(fd, sizeof(SimShared)) == -1) {
        const int sizeError = errno;
        why = QStringLiteral("cannot size %1: %2").arg(path, Errno(sizeError));
        return nullptr;
    }
    void* map = ::mmap(nullptr, sizeof(SimShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        const int mapError = errno;
        why = QStringLiteral("cannot map %1: %2").arg(path, Errno(mapError));
        return nullptr;
    }
    auto* shared = static_cast<SimShared*>(map);
    if (empty) SetUp(shared);
    if (HeaderMatches(shared)) return shared;
    ::munmap(map, sizeof(SimShared));
    return nullptr;
}

// A file of another format (an older build, or not a state file at all):
// refused, or removed when creating, so that the next attempt makes it anew.
// Removed rather than resized in place: a process that still maps it keeps
// valid memory. Empty once removed, else why it stays.
QString DropOtherFormat(const QByteArray& nativePath, const QString& path, bool create) {
    if (!create) {
        return QStringLiteral("%1 has an unknown format; card-sim reset replaces it").arg(path);
    }
    if (::unlink(nativePath.constData()) == -1) {
        const int unlinkError = errno;
        return QStringLiteral("cannot replace %1: %2").arg(path, Errno(unlinkError));
    }
    return {};
}

}  // namespace

QString SimState::StatePath(const QString& dir) {
    return QDir(dir).filePath(QStringLiteral("card-sim.state"));
}

std::int64_t SimState::MonotonicNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool SimState::BoardInRange(int board) {
    return board >= 0 && board < kMaxBoards;
}

bool SimState::InRange(int board, int port) {
    return BoardInRange(board) && port >= 0 && port < kMaxPorts;
}

std::unique_ptr<SimState> SimState::Open(const QString& dir, Access access, QString* error) {
    auto fail = [error](const QString& message) -> std::unique_ptr<SimState> {
        if (error != nullptr) *error = message;
        return nullptr;
    };
    const QString path = StatePath(dir);
    const QByteArray nativePath = QFile::encodeName(path);
    const bool create = access == Access::Create;
    if (create && !QDir().mkpath(dir)) {
        return fail(QStringLiteral("cannot create the folder %1").arg(dir));
    }

    // Another process may replace a file of an old format while we wait for
    // its lock: a few attempts let us follow it to the new file.
    for (int attempt = 0; attempt < 8; ++attempt) {
        QString why;
        const int fd = OpenStateFile(nativePath, path, create, why);
        if (fd == -1) return fail(why);
        std::unique_ptr<SimState> state;
        {
            FileLock lock(fd, create ? LOCK_EX : LOCK_SH);
            const StateFile file = InspectStateFile(fd, nativePath, path, create, why);
            SimShared* shared = nullptr;
            if (file == StateFile::Ours || file == StateFile::Empty) {
                shared = MapStateFile(fd, file == StateFile::Empty, path, why);
            }
            if (shared != nullptr) {
                state.reset(new SimState(fd, shared, nativePath));
            } else if (why.isEmpty() && file != StateFile::Replaced) {
                why = DropOtherFormat(nativePath, path, create);
            }
        }
        if (state) return state;
        ::close(fd);
        if (!why.isEmpty()) return fail(why);
    }
    return fail(QStringLiteral("%1 keeps changing; try again").arg(path));
}

SimState::SimState(int fd, SimShared* shared, QByteArray path)
    : fd_(fd), shared_(shared), path_(std::move(path)) {
    guardSlot_ = GuardMapping(shared_, sizeof(SimShared), &lost_);
}

SimState::~SimState() {
    UnguardMapping(guardSlot_);
    ::munmap(shared_, sizeof(SimShared));
    ::close(fd_);
}

bool SimState::lost() const {
    return lost_.load(std::memory_order_acquire);
}

bool SimState::intact() const {
    if (lost()) return false;
    struct stat open {};
    struct stat named {};
    const bool sound = ::fstat(fd_, &open) == 0 &&
                       open.st_size >= static_cast<off_t>(sizeof(SimShared)) &&
                       ::stat(path_.constData(), &named) == 0 && named.st_ino == open.st_ino &&
                       named.st_dev == open.st_dev && HeaderMatches(shared_);
    if (!sound || lost()) {
        lost_.store(true, std::memory_order_release);
        return false;
    }
    return true;
}

bool SimState::setInput(int board, int port, std::uint32_t value) {
    if (!InRange(board, port)) return false;
    shared_->inputs[board][port].store(value, std::memory_order_release);
    WakeInputWaiters(shared_);
    return true;
}

std::uint32_t SimState::inputSequence() const {
    return shared_->inputSeq.load(std::memory_order_seq_cst);
}

std::uint32_t SimState::waitInputChange(std::uint32_t seen) const {
    for (;;) {
        const std::uint32_t seq = shared_->inputSeq.load(std::memory_order_seq_cst);
        if (seq != seen) return seq;
        // Returns at once when the sequence moved after the load above.
        Futex(&shared_->inputSeq, FUTEX_WAIT, seen, nullptr);
    }
}

void SimState::wakeInputWaiters() {
    WakeInputWaiters(shared_);
}

std::optional<std::uint32_t> SimState::input(int board, int port) const {
    if (!InRange(board, port)) return std::nullopt;
    return shared_->inputs[board][port].load(std::memory_order_acquire);
}

bool SimState::storeOutput(int board, int port, std::uint32_t value) {
    if (!InRange(board, port)) return false;
    shared_->outputs[board][port].store(value, std::memory_order_release);
    WakeWaiters(shared_);
    return true;
}

std::optional<std::uint32_t> SimState::output(int board, int port) const {
    if (!InRange(board, port)) return std::nullopt;
    return shared_->outputs[board][port].load(std::memory_order_acquire);
}

bool SimState::setStuckOutputs(int board, int port, std::uint32_t mask, std::uint32_t value) {
    if (!InRange(board, port)) return false;
    shared_->stuckValue[board][port].store(value, std::memory_order_release);
    shared_->stuckMask[board][port].store(mask, std::memory_order_release);
    return true;
}

std::optional<std::uint32_t> SimState::outputReadBack(int board, int port) const {
    if (!InRange(board, port)) return std::nullopt;
    const std::uint32_t mask = shared_->stuckMask[board][port].load(std::memory_order_acquire);
    const std::uint32_t value = shared_->stuckValue[board][port].load(std::memory_order_acquire);
    const std::uint32_t written = shared_->outputs[board][port].load(std::memory_order_acquire);
    return (written & ~mask) | (value & mask);
}

bool SimState::setReadResult(int board, std::int16_t code) {
    if (!BoardInRange(board)) return false;
    shared_->readResults[board].store(code, std::memory_order_release);
    return true;
}

std::int16_t SimState::readResult(int board) const {
    if (!BoardInRange(board)) return 0;
    return static_cast<std::int16_t>(shared_->readResults[board].load(std::memory_order_acquire));
}

void SimState::appendLog(std::string_view line) {
    std::lock_guard guard(mutex_);
    FileLock lock(fd_, LOCK_EX);
    const std::uint64_t count = shared_->logCount.load(std::memory_order_relaxed);
    SimLogEntry& entry = shared_->log[count % kLogCapacity];
    const std::size_t length = std::min<std::size_t>(line.size(), kLogLineBytes);
    std::memcpy(entry.text, line.data(), length);
    entry.length = static_cast<std::uint32_t>(length);
    shared_->logCount.store(count + 1, std::memory_order_release);
}

std::vector<std::string> SimState::log() const {
    std::lock_guard guard(mutex_);
    FileLock lock(fd_, LOCK_SH);
    const std::uint64_t count = shared_->logCount.load(std::memory_order_acquire);
    const std::uint64_t first = count > kLogCapacity ? count - kLogCapacity : 0;
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count - first));
    for (std::uint64_t i = first; i < count; ++i) {
        const SimLogEntry& entry = shared_->log[i % kLogCapacity];
        lines.emplace_back(entry.text, std::min<std::size_t>(entry.length, kLogLineBytes));
    }
    return lines;
}

void SimState::reset() {
    {
        std::lock_guard guard(mutex_);
        FileLock lock(fd_, LOCK_EX);
        for (int board = 0; board < kMaxBoards; ++board) {
            for (int port = 0; port < kMaxPorts; ++port) {
                shared_->inputs[board][port].store(0, std::memory_order_release);
                shared_->outputs[board][port].store(0, std::memory_order_release);
                shared_->stuckMask[board][port].store(0, std::memory_order_release);
                shared_->stuckValue[board][port].store(0, std::memory_order_release);
            }
            shared_->readResults[board].store(0, std::memory_order_release);
        }
        shared_->logCount.store(0, std::memory_order_release);
    }
    WakeWaiters(shared_);
    WakeInputWaiters(shared_);
}

std::optional<std::int64_t> SimState::waitOutput(int board, int port, std::uint32_t value,
                                                 int timeoutMs) const {
    if (!InRange(board, port)) return std::nullopt;
    constexpr std::int64_t kLookNs = 200'000;  // look at least every 0.2 ms
    if (!intact()) return std::nullopt;
    const std::int64_t deadline = MonotonicNs() + std::max(timeoutMs, 0) * 1'000'000LL;
    for (;;) {
        // Read the sequence first: a write after this read changes it, so the
        // futex wait below returns at once instead of missing that write.
        const std::uint32_t seq = shared_->writeSeq.load(std::memory_order_seq_cst);
        const std::uint32_t current = shared_->outputs[board][port].load(std::memory_order_acquire);
        const std::int64_t now = MonotonicNs();
        if (lost()) return std::nullopt;  // what was read is not the card's
        if (current == value) return now;
        if (now >= deadline) return std::nullopt;
        const std::int64_t waitNs = std::min(kLookNs, deadline - now);
        const timespec timeout{0, static_cast<long>(waitNs)};
        Futex(&shared_->writeSeq, FUTEX_WAIT, seq, &timeout);
    }
}

}  // namespace bv5
