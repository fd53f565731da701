/*
 * Runs a private Xvfb server and drives windows on it by running xdotool and ImageMagick's import
 * as child processes, except for the close request, which goes through Xlib. A server object
 * spawns Xvfb, learns its display number through a pipe and keeps the pid until stop() reaps it.
 * That display name is what the tools object needs, and the window id found by title is then
 * passed to its other calls. Failures come back as false or an empty string. Separate helpers keep
 * Mesa's software driver loaded in AddressSanitizer builds.
 */
#include "x11Session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

extern char** environ;

namespace demo_test {

namespace {

bool inPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

} // namespace

std::string glDriverToKeepLoaded() {
#if defined(__SANITIZE_ADDRESS__)
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/dri", "/usr/lib/aarch64-linux-gnu/dri",
                            "/usr/lib64/dri", "/usr/lib/dri"}) {
        std::string path = std::string(dir) + "/swrast_dri.so";
        if (access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
#endif
    return "";
}

void keepGlDriverLoaded() {
    std::string path = glDriverToKeepLoaded();
    if (!path.empty()) {
        // The handle is dropped on purpose: RTLD_NODELETE keeps the library mapped even after
        // Mesa's own dlclose.
        dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
    }
}

std::map<std::string, std::string> glDriverKeptLoadedEnvironment() {
    std::string path = glDriverToKeepLoaded();
    if (path.empty()) {
        return {};
    }
    // A preloaded library ahead of the sanitizer runtime is fine here: it is not instrumented.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set stay in front, joined by a colon: "detect_leaks=1" becomes
    // "detect_leaks=1:verify_asan_link_order=0". The link order check has to be off because the
    // runtime otherwise refuses to start when a preloaded library comes before it.
    std::string options = asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "";
    return {{"LD_PRELOAD", path}, {"ASAN_OPTIONS", options + "verify_asan_link_order=0"}};
}

bool x11ToolsInstalled(std::string* missing) {
    // Cleared first, so an empty string at the end means every tool was found; otherwise it reads
    // like "Xvfb, import".
    missing->clear();
    for (const char* tool : {"Xvfb", "xdotool", "import"}) {
        if (!inPath(tool)) {
            *missing += std::string(missing->empty() ? "" : ", ") + tool;
        }
    }
    return missing->empty();
}

bool xvfbServer::launch(int display, std::string* error) {
    int ready[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made on fd 3 lacks the
    // flag and survives the exec.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    // Xvfb writes the display number it chose to fd 3 once it accepts clients.
    std::vector<std::string> args = {"Xvfb", "-displayfd",   "3",         "-screen",
                                     "0",    "1280x1024x24", "-nolisten", "tcp"};
    if (display >= 0) {
        // Appended, not ":" + to_string(): GCC 12 at -O3 warns (-Wrestrict) inside the
        // inlined insert that operator+ does.
        std::string name = ":";
        name += std::to_string(display);
        // Goes right after the program name: display 90 gives "Xvfb :90 -displayfd 3 ...".
        args.insert(args.begin() + 1, name);
    }
    // A reset follows the last client's exit; -terminate makes that the server's end.
    args.push_back(endsWithLastClient_ ? "-terminate" : "-noreset");
    // These pointers refer to the strings in args, so args must be complete before this and stay
    // unchanged until the spawn.
    std::vector<char*> argp;
    for (auto& a : args) {
        argp.push_back(a.data());
    }
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or the read below would never see end of file when Xvfb
    // exits and would wait out the whole deadline.
    close(ready[1]);
    if (rc != 0) {
        close(ready[0]);
        pid_ = -1;
        *error = "Xvfb could not be started";
        return false;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The newline marks a complete number: "12" followed by end of file counts as a failure,
    // "12\n" as display 12.
    while (number.empty() || number.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{ready[0], POLLIN, 0};
        // A timeout or an interrupted poll only loops back, where the remaining time is computed
        // again and ends the wait.
        if (poll(&p, 1, int(left.count())) <= 0) {
            continue;
        }
        char c = 0;
        ssize_t n = read(ready[0], &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        number += c;
    }
    close(ready[0]);
    if (number.empty() || number.back() != '\n') {
        *error = "Xvfb ended, or did not report a display within 60 s";
        return false;
    }
    // Built by appending: GCC 12 at -O3 misreads string assignment here as an overlapping copy.
    display_.clear();
    display_.push_back(':');
    display_.append(trimmed(number));
    return true;
}

bool xvfbServer::start(std::string* error) {
    return launch(-1, error);
}

bool xvfbServer::startFrom(int first, std::string* error) {
    // A number in use makes Xvfb exit at once, without a number on its descriptor.
    for (int display = first; display < first + 64; ++display) {
        if (launch(display, error))
            return true;
        // A failed launch can leave a child in pid_; it is reaped here before the next attempt
        // overwrites the pid.
        stop();
    }
    return false;
}

xvfbServer::~xvfbServer() {
    if (!endsWithLastClient_) {
        stop();
    }
}

void xvfbServer::stop() {
    // Makes repeated calls harmless, and keeps kill() from getting 0 or -1, which address whole
    // groups of processes.
    if (pid_ <= 0) {
        return;
    }
    const pid_t pid = pid_;
    pid_ = -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Polls for about 5 s (500 times 10 ms) before SIGKILL, which cannot be ignored, so the
    // blocking wait after it ends.
    for (int i = 0; i < 500; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return;
        }
        usleep(10000);
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

std::string x11Tools::findWindow(const std::string& title, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Searches at least once, even with a zero timeout; the deadline is checked only between
    // searches.
    do {
        // xdotool takes the name as a regular expression, so special characters in title keep
        // their pattern meaning.
        std::string out;
        // Exits 1 while no window matches.
        runCommand({"xdotool", "search", "--name", "^" + title}, env(), &out, 30s);
        std::istringstream lines(out);
        std::string first;
        if (std::getline(lines, first) && !first.empty()) {
            return first;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "";
}

bool x11Tools::windowName(const std::string& window, std::string* name) {
    std::string out;
    if (!runCommand({"xdotool", "getwindowname", window}, env(), &out)) {
        return false;
    }
    *name = trimmed(out);
    return true;
}

bool x11Tools::key(const std::string& window, const std::string& keys) {
    return runCommand({"xdotool", "key", "--window", window, keys}, env(), nullptr);
}

bool x11Tools::windowSize(const std::string& window, int* width, int* height) {
    std::string out;
    if (!runCommand({"xdotool", "getwindowgeometry", "--shell", window}, env(), &out)) {
        return false;
    }
    std::istringstream lines(out);
    std::string line;
    *width = *height = -1;
    while (std::getline(lines, line)) {
        // A prefix test: "WIDTH=640" is read from offset 6 as 640. A missing line leaves -1, which
        // the final check rejects.
        if (line.rfind("WIDTH=", 0) == 0) {
            *width = std::atoi(line.c_str() + 6);
        }
        if (line.rfind("HEIGHT=", 0) == 0) {
            *height = std::atoi(line.c_str() + 7);
        }
    }
    return *width > 0 && *height > 0;
}

bool x11Tools::screenshot(const std::string& window, screenImage* image,
                          const std::string& pngCopy) {
    // Raw RGB output has no header, so the dimensions must be asked for separately.
    int width = 0;
    int height = 0;
    if (!windowSize(window, &width, &height)) {
        return false;
    }
    char path[] = "/tmp/camtap-shot-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return false;
    }
    // Only the unique name is needed; import opens the file by path.
    close(fd);
    bool ok = runCommand({"import", "-window", window, "-depth", "8", std::string("rgb:") + path},
                         env(), nullptr);
    // This is a second capture, so a changing window may differ between the PNG and the returned
    // pixels.
    if (ok && !pngCopy.empty()) {
        ok = runCommand({"import", "-window", window, pngCopy}, env(), nullptr);
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    unlink(path);
    // A 640 x 480 window must give 921600 bytes. A mismatch, as after a resize between query and
    // capture, leaves image untouched.
    if (!ok || bytes.size() != size_t(width) * height * 3) {
        return false;
    }
    image->width = width;
    image->height = height;
    image->rgb = std::move(bytes);
    return true;
}

bool x11Tools::closeAsUser(const std::string& window) {
    Display* display = XOpenDisplay(display_.c_str());
    if (display == nullptr) {
        return false;
    }
    // Expects a decimal id, as findWindow returns it; a "0x" form would parse as 0.
    Window id = Window(std::strtoul(window.c_str(), nullptr, 10));
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    Status sent = XSendEvent(display, id, False, NoEventMask, &event);
    // XSendEvent only queues the request; this waits until the server has processed it.
    XSync(display, False);
    XCloseDisplay(display);
    // True means the request was sent, not that the window has closed.
    return sent != 0;
}

} // namespace demo_test
