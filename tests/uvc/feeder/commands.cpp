/*
 * Turns a line of text into a Command and a Command back into text. A line is cut into words, and
 * the number of words together with the leading ones selects the command, so extra words make it
 * invalid. The faults that take a number share one table, used in both directions.
 */
#include "commands.h"

#include <charconv>
#include <vector>

#include "controls.h"

namespace uvc_feeder {

namespace {

// The views point into `line`, so they are valid only as long as its text is. Runs of blanks give
// no empty words, and a carriage return counts as a blank.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r'))
            ++pos;
        std::size_t end = pos;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
            ++end;
        if (end > pos)
            out.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

struct FaultName {
    std::string_view name;
    Command::Kind kind;
};

// A new fault with a number needs only its Kind and a row here; parseCommand and describe both
// search this table.
constexpr FaultName kCounted[] = {
    {"error-bit", Command::Kind::ErrorBit},
    {"short", Command::Kind::Short},
    {"truncate-jpeg", Command::Kind::TruncateJpeg},
    {"stall", Command::Kind::Stall},
};

} // namespace

std::optional<Command> parseCommand(std::string_view line, std::string& error) {
    const std::vector<std::string_view> w = words(line);
    error.clear();
    if (w.size() == 1 && w[0] == "unplug")
        return Command{Command::Kind::Unplug, 0, {}};
    if (w.size() == 1 && w[0] == "plug")
        return Command{Command::Kind::Plug, 0, {}};
    if (w.empty() || w[0] != "fault") {
        error = "unknown command";
        return std::nullopt;
    }
    if (w.size() == 2 && w[1] == "clear")
        return Command{Command::Kind::Clear, 0, {}};
    if (w.size() == 2 && w[1] == "stall-until-restart")
        return Command{Command::Kind::Hang, 0, {}};
    if (w.size() == 3 && w[1] == "stall-control") {
        // Refused here, so a StallControl command that was parsed always names a control in the
        // table.
        if (findControl(w[2]) == nullptr) {
            error = "unknown control '" + std::string(w[2]) + "'";
            return std::nullopt;
        }
        return Command{Command::Kind::StallControl, 0, std::string(w[2])};
    }
    for (const FaultName& fault : kCounted) {
        // A fault given without its number matches no row and ends as "unknown fault".
        if (w.size() != 3 || w[1] != fault.name)
            continue;
        int count = 0;
        const char* end = w[2].data() + w[2].size();
        auto [ptr, ec] = std::from_chars(w[2].data(), end, count);
        // The whole word must be the number: "3" passes, while "3x" stops before the end, "0" is
        // too small and a value too big for int sets ec.
        if (ec != std::errc() || ptr != end || count < 1) {
            error = "'" + std::string(fault.name) + "' needs a positive whole number";
            return std::nullopt;
        }
        return Command{fault.kind, count, {}};
    }
    error = "unknown fault";
    return std::nullopt;
}

// For a parsed command, the text parses back to an equal one.
std::string describe(const Command& command) {
    switch (command.kind) {
    case Command::Kind::Unplug:
        return "unplug";
    case Command::Kind::Plug:
        return "plug";
    case Command::Kind::Clear:
        return "fault clear";
    case Command::Kind::Hang:
        return "fault stall-until-restart";
    case Command::Kind::StallControl:
        return "fault stall-control " + command.control;
    default:
        break;
    }
    for (const FaultName& fault : kCounted)
        if (fault.kind == command.kind)
            return "fault " + std::string(fault.name) + " " + std::to_string(command.count);
    return "unknown";
}

} // namespace uvc_feeder
