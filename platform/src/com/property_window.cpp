#include "com/property_window.h"

#include "com/window_protocol.h"

#include <dlfcn.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace platform {
namespace {

namespace wire = window_protocol;
using Clock = std::chrono::steady_clock;

// How often the window is brought up to date with changes made elsewhere (another window,
// another instance of the device's filter, the device itself).
constexpr auto kRefreshInterval = std::chrono::milliseconds(200);
// A program that has not ended this long after it was told to close, or said its last word,
// is ended.
constexpr auto kEndGrace = std::chrono::seconds(10);

// ---- Finding and starting the window's program ----

std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The file that holds this code: a shared library, or the program it is linked into (which
// the loader names only by the argv[0] it was started with).
std::string moduleFile() {
    Dl_info info{};
    link_map* map = nullptr;
    if (dladdr1(reinterpret_cast<void*>(&moduleFile), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) != 0 &&
        map && map->l_name && map->l_name[0] != '\0')
        return realPath(map->l_name);
    return realPath("/proc/self/exe");
}

// Code running from the build tree takes the program built there. Installed code looks where
// the install puts the program relative to the library (or program) holding it, so that a
// moved prefix still finds it, and then where this build installs it.
std::string windowProgram(std::string* why) {
    const std::string module = moduleFile();
    const std::string tree = realPath(CAMTAP_BUILD_TREE);
    std::vector<std::string> candidates;
    if (!tree.empty() && module.rfind(tree + "/", 0) == 0) {
        candidates.push_back(CAMTAP_WINDOW_PROGRAM_BUILT);
    } else {
        if (!module.empty()) {
            candidates.push_back(folderOf(module) + "/" CAMTAP_WINDOW_PROGRAM_FROM_LIBDIR);
            candidates.push_back(folderOf(module) + "/" CAMTAP_WINDOW_PROGRAM_FROM_BINDIR);
        }
        candidates.push_back(CAMTAP_WINDOW_PROGRAM_INSTALLED);
    }
    for (const std::string& candidate : candidates)
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    *why = "no settings window program (" + candidates.front() + ")";
    return {};
}

struct Child {
    pid_t pid = -1;
    int socket = -1; // our end
};

bool startProgram(const std::string& program, Child* child, std::string* why) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *why = std::string("no socket for the window: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], wire::kProgramSocket);
    // Standard output is the application's: whatever GTK and GLib print goes to stderr.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, wire::kProgramSocket + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // A group of its own: the terminal's Ctrl-C is the application's to handle, and the window
    // goes when the application does (its socket closes).
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETPGROUP);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const int error = posix_spawn(&child->pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (error != 0) {
        close(ends[0]);
        *why = "cannot start " + program + ": " + std::strerror(error);
        return false;
    }
    // A program that stops reading cannot hold this thread: the send fails and the program goes.
    const timeval sendTimeout{10, 0};
    setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    child->socket = ends[0];
    return true;
}

// The program's end as waitpid reports it; -1 when it cannot (a SIGCHLD the application
// ignores, or a reaper of its own).
int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

// The same for a program whose socket has closed, which should end at once: one that goes on
// running is ended after `grace`, and `*ended` says so.
int reapWithin(pid_t pid, Clock::duration grace, bool* ended) {
    *ended = false;
    const Clock::time_point giveUp = Clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= giveUp)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    *ended = true;
    return reap(pid);
}

std::string endOf(int status) {
    if (status == -1)
        return "its program ended";
    if (WIFSIGNALED(status))
        return "its program was ended by signal " + std::to_string(WTERMSIG(status));
    return "its program ended with status " + std::to_string(WEXITSTATUS(status));
}

// ---- What the window shows ----

std::string pageTitle(const GUID& page, const std::vector<Control>& controls, size_t index) {
    for (const Control& control : controls)
        if (control.page == page && !control.className.empty())
            return control.className;
    if (page == CLSID_VideoProcAmpPropertyPage)
        return "Video Proc Amp";
    if (page == CLSID_CameraControlPropertyPage)
        return "Camera Control";
    return "Page " + std::to_string(index + 1);
}

bool editable(const Control& control) {
    return !(control.flags & (ControlInactive | ControlReadOnly | ControlGrabbed));
}

// The controls on the window's pages, each on the first page that names its own.
std::vector<wire::ControlView> viewsOf(const std::vector<Control>& controls,
                                       const std::vector<GUID>& pages) {
    std::vector<wire::ControlView> views;
    for (const Control& control : controls) {
        auto page = std::find(pages.begin(), pages.end(), control.page);
        if (page == pages.end())
            continue;
        wire::ControlView view;
        view.id = control.id;
        view.name = control.name;
        switch (control.type) {
        case ControlType::Integer:
            view.kind = wire::ControlKind::Integer;
            break;
        case ControlType::Boolean:
            view.kind = wire::ControlKind::Boolean;
            break;
        case ControlType::Menu:
            view.kind = wire::ControlKind::Menu;
            break;
        case ControlType::Button:
            view.kind = wire::ControlKind::Button;
            break;
        }
        view.minimum = control.minimum;
        view.maximum = control.maximum;
        view.step = std::max<std::int64_t>(1, control.step);
        view.value = control.value;
        view.editable = editable(control);
        for (const ControlMenuEntry& entry : control.menu)
            view.menu.emplace_back(entry.value, entry.name);
        view.page = static_cast<std::uint32_t>(page - pages.begin());
        views.push_back(std::move(view));
    }
    return views;
}

// ---- One window's conversation with its program, on the frame's thread ----

class Session {
  public:
    Session(const PropertyWindowRequest& request, const Child& child)
        : request_(request), controls_(request.controls), child_(child),
          showBy_(Clock::now() + request.showLimit) {}

