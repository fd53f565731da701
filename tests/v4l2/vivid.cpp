/*
 * Finds the device nodes of the kernel's vivid driver and works them with plain V4L2 ioctls on
 * behalf of the tests. Discovery starts in nodes(), which scans sysfs afresh on each call; the
 * capture-node helpers filter its result, and a Node then seeds the saved state and the raw
 * stream. Controls and SavedState write the old values back in their destructors, so the order in
 * which a test declares them matters. Before the first test, a global environment records what
 * each capture node starts with. Failures surface as googletest results whose text carries the
 * errno.
 */
#include "vivid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace vivid {

// The header's extern declaration gives this const external linkage; without it the name would be
// local to this file.
const char* const kSkipReason =
    "no vivid driver: run scripts/vivid-vm.sh build/tests/v4l2_tests (or "
    "scripts/run-v4l2-tests.sh), which boots a VM with the kernel's vivid test driver";

// Closes the descriptor held so far before taking the other. Without the self check, a self-move
// would close the descriptor and keep its stale number, which the destructor would close again.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Repeats the request with the same argument for as long as a signal interrupts it; any other
// failure goes back with errno untouched.
int xioctl(int fd, unsigned long request, void* arg) {
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

// Takes the characters from the lowest byte up: 0x56595559 gives 0x59, 0x55, 0x59, 0x56, so
// "YUYV". The 0x7f mask drops the big-endian flag in bit 31, which would otherwise spoil the
// fourth character.
std::string fourccName(std::uint32_t code) {
    std::string text;
    for (int i = 0; i < 4; ++i)
        text += static_cast<char>((code >> (8 * i)) & 0x7f);
    // Big-endian variants set the top bit of the last character.
    return (code & (1u << 31)) ? text + "-BE" : text;
}

std::string errnoText(int error) {
    // This GNU extension returns null for a number it does not know; the text then starts with
    // "errno N" instead of a symbolic name.
    const char* name = strerrorname_np(error);
    return std::string(name ? name : "errno " + std::to_string(error)) + " (" +
           std::strerror(error) + ")";
}

// A failed open yields -1, which makes the Fd test false while errno still tells why. O_CLOEXEC
// keeps the descriptor out of programs the tests start, such as the shell in reload().
Fd openNode(const std::string& devPath, bool nonBlocking) {
    return Fd(::open(devPath.c_str(), O_RDWR | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)));
}

namespace {

// A file that cannot be opened gives an empty string, not an error. getline also strips the
// newline that ends a sysfs value.
std::string readLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// V4L2 text fields have a fixed size. The text ends at the first NUL, or at the field's end if
// there is none, so nothing beyond the field is read.
std::string fixed(const __u8* text, std::size_t size) {
    const auto* end = std::find(text, text + size, '\0');
    return std::string(reinterpret_cast<const char*>(text), reinterpret_cast<const char*>(end));
}

// "video12" -> ("video", 12)
std::pair<std::string, int> splitName(const std::string& sysName) {
    std::size_t digits = sysName.size();
    // Walks back over the trailing digits only: "v4l-touch0" splits into "v4l-touch" and 0, and
    // the 4 stays in the prefix. A name without trailing digits gets the number -1.
    while (digits > 0 && sysName[digits - 1] >= '0' && sysName[digits - 1] <= '9') {
        --digits;
    }
    const int number = digits < sysName.size() ? std::stoi(sysName.substr(digits)) : -1;
    return {sysName.substr(0, digits), number};
}

} // namespace

// The capture and streaming bits must be set and no excluded bit may be. For example, 0x15201000
// has multi-planar capture (0x1000) and streaming (0x04000000), but its touch bit (0x10000000)
// rules it out.
bool Node::isCaptureNode() const {
    constexpr std::uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    constexpr std::uint32_t excluded =
        V4L2_CAP_TOUCH | V4L2_CAP_VIDEO_M2M | V4L2_CAP_VIDEO_M2M_MPLANE;
    return (deviceCaps & capture) != 0 && (deviceCaps & V4L2_CAP_STREAMING) != 0 &&
           (deviceCaps & excluded) == 0;
}

