#include "outputFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace camtap_tool {
namespace {

bool writeAll(int fd, const std::vector<unsigned char>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            if (wrote == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool fail(std::string& error) {
    error = std::strerror(errno);
    return false;
}

// The permissions a file created by open(2) with 0666 gets under the process's umask.
mode_t newFileMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Replaces (or creates) the regular file `path` through a temporary file beside it. `existing`
// is the file's status when there is one, else null.
bool replaceFile(const std::string& path, const struct stat* existing,
                 const std::vector<unsigned char>& bytes, std::string& error) {
    // Replacing by rename would get round a file's own write protection; fopen would not.
    if (existing && access(path.c_str(), W_OK) != 0) {
        return fail(error);
    }
    size_t slash = path.rfind('/');
    // In the same folder, so that the rename cannot cross file systems; a short name of its
    // own, so that a long output name cannot make it too long.
    std::string temporary =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".camtap-XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return fail(error);
    }
    bool written = true;
    if (existing) {
        // Best effort: only a privileged user may give the file back to its owner.
        if (existing->st_uid != geteuid() || existing->st_gid != getegid()) {
            (void)!fchown(fd, existing->st_uid, existing->st_gid);
        }
        written = fchmod(fd, existing->st_mode & 07777) == 0;
    } else {
        written = fchmod(fd, newFileMode()) == 0;
    }
    written = written && writeAll(fd, bytes) && fsync(fd) == 0;
    if (!written) {
        error = std::strerror(errno);
    }
    if (close(fd) != 0 && written) {
        error = std::strerror(errno);
        written = false;
    }
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        written = false;
    }
    if (!written) {
        unlink(temporary.c_str()); // the tool's own file, never the one the name held
    }
    return written;
}

bool writeInPlace(const std::string& path, const std::vector<unsigned char>& bytes,
                  std::string& error) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return fail(error);
    }
    bool written = writeAll(fd, bytes);
    if (!written) {
        error = std::strerror(errno);
    }
    if (close(fd) != 0 && written) {
        error = std::strerror(errno);
        written = false;
    }
    return written;
}

// How often a FIFO's write looks again for a reader, and for a stop.
const int fifoLookMs = 20;

bool writeToFifo(const std::string& path, const std::vector<unsigned char>& bytes, outputWait& wait,
                 std::string& error) {
    int fd = -1;
    bool announced = false;
    // A blocking open would sit in the kernel until a reader comes, whatever signal arrives
    // (restarted calls); without a reader the open fails with ENXIO and is tried again.
    while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) < 0) {
        if (errno != ENXIO && errno != EINTR) {
            return fail(error);
        }
        if (!announced && wait.waiting) {
            wait.waiting();
            announced = true;
        }
        if (wait.stopped && wait.stopped()) {
            error = "stopped before anyone read it";
            return false;
        }
        poll(nullptr, 0, fifoLookMs);
    }
    size_t done = 0;
    bool written = true;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (wait.stopped && wait.stopped()) {
                error = "stopped with " + std::to_string(done) + " of " +
                        std::to_string(bytes.size()) + " bytes read";
                wait.cut = done > 0;
                written = false;
                break;
            }
            pollfd ready = {fd, POLLOUT, 0};
            poll(&ready, 1, fifoLookMs);
            continue;
        }
        error = std::strerror(wrote == 0 ? EIO : errno);
        written = false;
        break;
    }
    if (close(fd) != 0 && written) {
        error = std::strerror(errno);
        written = false;
    }
    return written;
}

// The name a symbolic link to no file leads to, through every link on the way. Refused when
// a link on the way belongs neither to the user nor to its folder's owner: such a link in a
// shared folder could make the tool create a file where another user chose.
bool danglingTarget(const std::string& link, std::string& target, std::string& error) {
    std::string current = link;
    const int mostLinks = 40; // as the kernel follows
    for (int hops = 0; hops < mostLinks; hops++) {
        struct stat status = {};
        if (lstat(current.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                return fail(error);
            }
            target = current;
            return true;
        }
        if (!S_ISLNK(status.st_mode)) {
            errno = ENOENT; // a folder on the way is missing
            return fail(error);
        }
        size_t slash = current.rfind('/');
        std::string folder = slash == std::string::npos ? "." : current.substr(0, slash + 1);
        struct stat folderStatus = {};
        if (stat(folder.c_str(), &folderStatus) != 0) {
            return fail(error);
        }
        if (status.st_uid != geteuid() && status.st_uid != folderStatus.st_uid) {
            error = "it is a symbolic link to a file that does not exist, and another user's "
                    "link in " +
                    folder + ": not followed";
            return false;
        }
        std::vector<char> named(static_cast<size_t>(PATH_MAX) + 1);
        ssize_t length = readlink(current.c_str(), named.data(), named.size() - 1);
        if (length < 0) {
            return fail(error);
        }
        std::string next(named.data(), static_cast<size_t>(length));
        current = next[0] == '/' || slash == std::string::npos ? next : folder + next;
    }
    errno = ELOOP;
    return fail(error);
}

} // namespace

bool namesOpenFile(const std::string& path, int fd) {
    struct stat named = {};
    struct stat open = {};
    return stat(path.c_str(), &named) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool writeOutput(const std::string& path, const std::vector<unsigned char>& bytes, int stream,
                 bool& throughStream, std::string& error, outputWait& wait) {
    throughStream = namesOpenFile(path, stream);
    if (throughStream) {
        return writeAll(stream, bytes) || fail(error);
    }
    struct stat status = {};
    if (lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) {
            return replaceFile(path, nullptr, bytes, error);
        }
        return fail(error);
    }
    if (S_ISLNK(status.st_mode)) {
        // The link stays; what it points to is what gets written.
        if (stat(path.c_str(), &status) != 0) {
            if (errno != ENOENT) {
                return fail(error);
            }
            std::string target;
            return danglingTarget(path, target, error) &&
                   replaceFile(target, nullptr, bytes, error);
        }
        if (S_ISREG(status.st_mode)) {
            char* target = realpath(path.c_str(), nullptr);
            if (!target) {
                return fail(error);
            }
            std::string resolved = target;
            std::free(target);
            return replaceFile(resolved, &status, bytes, error);
        }
    } else if (S_ISREG(status.st_mode)) {
        return replaceFile(path, &status, bytes, error);
    }
    if (S_ISDIR(status.st_mode)) {
        errno = EISDIR;
        return fail(error);
    }
    if (S_ISFIFO(status.st_mode)) {
        return writeToFifo(path, bytes, wait, error);
    }
    return writeInPlace(path, bytes, error);
}

} // namespace camtap_tool
