// The demo's standard output as the library and the program word it, built line by line.
#pragma once

#include <string>
#include <vector>

namespace demo_test {

std::string banner();
// The listing of enumerateDevices(false) for the given friendly names.
std::string listing(const std::vector<std::string>& names);
// openDevice(id, 320, 240, 0) on a virtual camera: no preview pin, no crossbar.
std::string setup(int id, const std::string& name);
// openDevice for an index not below the number of devices.
std::string notFound(int id, int devices);
// Teardown of a device whose setup completed, with the filters its graph holds.
std::string teardown(int id, const std::vector<std::string>& filtersInGraph);
std::string escLine();

// The filters of an open virtual camera's graph, in the graph's enumeration order.
std::vector<std::string> cameraGraphFilters(const std::string& cameraName);
// The friendly name of default camera i, as the listing prints it.
std::string defaultCameraName(int index);

std::vector<std::string> lines(const std::string& text);

} // namespace demo_test
