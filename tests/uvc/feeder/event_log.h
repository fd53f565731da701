// The log a test waits on: one line per event, appended, written through at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "faults.h"

namespace uvc_feeder {

class EventLog {
  public:
    EventLog() = default;
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // No path: lines go nowhere. False with the reason when the file cannot be opened.
    bool open(const std::string& path, bool everyFrame, std::string& error);
    void line(const std::string& text);
    // "frame N": every frame with everyFrame, else the first of a stream and then at most
    // one a second.
    void frame(std::uint32_t number, Clock::time_point now);
    void streamStarted() { lastFrame_.reset(); }

  private:
    std::FILE* file_ = nullptr;
    bool everyFrame_ = false;
    std::optional<Clock::time_point> lastFrame_; // when the last "frame N" line was written
};

} // namespace uvc_feeder
