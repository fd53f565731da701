/*
 * Runs the emulated camera from one select loop. run() sets up the gadget, announces the node and
 * serves until a signal arrives; host events, control FIFO commands and timer ticks all come
 * through serve(). A STREAMON event arms the timer with the committed interval, and each tick
 * sends at most one frame through onTick(), which draws on the current control values and the
 * pending faults. Errors go to stderr through complain(), while note() writes the event log.
 */
#include "feeder.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <linux/usb/g_uvc.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace uvc_feeder {

namespace {

bool writeReadyFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "w");
    if (f == nullptr)
        return false;
    const bool written = std::fputs(text.c_str(), f) >= 0;
    // Renamed into place whole: a test reading the file never sees half a line.
    return std::fclose(f) == 0 && written && std::rename(temporary.c_str(), path.c_str()) == 0;
}

// The interval is in 100 ns units: 333333 becomes 33333300 ns, and 10000000 becomes 1 s and 0 ns,
// since tv_nsec must stay below 1000000000. The first expiry comes one full interval from now.
void setTimer(int fd, std::uint32_t interval100ns) {
    itimerspec timer{};
    const long ns = static_cast<long>(interval100ns) * 100;
    timer.it_interval.tv_sec = ns / 1000000000;
    timer.it_interval.tv_nsec = ns % 1000000000;
    timer.it_value = timer.it_interval;
    timerfd_settime(fd, 0, &timer, nullptr);
}

} // namespace

// Keeps only a reference to options, which must outlive the feeder.
Feeder::Feeder(const Options& options)
    : options_(options),
      probeCommit_(options.catalogue, static_cast<std::uint32_t>(options.maxPacket)),
      requests_(probeCommit_, controls_), gadget_(options, controls_) {
    std::string ignored;
    controls_.declare(options.controls, ignored); // checked when the options were parsed
}

Feeder::~Feeder() {
    if (timerFd_ >= 0)
        ::close(timerFd_);
    if (signalFd_ >= 0)
        ::close(signalFd_);
}

void Feeder::complain(const std::string& what) const {
    std::fprintf(stderr, "uvc_feeder: gadget %s: %s\n", options_.name.c_str(), what.c_str());
}

void Feeder::note(const std::string& line) {
    log_.line(line);
}

bool Feeder::setUp() {
    std::string error;
    sigset_t signals;
    // Blocked signals wait for the signalfd instead of killing the process, so serve() can return
    // and run() can take the gadget down.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    signalFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (signalFd_ < 0 || timerFd_ < 0) {
        complain(std::string("signalfd/timerfd: ") + std::strerror(errno));
        return false;
    }
    if (!log_.open(options_.logFile, options_.logFrames, error) ||
        (!options_.controlFifo.empty() && !fifo_.open(options_.controlFifo, error)) ||
        !gadget_.create(error)) {
        complain(error);
        return false;
    }
    return plug();
}

bool Feeder::plug() {
    std::string error;
    // Each plug starts like a power-up: no control value, negotiated mode or fault survives from
    // the previous connection.
    controls_.reset();
    probeCommit_.reset();
    faults_ = FaultState{};
    requests_.setStalledControl(nullptr);
    // Binding comes first, because it is what finds the video node and reads the interface numbers
    // used below.
    if (!gadget_.bind(error) || !node_.open(gadget_.videoNode(), error)) {
        complain(error);
        // bind() may have failed after the UDC was taken, so unbind() runs in either case; its own
        // error is dropped in favour of the first.
        std::string ignored;
        node_.close();
        gadget_.unbind(ignored);
        return false;
    }
    requests_.setInterfaces(gadget_.controlInterface(), gadget_.streamingInterface());
    return true;
}

void Feeder::unplug() {
    stopStream(false);
    // The node closed first: the function then lets go of the host at once, and unbinding
    // need not wait for its user to leave.
    node_.close();
    std::string error;
    if (!gadget_.unbind(error))
        complain(error);
}

