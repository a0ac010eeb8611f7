#pragma once
// The program's card factory: the backends this build holds, and the driver
// for a card spec "NAME" or "NAME:ARGS" (the backend NAME, handed ARGS).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CardBackend.h"
#include "CardDriver.h"

namespace bv5 {

// The card spec used when neither the command line nor the settings file names one.
inline constexpr std::string_view kDefaultCardSpec = "sim";

// The backends of this build, in the order --help and --list-cards show them.
const std::vector<BackendEntry>& CardBackends();
// The backends left out of this build when it was configured (their CMake
// option was off or their library missing), by name.
const std::vector<std::string>& LeftOutCardBackends();

// Splits a card spec at its first colon. An empty card spec or an empty name is an error.
struct CardSpec {
    std::string name;
    std::string args;
};
bool ParseCardSpec(std::string_view spec, CardSpec& parsed, std::string& error);

// The backend for a card spec, not yet opened; null with a one-line error that
// names the bad part (an unknown or left-out backend, or its arguments).
std::unique_ptr<CardBackend> CreateCardBackend(std::string_view spec, std::string& error);
// The same behind the driver seam.
std::unique_ptr<CardDriver> CreateCardDriver(std::string_view spec, std::string& error);

// --help's text on card specs: one line per backend, then the left-out ones.
std::string CardSpecHelp();
// --list-cards: every board each backend finds, one block per backend. When a
// card spec is given, its backend is asked with that card spec's arguments (a network
// module is probed only when its address is given).
std::string ListCards(std::string_view spec = {});

}  // namespace bv5
