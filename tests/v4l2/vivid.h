// Helpers for tests that run against the kernel's vivid test driver (inside the VM that
// scripts/vivid-vm.sh boots): finding vivid's device nodes and driving vivid's own controls,
// with nothing but raw V4L2 ioctls.
#pragma once

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vivid {

// What a test prints when it skips because vivid is not loaded.
extern const char* const kSkipReason;

// An open file descriptor, closed once.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// ioctl that retries an interrupted call; returns -1 with errno set on failure.
int xioctl(int fd, unsigned long request, void* arg);

// A pixel format's FOURCC as text ("YUYV"; big-endian variants "...-BE").
std::string fourccName(std::uint32_t code);

// "EBUSY (Device or resource busy)" for the current errno, for failure messages.
std::string errnoText(int error);

// One node of /sys/class/video4linux that belongs to vivid.
struct Node {
    std::string sysName; // "video0", "vbi0", "v4l-touch0", ...
    std::string devPath; // "/dev/video0"
    std::string name;    // sysfs name, e.g. "vivid-000-vid-cap"
    int number = -1;     // the trailing number of sysName
    std::string driver;
    std::string card;
    std::string busInfo;
    std::uint32_t capabilities = 0;
    std::uint32_t deviceCaps = 0; // capabilities when the driver sets no device caps

    // A node camTap lists as a camera: video capture (single- or multi-planar) with streaming,
    // and no touch or memory-to-memory function (an output beside it is allowed).
    bool isCaptureNode() const;
    bool isMultiplanar() const { return (deviceCaps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) != 0; }
    v4l2_buf_type captureType() const {
        return isMultiplanar() ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    }
};

// Every vivid node (driver "vivid" by VIDIOC_QUERYCAP), sorted by the kind of node and number as
// /sys/class/video4linux lists them: first by sysName's prefix, then by number.
std::vector<Node> nodes();
// vivid's capture nodes, sorted by number.
std::vector<Node> captureNodes();
// The capture node whose sysfs name is `name` (e.g. "vivid-001-vid-cap").
std::optional<Node> captureNodeNamed(const std::string& name);
// True when vivid is loaded and has at least one capture node.
bool present();

// Unloads and loads vivid again with the VM's parameters (the way back after "Disconnect");
// true once its capture nodes are there again.
bool reload();

// The value vivid's module parameter `name` has now (/sys/module/vivid/parameters/<name>).
std::string moduleParameter(const std::string& name);

// A control as VIDIOC_QUERY_EXT_CTRL describes it, with its menu items.
struct Control {
    std::uint32_t id = 0;
    std::uint32_t type = 0;
    std::string name;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::uint64_t step = 0;
    std::int64_t defaultValue = 0;
    std::uint32_t flags = 0;
    std::vector<std::pair<std::int64_t, std::string>>
        menu; // index, name (or value of an integer menu)
};

// vivid's controls of one node, through a file descriptor of its own, so that a test can change
// them while another descriptor (or camTap) streams from the node. Every control set through it
// gets its first value back when it goes, so tests leave vivid as they found it.
class Controls {
  public:
    explicit Controls(const std::string& devPath);
    ~Controls();
    Controls(const Controls&) = delete;
    Controls& operator=(const Controls&) = delete;
    bool isOpen() const { return static_cast<bool>(fd_); }
    const std::string& devPath() const { return devPath_; }

    // Every control of the node, in the driver's order.
    std::vector<Control> all() const;
    std::optional<Control> find(const std::string& name) const;

    ::testing::AssertionResult get(const std::string& name, std::int64_t& value) const;
    ::testing::AssertionResult set(const std::string& name, std::int64_t value);
    // Sets a menu control to the item called `item` (e.g. "Test Pattern", "100% Red").
    ::testing::AssertionResult setMenu(const std::string& name, const std::string& item);
    // Presses a button control (e.g. "Disconnect", "Inject VIDIOC_STREAMON Error").
    ::testing::AssertionResult press(const std::string& name);

  private:
    std::string devPath_;
    Fd fd_;
    std::map<std::string, std::int64_t> original_; // by name: the value before the first set
};

// The format, frame interval and input of a capture node as they were when vivid was loaded
// (taken before the first test runs; vivid keeps them across opens, so a test that changes them
// cannot tell the next one what vivid starts with).
struct InitialState {
    v4l2_format format{};
    v4l2_fract timePerFrame{};
    int input = -1;
};
std::optional<InitialState> initialState(const std::string& sysName);

// Saves a node's format, frame interval and input, and sets them back when it goes. It keeps no
// descriptor open in between, so it does not keep an unplugged vivid node from coming back.
class SavedState {
  public:
    explicit SavedState(const Node& node);
    ~SavedState();
    SavedState(const SavedState&) = delete;
    SavedState& operator=(const SavedState&) = delete;

  private:
    std::string devPath_;
    bool saved_ = false;
    v4l2_format format_{};
    v4l2_streamparm parm_{};
    int input_ = -1;
};

// A bare memory-mapped capture stream on one node: what any V4L2 reader does, with no camTap
// code. Tests use it to check vivid itself and to hold a node busy.
class RawStream {
  public:
    struct Frame {
        std::uint32_t index = 0;
        std::uint32_t sequence = 0;
        std::uint32_t flags = 0;
        timeval timestamp{};
        // Plane 0's bytes from the buffer's start to bytesused (so data_offset is included).
        std::vector<std::uint8_t> bytes;
        std::uint32_t dataOffset = 0;
        // What the buffer held before the driver filled it (see start()); -1: not known.
        int fill = -1;
    };

    explicit RawStream(const Node& node);
    ~RawStream();
    RawStream(const RawStream&) = delete;
    RawStream& operator=(const RawStream&) = delete;

    int fd() const { return fd_.get(); }
    const v4l2_format& format() const { return format_; }
    // VIDIOC_S_FMT; the driver may adjust the request, format() holds what it chose.
    ::testing::AssertionResult setFormat(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t pixelFormat);
    ::testing::AssertionResult setTimePerFrame(std::uint32_t numerator, std::uint32_t denominator);
    // REQBUFS (memory-mapped), QUERYBUF + mmap, QBUF of every buffer, STREAMON.
    ::testing::AssertionResult start(unsigned buffers = 4);
    // The same, with every buffer set to `fill` before it goes to the driver, and to the other
    // of `fill` and ~fill each time it goes back: bytes of a frame the driver left alone hold
    // the frame's Frame::fill.
    ::testing::AssertionResult startFilled(unsigned buffers, std::uint8_t fill);
    // The smallest mapped length of plane 0 among the buffers (0 before start()).
    std::size_t bufferLength() const;
    // poll() (bounded by timeoutMs, a guard against a hang, not a measure), DQBUF, copy, QBUF.
    ::testing::AssertionResult next(Frame& frame, int timeoutMs = 10000);
    // STREAMOFF, munmap, REQBUFS 0. Also done when the stream goes.
    void stop();
    unsigned bufferCount() const { return static_cast<unsigned>(mappings_.size()); }
    // The errno of the last call that failed (ETIMEDOUT when next() saw no frame in time).
    int lastError() const { return error_; }

  private:
    ::testing::AssertionResult failure(const char* call);

    Node node_;
    Fd fd_;
    v4l2_format format_{};
    std::vector<std::pair<void*, std::size_t>> mappings_; // plane 0 of each buffer
    std::vector<int> fills_;                              // of each buffer; -1: not filled
    bool requested_ = false;
    bool streaming_ = false;
    int error_ = 0;
};

// Opens a node for streaming; an invalid Fd (with errno set) when it cannot be opened.
Fd openNode(const std::string& devPath, bool nonBlocking = true);

// A fixture that skips every test when vivid is absent, e.g. when the suite runs outside the VM.
class VividTest : public ::testing::Test {
  protected:
    void SetUp() override;
};

} // namespace vivid
