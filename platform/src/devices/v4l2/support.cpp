/*
 * Turns what V4L2 reports into the terms DirectShow code uses, without keeping a device open. A
 * directory scan filters video nodes through a query supplied by the caller and gives the accepted
 * ones names and ids. One static table ties V4L2 pixel formats to media subtypes; the size and
 * media type calculations both look formats up there, so they agree on what is compressed and how
 * long a tight row is. The frame selector carries the run's start and the last delivered sequence
 * from batch to batch, so it has to be restarted before the first batch of a run.
 */
#include "devices/v4l2/support.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

// ---- Enumeration ----

bool isCaptureNode(std::uint32_t capabilities, std::uint32_t deviceCaps) {
    // The capabilities word covers the whole physical device, while deviceCaps describes the
    // opened node and is valid only when V4L2_CAP_DEVICE_CAPS is set. Testing the wider word would
    // let a card's VBI node pass because a sibling node captures video.
    std::uint32_t caps = (capabilities & V4L2_CAP_DEVICE_CAPS) ? deviceCaps : capabilities;
    constexpr std::uint32_t capture = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    constexpr std::uint32_t refused =
        V4L2_CAP_TOUCH | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE | V4L2_CAP_VIDEO_M2M |
        V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_VBI_OUTPUT | V4L2_CAP_SLICED_VBI_OUTPUT |
        V4L2_CAP_SDR_OUTPUT | V4L2_CAP_META_OUTPUT;
    // A metadata node has META_CAPTURE and no video capture, so the first test refuses it.
    return (caps & capture) != 0 && (caps & V4L2_CAP_STREAMING) != 0 && (caps & refused) == 0;
}

namespace {

// A file that cannot be opened gives an empty string, which the scan takes as its cue to use the
// node name.
std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// "video12" -> 12; -1 for every other name (vbi0, v4l-touch0, v4l-subdev0, radio0, swradio0).
int videoNumber(const char* name) {
    if (std::strncmp(name, "video", 5) != 0 || name[5] == '\0')
        return -1;
    int number = 0;
    for (const char* c = name + 5; *c; ++c) {
        // The bound is tested before the multiplication, so number is at most 100000 there and the
        // result at most 1000009, well inside int.
        if (*c < '0' || *c > '9' || number > 100000)
            return -1;
        number = number * 10 + (*c - '0');
    }
    return number;
}

// A fixed-size field may be filled to its last byte without a terminator, so strnlen stops at
// size.
std::string terminated(const __u8* text, size_t size) {
    return std::string(reinterpret_cast<const char*>(text),
                       strnlen(reinterpret_cast<const char*>(text), size));
}

} // namespace

