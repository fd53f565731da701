// camtap set: NAME=VALUE and NAME=auto settings, in the order given, each line of output what
// the device then reports.
#include "commands.h"
#include "controlDevice.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace camtap_tool {

namespace {

struct setting {
    std::string name;
    // When true, value is only a 0 placeholder and setCommand does not pass it on.
    bool automatic; // NAME=auto
    long long value;
};

bool nameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "NAME=VALUE" with a control name as the library spells them and a whole number, or
// "NAME=auto"; false with the reason in `error`.
bool parseSetting(const std::string& text, setting& parsed, std::string& error) {
    // The split is at the first '=', so a later one lands in the value: "a=1=2" fails as the
    // number "1=2".
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        error = "'" + text + "' is not NAME=VALUE";
        return false;
    }
    parsed.name = text.substr(0, equals);
    for (char c : parsed.name) {
        if (!nameCharacter(c)) {
            error = "'" + parsed.name + "' is not a control name (a-z, 0-9 and _)";
            return false;
        }
    }
    const std::string value = text.substr(equals + 1);
    parsed.automatic = value == "auto";
    if (parsed.automatic) {
        parsed.value = 0;
        return true;
    }
    char* end = nullptr;
    // strtoll reports an overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    parsed.value = std::strtoll(value.c_str(), &end, 10);
    // strtoll would skip leading blanks and take a '+', and for an empty text it stops at the
    // terminator as if all had been read; the first character rules these out. A lone "-" passes
    // here but fails on *end, since nothing was converted.
    const bool number = !value.empty() && (value[0] == '-' || (value[0] >= '0' && value[0] <= '9'));
    if (!number || *end != '\0' || errno != 0) {
        error = "'" + value + "' for " + parsed.name + " is not a whole number or auto";
        return false;
    }
    return true;
}

} // namespace

int setCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err) {
    if (parsed.arguments.empty()) {
        std::fprintf(err, "camtap: set needs NAME=VALUE or NAME=auto\n%s", usageText);
        return exitUsage;
    }
    // All arguments are parsed before the device is opened, so a malformed one ends with exitUsage
    // and no device touched.
    std::vector<setting> settings;
    for (const std::string& argument : parsed.arguments) {
        setting one;
        std::string error;
        if (!parseSetting(argument, one, error)) {
            std::fprintf(err, "camtap: %s\n%s", error.c_str(), usageText);
            return exitUsage;
        }
        settings.push_back(one);
    }
    controlDevice device(library);
    if (!device.open(parsed, err)) {
        return exitFailure;
    }
    // Every name checked before anything is set: an unknown one changes nothing.
    for (const setting& one : settings) {
        deviceControl control;
        if (!library.getControl(device.index(), one.name.c_str(), control)) {
            device.reportFailure(err);
            return exitFailure;
        }
    }
    // Settings are applied one by one with no undo: if the second of three fails, the first stays
    // set with its line already printed, and the third is not tried. A name given twice is set
    // twice, in order.
    for (const setting& one : settings) {
        deviceControl reported;
        const bool done =
            one.automatic
                ? library.setControlAuto(device.index(), one.name.c_str(), true, reported)
                : library.setControl(device.index(), one.name.c_str(), one.value, reported);
        if (!done) {
            device.reportFailure(err);
            return exitFailure;
        }
        // The printed name and value come from what the library reported back, not from the
        // argument; the auto suffix appears only for a control that has an automatic mode.
        std::fprintf(out, "%s=%lld%s\n", reported.name.c_str(), reported.value,
                     reported.hasAuto ? (reported.autoOn ? " auto=on" : " auto=off") : "");
    }
    return exitOk;
}

} // namespace camtap_tool
