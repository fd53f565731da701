/*
 * Keeps the tool's commands in one constant table and finds a row by the typed word or by enum
 * value. Both lookups scan from the top and return a pointer into the table, which stays valid for
 * the whole run.
 */
#include "commands.h"

namespace camtap_tool {

namespace {

const commandEntry entries[] = {
    {"list", command::list, listCommand, {}, false},
    {"grab",
     command::grab,
     grabCommand,
     {"-d", "-n", "-o", "--size", "--fps", "--format", "--raw", "--output-format", "--decode"},
     false},
    {"formats", command::formats, formatsCommand, {"-d"}, false},
    {"settings", command::settings, settingsCommand, {"-d"}, false},
    {"controls", command::controls, controlsCommand, {"-d"}, false},
    {"set", command::set, setCommand, {"-d"}, true},
    {"watch", command::watch, watchCommand, {}, false},
    {"help", command::help, nullptr, {}, false},
};

} // namespace

const commandEntry* commandNamed(const std::string& name) {
    for (const commandEntry& entry : entries) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// The help row is found like the others, so a caller must check `run` for null as well as the
// returned pointer.
const commandEntry* commandEntryOf(command what) {
    for (const commandEntry& entry : entries) {
        if (entry.what == what) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace camtap_tool