std::vector<CaptureNode> scanCaptureNodes(const std::string& sysfsRoot, const std::string& devRoot,
                                          const QueryCapability& query) {
    std::vector<std::pair<int, std::string>> entries;
    std::string classDir = sysfsRoot + "/class/video4linux";
    // A class directory that cannot be opened leaves the list empty, so the caller sees no nodes
    // and no error.
    if (DIR* dir = opendir(classDir.c_str())) {
        while (dirent* entry = readdir(dir)) {
            int number = videoNumber(entry->d_name);
            if (number >= 0)
                entries.emplace_back(number, entry->d_name);
        }
        closedir(dir);
    }
    // readdir promises no order. The pairs compare by number first, so video2 precedes video10,
    // and the suffixes given to equal cards below follow node order.
    std::sort(entries.begin(), entries.end());

    std::vector<CaptureNode> nodes;
    std::map<std::string, int> seen; // card name -> nodes named after it so far
    for (const auto& [number, name] : entries) {
        CaptureNode node;
        node.number = number;
        node.node = devRoot + "/" + name;
        std::optional<NodeCapability> capability = query(node.node);
        if (!capability || !isCaptureNode(capability->capabilities, capability->deviceCaps))
            continue;
        node.sysfsName = firstLine(classDir + "/" + name + "/name");
        if (node.sysfsName.empty())
            node.sysfsName = name;
        node.busInfo = capability->busInfo;
        // Counted after the capability test, so refused nodes use up no number: two accepted nodes
        // with the card "Cam" become "Cam" and "Cam #2".
        int count = ++seen[capability->card];
        node.friendlyName =
            count == 1 ? capability->card : capability->card + " #" + std::to_string(count);
        node.stableId = "v4l2:" + node.busInfo + "/" + node.sysfsName;
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::optional<NodeCapability> queryNode(const std::string& node) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    v4l2_capability capability = {};
    int result;
    // A signal can interrupt the call, so EINTR repeats it; other failures leave the loop, and the
    // descriptor is closed before the result is judged.
    do
        result = ::ioctl(fd, VIDIOC_QUERYCAP, &capability);
    while (result < 0 && errno == EINTR);
    ::close(fd);
    if (result < 0)
        return std::nullopt;
    NodeCapability found;
    found.capabilities = capability.capabilities;
    found.deviceCaps = capability.device_caps;
    found.card = terminated(capability.card, sizeof capability.card);
    found.busInfo = terminated(capability.bus_info, sizeof capability.bus_info);
    return found;
}

// ---- Formats ----

namespace {

// Row order matters: fourccsFor returns matches in this order, so MJPEG comes before JPEG and
// BGR24 before RGB24. For the planar formats, bytesPerPixel counts the luma plane alone, and
// wholeFrameBytes adds the chroma itself.
const PixelLayout layouts[] = {
    {V4L2_PIX_FMT_YUYV, &MEDIASUBTYPE_YUY2, 16, fourCC('Y', 'U', 'Y', '2'), 2, false},
    {V4L2_PIX_FMT_UYVY, &MEDIASUBTYPE_UYVY, 16, fourCC('U', 'Y', 'V', 'Y'), 2, false},
    {V4L2_PIX_FMT_MJPEG, &MEDIASUBTYPE_MJPG, 24, fourCC('M', 'J', 'P', 'G'), 0, true},
    {V4L2_PIX_FMT_JPEG, &MEDIASUBTYPE_MJPG, 24, fourCC('M', 'J', 'P', 'G'), 0, true},
    {V4L2_PIX_FMT_BGR24, &MEDIASUBTYPE_RGB24, 24, BI_RGB, 3, false},
    {V4L2_PIX_FMT_RGB24, &MEDIASUBTYPE_RGB24, 24, BI_RGB, 3, false},
    {V4L2_PIX_FMT_NV12, &MEDIASUBTYPE_NV12, 12, fourCC('N', 'V', '1', '2'), 1, false},
    {V4L2_PIX_FMT_YUV420, &MEDIASUBTYPE_I420, 12, fourCC('I', '4', '2', '0'), 1, false},
    {V4L2_PIX_FMT_GREY, &MEDIASUBTYPE_Y800, 8, fourCC('Y', '8', '0', '0'), 1, false},
};

} // namespace

// The pointer refers to the static table, so callers may keep it and must not free it.
const PixelLayout* pixelLayout(std::uint32_t fourcc) {
    for (const PixelLayout& layout : layouts)
        if (layout.fourcc == fourcc)
            return &layout;
    return nullptr;
}

std::vector<std::uint32_t> fourccsFor(const GUID& subtype) {
    std::vector<std::uint32_t> found;
    for (const PixelLayout& layout : layouts)
        if (*layout.subtype == subtype)
            found.push_back(layout.fourcc);
    return found;
}

REFERENCE_TIME timePerFrame(std::uint32_t numerator, std::uint32_t denominator) {
    if (numerator == 0 || denominator == 0)
        return 0;
    // Adding a half before the truncating cast rounds to the nearest 100 ns unit: 1/30 gives
    // 333333, and 1001/30000 gives 333667.
    return static_cast<REFERENCE_TIME>(
        (static_cast<long double>(numerator) * 10000000.0L) / denominator + 0.5L);
}

std::uint32_t wholeFrameBytes(const FrameFormat& format) {
    const PixelLayout* layout = pixelLayout(format.pixelformat);
    if (!layout || layout->compressed)
        return 0;
    // The stride is never below a tight row, even if bytesperline is zero: YUYV at 640x480 then
    // needs 1280 * 480 = 614400 bytes. The 64-bit operands keep the products from wrapping at 32
    // bits.
    std::uint64_t stride = std::max<std::uint64_t>(
        format.bytesperline, std::uint64_t(format.width) * layout->bytesPerPixel);
    std::uint64_t lumaBytes = stride * format.height;
    // Chroma has half the rows, rounded up for odd heights. NV12 at 640x480 with a stride of 640
    // adds 640 * 240 to 307200, which makes 460800; YUV420 reaches the same total with two planes
    // of 320 * 240.
    std::uint64_t chromaRows = (format.height + 1) / 2;
    std::uint64_t bytes = lumaBytes;
    if (format.pixelformat == V4L2_PIX_FMT_NV12)
        bytes += stride * chromaRows;
    else if (format.pixelformat == V4L2_PIX_FMT_YUV420)
        bytes += 2 * ((stride + 1) / 2) * chromaRows; // as the converter reads the planes
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, UINT32_MAX));
}

