// The library's standard output as it words it, built line by line for the suites that compare
// a program's whole output: the banner, the listing, an open, a missing device, a teardown.
#pragma once

#include <string>
#include <vector>

namespace camtap_messages {

std::string banner();
// The listing of enumerateDevices(false) for the given friendly names.
std::string listing(const std::vector<std::string>& names);

// How an open went, for the lines it prints.
struct OpenLines {
    // The source has no preview pin: the capture pin goes through a Smart Tee.
    bool noPreviewPin = true;
    // A connection was requested of a device without a crossbar (a webcam).
    bool crossbarChecked = false;
    // The size the device's format has, printed when no size was requested; 0 when one was.
    int defaultWidth = 0;
    int defaultHeight = 0;
    bool callback = true;
};
// A successful open of device `id` named `name`.
std::string setup(int id, const std::string& name, const OpenLines& how);
// openDevice for an index not below the number of devices.
std::string notFound(int id, int devices);
// The teardown's two lines for a filter it takes out of the graph.
std::string filterRemoval(const std::string& filter);
// The teardown's last lines, after the filters.
std::string teardownEnd(int id);
// Teardown of a device whose setup completed, with the filters its graph holds.
std::string teardown(int id, const std::vector<std::string>& filtersInGraph);

// The text's lines, for comparisons that show the first line that differs.
std::vector<std::string> lines(const std::string& text);

} // namespace camtap_messages
