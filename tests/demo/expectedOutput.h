// The demo's standard output as the library and the program word it, built line by line.
#pragma once

#include "libraryMessages.h"

#include <string>
#include <vector>

namespace demo_test {

using camtap_messages::banner;
using camtap_messages::lines;
using camtap_messages::listing;
using camtap_messages::notFound;
using camtap_messages::teardown;

// openDevice(id, 320, 240, 0) on a virtual camera: no preview pin, no crossbar.
std::string setup(int id, const std::string& name);
std::string escLine();

// The filters of an open virtual camera's graph, in the graph's enumeration order.
std::vector<std::string> cameraGraphFilters(const std::string& cameraName);
// The friendly name of default camera i, as the listing prints it.
std::string defaultCameraName(int index);

} // namespace demo_test
