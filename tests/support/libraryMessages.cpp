/*
 * Composes expected output as plain strings, from literals and small snprintf helpers. Each
 * message function returns complete lines with their newlines, so results can be joined in the
 * order a program prints them; teardown itself is put together from filterRemoval and teardownEnd.
 * Spaces before a newline and blank lines are part of the compared text and must not be tidied
 * away.
 */
#include "libraryMessages.h"

#include <cstdio>
#include <sstream>

namespace camtap_messages {

namespace {

// The overloads differ in their arguments only. The conversions in `f` must match them in number
// and type, since snprintf cannot check; text beyond 511 characters is cut.
std::string format(const char* f, int a) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, f, a);
    return buffer;
}

std::string format(const char* f, int a, int b) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, f, a, b);
    return buffer;
}

std::string format(const char* f, const std::string& s) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, f, s.c_str());
    return buffer;
}

} // namespace

std::string banner() {
    char buffer[128];
    // Precision 4 prints 0.1991 in full; the minimum width of 2 adds nothing.
    std::snprintf(buffer, sizeof buffer, "\n***** CAMTAP LIBRARY - %2.04f - ZKQ07 *****\n\n",
                  0.1991);
    return buffer;
}

std::string listing(const std::vector<std::string>& names) {
    std::string out = "\nCAMTAP SPY MODE!\n\n";
    // Without devices the "Looking For" line is left out too, and the count line follows the title
    // directly.
    if (!names.empty()) {
        out += "SETUP: Looking For Capture Devices\n";
        for (size_t i = 0; i < names.size(); i++) {
            char buffer[512];
            std::snprintf(buffer, sizeof buffer, "SETUP: %i) %s \n", int(i), names[i].c_str());
            out += buffer;
        }
    }
    out += format("SETUP: %i Device(s) found\n\n", int(names.size()));
    return out;
}

std::string setup(int id, const std::string& name, const OpenLines& how) {
    std::string out = format("SETUP: Setting up device %i\n", id) + format("SETUP: %s\n", name);
    if (how.noPreviewPin) {
        out += "SETUP: Couldn't find preview pin using SmartTee\n";
    }
    if (how.crossbarChecked) {
        out += "SETUP: Checking crossbar\n"
               "SETUP: You are a webcam or snazzy firewire cam! No Crossbar needed\n";
    }
    // The width alone decides whether the line appears; the height is only printed along with it.
    if (how.defaultWidth > 0) {
        out += format("SETUP: Default Format is set to %i by %i \n", how.defaultWidth,
                      how.defaultHeight);
    }
    if (how.callback) {
        out += "SETUP: Capture callback set\n";
    }
    return out + "SETUP: Device is setup and ready to capture.\n\n";
}

std::string notFound(int id, int devices) {
    std::string out =
        format("SETUP: device[%i] not found - you have %i devices available\n", id, devices);
    // With 3 devices the last usable index is 2. With none the line would name device[-1], so it
    // is dropped.
    if (devices > 0) {
        out += format("SETUP: this means that the last device you can use is device[%i] \n",
                      devices - 1);
    }
    return out;
}

std::string filterRemoval(const std::string& filter) {
    return format("SETUP: removing filter %s...\n", filter) +
           format("SETUP: filter removed %s  \n", filter);
}

std::string teardown(int id, const std::vector<std::string>& filtersInGraph) {
    std::string out = format("\nSETUP: Disconnecting device %i\n", id);
    out += "SETUP: freeing Grabber Callback\n"
           "SETUP: freeing Grabber  \n"
           "SETUP: freeing Control   \n"
           "SETUP: freeing Media Type  \n";
    // Filters appear in the order given, so the caller must list them in the order they are
    // expected to be removed.
    for (const std::string& filter : filtersInGraph) {
        out += filterRemoval(filter);
    }
    return out + teardownEnd(id);
}

std::string teardownEnd(int id) {
    return "SETUP: freeing Capture Graph \n"
           "SETUP: freeing Main Graph \n" +
           format("SETUP: Device %i disconnected and freed\n\n", id);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    // getline drops the newline, so "a" and "a\n" would split alike. The extra entry keeps them
    // apart: "a\n\nb" gives "a", "", "b" and "(no line end)". Empty text gives no entries.
    if (!text.empty() && text.back() != '\n') {
        out.push_back("(no line end)");
    }
    return out;
}

} // namespace camtap_messages
