// The FIFO a test writes commands to, read without blocking the feeder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace uvc_feeder {

// Splits a byte stream into lines (a partial line waits for its end).
class LineSplitter {
  public:
    std::vector<std::string> feed(std::string_view bytes);

  private:
    std::string partial_;
};

class ControlFifo {
  public:
    ControlFifo() = default;
    ~ControlFifo();
    ControlFifo(const ControlFifo&) = delete;
    ControlFifo& operator=(const ControlFifo&) = delete;

    // Creates the FIFO when it does not exist (and removes it again at the end).
    bool open(const std::string& path, std::string& error);
    int fd() const { return fd_; }
    // The complete lines waiting; call when fd() is readable.
    std::vector<std::string> read();

  private:
    std::string path_;
    bool created_ = false;
    int fd_ = -1;
    LineSplitter lines_;
};

} // namespace uvc_feeder
