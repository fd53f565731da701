/*
 * Reads commands from a named pipe without blocking and hands them on as whole lines. Each read
 * empties the pipe into the splitter, which keeps an unfinished line until a later read brings the
 * rest.
 */
#include "control_fifo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uvc_feeder {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    for (char c : bytes) {
        if (c == '\n') {
            // Feeding "a\r\nb" returns "a" and keeps "b" for the next call.
            if (!partial_.empty() && partial_.back() == '\r')
                partial_.pop_back();
            lines.push_back(std::move(partial_));
            // A moved-from string has no specified content, so it is cleared before reuse.
            partial_.clear();
        } else {
            partial_ += c;
        }
    }
    return lines;
}

ControlFifo::~ControlFifo() {
    if (fd_ >= 0)
        ::close(fd_);
    // Only a FIFO made by this object is removed; one that was already there stays.
    if (created_)
        ::unlink(path_.c_str());
}

bool ControlFifo::open(const std::string& path, std::string& error) {
    path_ = path;
    if (::mkfifo(path.c_str(), 0600) == 0)
        created_ = true;
    else if (errno != EEXIST) {
        error = "control FIFO " + path + ": " + std::strerror(errno);
        return false;
    }
    // Read and write: the FIFO stays open when a writer closes, so no end of file is seen
    // between one test's command and the next.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = "control FIFO " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // mkfifo also reports EEXIST for an ordinary file, so the type is checked on the opened
    // descriptor.
    if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        error = "control FIFO " + path + ": not a FIFO";
        return false;
    }
    return true;
}

std::vector<std::string> ControlFifo::read() {
    std::vector<std::string> lines;
    char buffer[512];
    while (true) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // An empty pipe gives -1 here rather than blocking, which ends the loop.
        if (n <= 0)
            break;
        for (std::string& line : lines_.feed(std::string_view(buffer, static_cast<size_t>(n))))
            lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace uvc_feeder
