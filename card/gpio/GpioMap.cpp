/*
 * Turns a GPIO card spec into a GpioMap and then into the chip's offsets. ParseGpioMap splits the
 * text on commas: the first part is the chip, and each later part goes through ApplyOption, where
 * OptionsSeen refuses a second in=, out=, bias or debounce and ParseLines turns each port's items
 * into LineRefs. NoOffsetTwice then catches repeated lines before any chip is opened. Once the
 * chip is known, ResolveGpioMap turns names into offsets, checks that offsets fit the chip and
 * refuses a line shared between ports; ChipLines builds the ports from the chip's own line
 * directions when no port was given.
 */
#include "GpioMap.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace bv5::gpio {
namespace {

// Keeps empty parts, so "a,,b" gives "a", "" and "b", and empty text gives one empty part;
// ParseGpioMap relies on there always being a first part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        // At the last part end is npos, and substr with npos takes the rest of the text.
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A decimal number made of ASCII digits only (no sign, no other script's
// digits); nothing for anything else.
std::optional<int> Number(std::string_view text) {
    // Six digits at most keeps the value at 999999 or less, so from_chars into an int cannot
    // overflow; leading zeros are accepted ("007" is 7).
    if (text.empty() || text.size() > 6) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Line names are what the kernel shows, printable ASCII: anything else (a
// digit of another script, a control character) is a typing mistake that
// would only show up as "unknown line name" once the chip is opened.
bool IsLineName(std::string_view text) {
    // Space through tilde, so a name may contain inner spaces; Trim has already removed the outer
    // ones.
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

bool AllDigitsOrDash(std::string_view text) {
    for (const char c : text) {
        if ((c < '0' || c > '9') && c != '-') return false;
    }
    return true;
}

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// Parses the LINES of "in=" or "out=" (the whole option is named in errors).
bool ParseLines(std::string_view option, std::string_view lines, std::vector<LineRef>& out,
                std::string& error) {
    if (lines.empty()) {
        error = Quoted(option) + ": no line given";
        return false;
    }
    for (const std::string_view rawItem : Split(lines, '+')) {
        const std::string_view item = Trim(rawItem);
        if (item.empty()) {
            error = Quoted(option) + ": empty line in the list";
            return false;
        }
        // Tried in this order: a plain offset, then a negative number, then a range, then a name;
        // a name made only of digits and dashes can never be given.
        if (const auto offset = Number(item)) {
            out.push_back({*offset, {}});
        } else if (item.front() == '-' && AllDigitsOrDash(item)) {
            // Catches "-3" as well as "-" or "--".
            error = Quoted(option) + ": bad line " + Quoted(item) + " (offsets start at 0)";
            return false;
        } else if (AllDigitsOrDash(item)) {
            // Digits around one dash: a range. Anything else made of digits
            // and dashes is a mistake, not a line name.
            const std::size_t dash = item.find('-');
            // This also catches seven or more digits with no dash, such as "1234567": dash is
            // npos, so last is empty and the item is reported as a bad range. "3-5-7" fails too,
            // because "5-7" is not a Number.
            const auto first = Number(item.substr(0, dash));
            const auto last =
                dash == std::string_view::npos ? std::nullopt : Number(item.substr(dash + 1));
            if (!first || !last) {
                error = Quoted(option) + ": bad range " + Quoted(item) + " (FIRST-LAST)";
                return false;
            }
            const int step = *first <= *last ? 1 : -1;
            for (int offset = *first;; offset += step) {
                out.push_back({offset, {}});
                // The size test stops a range like "0-999999" after one line too many; the check
                // below then reports it. For example "0-20" pushes 0 to 16, seventeen lines, and
                // fails.
                if (offset == *last || out.size() > kMaxPortLines) break;
            }
        } else if (IsLineName(item)) {
            out.push_back({-1, std::string(item)});
        } else {
            error = Quoted(option) + ": bad line " + Quoted(item) +
                    " (an offset or FIRST-LAST in digits 0-9, or a line name in ASCII)";
            return false;
        }
        if (out.size() > kMaxPortLines) {
            error = Quoted(option) + ": more than " + std::to_string(kMaxPortLines) +
                    " lines in one port";
            return false;
        }
    }
    return true;
}

std::string Describe(const LineRef& line) {
    return line.name.empty() ? "line " + std::to_string(line.offset) : "line " + Quoted(line.name);
}

// The options given so far of those that may come once.
struct OptionsSeen {
    bool in = false;
    bool out = false;
    bool bias = false;
    bool debounce = false;
};

// Marks an option that may come once: false with the error the second time.
bool Once(bool& seen, std::string_view option, const char* what, std::string& error) {
    if (seen) {
        error = Quoted(option) + ": " + what + " given twice";
        return false;
    }
    seen = true;
    return true;
}

// One option after the chip, into the map: false with the error when refused.
bool ApplyOption(std::string_view option, GpioMap& map, OptionsSeen& seen, std::string& error) {
    // Without '=', key is the whole option and value is empty, so a bare "in" falls through to
    // "unknown option", while "in=" reaches ParseLines and gets "no line given".
    const std::size_t equals = option.find('=');
    const bool keyed = equals != std::string_view::npos;
    const std::string_view key = Trim(option.substr(0, equals));
    const std::string_view value = keyed ? Trim(option.substr(equals + 1)) : std::string_view();
    if (keyed && (key == "in" || key == "out")) {
        const bool in = key == "in";
        // Once runs first, so a second in= is refused even when its lines would parse.
        return Once(in ? seen.in : seen.out, option, "port", error) &&
               ParseLines(option, value, in ? map.inputs : map.outputs, error);
    }
    if (option == "pull-up" || option == "pull-down" || option == "as-is") {
        if (!Once(seen.bias, option, "bias", error)) return false;
        map.bias = option == "pull-up"     ? Bias::PullUp
                   : option == "pull-down" ? Bias::PullDown
                                           : Bias::AsIs;
        return true;
    }
    if (keyed && key == "debounce") {
        if (!Once(seen.debounce, option, "debounce", error)) return false;
        const auto ms = Number(value);
        if (!ms || *ms > kMaxDebounceMs) {
            error = Quoted(option) + ": bad debounce (milliseconds, 0 to " +
                    std::to_string(kMaxDebounceMs) + ")";
            return false;
        }
        map.debounceMs = *ms;
        return true;
    }
    if (option == "in-active-low" || option == "out-active-low") {
        (option == "in-active-low" ? map.inputsActiveLow : map.outputsActiveLow) = true;
        return true;
    }
    error = Quoted(option) +
            ": unknown option (in=, out=, pull-up, pull-down, as-is, in-active-low, "
            "out-active-low, debounce=)";
    return false;
}

// Offsets used twice are caught here; names only once the chip is known.
bool NoOffsetTwice(const GpioMap& map, std::string& error) {
    // Orders by offset, then by name. Every named line has offset -1, so named lines compare by
    // name: the same name given twice is caught here, but two names for one line are not.
    std::map<LineRef, const char*, decltype([](const LineRef& a, const LineRef& b) {
                 return a.offset != b.offset ? a.offset < b.offset : a.name < b.name;
             })>
        used;
    for (const auto& [lines, port] :
         {std::pair{&map.inputs, "in"}, std::pair{&map.outputs, "out"}}) {
        for (const LineRef& line : *lines) {
            const auto [where, inserted] = used.emplace(line, port);
            if (!inserted) {
                // where->second is the port of the first use, so a match means the line was
                // repeated within one port.
                error = Describe(line) + (where->second == std::string_view(port)
                                              ? " given twice in " + std::string(port) + "="
                                              : " is in both ports");
                return false;
            }
        }
    }
    return true;
}

}  // namespace

std::optional<GpioMap> ParseGpioMap(std::string_view args, std::string& error) {
    GpioMap map;
    const std::vector<std::string_view> parts = Split(args, ',');
    // Refusing '=' in the first part rejects a spec that starts with an option, such as "in=0-3".
    map.chip = std::string(Trim(parts.front()));
    if (map.chip.empty() || map.chip.find('=') != std::string::npos) {
        error = "missing chip: start with a path, gpiochipN or a chip label";
        return std::nullopt;
    }
    OptionsSeen seen;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (!ApplyOption(Trim(parts[i]), map, seen, error)) return std::nullopt;
    }
    if (!NoOffsetTwice(map, error)) return std::nullopt;
    return map;
}

std::optional<ResolvedLines> ResolveGpioMap(const GpioMap& map, unsigned lineCount,
                                            const std::function<std::string(unsigned)>& nameOf,
                                            std::string& error) {
    std::map<std::string, unsigned> byName;
    bool namesRead = false;
    ResolvedLines resolved;
    std::map<unsigned, const char*> used;  // offset -> port
    for (const auto& [lines, port, out] : {std::tuple{&map.inputs, "in", &resolved.inputs},
                                           std::tuple{&map.outputs, "out", &resolved.outputs}}) {
        for (const LineRef& line : *lines) {
            unsigned offset = 0;
            if (line.name.empty()) {
                // With lineCount 0 every offset is refused, and the message shows the range as
                // "0-0".
                if (line.offset < 0 || static_cast<unsigned>(line.offset) >= lineCount) {
                    error = Describe(line) + " is beyond the chip (" + std::to_string(lineCount) +
                            " lines, 0-" + std::to_string(lineCount == 0 ? 0 : lineCount - 1) + ")";
                    return std::nullopt;
                }
                offset = static_cast<unsigned>(line.offset);
            } else {
                // The names are read from the chip only when the map names a line, and only once
                // for both ports.
                if (!namesRead) {
                    // A name given to two lines points at the first of them.
                    for (unsigned i = lineCount; i-- > 0;) {
                        const std::string name = nameOf(i);
                        if (!name.empty()) byName[name] = i;
                    }
                    namesRead = true;
                }
                const auto found = byName.find(line.name);
                if (found == byName.end()) {
                    error = "unknown line name " + Quoted(line.name);
                    return std::nullopt;
                }
                offset = found->second;
            }
            const auto [where, inserted] = used.emplace(offset, port);
            if (!inserted) {
                error = Describe(line) + " (offset " + std::to_string(offset) + ")" +
                        (where->second == std::string_view(port)
                             ? " given twice in " + std::string(port) + "="
                             : " is in both ports");
                return std::nullopt;
            }
            out->push_back(offset);
        }
    }
    return resolved;
}

std::optional<ResolvedLines> ChipLines(unsigned lineCount,
                                       const std::function<ChipLine(unsigned)>& lineOf,
                                       std::string& error) {
    ResolvedLines lines;
    for (unsigned offset = 0; offset < lineCount; ++offset) {
        const ChipLine line = lineOf(offset);
        // Lines held elsewhere are left out entirely; the remaining lines go to a port by their
        // direction, and any past the sixteenth of a port are dropped without an error.
        if (line.used) continue;
        std::vector<unsigned>& port = line.output ? lines.outputs : lines.inputs;
        if (port.size() < kMaxPortLines) port.push_back(offset);
    }
    // A chip with free lines in only one direction is accepted, and the other port is left empty.
    if (lines.inputs.empty() && lines.outputs.empty()) {
        error = "no free line on the chip (" + std::to_string(lineCount) +
                " lines): name the lines with in= and out=";
        return std::nullopt;
    }
    return lines;
}

}  // namespace bv5::gpio
