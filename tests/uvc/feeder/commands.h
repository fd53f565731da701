// The commands the control FIFO takes, one a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace uvc_feeder {

struct Command {
    enum class Kind {
        Unplug,
        Plug,
        ErrorBit,     // fault error-bit N
        Short,        // fault short N
        TruncateJpeg, // fault truncate-jpeg N
        Stall,        // fault stall MS
        Hang,         // fault stall-until-restart
        StallControl, // fault stall-control NAME
        Clear,        // fault clear
    };
    Kind kind = Kind::Unplug;
    int count = 0;       // frames, or milliseconds for a stall
    std::string control; // for StallControl

    bool operator==(const Command&) const = default;
};

// Empty with the reason for a line that is not a command (surrounding blanks are ignored).
std::optional<Command> parseCommand(std::string_view line, std::string& error);

// The command as the log shows it ("fault short 3").
std::string describe(const Command& command);

} // namespace uvc_feeder
