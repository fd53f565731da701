// The loopback test bed: v4l2loopback's nodes, and the writer on their output side that feeds
// them JPEGs as a producer of a virtual camera does.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

// One node of /sys/class/video4linux whose driver is v4l2loopback.
struct Node {
    std::string devPath;   // /dev/video21
    std::string sysfsName; // the card label
    std::string busInfo;
    std::uint32_t deviceCaps = 0;
    // The DevicePath camTap gives the node: v4l2:<bus info>/<sysfs name>.
    std::string devicePath() const { return "v4l2:" + busInfo + "/" + sysfsName; }
};
std::vector<Node> nodes();
std::optional<Node> nodeAt(const std::string& devPath);

// The output side of a loopback node: MJPG of one size, one write() per frame.
class Writer {
  public:
    Writer() = default;
    ~Writer() { close(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // S_FMT (output, MJPG, width x height), S_PARM (1/fps) and STREAMON; false with `error`.
    bool open(const std::string& devPath, int width, int height, int fps, std::string* error);
    bool write(const std::vector<std::uint8_t>& frame);
    // STREAMOFF and close.
    void close();
    bool isOpen() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Feeds frames through a writer at a steady rate on a thread of its own, in order, then
// `repeat` times more (-1: until stopped).
class Feeder {
  public:
    Feeder(Writer& writer, std::vector<std::vector<std::uint8_t>> frames, int fps, int repeat = 0);
    ~Feeder() { stop(); }
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;

    void start();
    // Until every frame was written (false when a write failed).
    bool finish();
    void stop();
    std::size_t written() const { return written_.load(); }

  private:
    void run();

    Writer& writer_;
    const std::vector<std::vector<std::uint8_t>> frames_; // fixed
    const int fps_;
    const int repeat_;
    std::thread thread_;
    std::atomic<bool> stop_{false};       // the test's thread writes, the feeder's reads
    std::atomic<std::size_t> written_{0}; // the feeder's thread writes
    std::atomic<bool> failed_{false};
};

// The frame number a numbered picture carries in its top band, read from 24-bit pixels as
// camTap hands them out (rows bottom-up unless `flipRows`); -1 when the band is unreadable.
int numberOf(const std::vector<std::uint8_t>& pixels, int width, int height, bool flipRows);

} // namespace loopback