std::vector<Node> nodes() {
    std::vector<Node> found;
    const std::filesystem::path root = "/sys/class/video4linux";
    std::error_code error;
    // With the error_code overload, a missing directory gives an empty loop instead of an
    // exception, so a machine without video devices simply has no nodes.
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        Node node;
        node.sysName = entry.path().filename().string();
        node.devPath = "/dev/" + node.sysName;
        node.name = readLine(entry.path() / "name");
        node.number = splitName(node.sysName).second;
        // QUERYCAP needs no rights beyond opening; a node another test holds is no reason to
        // miss it.
        Fd fd(::open(node.devPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        // A node that cannot be opened or queried is left out silently. That lets present() poll
        // while nodes come and go, and makes an unplugged node count as absent.
        if (!fd) {
            continue;
        }
        v4l2_capability caps{};
        if (xioctl(fd.get(), VIDIOC_QUERYCAP, &caps) != 0) {
            continue;
        }
        node.driver = fixed(caps.driver, sizeof caps.driver);
        // Other drivers' nodes share this directory; the driver name keeps a real camera on the
        // machine out of the tests.
        if (node.driver != "vivid") {
            continue;
        }
        node.card = fixed(caps.card, sizeof caps.card);
        node.busInfo = fixed(caps.bus_info, sizeof caps.bus_info);
        node.capabilities = caps.capabilities;
        // The capabilities field describes the whole physical device, device_caps just this node.
        // Using the former where both exist would make a VBI or metadata node look like a capture
        // node of the same device.
        node.deviceCaps =
            (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
        found.push_back(std::move(node));
    }
    // Directory order is unspecified. Comparing the number as an integer puts video2 before
    // video10, which a plain string comparison would reverse.
    std::sort(found.begin(), found.end(), [](const Node& a, const Node& b) {
        const auto ka = splitName(a.sysName);
        const auto kb = splitName(b.sysName);
        return ka < kb;
    });
    return found;
}

std::vector<Node> captureNodes() {
    std::vector<Node> capture;
    // The loop keeps the returned vector alive, so its elements can be moved out; filtering
    // preserves the sorted order.
    for (auto& node : nodes()) {
        if (node.isCaptureNode()) {
            capture.push_back(std::move(node));
        }
    }
    return capture;
}

// Scans again on every call, so the answer follows a node that is unplugged or registered again
// between two calls.
std::optional<Node> captureNodeNamed(const std::string& name) {
    for (auto& node : captureNodes()) {
        if (node.name == name) {
            return node;
        }
    }
    return std::nullopt;
}

bool present() {
    return !captureNodes().empty();
}

// The shell skips rmmod if the module is not listed, and runs insmod only if the first step
// succeeded. A vivid descriptor still open keeps the module in use and makes rmmod fail, so
// callers must close theirs first.
bool reload() {
    // The VM's init keeps the modules and vivid's parameters under /vm.
    int status = std::system("{ ! grep -q '^vivid ' /proc/modules || rmmod vivid; } && "
                             "insmod /vm/vivid.ko $(cat /vm/vivid-params)");
    if (status != 0) {
        // The number printed is the wait status from system(), not the plain exit code: a shell
        // that exits with 1 shows as 256.
        std::fprintf(stderr, "vivid: reload failed (%d)\n", status);
        return false;
    }
    // Waits up to 100 times 20 ms, about 2 s, for a capture node that can be opened. The final
    // present() decides, since the loop may also end by its count.
    for (int i = 0; i < 100 && !present(); ++i)
        usleep(20000);
    return present();
}

std::string moduleParameter(const std::string& name) {
    return readLine(std::filesystem::path("/sys/module/vivid/parameters") / name);
}

// A failed open is not reported here: isOpen() is false, all() is empty, and get() or set() then
// answer that the control does not exist.
Controls::Controls(const std::string& devPath) : devPath_(devPath), fd_(openNode(devPath)) {}

Controls::~Controls() {
    // set() adds to original_ only names it lacks, and each name here is already in it, so the map
    // does not change while it is iterated. Values return in name order, not in the order they
    // were set.
    for (const auto& [name, value] : original_) {
        const auto result = set(name, value);
        if (!result) {
            ADD_FAILURE() << "cannot restore: " << result.message();
        }
    }
}

std::vector<Control> Controls::all() const {
    std::vector<Control> controls;
    if (!fd_) {
        return controls;
    }
    v4l2_query_ext_ctrl query{};
    // With these flags the driver returns the first control whose id is above the given one,
    // compound controls included; starting from 0 finds the first of all.
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    while (xioctl(fd_.get(), VIDIOC_QUERY_EXT_CTRL, &query) == 0) {
        // Class entries are headings that group controls and hold no value.
        if (query.type != V4L2_CTRL_TYPE_CTRL_CLASS) {
            Control control;
            control.id = query.id;
            control.type = query.type;
            control.name = fixed(reinterpret_cast<const __u8*>(query.name), sizeof query.name);
            control.minimum = query.minimum;
            control.maximum = query.maximum;
            control.step = query.step;
            control.defaultValue = query.default_value;
            control.flags = query.flags;
            if (query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
                for (std::int64_t index = query.minimum; index <= query.maximum; ++index) {
                    v4l2_querymenu item{};
                    item.id = query.id;
                    item.index = static_cast<__u32>(index);
                    // Menus may have holes: an index the driver skips is EINVAL.
                    if (xioctl(fd_.get(), VIDIOC_QUERYMENU, &item) != 0) {
                        continue;
                    }
                    // The index is stored with the text because holes make it differ from the
                    // position in the vector. An integer menu has no item names, so its value is
                    // turned into text.
                    control.menu.emplace_back(
                        index, query.type == V4L2_CTRL_TYPE_MENU
                                   ? fixed(item.name, sizeof item.name)
                                   : std::to_string(static_cast<long long>(item.value)));
                }
            }
            controls.push_back(std::move(control));
        }
        // The driver has overwritten id with the control it found. Without the flags set again,
        // the next query would return that same control and the loop would not end.
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
    }
    return controls;
}

// Matches the exact name and queries the driver anew each time, so flags and ranges are current;
// the result is a copy.
std::optional<Control> Controls::find(const std::string& name) const {
    for (auto& control : all()) {
        if (control.name == name) {
            return control;
        }
    }
    return std::nullopt;
}

namespace {

::testing::AssertionResult noControl(const std::string& devPath, const std::string& name) {
    return ::testing::AssertionFailure() << devPath << " has no control \"" << name << "\"";
}

} // namespace

::testing::AssertionResult Controls::get(const std::string& name, std::int64_t& value) const {
    const auto control = find(name);
    if (!control) {
        return noControl(devPath_, name);
    }
    v4l2_ext_control ctrl{};
    ctrl.id = control->id;
    v4l2_ext_controls ctrls{};
    ctrls.which = V4L2_CTRL_WHICH_CUR_VAL;
    ctrls.count = 1;
    ctrls.controls = &ctrl;
    if (xioctl(fd_.get(), VIDIOC_G_EXT_CTRLS, &ctrls) != 0) {
        return ::testing::AssertionFailure() << "VIDIOC_G_EXT_CTRLS \"" << name << "\" on "
                                             << devPath_ << ": " << errnoText(errno);
    }
    // The two fields share a union, so the control's type decides which one holds the value. The
    // caller's variable is written only on success.
    value = control->type == V4L2_CTRL_TYPE_INTEGER64 ? ctrl.value64 : ctrl.value;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Controls::set(const std::string& name, std::int64_t value) {
    const auto control = find(name);
    if (!control) {
        return noControl(devPath_, name);
    }
    // Only the first set records a value: going from 0 to 37 and then to 100 still restores 0. A
    // failed read stops the change, since it could not be undone. Buttons have no value to read or
    // restore.
    if (control->type != V4L2_CTRL_TYPE_BUTTON && !original_.count(name)) {
        std::int64_t before = 0;
        if (auto result = get(name, before); !result) {
            return result;
        }
        original_[name] = before;
    }
    v4l2_ext_control ctrl{};
    ctrl.id = control->id;
    // The union member written must match the control's type, as in get().
    if (control->type == V4L2_CTRL_TYPE_INTEGER64) {
        ctrl.value64 = value;
    } else {
        ctrl.value = static_cast<__s32>(value);
    }
    v4l2_ext_controls ctrls{};
    ctrls.which = V4L2_CTRL_WHICH_CUR_VAL;
    ctrls.count = 1;
    ctrls.controls = &ctrl;
    if (xioctl(fd_.get(), VIDIOC_S_EXT_CTRLS, &ctrls) != 0) {
        return ::testing::AssertionFailure() << "VIDIOC_S_EXT_CTRLS \"" << name << "\" = " << value
                                             << " on " << devPath_ << ": " << errnoText(errno);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Controls::setMenu(const std::string& name, const std::string& item) {
    const auto control = find(name);
    if (!control) {
        return noControl(devPath_, name);
    }
    // A control that is not a menu has an empty list and so ends in the "no item" failure.
    for (const auto& [index, itemName] : control->menu) {
        if (itemName == item) {
            // Passes the driver's own index, not the list position, and goes through set() so that
            // the old value is recorded.
            return set(name, index);
        }
    }
    return ::testing::AssertionFailure()
           << "control \"" << name << "\" of " << devPath_ << " has no item \"" << item << "\"";
}

::testing::AssertionResult Controls::press(const std::string& name) {
    const auto control = find(name);
    if (!control) {
        return noControl(devPath_, name);
    }
    if (control->type != V4L2_CTRL_TYPE_BUTTON) {
        return ::testing::AssertionFailure()
               << "control \"" << name << "\" of " << devPath_ << " is no button";
    }
    // The driver ignores a button's value. Because set() records nothing for buttons, the
    // destructor does not press it a second time.
    return set(name, 1);
}

namespace {

// A local static is built on first use, so it does not depend on the order in which other static
// objects are initialised.
std::map<std::string, InitialState>& initialStates() {
    static std::map<std::string, InitialState> states;
    return states;
}

// Takes every capture node's state before the first test can change it.
class InitialStateRecorder : public ::testing::Environment {
  public:
    void SetUp() override {
        for (const auto& node : captureNodes()) {
            Fd fd = openNode(node.devPath);
            InitialState state;
            state.format.type = node.captureType();
            v4l2_streamparm parm{};
            parm.type = node.captureType();
            // A node that cannot be read completely gets no entry, and initialState() then returns
            // nullopt for it. The type fields set above tell the driver which queue is meant.
            if (!fd || xioctl(fd.get(), VIDIOC_G_FMT, &state.format) != 0 ||
                xioctl(fd.get(), VIDIOC_G_PARM, &parm) != 0 ||
                xioctl(fd.get(), VIDIOC_G_INPUT, &state.input) != 0) {
                continue;
            }
            state.timePerFrame = parm.parm.capture.timeperframe;
            initialStates()[node.sysName] = state;
        }
    }
};

// Registered during static initialisation, before RUN_ALL_TESTS can run. googletest owns the
// object and deletes it; the pointer exists only to make the call happen.
[[maybe_unused]] auto* const recorder =
    ::testing::AddGlobalTestEnvironment(new InitialStateRecorder);

} // namespace

std::optional<InitialState> initialState(const std::string& sysName) {
    const auto found = initialStates().find(sysName);
    if (found == initialStates().end()) {
        return std::nullopt;
    }
    return found->second;
}

// The local descriptor closes at the end of the constructor; only the path and the values stay.
SavedState::SavedState(const Node& node) : devPath_(node.devPath) {
    format_.type = node.captureType();
    parm_.type = node.captureType();
    Fd fd = openNode(devPath_);
    if (!fd || xioctl(fd.get(), VIDIOC_G_FMT, &format_) != 0 ||
        xioctl(fd.get(), VIDIOC_G_PARM, &parm_) != 0 ||
        xioctl(fd.get(), VIDIOC_G_INPUT, &input_) != 0) {
        ADD_FAILURE() << "cannot save the state of " << devPath_ << ": " << errnoText(errno);
        return;
    }
    // Set only once all three reads succeeded; otherwise the destructor would write zeroed or
    // partial state to the device.
    saved_ = true;
}

// Streams on the node must be gone by now, as the driver refuses a format change with EBUSY while
// one holds buffers. Declare this object before them, so that it is destroyed last. The frame
// interval is set after the format because the intervals on offer depend on the frame size.
SavedState::~SavedState() {
    if (!saved_) {
        return;
    }
    Fd fd = openNode(devPath_);
    // The input first: switching inputs resets the format to the input's own.
    if (!fd || xioctl(fd.get(), VIDIOC_S_INPUT, &input_) != 0 ||
        xioctl(fd.get(), VIDIOC_S_FMT, &format_) != 0 ||
        xioctl(fd.get(), VIDIOC_S_PARM, &parm_) != 0) {
        ADD_FAILURE() << "cannot restore the state of " << devPath_ << ": " << errnoText(errno);
    }
}

// A failed open marks the test as failed but leaves an object whose later ioctls fail too; stop()
// then does nothing.
RawStream::RawStream(const Node& node) : node_(node), fd_(openNode(node.devPath)) {
    format_.type = node.captureType();
    if (!fd_ || xioctl(fd_.get(), VIDIOC_G_FMT, &format_) != 0) {
        ADD_FAILURE() << "cannot open " << node.devPath << ": " << errnoText(errno);
    }
}

// Must run before fd_ closes, because stop() still needs the descriptor for its ioctls.
RawStream::~RawStream() {
    stop();
}

::testing::AssertionResult RawStream::failure(const char* call) {
    // Saves errno first, since building the message could change it; lastError() returns this
    // copy.
    error_ = errno;
    return ::testing::AssertionFailure()
           << call << " on " << node_.devPath << ": " << errnoText(error_);
}

::testing::AssertionResult RawStream::setFormat(std::uint32_t width, std::uint32_t height,
                                                std::uint32_t pixelFormat) {
    v4l2_format format{};
    format.type = node_.captureType();
    // The two layouts are different members of one union, so the queue type decides which may be
    // filled in.
    if (node_.isMultiplanar()) {
        format.fmt.pix_mp.width = width;
        format.fmt.pix_mp.height = height;
        format.fmt.pix_mp.pixelformat = pixelFormat;
        format.fmt.pix_mp.field = V4L2_FIELD_NONE;
    } else {
        format.fmt.pix.width = width;
        format.fmt.pix.height = height;
        format.fmt.pix.pixelformat = pixelFormat;
        format.fmt.pix.field = V4L2_FIELD_NONE;
    }
    if (xioctl(fd_.get(), VIDIOC_S_FMT, &format) != 0) {
        return failure("VIDIOC_S_FMT");
    }
    // The ioctl has rewritten the struct with what the driver chose. After a refusal format_ keeps
    // the last accepted one.
    format_ = format;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawStream::setTimePerFrame(std::uint32_t numerator,
                                                      std::uint32_t denominator) {
    v4l2_streamparm parm{};
    parm.type = node_.captureType();
    // This is the duration of a frame in seconds, not a rate: 1/60 asks for 60 frames per second.
    parm.parm.capture.timeperframe = {numerator, denominator};
    if (xioctl(fd_.get(), VIDIOC_S_PARM, &parm) != 0) {
        return failure("VIDIOC_S_PARM");
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawStream::startFilled(unsigned buffers, std::uint8_t fill) {
    // Hands the fill to start() through a one-element list; start() reads it before it resizes the
    // list to the buffers.
    fills_.assign(1, fill);
    return start(buffers);
}

std::size_t RawStream::bufferLength() const {
    // Zero stands for "none seen yet", so the first length replaces it: 115200 and then 118784
    // give 115200.
    std::size_t shortest = 0;
    for (const auto& [data, length] : mappings_)
        shortest = shortest == 0 ? length : std::min(shortest, length);
    return shortest;
}

::testing::AssertionResult RawStream::start(unsigned buffers) {
    // An empty list means a plain start(), and each buffer is then marked -1, not filled.
    const int fill = fills_.empty() ? -1 : fills_[0];
    const auto type = node_.captureType();
    v4l2_requestbuffers request{};
    request.count = buffers;
    request.type = type;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &request) != 0) {
        return failure("VIDIOC_REQBUFS");
    }
    // Set as soon as buffers exist, so that stop() releases them even if a later step fails. The
    // loop below uses request.count, which the driver may have changed from the number asked for.
    requested_ = true;
    for (unsigned index = 0; index < request.count; ++index) {
        v4l2_plane planes[VIDEO_MAX_PLANES]{};
        v4l2_buffer buffer{};
        buffer.index = index;
        buffer.type = type;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (node_.isMultiplanar()) {
            buffer.m.planes = planes;
            // For multi-planar queues this is the number of entries in the planes array, not a
            // size in bytes.
            buffer.length = VIDEO_MAX_PLANES;
        }
        if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) != 0) {
            return failure("VIDIOC_QUERYBUF");
        }
        const std::size_t length = node_.isMultiplanar() ? planes[0].length : buffer.length;
        const auto offset = node_.isMultiplanar() ? planes[0].m.mem_offset : buffer.m.offset;
        void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                            static_cast<off_t>(offset));
        if (data == MAP_FAILED) {
            return failure("mmap");
        }
        // Recorded before queueing, so a failed QBUF still gets unmapped. Buffers are added in
        // index order, so position and buffer index agree, which next() relies on.
        mappings_.emplace_back(data, length);
        // Keeps both lists the same length. A fill of 170 with two buffers goes from {170} to
        // {170} to {170, 170}; a plain start goes from {} to {-1} to {-1, -1}.
        fills_.resize(mappings_.size());
        fills_.back() = fill;
        // The fill must come before QBUF, as the driver may write to the buffer once it is queued.
        if (fill >= 0)
            std::memset(data, fill, length);
        if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0) {
            return failure("VIDIOC_QBUF");
        }
    }
    int streamType = type;
    if (xioctl(fd_.get(), VIDIOC_STREAMON, &streamType) != 0) {
        return failure("VIDIOC_STREAMON");
    }
    streaming_ = true;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult RawStream::next(Frame& frame, int timeoutMs) {
    pollfd waiter{fd_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&waiter, 1, timeoutMs);
    } while (ready == -1 && errno == EINTR);
    if (ready < 0) {
        return failure("poll");
    }
    if (ready == 0) {
        // poll() sets no errno on a timeout, so this value is supplied to let callers tell a
        // silent camera from a failed call.
        error_ = ETIMEDOUT;
        return ::testing::AssertionFailure()
               << "no frame from " << node_.devPath << " within " << timeoutMs << " ms";
    }
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    v4l2_buffer buffer{};
    buffer.type = node_.captureType();
    buffer.memory = V4L2_MEMORY_MMAP;
    if (node_.isMultiplanar()) {
        buffer.m.planes = planes;
        buffer.length = VIDEO_MAX_PLANES;
    }
    // A device error also wakes poll(), so it shows up here with its own errno, such as EIO after
    // a fatal streaming error or ENODEV after an unplug.
    if (xioctl(fd_.get(), VIDIOC_DQBUF, &buffer) != 0) {
        return failure("VIDIOC_DQBUF");
    }
    const std::uint32_t used = node_.isMultiplanar() ? planes[0].bytesused : buffer.bytesused;
    const auto& mapping = mappings_.at(buffer.index);
    const auto* data = static_cast<const std::uint8_t*>(mapping.first);
    frame.index = buffer.index;
    frame.sequence = buffer.sequence;
    frame.flags = buffer.flags;
    frame.timestamp = buffer.timestamp;
    frame.dataOffset = node_.isMultiplanar() ? planes[0].data_offset : 0;
    // Copies before the buffer is queued again, since the driver may then overwrite it. The copy
    // is capped at the mapped length, whatever byte count the driver reports.
    frame.bytes.assign(data, data + std::min<std::size_t>(used, mapping.second));
    frame.fill = fills_.at(buffer.index);
    if (frame.fill >= 0) {
        // Flips between two patterns: 170 becomes 85, then 170 again. The cast matters, as ~170 is
        // -171 as an int and a negative entry means "not filled". The frame keeps the old value,
        // which is what the buffer held while the driver filled it.
        fills_[buffer.index] = static_cast<std::uint8_t>(~frame.fill);
        std::memset(mapping.first, fills_[buffer.index], mapping.second);
    }
    if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) != 0) {
        return failure("VIDIOC_QBUF");
    }
    return ::testing::AssertionSuccess();
}