    void open() {
        std::vector<Control> controls;
        if (controls_) {
            changeCount_ = controls_->ChangeCount();
            if (FAILED(controls_->GetControls(&controls)))
                controls.clear();
        }
        committed_ = controls;
        wire::OpenWindow window;
        window.title = request_.title;
        window.x = request_.x;
        window.y = request_.y;
        for (size_t i = 0; i < request_.pages.size(); ++i)
            window.pages.push_back(pageTitle(request_.pages[i], controls, i));
        window.controls = viewsOf(controls, request_.pages);
        wire::Message message(wire::Kind::Open);
        sendOrEnd(message.window(window));
    }

    // Until the program has gone.
    void converse(int wake, const std::atomic<bool>& closing) {
        Clock::time_point refresh = Clock::now() + kRefreshInterval;
        for (;;) {
            if (closing.load() && !closeSent_ && !lastWord_) {
                closeSent_ = true;
                wire::Message message(wire::Kind::Close);
                sendOrEnd(message);
                giveUpAt_ = Clock::now() + kEndGrace;
            }
            Clock::time_point until = refresh;
            if (giveUpAt_)
                until = std::min(until, *giveUpAt_);
            if (waitingForFirstWord())
                until = std::min(until, showBy_);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd watched[2] = {{child_.socket, POLLIN, 0}, {wake, POLLIN, 0}};
            const int ready = poll(watched, 2, static_cast<int>(std::max<long>(0, left.count())));
            if (ready < 0 && errno != EINTR) {
                endProgram();
                break;
            }
            if (ready > 0 && (watched[1].revents & POLLIN)) {
                std::uint64_t count = 0;
                [[maybe_unused]] ssize_t n = read(wake, &count, sizeof count);
            }
            if (ready > 0 && watched[0].revents != 0) {
                const bool more = inbox_.receive(child_.socket);
                wire::Kind kind{};
                std::vector<std::uint8_t> fields;
                while (inbox_.next(&kind, &fields))
                    handle(kind, fields);
                if (inbox_.broken())
                    endProgram();
                if (!more)
                    break; // the program has gone
            }
            const Clock::time_point now = Clock::now();
            if (waitingForFirstWord() && now >= showBy_) {
                const auto seconds =
                    std::chrono::duration_cast<std::chrono::seconds>(request_.showLimit).count();
                finish(WindowEnd::NotShown,
                       "its window did not appear within " + std::to_string(seconds) + " s");
                endProgram();
            }
            if (giveUpAt_ && now >= *giveUpAt_) {
                endProgram();
                giveUpAt_.reset();
            }
            if (now >= refresh) {
                if (controls_ && !lastWord_ && controls_->ChangeCount() != changeCount_)
                    sendControls();
                refresh = now + kRefreshInterval;
            }
        }
    }

    // `ended`: the program went on running after its socket closed, and was ended.
    WindowEnd result(int status, bool ended, std::string* why) const {
        if (end_) {
            *why = why_;
            return *end_;
        }
        if (closeSent_)
            return WindowEnd::Closed; // ended after it was told to close
        *why = ended ? "its program closed its connection and went on running" : endOf(status);
        return shown_ ? WindowEnd::Lost : WindowEnd::NotShown;
    }

  private:
    // Neither shown nor refused yet, nor told to close.
    bool waitingForFirstWord() const { return !shown_ && !lastWord_ && !closeSent_; }

