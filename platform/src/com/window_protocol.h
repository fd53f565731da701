// What the property frame and the settings window's program say to each other over a stream
// socket. A message is its length (4 bytes, the kind and the fields), its kind (1 byte) and its
// fields, in this machine's byte order: both ends are built together and run on one machine.
// The program only shows: the frame keeps the device's controls and every decision about them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::window_protocol {

// A program of another build refuses the window with Failed.
inline constexpr std::uint32_t kVersion = 1;
// The program's end of the socket.
inline constexpr int kProgramSocket = 3;

enum class Kind : std::uint8_t {
    // To the program.
    Open = 1,     // OpenWindow; the first message, and the only Open
    Controls = 2, // u64 the last Set answered, the controls: what the window shows now
    Close = 3,    // closes the window as its close button does
    // From the program. Failed, Cancel, Closed and Lost are its last word.
    Failed = 10, // text: no window was shown, and why
    Shown = 11,  // u64: the window is mapped; its X window
    Set = 12,    // u64 number of this Set (1, 2, ...), u32 control id, i64 value: the user's change
    Apply = 13,  // the values as they are become the ones Cancel goes back to
    Cancel = 14, // the window is gone: the values go back
    Closed = 15, // the window is gone: the values stay
    Lost = 16,   // text: the display went away, and the window with it
};

enum class ControlKind : std::uint8_t { Integer, Boolean, Menu, Button };

struct ControlView {
    std::uint32_t id = 0;
    std::string name; // UTF-8
    ControlKind kind = ControlKind::Integer;
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
    std::int64_t step = 1;
    std::int64_t value = 0;
    bool editable = true;
    std::vector<std::pair<std::int64_t, std::string>> menu; // value and name of each entry
    std::uint32_t page = 0;                                 // index into OpenWindow::pages

    bool operator==(const ControlView&) const = default;
};

struct OpenWindow {
    std::uint32_t version = kVersion;
    std::string title; // UTF-8
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::vector<std::string> pages; // the tabs' titles, in order
    std::vector<ControlView> controls;
};

// One message being written.
class Message {
  public:
    explicit Message(Kind kind);
    Message& u32(std::uint32_t value);
    Message& u64(std::uint64_t value);
    Message& i64(std::int64_t value) { return u64(static_cast<std::uint64_t>(value)); }
    Message& text(const std::string& value);
    Message& controls(const std::vector<ControlView>& controls);
    Message& window(const OpenWindow& window);
    // The whole message, its length filled in.
    const std::vector<std::uint8_t>& bytes();

  private:
    std::vector<std::uint8_t> bytes_;
};

// The fields of one received message, read in order; a read past the end or a malformed field
// fails, and so does every read after it.
class Fields {
  public:
    Fields(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool u32(std::uint32_t* value);
    bool u64(std::uint64_t* value);
    bool i64(std::int64_t* value);
    bool text(std::string* value);
    bool controls(std::vector<ControlView>* controls);
    bool window(OpenWindow* window);

  private:
    bool take(void* out, std::size_t bytes);
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool failed_ = false;
};

// Writes the whole message, through interruptions; false once the other end has gone (no
// SIGPIPE) or the socket's send time-out passed.
bool send(int socket, Message& message);

// Messages as they arrive on a stream socket.
class Inbox {
  public:
    // Reads what has arrived, without waiting; false at the end of the stream or on an error
    // (what arrived before it is still taken by next).
    bool receive(int socket);
    // Takes the next complete message; false while none is complete, or once the stream holds
    // a length no end of this build would send (nothing after it can be trusted).
    bool next(Kind* kind, std::vector<std::uint8_t>* fields);
    bool broken() const { return broken_; }

  private:
    std::vector<std::uint8_t> pending_;
    bool broken_ = false;
};

} // namespace platform::window_protocol
