// camtap controls: the device's controls as a table, one line each in the manner of
// `v4l2-ctl -L`, a menu's entries below it.
#include "commands.h"
#include "controlDevice.h"
#include "toolText.h"

#include <string>
#include <vector>

namespace camtap_tool {

namespace {

// CONTROL_INTEGER and any kind not listed here come out as "int".
const char* kindName(int kind) {
    switch (kind) {
    case CONTROL_BOOLEAN:
        return "bool";
    case CONTROL_MENU:
        return "menu";
    case CONTROL_BUTTON:
        return "button";
    default:
        return "int";
    }
}

// Builds the line from left to right, leaving out the parts a control lacks; a button has no range
// or value. "(button)" fills the eight columns of the kind exactly, so the colons line up for
// names of up to 31 characters.
std::string controlLine(const deviceControl& c) {
    char head[80];
    std::snprintf(head, sizeof head, "%31s %-8s: ", c.name.c_str(),
                  (std::string("(") + kindName(c.kind) + ")").c_str());
    std::string line = head;
    if (c.kind != CONTROL_BUTTON) {
        line += "min=" + std::to_string(c.minimum) + " max=" + std::to_string(c.maximum);
        if (c.kind == CONTROL_INTEGER) {
            line += " step=" + std::to_string(c.step);
        }
        line += " default=" + std::to_string(c.defaultValue) + " value=" + std::to_string(c.value);
        // Adds the name of the current entry: value 1 with an entry 1 called "Auto" gives "value=1
        // (Auto)". An empty menu adds nothing.
        for (const deviceControlEntry& entry : c.menu) {
            if (entry.value == c.value) {
                line += " (" + entry.name + ")";
            }
        }
    }
    if (c.hasAuto) {
        line += c.autoOn ? " auto=on" : " auto=off";
    }
    // The comma goes in only when a flag is already there, so both together read
    // "flags=read-only,inactive".
    std::string flags;
    if (c.readOnly) {
        flags += flags.empty() ? "read-only" : ",read-only";
    }
    if (c.inactive) {
        flags += flags.empty() ? "inactive" : ",inactive";
    }
    if (!flags.empty()) {
        line += " flags=" + flags;
    }
    if (!c.unit.empty()) {
        line += " unit=\"" + c.unit + "\"";
    }
    if (!c.driverUnit.empty()) {
        line += " driver=" + std::to_string(c.driverValue) + " (" + c.driverUnit + ")";
    }
    return line;
}

} // namespace

// Once opened, the device is closed by the destructor of `device` on every return below.
int controlsCommand(camTap& library, const options& parsed, std::FILE* out, std::FILE* err) {
    controlDevice device(library);
    if (!device.open(parsed, err)) {
        return exitFailure;
    }
    std::vector<deviceControl> controls;
    if (!library.listControls(device.index(), controls)) {
        device.reportFailure(err);
        return exitFailure;
    }
    // Printed only after the controls were read, so a failure leaves nothing on `out`.
    std::fprintf(out, "%s\n", nameOf(device.index()).c_str());
    for (const deviceControl& c : controls) {
        std::fprintf(out, "%s\n", controlLine(c).c_str());
        for (const deviceControlEntry& entry : c.menu) {
            // Four tabs reach column 32 with the usual stops of eight, just under the kind's
            // opening bracket (31 for the name and a space).
            std::fprintf(out, "\t\t\t\t%lld: %s\n", entry.value, entry.name.c_str());
        }
    }
    return exitOk;
}

} // namespace camtap_tool
