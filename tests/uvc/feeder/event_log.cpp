/*
 * Writes event lines to an appended file, each flushed at its newline; with no file open the same
 * calls do nothing, so callers need no check.
 */
#include "event_log.h"

#include <cerrno>
#include <cstring>

namespace uvc_feeder {

EventLog::~EventLog() {
    if (file_ != nullptr)
        std::fclose(file_);
}

bool EventLog::open(const std::string& path, bool everyFrame, std::string& error) {
    everyFrame_ = everyFrame;
    if (path.empty())
        return true;
    file_ = std::fopen(path.c_str(), "a");
    if (file_ == nullptr) {
        error = "log " + path + ": " + std::strerror(errno);
        return false;
    }
    std::setvbuf(file_, nullptr, _IOLBF, 0);
    return true;
}

void EventLog::line(const std::string& text) {
    if (file_ != nullptr)
        std::fprintf(file_, "%s\n", text.c_str());
}

// With calls at 0, 0.5 and 1.0 s the first and third are written: a skipped frame leaves
// lastFrame_ alone.
void EventLog::frame(std::uint32_t number, Clock::time_point now) {
    if (!everyFrame_ && lastFrame_ && now - *lastFrame_ < std::chrono::seconds(1))
        return;
    lastFrame_ = now;
    line("frame " + std::to_string(number));
}

} // namespace uvc_feeder
