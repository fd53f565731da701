#include "devices/v4l2/capture_stream.h"

#include "devices/v4l2/fault_lines.h"
#include "devices/v4l2/kernel.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace platform {

namespace {

// Only a wish: the driver may grant another number, and prepare() goes by what it wrote back.
constexpr unsigned kBuffersAsked = 4;

// The driver's format is the one asked for: same layout, and room for its frame.
bool sameFormat(const FrameFormat& got, const FrameFormat& wanted) {
    return got.pixelformat == wanted.pixelformat && got.width == wanted.width &&
           got.height == wanted.height && got.bytesperline == wanted.bytesperline &&
           got.sizeimage >= wanted.sizeimage;
}

} // namespace

// Also cleans up after a prepare() that failed halfway. No lock is taken, since the last owner is
// gone and no sample can be out.
CaptureStream::~CaptureStream() {
    // Entries that prepare() never reached still hold MAP_FAILED and are skipped.
    for (Buffer& buffer : buffers_)
        if (buffer.start != MAP_FAILED)
            ::munmap(buffer.start, buffer.length);
    // A count of zero frees the driver's buffers. It comes after the unmapping, because a driver
    // may refuse to free buffers that are still mapped, and only if this descriptor was granted
    // them.
    if (ownsQueue_) {
        v4l2_requestbuffers request = {};
        request.count = 0;
        request.type = type_;
        request.memory = V4L2_MEMORY_MMAP;
        xioctl(fd_, VIDIOC_REQBUFS, &request); // ENODEV after an unplug: nothing to free
    }
    ::close(fd_);
}

HRESULT CaptureStream::start() {
    MutexLock lock(mutex_);
    for (std::uint32_t i = 0; i < buffers_.size(); ++i)
        if (!buffers_[i].queued && !buffers_[i].held)
            queue(i);
    int type = static_cast<int>(type_);
    if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
        int error = errno;
        if (error == ENOSPC)
            std::fputs(
                bandwidthLine(device_->node().friendlyName, device_->node().node, format_).c_str(),
                stderr);
        else
            device_->report("VIDIOC_STREAMON", error);
        return hresultFromErrno(error);
    }
    streaming_ = true;
    if (startNs_ == 0)
        startNs_ = monotonicNs();
    return S_OK;
}

void CaptureStream::halt() {
    MutexLock lock(mutex_);
    haltLocked();
}

HRESULT CaptureStream::restart() {
    {
        // The lock ends with this block because start() takes the same mutex. A sample released in
        // between finds streaming_ false, so its buffer stays idle and start() queues it.
        MutexLock lock(mutex_);
        haltLocked();
    }
    return start();
}

bool CaptureStream::dequeue(DequeuedBuffer& dequeued, int* error) {
    *error = 0;
    v4l2_plane planes[VIDEO_MAX_PLANES] = {};
    v4l2_buffer buffer = {};
    buffer.type = type_;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (multiPlanar(type_)) {
        buffer.m.planes = planes;
        buffer.length = VIDEO_MAX_PLANES;
    }
    MutexLock lock(mutex_);
    if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
        *error = errno == EAGAIN ? 0 : errno;
        return false;
    }
    if (buffer.index >= buffers_.size()) {
        *error = EINVAL;
        return false;
    }
    // A loopback driver hands out its buffers whether or not the reader gave them back: one
    // whose sample is still downstream is passed over, and its frame with it.
    if (buffers_[buffer.index].held)
        return false;
    buffers_[buffer.index].queued = false;
    buffers_[buffer.index].held = true;
    dequeued.index = buffer.index;
    dequeued.capacity =
        static_cast<std::uint32_t>(std::min<size_t>(buffers_[buffer.index].length, UINT32_MAX));
    dequeued.flags = buffer.flags;
    dequeued.sequence = buffer.sequence;
    dequeued.timestampNs = timevalNs(buffer.timestamp);
    if (multiPlanar(type_)) {
        dequeued.bytesused = planes[0].bytesused;
        dequeued.dataOffset = planes[0].data_offset;
    } else {
        dequeued.bytesused = buffer.bytesused;
        dequeued.dataOffset = 0;
    }
    return true;
}

void CaptureStream::requeue(std::uint32_t index) {
    MutexLock lock(mutex_);
    if (index >= buffers_.size())
        return;
    // Cleared even when the stream is halted: the buffer is then idle, and the next start() picks
    // it up.
    buffers_[index].held = false;
    if (streaming_)
        queue(index);
}

MappedSample* CaptureStream::handOut(std::uint32_t index, std::uint32_t offset, long length) {
    // Samples are made once in prepare(), at the same index as their buffer, so handing one out
    // allocates nothing. The buffer must be dequeued and its sample unreferenced.
    MappedSample* sample = samples_[index].get();
    sample->prepare(shared_from_this(), offset, length);
    return sample;
}

HRESULT CaptureStream::prepareShared(const FrameFormat& wanted) {
    MutexLock lock(mutex_);
    return prepare(wanted);
}