void Feeder::startStream() {
    mode_ = probeCommit_.committedChoice();
    std::string error;
    if (!node_.start(mode_, error)) {
        complain(error);
        return;
    }
    frameNumber_ = 0;
    log_.streamStarted();
    note(std::string("streamon ") + kindName(mode_.kind) + " " + std::to_string(mode_.width) + "x" +
         std::to_string(mode_.height) + " " + std::to_string(rateOfInterval(mode_.interval)));
    setTimer(timerFd_, mode_.interval);
    // The first frame goes out now rather than one interval later; the timer has normally not
    // fired yet, so the read in onTick() gets EAGAIN, which is no error there.
    onTick();
}

// Does nothing without a running stream, so a disconnect after STREAMOFF logs no second
// "streamoff".
void Feeder::stopStream(bool hostAsked) {
    if (!node_.streaming())
        return;
    itimerspec off{};
    timerfd_settime(timerFd_, 0, &off, nullptr);
    node_.stop();
    faults_.streamStopped();
    if (hostAsked)
        note("streamoff");
}

void Feeder::onTick() {
    std::uint64_t expirations = 0;
    // Reading resets the timerfd, or select() would report it readable again at once. The
    // expiration count goes unused: late ticks are not made up with extra frames.
    if (::read(timerFd_, &expirations, sizeof expirations) < 0 && errno != EAGAIN)
        complain(std::string("timerfd: ") + std::strerror(errno));
    if (!node_.streaming())
        return;
    std::string error;
    if (!node_.reclaim(error)) {
        complain(error);
        stopStream(false);
        return;
    }
    const Clock::time_point now = Clock::now();
    // This return and the one for a missing buffer come before nextFrame(), so such a tick uses up
    // no fault count and no frame number.
    if (faults_.stalled(now))
        return;
    if (faults_.takeStallEnd(now))
        note("stall over");
    std::size_t capacity = 0;
    int index = -1;
    std::uint8_t* buffer = node_.freeBuffer(capacity, index);
    if (buffer == nullptr)
        return; // the host is behind: this frame time passes without a frame
    const FrameFaults faults = faults_.nextFrame(mode_.kind);
    if (!maker_.make(mode_, frameNumber_, controls_.picture(), faults, frame_, error)) {
        complain(error);
        return;
    }
    if (frame_.size() > capacity) {
        complain("frame of " + std::to_string(frame_.size()) + " bytes exceeds the buffer's " +
                 std::to_string(capacity));
        return;
    }
    std::memcpy(buffer, frame_.data(), frame_.size());
    if (!node_.queue(index, frame_.size(), faults.errorBit, error)) {
        // ENODEV: the host has just ended the stream; its STREAMOFF event follows.
        if (errno != ENODEV)
            complain(error);
        return;
    }
    // Only a queued frame is logged and numbered, so the numbers of a stream run on without gaps:
    // after a tick that gave up, the next one tries the same number.
    const std::string number = std::to_string(frameNumber_);
    if (faults.errorBit)
        note("faulted error-bit " + number);
    if (faults.shortFrame)
        note("faulted short " + number);
    if (faults.truncateJpeg)
        note("faulted truncate-jpeg " + number);
    log_.frame(frameNumber_, now);
    ++frameNumber_;
}

void Feeder::onEvent(const v4l2_event& event) {
    // The UVC event lies in the raw payload bytes of the V4L2 event.
    const auto* uvc = reinterpret_cast<const uvc_event*>(&event.u.data);
    std::vector<std::string> events;
    std::string error;
    switch (event.type) {
    case UVC_EVENT_CONNECT:
        note("connected");
        break;
    case UVC_EVENT_DISCONNECT:
        stopStream(true);
        note("disconnected");
        break;
    case UVC_EVENT_STREAMON:
        startStream();
        break;
    case UVC_EVENT_STREAMOFF:
        stopStream(true);
        break;
    case UVC_EVENT_SETUP:
        if (!node_.respond(requests_.setup(uvc->req, events), error))
            complain(error);
        break;
    case UVC_EVENT_DATA:
        // The length is held to 0..60, the size of the data array: -1 gives 0 and 64 gives 60.
        requests_.data(uvc->data.data,
                       static_cast<std::size_t>(std::max(0, std::min<int>(uvc->data.length, 60))),
                       events);
        break;
    default:
        break;
    }
    for (const std::string& line : events)
        note(line);
}