    void handle(wire::Kind kind, const std::vector<std::uint8_t>& bytes) {
        wire::Fields fields(bytes.data(), bytes.size());
        switch (kind) {
        case wire::Kind::Failed:
        case wire::Kind::Lost: {
            std::string reason;
            if (!fields.text(&reason))
                return endProgram();
            finish(kind == wire::Kind::Failed ? WindowEnd::NotShown : WindowEnd::Lost, reason);
            return;
        }
        case wire::Kind::Shown: {
            std::uint64_t window = 0;
            if (!fields.u64(&window))
                return endProgram();
            if (!shown_ && request_.shown)
                request_.shown(static_cast<unsigned long>(window));
            shown_ = true;
            return;
        }
        case wire::Kind::Set: {
            std::uint64_t number = 0;
            std::uint32_t id = 0;
            std::int64_t value = 0;
            if (!fields.u64(&number) || !fields.u32(&id) || !fields.i64(&value))
                return endProgram();
            lastSet_ = number;
            if (controls_ && !lastWord_) {
                controls_->SetValue(id, value);
                sendControls(); // a change may have made others inactive or moved their ranges
            }
            return;
        }
        case wire::Kind::Apply:
            if (controls_)
                controls_->GetControls(&committed_);
            return;
        case wire::Kind::Cancel:
            restore();
            finish(WindowEnd::Closed, {});
            return;
        case wire::Kind::Closed:
            finish(WindowEnd::Closed, {});
            return;
        default:
            return endProgram(); // not a program of this build
        }
    }

    void finish(WindowEnd end, const std::string& why) {
        if (lastWord_)
            return;
        lastWord_ = true;
        end_ = end;
        why_ = why;
        giveUpAt_ = Clock::now() + kEndGrace;
    }

    // Sends what the controls are now, answering the program's Sets up to the last one.
    void sendControls() {
        std::vector<Control> controls;
        changeCount_ = controls_->ChangeCount();
        if (FAILED(controls_->GetControls(&controls)))
            return;
        wire::Message message(wire::Kind::Controls);
        message.u64(lastSet_).controls(viewsOf(controls, request_.pages));
        sendOrEnd(message);
    }

    // Puts back the committed values. Twice over, since an automatic mode set back early can
    // make the control it governs refuse its own value until the mode is off again.
    void restore() {
        if (!controls_)
            return;
        for (int pass = 0; pass < 2; ++pass) {
            for (const Control& control : committed_) {
                if (control.type == ControlType::Button || (control.flags & ControlReadOnly))
                    continue;
                std::int64_t value = 0;
                if (SUCCEEDED(controls_->GetValue(control.id, &value)) && value != control.value)
                    controls_->SetValue(control.id, control.value);
            }
        }
    }

    // A program that has closed its end is not ended here: the conversation reads its end of
    // file next, and the reaping gives it its grace and says what it did.
    void sendOrEnd(wire::Message& message) {
        if (!wire::send(child_.socket, message) && errno != EPIPE && errno != ECONNRESET)
            endProgram();
    }

    // For a program that broke the conversation or does not end: its socket then closes.
    void endProgram() { ::kill(child_.pid, SIGKILL); }

    const PropertyWindowRequest& request_;
    IPropertyControls* controls_;
    Child child_;
    wire::Inbox inbox_;
    std::vector<Control> committed_; // the values Cancel puts back: at open or the last Apply
    std::uint64_t changeCount_ = 0;
    std::uint64_t lastSet_ = 0; // the number of the last Set handled
    bool shown_ = false;
    bool closeSent_ = false;
    bool lastWord_ = false; // the program said it has closed, failed or lost its window
    std::optional<WindowEnd> end_;
    std::string why_;
    std::optional<Clock::time_point> giveUpAt_;
    const Clock::time_point showBy_; // the window shown or refused by then
};

} // namespace

PropertyWindow::PropertyWindow() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PropertyWindow::~PropertyWindow() {
    if (wake_ >= 0)
        ::close(wake_);
}

void PropertyWindow::close() {
    closing_.store(true);
    const std::uint64_t one = 1;
    if (wake_ >= 0) {
        [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
    }
}

WindowEnd PropertyWindow::run(const PropertyWindowRequest& request, std::string* why) {
    if (closing_.load())
        return WindowEnd::Closed;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        *why = "DISPLAY is not set";
        return WindowEnd::NotShown;
    }
    if (wake_ < 0) {
        *why = "no event for the window's thread";
        return WindowEnd::NotShown;
    }
    const std::string program = request.program.empty() ? windowProgram(why) : request.program;
    if (program.empty())
        return WindowEnd::NotShown;
    Child child;
    if (!startProgram(program, &child, why))
        return WindowEnd::NotShown;
    Session session(request, child);
    session.open();
    session.converse(wake_, closing_);
    ::close(child.socket);
    bool ended = false;
    const int status = reapWithin(child.pid, kEndGrace, &ended);
    return session.result(status, ended, why);
}

} // namespace platform