HRESULT CaptureStream::prepare(const FrameFormat& wanted) {
    v4l2_format set = toV4l2(wanted, type_);
    if (xioctl(fd_, VIDIOC_S_FMT, &set) < 0) {
        int error = errno;
        device_->report("VIDIOC_S_FMT", error);
        return hresultFromErrno(error);
    }
    FrameFormat got;
    if (!fromV4l2(set, got) || !sameFormat(got, wanted)) {
        std::fprintf(stderr, "camTap platform: %s (%s): the device changed its format\n",
                     device_->node().friendlyName.c_str(), device_->node().node.c_str());
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    got.intervalNumerator = wanted.intervalNumerator;
    got.intervalDenominator = wanted.intervalDenominator;
    format_ = got;
    if (wanted.intervalNumerator && wanted.intervalDenominator) {
        v4l2_streamparm parm = {};
        parm.type = type_;
        parm.parm.capture.timeperframe = {wanted.intervalNumerator, wanted.intervalDenominator};
        xioctl(fd_, VIDIOC_S_PARM, &parm); // a driver without rates keeps its own
    }

    v4l2_requestbuffers request = {};
    request.count = kBuffersAsked;
    request.type = type_;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0) {
        int error = errno;
        device_->report("VIDIOC_REQBUFS", error);
        return hresultFromErrno(error);
    }
    ownsQueue_ = true;
    if (request.count == 0) {
        device_->report("VIDIOC_REQBUFS", ENOMEM);
        return E_OUTOFMEMORY;
    }
    // Another program may set its own format between S_FMT and REQBUFS; the buffers are then
    // the driver's new format and every frame would be read as the old one. Once the buffers
    // are ours nobody else can change it, so this read is the last one needed. Failing the
    // open rather than adopting: the graph downstream was connected for the old format.
    if (HRESULT hr = checkFormatKept(); FAILED(hr))
        return hr;
    buffers_.resize(request.count);
    for (std::uint32_t i = 0; i < request.count; ++i) {
        v4l2_plane planes[VIDEO_MAX_PLANES] = {};
        v4l2_buffer buffer = {};
        buffer.index = i;
        buffer.type = type_;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (multiPlanar(type_)) {
            buffer.m.planes = planes;
            buffer.length = VIDEO_MAX_PLANES;
        }
        if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) {
            int error = errno;
            device_->report("VIDIOC_QUERYBUF", error);
            return hresultFromErrno(error);
        }
        size_t length = multiPlanar(type_) ? planes[0].length : buffer.length;
        off_t offset = multiPlanar(type_) ? planes[0].m.mem_offset : buffer.m.offset;
        // A buffer that cannot hold the format's frame would only ever bring short frames.
        if (length < wholeFrameBytes(format_)) {
            std::fprintf(stderr,
                         "camTap platform: %s (%s): %s cannot be delivered: the driver's "
                         "buffers of %zu bytes are shorter than a whole frame (%u bytes)\n",
                         device_->node().friendlyName.c_str(), device_->node().node.c_str(),
                         modeName(format_).c_str(), length, wholeFrameBytes(format_));
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, offset);
        if (start == MAP_FAILED) {
            int error = errno;
            device_->report("mmap", error);
            return hresultFromErrno(error);
        }
        buffers_[i] = {start, length, false, false};
        const PixelLayout* layout = pixelLayout(got.pixelformat);
        samples_.push_back(std::make_unique<MappedSample>(
            i, static_cast<BYTE*>(start), static_cast<long>(std::min<size_t>(length, INT32_MAX)),
            layout && layout->compressed));
    }
    return S_OK;
}

HRESULT CaptureStream::checkFormatKept() {
    v4l2_format current = {};
    current.type = type_;
    if (xioctl(fd_, VIDIOC_G_FMT, &current) < 0) {
        int error = errno;
        device_->report("VIDIOC_G_FMT", error);
        return hresultFromErrno(error);
    }
    // The layout only: whether the buffers hold a whole frame is checked on its own after this.
    FrameFormat now;
    if (fromV4l2(current, now) && now.pixelformat == format_.pixelformat &&
        now.width == format_.width && now.height == format_.height &&
        now.bytesperline == format_.bytesperline)
        return S_OK;
    std::fprintf(stderr,
                 "camTap platform: %s (%s): another program changed the format to %s while it "
                 "was opened as %s\n",
                 device_->node().friendlyName.c_str(), device_->node().node.c_str(),
                 modeName(now).c_str(), modeName(format_).c_str());
    return VFW_E_TYPE_NOT_ACCEPTED;
}

void CaptureStream::queue(std::uint32_t index) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Built anew for each attempt, since the driver may have written into the structures.
        // After two refusals the buffer stays unqueued, and a later start() offers it again.
        v4l2_plane planes[VIDEO_MAX_PLANES] = {};
        v4l2_buffer buffer = {};
        buffer.index = index;
        buffer.type = type_;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (multiPlanar(type_)) {
            buffer.m.planes = planes;
            buffer.length = 1;
        }
        if (xioctl(fd_, VIDIOC_QBUF, &buffer) == 0) {
            buffers_[index].queued = true;
            return;
        }
        int error = errno;
        if (error == ENODEV)
            return; // unplugged: the streaming thread finds out on its own
        device_->report("VIDIOC_QBUF", error);
    }
}

void CaptureStream::haltLocked() {
    if (!streaming_)
        return;
    int type = static_cast<int>(type_);
    xioctl(fd_, VIDIOC_STREAMOFF, &type); // ENODEV after an unplug: stopped all the same
    streaming_ = false;
    // STREAMOFF takes all buffers from the driver. Held ones keep their mark, as their samples are
    // still out.
    for (Buffer& buffer : buffers_)
        buffer.queued = false;
}

ULONG MappedSample::Release() {
    long left = dropReference();
    if (left == 0) {
        // The stream may go with this reference, and this sample with it: nothing of the
        // sample is touched after the requeue.
        std::shared_ptr<CaptureStream> stream = std::move(keep_);
        // The local pointer keeps the stream alive through this call. At the end of the block it
        // may be the last owner and destroy stream and sample, which is why the return below uses
        // only a local.
        stream->requeue(index_);
    }
    return static_cast<ULONG>(left);
}

} // namespace platform
