/*
 * Turns messages into bytes for a stream socket and back, so both ends of the settings window's
 * conversation agree on one layout. On the way out, Message appends fields to a growing buffer,
 * and send() asks it for the finished bytes and writes them. On the way in, Inbox gathers whatever
 * the socket has, next() cuts one complete message off the front, and Fields reads its values in
 * the order they were written. Fields carry no tags, so a change to a writer here needs the same
 * change in its reader.
 */
#include "com/window_protocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace platform::window_protocol {
namespace {

// Far above any window's controls: a longer length means the stream is not ours.
constexpr std::uint32_t kLongestMessage = 16u << 20;

// Copies the value in the machine's own byte order. memcpy is needed because fields are not
// aligned: the first one starts at offset 5, after the length and the kind.
template <class T> void append(std::vector<std::uint8_t>& bytes, T value) {
    const size_t at = bytes.size();
    bytes.resize(at + sizeof value);
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

} // namespace

Message::Message(Kind kind) : bytes_(sizeof(std::uint32_t), 0) { // the length, filled in last
    bytes_.push_back(static_cast<std::uint8_t>(kind));
}

Message& Message::u32(std::uint32_t value) {
    append(bytes_, value);
    return *this;
}

Message& Message::u64(std::uint64_t value) {
    append(bytes_, value);
    return *this;
}

Message& Message::text(const std::string& value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
}

// Page comes after the variable-length menu, and Fields::controls reads it there.
Message& Message::controls(const std::vector<ControlView>& controls) {
    u32(static_cast<std::uint32_t>(controls.size()));
    for (const ControlView& c : controls) {
        u32(c.id).text(c.name).u32(static_cast<std::uint32_t>(c.kind));
        i64(c.minimum).i64(c.maximum).i64(c.step).i64(c.value).u32(c.editable ? 1 : 0);
        u32(static_cast<std::uint32_t>(c.menu.size()));
        for (const auto& [value, name] : c.menu)
            i64(value).text(name);
        u32(c.page);
    }
    return *this;
}

Message& Message::window(const OpenWindow& window) {
    u32(window.version).text(window.title);
    // A negative position survives the unsigned trip: -1 travels as 0xFFFFFFFF and the reader's
    // cast to int32_t makes it -1 again.
    u32(static_cast<std::uint32_t>(window.x)).u32(static_cast<std::uint32_t>(window.y));
    u32(static_cast<std::uint32_t>(window.pages.size()));
    for (const std::string& page : window.pages)
        text(page);
    return controls(window.controls);
}

// The length counts the kind and the fields but not itself: a message with one u32 holds 4 + 1 + 4
// = 9 bytes and says 5. Calling this again just rewrites the same four bytes.
const std::vector<std::uint8_t>& Message::bytes() {
    const auto length = static_cast<std::uint32_t>(bytes_.size() - sizeof(std::uint32_t));
    std::memcpy(bytes_.data(), &length, sizeof length);
    return bytes_;
}

bool Fields::take(void* out, std::size_t bytes) {
    // Subtracting keeps the test free of overflow, since at_ never passes size_. Once failed_ is
    // set, every later read fails too, so callers may check at the end of a run of reads.
    if (failed_ || size_ - at_ < bytes) {
        failed_ = true;
        return false;
    }
    std::memcpy(out, data_ + at_, bytes);
    at_ += bytes;
    return true;
}

bool Fields::u32(std::uint32_t* value) {
    return take(value, sizeof *value);
}

bool Fields::u64(std::uint64_t* value) {
    return take(value, sizeof *value);
}

bool Fields::i64(std::int64_t* value) {
    return take(value, sizeof *value);
}

bool Fields::text(std::string* value) {
    std::uint32_t length = 0;
    if (!u32(&length) || size_ - at_ < length) {
        failed_ = true;
        return false;
    }
    value->assign(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return true;
}

bool Fields::controls(std::vector<ControlView>* controls) {
    std::uint32_t count = 0;
    if (!u32(&count))
        return false;
    controls->clear();
    // The count comes from the stream, so nothing is reserved from it; a count larger than the
    // data ends at the first read that runs short.
    for (std::uint32_t i = 0; i < count && !failed_; ++i) {
        ControlView c;
        std::uint32_t kind = 0, editable = 0, entries = 0;
        if (!u32(&c.id) || !text(&c.name) || !u32(&kind) || !i64(&c.minimum) || !i64(&c.maximum) ||
            !i64(&c.step) || !i64(&c.value) || !u32(&editable) || !u32(&entries))
            return false;
        // Checked before the cast, so that no kind above Button reaches the callers.
        if (kind > static_cast<std::uint32_t>(ControlKind::Button)) {
            failed_ = true;
            return false;
        }
        c.kind = static_cast<ControlKind>(kind);
        c.editable = editable != 0;
        for (std::uint32_t e = 0; e < entries && !failed_; ++e) {
            std::pair<std::int64_t, std::string> entry;
            if (i64(&entry.first) && text(&entry.second))
                c.menu.push_back(std::move(entry));
        }
        // Also fails if a menu entry did, which keeps a half-read control out of the list.
        if (u32(&c.page))
            controls->push_back(std::move(c));
    }
    return !failed_;
}

bool Fields::window(OpenWindow* window) {
    std::uint32_t x = 0, y = 0, pages = 0;
    if (!u32(&window->version) || !text(&window->title) || !u32(&x) || !u32(&y) || !u32(&pages))
        return false;
    window->x = static_cast<std::int32_t>(x);
    window->y = static_cast<std::int32_t>(y);
    window->pages.clear();
    for (std::uint32_t i = 0; i < pages && !failed_; ++i) {
        std::string page;
        if (text(&page))
            window->pages.push_back(std::move(page));
    }
    // If a page title failed above, failed_ makes this return false at its first read.
    return controls(&window->controls);
}

bool send(int socket, Message& message) {
    const std::vector<std::uint8_t>& bytes = message.bytes();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could
        // end the process. One call may take only part of the bytes, hence the loop.
        ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Drains the socket without blocking. Bytes that arrived before the end stay in pending_ even when
// this returns false, so callers should empty next() before acting on the result.
bool Inbox::receive(int socket) {
    for (;;) {
        std::uint8_t chunk[4096];
        ssize_t n = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            pending_.insert(pending_.end(), chunk, chunk + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return false; // the end, or an error
    }
    return true;
}

bool Inbox::next(Kind* kind, std::vector<std::uint8_t>* fields) {
    std::uint32_t length = 0;
    if (broken_ || pending_.size() < sizeof length)
        return false;
    std::memcpy(&length, pending_.data(), sizeof length);
    // Zero is impossible because the kind is counted. Refusing a huge length here avoids waiting
    // for bytes that would never come, and broken_ stays set because the next message's start can
    // no longer be found.
    if (length == 0 || length > kLongestMessage) {
        broken_ = true;
        return false;
    }
    if (pending_.size() < sizeof length + length)
        return false;
    *kind = static_cast<Kind>(pending_[sizeof length]);
    // With a length of 5, the kind is at offset 4, the fields are bytes 5 to 8, and 9 bytes are
    // then erased.
    fields->assign(pending_.begin() + sizeof length + 1, pending_.begin() + sizeof length + length);
    pending_.erase(pending_.begin(), pending_.begin() + sizeof length + length);
    return true;
}

} // namespace platform::window_protocol
