// The log a test waits on: one line per event, appended, written through at once.
#pragma once

#include <cstdint>
#include <cstdio>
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
    struct Last {
        Clock::time_point at;
        bool set = false;
        void reset() { set = false; }
    } lastFrame_;
};

} // namespace uvc_feeder