MediaType describeFrameFormat(const FrameFormat& format) {
    const PixelLayout* layout = pixelLayout(format.pixelformat);
    if (!layout || format.width == 0 || format.height == 0 || format.width > INT32_MAX ||
        format.height > INT32_MAX)
        return {};
    LONG width = static_cast<LONG>(format.width);
    LONG height = static_cast<LONG>(format.height);
    VIDEOINFOHEADER info = {};
    LONG codedWidth = width;
    if (!layout->compressed) {
        std::uint64_t tight = std::uint64_t(format.width) * layout->bytesPerPixel;
        if (format.bytesperline > tight) {
            // Rows wider than the picture: the stride in pixels, and the picture inside it.
            if (format.bytesperline % layout->bytesPerPixel != 0)
                return {};
            // For a YUYV picture 640 pixels wide in rows of 1312 bytes, biWidth becomes 656 while
            // the rectangles stay 640 wide, so a receiver can step over the padding.
            codedWidth = static_cast<LONG>(format.bytesperline / layout->bytesPerPixel);
            info.rcSource = {0, 0, width, height};
            info.rcTarget = info.rcSource;
        }
    }
    info.AvgTimePerFrame = timePerFrame(format.intervalNumerator, format.intervalDenominator);
    // An unknown interval gives 0 and must not be divided by, so the bit rate then stays 0. For
    // 614400 bytes every 333333 units it is 147456147; larger results are capped to fit the DWORD.
    if (info.AvgTimePerFrame > 0)
        info.dwBitRate =
            static_cast<DWORD>(std::min(static_cast<double>(format.sizeimage) * 8.0 * 1e7 /
                                            static_cast<double>(info.AvgTimePerFrame),
                                        static_cast<double>(UINT32_MAX)));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = codedWidth;
    // Comparing addresses is enough because the table stores this very address for both RGB rows.
    bool topDown = layout->subtype == &MEDIASUBTYPE_RGB24;
    info.bmiHeader.biHeight = topDown ? -height : height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = layout->bitCount;
    info.bmiHeader.biCompression = layout->compression;
    info.bmiHeader.biSizeImage = format.sizeimage;

    AM_MEDIA_TYPE type = {};
    type.majortype = MEDIATYPE_Video;
    type.subtype = *layout->subtype;
    type.bFixedSizeSamples = layout->compressed ? FALSE : TRUE;
    type.bTemporalCompression = FALSE;
    type.lSampleSize = layout->compressed ? 0 : format.sizeimage;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof info;
    type.pbFormat = reinterpret_cast<BYTE*>(&info);
    return MediaType(type);
}

// ---- Dequeued buffers ----

void FrameSelector::restart(std::int64_t startNs) {
    startNs_ = startNs;
    lastDelivered_.reset();
}

