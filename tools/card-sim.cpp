// card-sim: flips the simulated card's inputs and watches its outputs while the
// program runs. It works on the state in the folder of BV5_CARD_SIM_DIR (else
// the per-user default), the same state that the program's driver maps.
//
// Exit status: 0 done (also --help), 1 wait-output timed out, 2 bad command or
// argument, 3 the state cannot be opened. Run as root on another user's state
// (the service's), it acts as that user.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "SimState.h"
#include "SimulatedCard.h"

namespace {

constexpr int kExitTimeout = 1;
constexpr int kExitUsage = 2;
constexpr int kExitState = 3;

constexpr const char* kUsage =
    "usage: card-sim COMMAND [ARGUMENTS]\n"
    "       card-sim --help\n"
    "\n"
    "Commands on the simulated card in $BV5_CARD_SIM_DIR (default\n"
    "$HOME/.local/state/bv5-card-sim, or /tmp/bv5-card-sim-UID without $HOME):\n"
    "  set-input BOARD PORT VALUE     the program's next read of the port returns VALUE\n"
    "                                 (decimal or 0x hexadecimal); prints the\n"
    "                                 CLOCK_MONOTONIC time in ns of the change\n"
    "  get-output BOARD PORT          prints the last word written to the port\n"
    "  wait-output BOARD PORT VALUE TIMEOUT_MS\n"
    "                                 waits until the last word written to the port\n"
    "                                 equals VALUE and prints the CLOCK_MONOTONIC time\n"
    "                                 in ns at which it was seen; exit 1 on timeout\n"
    "  log                            prints the driver calls, oldest first\n"
    "  read-result BOARD CODE         the following input reads of the board return\n"
    "                                 CODE (0 makes them succeed again)\n"
    "  stick-output BOARD PORT MASK VALUE\n"
    "                                 the output bits in MASK read back as those of\n"
    "                                 VALUE whatever is written (a relay that does not\n"
    "                                 follow); MASK 0 makes every bit follow again\n"
    "  reset                          clears the log, inputs, outputs and read results\n"
    "\n"
    "Run as root on a state that belongs to another user (the service's), it acts\n"
    "as that user.\n"
    "\n"
    "Exit status: 0 done, 1 wait-output timed out, 2 bad command or argument,\n"
    "3 the state cannot be opened.\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

int BadArgument(std::string_view what, std::string_view text) {
    std::fprintf(stderr, "card-sim: invalid %.*s: '%.*s'\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(text.size()), text.data());
    return kExitUsage;
}

// A whole-text integer in [low, high]: decimal with an optional minus sign, or
// 0x hexadecimal.
std::optional<long long> ParseInteger(std::string_view text, long long low, long long high) {
    int base = 10;
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars would accept a second sign; only digits may follow.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    unsigned long long magnitude = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
        return std::nullopt;
    }
    const long long value =
        negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (value < low || value > high) return std::nullopt;
    return value;
}

struct Arguments {
    int count;
    char** values;
    std::string_view at(int i) const { return values[i]; }
};

// Run as root on a state that belongs to another user (the service's own user,
// made by the service manager), card-sim acts as that user: the state is then
// opened and, when missing, made as the program that drives the card expects
// it, and root never works on another user's file with root's rights. It
// enters the folder first, as root, since a folder on the way may be one only
// root may enter (the service manager's /var/lib/private). Gives the folder to
// open the state in, or an empty text after a message.
QString ActAsOwnerWhenRoot(const QString& dir) {
    if (::geteuid() != 0) return dir;
    struct stat owner {};
    const QByteArray file = QFile::encodeName(bv5::SimState::StatePath(dir));
    if (::lstat(file.constData(), &owner) != 0 &&
        ::stat(QFile::encodeName(dir).constData(), &owner) != 0) {
        return dir;  // nothing there yet: made as root, as asked
    }
    if (owner.st_uid == 0) return dir;
    if (::chdir(QFile::encodeName(dir).constData()) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(owner.st_gid, owner.st_gid, owner.st_gid) != 0 ||
        ::setresuid(owner.st_uid, owner.st_uid, owner.st_uid) != 0) {
        std::fprintf(stderr, "card-sim: cannot act as the owner (uid %u) of %s: %s\n",
                     static_cast<unsigned>(owner.st_uid), qUtf8Printable(dir),
                     std::strerror(errno));
        return {};
    }
    return QStringLiteral(".");
}

std::unique_ptr<bv5::SimState> OpenState(bv5::SimState::Access access) {
    const QString dir = bv5::SimDirectory();
    const QString openIn = ActAsOwnerWhenRoot(dir);
    if (openIn.isEmpty()) return nullptr;
    QString error;
    auto state = bv5::SimState::Open(openIn, access, &error);
    if (!state) {
        // Messages name the state as the user gave its folder.
        error.replace(bv5::SimState::StatePath(openIn), bv5::SimState::StatePath(dir));
        std::fprintf(stderr, "card-sim: %s\n", qUtf8Printable(error));
    }
    return state;
}

// Board and port as the first two arguments after the command.
bool ParseBoardPort(const Arguments& args, int& board, int& port) {
    const auto b = ParseInteger(args.at(2), 0, bv5::SimState::kMaxBoards - 1);
    if (!b) {
        BadArgument("board (0 to 63)", args.at(2));
        return false;
    }
    const auto p = ParseInteger(args.at(3), 0, bv5::SimState::kMaxPorts - 1);
    if (!p) {
        BadArgument("port (0 to 15)", args.at(3));
        return false;
    }
    board = static_cast<int>(*b);
    port = static_cast<int>(*p);
    return true;
}

std::optional<std::uint32_t> ParseWord(std::string_view text) {
    const auto value = ParseInteger(text, 0, std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

int SetInput(const Arguments& args) {
    if (args.count != 5) return Usage();
    int board = 0;
    int port = 0;
    if (!ParseBoardPort(args, board, port)) return kExitUsage;
    const auto value = ParseWord(args.at(4));
    if (!value) return BadArgument("value (0 to 0xFFFFFFFF)", args.at(4));
    const auto state = OpenState(bv5::SimState::Access::Create);
    if (!state) return kExitState;
    state->setInput(board, port, *value);
    std::printf("%lld\n", static_cast<long long>(bv5::SimState::MonotonicNs()));
    return 0;
}

int GetOutput(const Arguments& args) {
    if (args.count != 4) return Usage();
    int board = 0;
    int port = 0;
    if (!ParseBoardPort(args, board, port)) return kExitUsage;
    const auto state = OpenState(bv5::SimState::Access::Existing);
    if (!state) return kExitState;
    std::printf("%u\n", static_cast<unsigned>(state->output(board, port).value_or(0)));
    return 0;
}

int WaitOutput(const Arguments& args) {
    if (args.count != 6) return Usage();
    int board = 0;
    int port = 0;
    if (!ParseBoardPort(args, board, port)) return kExitUsage;
    const auto value = ParseWord(args.at(4));
    if (!value) return BadArgument("value (0 to 0xFFFFFFFF)", args.at(4));
    const auto timeout = ParseInteger(args.at(5), 0, std::numeric_limits<int>::max());
    if (!timeout) return BadArgument("timeout in ms", args.at(5));
    const auto state = OpenState(bv5::SimState::Access::Existing);
    if (!state) return kExitState;
    const auto seen = state->waitOutput(board, port, *value, static_cast<int>(*timeout));
    if (!seen) {
        std::fprintf(stderr, "card-sim: board %d port %d did not reach %u within %lld ms\n", board,
                     port, static_cast<unsigned>(*value), *timeout);
        return kExitTimeout;
    }
    std::printf("%lld\n", static_cast<long long>(*seen));
    return 0;
}

int Log(const Arguments& args) {
    if (args.count != 2) return Usage();
    const auto state = OpenState(bv5::SimState::Access::Existing);
    if (!state) return kExitState;
    for (const std::string& line : state->log()) std::printf("%s\n", line.c_str());
    return 0;
}

int ReadResult(const Arguments& args) {
    if (args.count != 4) return Usage();
    const auto board = ParseInteger(args.at(2), 0, bv5::SimState::kMaxBoards - 1);
    if (!board) return BadArgument("board (0 to 63)", args.at(2));
    const auto code = ParseInteger(args.at(3), std::numeric_limits<std::int16_t>::min(),
                                   std::numeric_limits<std::int16_t>::max());
    if (!code) return BadArgument("code (-32768 to 32767)", args.at(3));
    const auto state = OpenState(bv5::SimState::Access::Create);
    if (!state) return kExitState;
    state->setReadResult(static_cast<int>(*board), static_cast<std::int16_t>(*code));
    return 0;
}

int StickOutput(const Arguments& args) {
    if (args.count != 6) return Usage();
    int board = 0;
    int port = 0;
    if (!ParseBoardPort(args, board, port)) return kExitUsage;
    const auto mask = ParseInteger(args.at(4), 0, 0xFFFFFFFFLL);
    if (!mask) return BadArgument("mask", args.at(4));
    const auto value = ParseInteger(args.at(5), 0, 0xFFFFFFFFLL);
    if (!value) return BadArgument("value", args.at(5));
    const auto state = OpenState(bv5::SimState::Access::Create);
    if (!state) return kExitState;
    state->setStuckOutputs(board, port, static_cast<std::uint32_t>(*mask),
                           static_cast<std::uint32_t>(*value));
    return 0;
}

int Reset(const Arguments& args) {
    if (args.count != 2) return Usage();
    const auto state = OpenState(bv5::SimState::Access::Create);
    if (!state) return kExitState;
    state->reset();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments args{argc, argv};
    if (argc < 2) return Usage();
    const std::string_view command = args.at(1);
    if (command == "--help" || command == "-h") {
        if (argc != 2) return Usage();
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "set-input") return SetInput(args);
    if (command == "get-output") return GetOutput(args);
    if (command == "wait-output") return WaitOutput(args);
    if (command == "log") return Log(args);
    if (command == "read-result") return ReadResult(args);
    if (command == "stick-output") return StickOutput(args);
    if (command == "reset") return Reset(args);
    std::fprintf(stderr, "card-sim: unknown command '%.*s'\n", static_cast<int>(command.size()),
                 command.data());
    return Usage();
}
