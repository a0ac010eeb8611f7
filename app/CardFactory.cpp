/*
 * Turns a card spec into a card backend, optionally wrapped in a driver, and builds the --help and
 * --list-cards texts from the backends this build holds. The list of built backends and the names
 * of the left-out ones are each computed once, on first use, and kept in function-local statics,
 * so every lookup, help text and listing sees the same entries in the same order. Creating a
 * backend goes in three steps: parse the spec, find the backend by its name, then hand it the
 * arguments. The first step that fails writes one error line and the result is null.
 */
#include "CardFactory.h"

#include "BackendDriver.h"
#include "CardBackendList.h"

namespace bv5 {

// Built on the first call only (C++ makes that initialisation happen once, even across threads);
// later calls return the same vector.
const std::vector<BackendEntry>& CardBackends() {
    static const std::vector<BackendEntry> entries = BuiltCardBackends();
    return entries;
}

const std::vector<std::string>& LeftOutCardBackends() {
    static const std::vector<std::string> names = LeftOutCardBackendNames();
    return names;
}

namespace {

// A linear search for an exact, case-sensitive name; when two entries share a name, the first in
// the list wins.
const BackendEntry* FindBackend(std::string_view name) {
    for (const BackendEntry& entry : CardBackends()) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

bool IsLeftOut(std::string_view name) {
    for (const std::string& leftOut : LeftOutCardBackends()) {
        if (name == leftOut) return true;
    }
    return false;
}

std::string KnownNames() {
    std::string names;
    for (const BackendEntry& entry : CardBackends()) {
        if (!names.empty()) names += ", ";
        names += entry.name;
    }
    return names;
}

}  // namespace

// Only the first colon splits: "gpio:gpiochip0,in=0-15" gives name "gpio" and args
// "gpiochip0,in=0-15"; "a:b:c" gives args "b:c". With no colon, substr(0, npos) takes the whole
// spec as the name and args stay empty. ":x" fails because the name is empty.
bool ParseCardSpec(std::string_view spec, CardSpec& parsed, std::string& error) {
    const std::size_t colon = spec.find(':');
    parsed.name = std::string(spec.substr(0, colon));
    parsed.args =
        colon == std::string_view::npos ? std::string() : std::string(spec.substr(colon + 1));
    if (parsed.name.empty()) {
        error = spec.empty() ? "empty card spec"
                             : "card spec \"" + std::string(spec) +
                                   "\" has no backend name before the colon";
        return false;
    }
    return true;
}

// A name that is not found is reported in one of two ways: as left out of this build, or as
// unknown with the full list of known names, so the user can tell a build option from a typo.
std::unique_ptr<CardBackend> CreateCardBackend(std::string_view spec, std::string& error) {
    CardSpec parsed;
    if (!ParseCardSpec(spec, parsed, error)) return nullptr;
    const BackendEntry* entry = FindBackend(parsed.name);
    if (entry == nullptr) {
        if (IsLeftOut(parsed.name)) {
            error = "card backend \"" + parsed.name + "\" was left out of this build";
        } else {
            error = "unknown card backend \"" + parsed.name + "\" (known: " + KnownNames() + ')';
        }
        return nullptr;
    }
    // The backend may explain its refusal in detail; when it leaves detail empty, the error reads
    // "not accepted".
    std::string detail;
    std::unique_ptr<CardBackend> backend = entry->create(parsed.args, detail);
    if (!backend) {
        error = "card spec \"" + std::string(spec) +
                "\": " + (detail.empty() ? std::string("not accepted") : detail);
    }
    return backend;
}

std::unique_ptr<CardDriver> CreateCardDriver(std::string_view spec, std::string& error) {
    std::unique_ptr<CardBackend> backend = CreateCardBackend(spec, error);
    if (!backend) return nullptr;
    return std::make_unique<BackendDriver>(std::move(backend));
}

std::string CardSpecHelp() {
    std::string text;
    for (const BackendEntry& entry : CardBackends()) {
        text += "  ";
        text += entry.syntax;
        text += '\n';
    }
    for (const std::string& name : LeftOutCardBackends()) {
        text += "  " + name + "  left out of this build\n";
    }
    return text;
}

std::string ListCards(std::string_view spec) {
    CardSpec chosen;
    std::string ignored;
    // A parse error is ignored here; when parsing succeeds, only the backend whose name matches
    // gets the spec's arguments. Every other backend is asked with empty arguments.
    if (!spec.empty()) ParseCardSpec(spec, chosen, ignored);
    // Each backend's lines start with the card spec that drives what they show.
    std::string text;
    for (const BackendEntry& entry : CardBackends()) {
        const std::string_view args =
            chosen.name == entry.name ? std::string_view(chosen.args) : std::string_view();
        const std::vector<std::string> lines = entry.listCards(args);
        // A backend that finds nothing still gets a line, so each built backend appears in the
        // listing.
        if (lines.empty()) text += std::string(entry.name) + ": no board found\n";
        for (const std::string& line : lines) text += line + '\n';
    }
    for (const std::string& name : LeftOutCardBackends()) {
        text += name + ": left out of this build\n";
    }
    return text;
}

}  // namespace bv5