bool FrameSelector::usable(const DequeuedBuffer& buffer) const {
    if (buffer.flags & V4L2_BUF_FLAG_ERROR)
        return false;
    // Clipping to the mapped size comes first, and the offset is checked before it is subtracted,
    // since an offset beyond the used bytes would wrap the unsigned length to a huge value.
    std::uint32_t used = std::min(buffer.bytesused, buffer.capacity);
    if (buffer.dataOffset > used)
        return false;
    std::uint32_t length = used - buffer.dataOffset;
    return minimumBytes_ == 0 ? length > 0 : length >= minimumBytes_;
}

FrameChoice FrameSelector::choose(const DequeuedBuffer* buffers, std::size_t count,
                                  std::int64_t nowNs) {
    FrameChoice choice;
    // Buffers come in dequeue order, so walking backwards finds the newest usable one and stops
    // there.
    for (std::size_t i = count; i-- > 0;) {
        if (usable(buffers[i])) {
            choice.deliver = static_cast<int>(i);
            break;
        }
    }
    // lastDelivered_ stays as it was, so the sequence gap left by a wholly unusable batch shows up
    // as a discontinuity on the next delivered frame.
    if (choice.deliver < 0)
        return choice;
    const DequeuedBuffer& chosen = buffers[choice.deliver];
    // Any frame the receiver did not get (lost by the driver, broken, or stale) breaks the run.
    choice.discontinuity = !lastDelivered_ || chosen.sequence != *lastDelivered_ + 1;
    // If 7 went out last and a batch holds 8 and 9, then 9 is chosen and marked because 8 was
    // expected; 10 then follows unmarked. The unsigned addition also lets sequence 0 follow
    // UINT32_MAX without a mark.
    lastDelivered_ = chosen.sequence;
    choice.offset = chosen.dataOffset;
    std::uint32_t length = std::min(chosen.bytesused, chosen.capacity) - chosen.dataOffset;
    // A raw frame is one frame, whatever part of its buffer the driver counts as used.
    if (minimumBytes_ > 0)
        length = std::min(length, minimumBytes_);
    choice.length = static_cast<long>(std::min<std::uint32_t>(length, INT32_MAX));
    bool monotonic =
        (chosen.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
        chosen.timestampNs > 0;
    std::int64_t at = monotonic ? chosen.timestampNs : nowNs;
    // A driver's clock may say anything: a time before the run's start is its start, and no
    // difference or end wraps.
    std::int64_t since = 0;
    if (__builtin_sub_overflow(at, startNs_, &since))
        since = at > startNs_ ? INT64_MAX : 0;
    // Nanoseconds become 100 ns units: a frame stamped 40000000 ns after the start begins at
    // 400000.
    choice.start = std::max<std::int64_t>(0, since) / 100;
    // A negative frame time counts as 0, so the end is never before the start; with an unknown
    // frame time the two are equal.
    if (__builtin_add_overflow(choice.start, std::max<REFERENCE_TIME>(frameTime_, 0), &choice.end))
        choice.end = INT64_MAX;
    return choice;
}

// ---- Errors ----

HRESULT hresultFromErrno(int error) {
    switch (error) {
    // Reached when a call failed without setting errno; a plain conversion of 0 would read as
    // success.
    case 0:
        return E_FAIL;
    case ENOMEM:
        return E_OUTOFMEMORY;
    case EINVAL:
        return E_INVALIDARG;
    case EACCES:
    case EPERM:
        return E_ACCESSDENIED;
    // The Win32 errors of the same meaning, as an HRESULT carries them (FACILITY_WIN32).
    case EBUSY:
        return MAKE_HRESULT_FROM_BITS(0x800700AAu); // ERROR_BUSY
    // These three share one result because each means that the device or its node is not there.
    case ENODEV:
    case ENXIO:
    case ENOENT:
        return MAKE_HRESULT_FROM_BITS(0x8007048Fu); // ERROR_DEVICE_NOT_CONNECTED
    case EIO:
        return MAKE_HRESULT_FROM_BITS(0x8007045Du); // ERROR_IO_DEVICE
    default:
        return E_FAIL;
    }
}

} // namespace platform