void Feeder::onCommand(const std::string& line) {
    std::string error;
    const std::optional<Command> command = parseCommand(line, error);
    if (!command) {
        complain("command '" + line + "': " + error);
        note("rejected command " + line);
        return;
    }
    // Plug and unplug return from inside the switch, since they are no faults; accepted commands
    // of other kinds go on to faults_ and the log. Asking for the state the gadget is already in
    // does nothing and logs nothing.
    switch (command->kind) {
    case Command::Kind::Unplug:
        if (gadget_.bound()) {
            unplug();
            note("unplugged");
        }
        return;
    case Command::Kind::Plug:
        if (!gadget_.bound() && plug())
            note("plugged");
        return;
    case Command::Kind::StallControl: {
        const ControlDefinition* definition = findControl(command->control);
        if (!controls_.declared(*definition)) {
            complain("command '" + line + "': control not declared");
            note("rejected command " + line);
            return;
        }
        requests_.setStalledControl(definition);
        break;
    }
    // A stalled control is held in both requests_ and faults_, so clearing must reach both;
    // faults_.apply() below does the second half.
    case Command::Kind::Clear:
        requests_.setStalledControl(nullptr);
        break;
    default:
        break;
    }
    faults_.apply(*command, Clock::now());
    note(describe(*command));
}

void Feeder::serve() {
    while (true) {
        // The sets are rebuilt on each pass: select() overwrites them, and plug or unplug changes
        // the node's descriptor.
        fd_set readable, writable, exceptional;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&exceptional);
        int highest = std::max(signalFd_, timerFd_);
        FD_SET(signalFd_, &readable);
        FD_SET(timerFd_, &readable);
        if (fifo_.fd() >= 0) {
            FD_SET(fifo_.fd(), &readable);
            highest = std::max(highest, fifo_.fd());
        }
        // Events come as exceptional conditions; done buffers make the node writable (a node
        // not streaming reports an error there, so it is watched for that only when streaming).
        if (node_.isOpen()) {
            FD_SET(node_.fd(), &exceptional);
            if (node_.streaming())
                FD_SET(node_.fd(), &writable);
            highest = std::max(highest, node_.fd());
        }
        if (::select(highest + 1, &readable, &writable, &exceptional, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            complain(std::string("select: ") + std::strerror(errno));
            return;
        }
        if (FD_ISSET(signalFd_, &readable))
            return;
        if (node_.isOpen() && FD_ISSET(node_.fd(), &exceptional)) {
            v4l2_event event;
            while (node_.isOpen() && node_.nextEvent(event))
                onEvent(event);
        }
        if (node_.isOpen() && node_.streaming() && FD_ISSET(node_.fd(), &writable)) {
            std::string error;
            if (!node_.reclaim(error)) {
                complain(error);
                stopStream(false);
            }
        }
        // Events handled above may have stopped the stream and disarmed the timer; onTick() then
        // finds nothing to read and returns.
        if (FD_ISSET(timerFd_, &readable))
            onTick();
        // Commands come last, because an unplug closes the node that the steps above use.
        if (fifo_.fd() >= 0 && FD_ISSET(fifo_.fd(), &readable))
            for (const std::string& line : fifo_.read())
                onCommand(line);
    }
}

int Feeder::run() {
    if (!setUp()) {
        // Setup may have stopped halfway; remove() ignores what is not there.
        node_.close();
        gadget_.remove();
        return 1;
    }
    const std::string ready = "ready " + node_.path() + "\n";
    std::fputs(ready.c_str(), stdout);
    std::fflush(stdout);
    if (!options_.readyFile.empty() && !writeReadyFile(options_.readyFile, ready))
        complain("ready file " + options_.readyFile + ": " + std::strerror(errno));
    serve();
    stopStream(false);
    node_.close();
    gadget_.remove();
    return 0;
}

} // namespace uvc_feeder
