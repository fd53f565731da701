// The tool's command line: its command, options and their values.
#include "camTap.h"
#include "camtapTool.h"
#include "commands.h"
#include "modeText.h"
#include "outputPattern.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace camtap_tool {

namespace {

// Limits on what the parser accepts, which is more than works later: index 500 passes here
// although the help text says the library opens devices 0 to 19 only.
constexpr int maxDeviceIndex = 9999;
constexpr int maxFrameCount = 1000000;

constexpr int largestSide = 16384;
constexpr double slowestFps = 1.0 / 3600;
constexpr double fastestFps = 1000;

// True for an empty string as well, so both callers test for that first. The cast keeps isdigit
// defined for bytes above 127 where char is signed.
bool allDigits(const char* text) {
    for (const char* c = text; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return true;
}

// Decimal digits only: strtol would also skip leading white space and take a sign.
bool parseNumber(const char* text, int low, int high, int& value) {
    if (!text || !*text || !allDigits(text)) {
        return false;
    }
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so an old error would otherwise
    // refuse a good number. The range is tested on the long, before the cast to int could change
    // it.
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || parsed < low || parsed > high) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// "WIDTHxHEIGHT", each side from 1 to largestSide.
bool parseSize(const std::string& text, int& width, int& height) {
    // Splits at the first x: 1280x720 gives 1280 and 720, while 1280x720x3 leaves 720x3, which is
    // not all digits. In 1280x0 the width is already stored when the height fails, so the outputs
    // count only when the result is true.
    size_t x = text.find_first_of("xX");
    return x != std::string::npos &&
           parseNumber(text.substr(0, x).c_str(), 1, largestSide, width) &&
           parseNumber(text.substr(x + 1).c_str(), 1, largestSide, height);
}

// A rate in frames per second, in decimals, from slowestFps to fastestFps: digits with at most
// one point (strtod would also take hexadecimal, exponents and words).
bool parseRate(const char* text, double& fps) {
    std::string digits = text;
    size_t point = digits.find('.');
    // Takes out the first point alone, so 7.5 becomes 75 and passes, while 1.2.3 becomes 12.3 and
    // fails on the second. A lone point leaves nothing and is refused.
    if (point != std::string::npos) {
        digits.erase(point, 1);
    }
    if (digits.empty() || !allDigits(digits.c_str())) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(text, &end);
    if (*end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < slowestFps ||
        parsed > fastestFps) {
        return false;
    }
    fps = parsed;
    return true;
}

// The value of an option given as "-x VALUE", "-xVALUE", "--name VALUE" or "--name=VALUE".
// False, with the error, when it has none.
bool optionValue(int argc, const char* const* argv, int& i, const std::string& option,
                 const char*& value, std::string& error) {
    // Needs option to be a prefix of argv[i], as optionOf ensures. -n5 and -n=5 both give 5;
    // --fps= gives an empty value, left to parseOption to judge. value points into argv, not into
    // the local copy, so it outlives this call.
    std::string arg = argv[i];
    if (arg.size() > option.size()) {
        value = argv[i] + option.size() + (arg[option.size()] == '=' ? 1 : 0);
        return true;
    }
    if (i + 1 < argc) {
        // Advancing i keeps the caller's loop from reading the value as an argument of its own.
        // The value is taken whatever it looks like: -o -v names a file -v.
        value = argv[++i];
        return true;
    }
    error = option + " needs a value";
    return false;
}

// The option `arg` starts with, or "" for none the tool has.
std::string optionOf(const std::string& arg) {
    // Two characters decide a short option, so -d0 matches with its value attached. The long
    // options below match whole or up to '=', so --size640x480 is not recognised.
    for (const char* option : {"-d", "-n", "-o"}) {
        if (arg.compare(0, 2, option) == 0) {
            return option;
        }
    }
    for (const char* option : {"--size", "--fps", "--format", "--output-format", "--decode"}) {
        std::string name = option;
        if (arg == name || arg.compare(0, name.size() + 1, name + "=") == 0) {
            return name;
        }
    }
    return "";
}

bool parseDevice(const char* value, options& parsed, std::string& error) {
    // A number, or what looks like one, is an index; anything else names a device file or path.
    char first = value[0];
    // Signs, a space and an empty value go to parseNumber so that it refuses them: -1 gets the
    // error message instead of becoming a device name.
    if (std::isdigit(static_cast<unsigned char>(first)) || first == '-' || first == '+' ||
        first == ' ' || first == '\0') {
        if (!parseNumber(value, 0, maxDeviceIndex, parsed.device)) {
            error = std::string("-d needs a device index from 0 to ") +
                    std::to_string(maxDeviceIndex) + ", a device node or a device path, not '" +
                    value + "'";
            return false;
        }
        return true;
    }
    parsed.deviceFile = value;
    return true;
}

bool parseOutput(const char* value, options& parsed, std::string& error) {
    parsed.output = value;
    if (parsed.output.empty()) {
        error = "-o needs a file name";
        return false;
    }
    std::string name;
    // A trial expansion for frame 1 that checks the pattern; the name itself is not used here.
    if (!outputName(parsed.output, 1, name)) {
        error = "-o FILE may hold %d (the frame number) and %% but no other '%'";
        return false;
    }
    parsed.outputGiven = true;
    return true;
}

// A PNG goes to a .png name or one without an extension; --raw writes the bytes to any name.
bool checkOutputName(const options& parsed, std::string& error) {
    // Called once the whole command line is read, as --raw may come after -o. It judges the name
    // expanded for frame 1, not the pattern.
    std::string name;
    std::string extension;
    if (!parsed.raw && outputName(parsed.output, 1, name) && !namesPng(name) &&
        extensionOf(name, extension)) {
        error = "-o FILE is written as PNG: its extension must be .png, not '." + extension + "'";
        return false;
    }
    return true;
}

// The option must be one that optionOf returns. A name without a branch of its own reaches the
// --format code at the end, so a new option needs a branch here too.
bool parseOption(const std::string& option, const char* value, options& parsed,
                 std::string& error) {
    if (option == "-d") {
        return parseDevice(value, parsed, error);
    }
    if (option == "-n") {
        if (!parseNumber(value, 1, maxFrameCount, parsed.count)) {
            error = std::string("-n needs a frame count from 1 to ") +
                    std::to_string(maxFrameCount) + ", not '" + value + "'";
            return false;
        }
        return true;
    }
    if (option == "-o") {
        return parseOutput(value, parsed, error);
    }
    if (option == "--size") {
        if (!parseSize(value, parsed.width, parsed.height)) {
            error = std::string("--size needs WIDTHxHEIGHT, each from 1 to ") +
                    std::to_string(largestSide) + ", not '" + value + "'";
            return false;
        }
        return true;
    }
    if (option == "--fps") {
        if (!parseRate(value, parsed.fps)) {
            error = std::string("--fps needs a rate in frames per second from 1/3600 to ") +
                    camtap_text::rateText(fastestFps) + ", not '" + value + "'";
            return false;
        }
        return true;
    }
    if (option == "--output-format") {
        std::string name = value;
        // --output-format takes either case, so rgb works; --decode below compares exactly.
        for (char& c : name) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (name != "GREY16" && name != "RGB") {
            error = std::string("--output-format needs RGB or GREY16, not '") + value + "'";
            return false;
        }
        parsed.grey16 = name == "GREY16";
        return true;
    }
    if (option == "--decode") {
        std::string name = value;
        if (name != "accurate" && name != "fast") {
            error = std::string("--decode needs accurate or fast, not '") + value + "'";
            return false;
        }
        parsed.decode = name == "fast" ? CAMTAP_DECODE_FAST : CAMTAP_DECODE_ACCURATE;
        return true;
    }
    parsed.format = camTap::formatCode(value);
    if (parsed.format == 0) {
        error = std::string("--format needs YUYV, YUY2, UYVY, MJPG, NV12, YU12, I420, GREY, "
                            "Y800, Y10, Y12, Y16, RGB3, BGR3 or RGB24, not '") +
                value + "'";
        return false;
    }
    return true;
}

// Compares with the command's own list, so the names there must be spelled as parseArguments
// records them, such as -n, --size or --raw.
bool appliesTo(const std::string& option, const commandEntry& entry) {
    for (const char* name : entry.options) {
        if (option == name) {
            return true;
        }
    }
    return false;
}

} // namespace

// On false, error holds the message and parsed may be partly filled.
bool parseArguments(int argc, const char* const* argv, options& parsed, std::string& error) {
    parsed = options();
    // Help and version win wherever they stand, even beside a mistake or in the place of a value:
    // grab -o -h shows the help.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            parsed.what = command::help;
            return true;
        }
        if (arg == "--version") {
            parsed.what = command::version;
            return true;
        }
    }
    // Options may come before the command, as in -n 5 grab, so whether they apply is checked once
    // the command is known. -v is not recorded and goes with every command.
    std::vector<std::string> given; // the options, in order
    const commandEntry* entry = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-v" || arg == "--verbose") {
            parsed.verbose = true;
            continue;
        }
        if (arg == "--raw") {
            parsed.raw = true;
            given.push_back(arg);
            continue;
        }
        std::string option = optionOf(arg);
        if (!option.empty()) {
            const char* value = nullptr;
            if (!optionValue(argc, argv, i, option, value, error) ||
                !parseOption(option, value, parsed, error)) {
                return false;
            }
            given.push_back(option);
            continue;
        }
        // Comes before the command's arguments are collected, so these cannot begin with '-'
        // either.
        if (!arg.empty() && arg[0] == '-') {
            error = "unknown option '" + arg + "'";
            return false;
        }
        // The first plain word is the command; later ones are its arguments if it takes them: set
        // gain=3 focus=auto stores two.
        if (entry && entry->takesArguments) {
            parsed.arguments.push_back(arg);
            continue;
        }
        if (entry) {
            error = "unexpected argument '" + arg + "'";
            return false;
        }
        entry = commandNamed(arg);
        if (!entry) {
            error = "unknown command '" + arg + "'";
            return false;
        }
        parsed.what = entry->what;
    }
    if (!entry) {
        error = "no command given";
        return false;
    }
    for (const std::string& option : given) {
        if (!appliesTo(option, *entry)) {
            error = option + " does not apply to " + entry->name;
            return false;
        }
    }
    if (parsed.raw && parsed.grey16) {
        error = "--raw writes the frame's own bytes: it takes no --output-format";
        return false;
    }
    return checkOutputName(parsed, error);
}

} // namespace camtap_tool