// Streaming ends first, then the mappings go, then the buffers are freed, because a driver may
// refuse to free buffers that are still mapped. The flags and cleared lists make a second call do
// nothing.
void RawStream::stop() {
    if (!fd_) {
        return;
    }
    if (streaming_) {
        int type = node_.captureType();
        // Results are ignored here and below: on an unplugged node these calls fail, and the rest
        // must still be released.
        xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
        streaming_ = false;
    }
    for (const auto& [data, length] : mappings_) {
        ::munmap(data, length);
    }
    mappings_.clear();
    fills_.clear();
    if (requested_) {
        // The count stays zero, which frees all buffers and lets another descriptor set the format
        // or request its own.
        v4l2_requestbuffers request{};
        request.type = node_.captureType();
        request.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_.get(), VIDIOC_REQBUFS, &request);
        requested_ = false;
    }
}

void VividTest::SetUp() {
    if (present()) {
        return;
    }
    // Inside the VM vivid is loaded before the tests start: gone means a fault, not a skip.
    if (const char* required = std::getenv("CAMTAP_VIVID_REQUIRED");
        required && *required && std::string(required) != "0") {
        // Returns from SetUp, so the skip below is not reached. An unset or empty variable, or
        // "0", leads to the skip instead; "1" leads here.
        GTEST_FAIL() << "vivid has no capture node, but CAMTAP_VIVID_REQUIRED is set";
    }
    // Skipping in SetUp keeps the test body from running.
    GTEST_SKIP() << kSkipReason;
}

} // namespace vivid
