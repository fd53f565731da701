// The device a controls command works on: opened (its controls are reached through its running
// graph) and closed again when the command ends.
#pragma once

#include "camTap.h"
#include "camtapTool.h"

#include <cstdio>
#include <string>

namespace camtap_tool {

class controlDevice {
  public:
    explicit controlDevice(camTap& library) : library_(library) {}
    ~controlDevice();
    controlDevice(const controlDevice&) = delete;
    controlDevice& operator=(const controlDevice&) = delete;

    // Finds and opens the device the command line names; false with one line on `err`.
    bool open(const options& parsed, std::FILE* err);
    int index() const { return index_; }
    // The library's reason for the last failed control call, as one "camtap: " line on `err`.
    void reportFailure(std::FILE* err) const;

  private:
    camTap& library_;
    int index_ = -1; // -1 until opened
};

} // namespace camtap_tool
