// One run's hold on a V4L2 node: its descriptor, the driver's buffers mapped into memory, and
// those buffers as media samples that go downstream without a copy.
#pragma once

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "devices/v4l2/formats.h"
#include "devices/v4l2/frame_selector.h"
#include "devices/v4l2/kernel.h"
#include "devices/v4l2/node.h"
#include "graph/media_sample.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace platform {

class CaptureStream;

// A mapped driver buffer as a media sample. The streaming thread fills in its fields before it
// hands the sample on; the holder of the last reference gives the buffer back to the driver.
//
// A compressed frame is copied out of the mapping when it is handed out: a loopback driver's
// writer goes round its few buffers whether or not a reader still holds one, and would change
// the frame under the decoder. A compressed frame is small beside its decode; raw frames go
// downstream in place.
class MappedSample final : public SampleBase {
  public:
    MappedSample(std::uint32_t index, BYTE* base, long length, bool copied)
        : index_(index), base_(base), length_(length),
          copy_(copied ? static_cast<size_t>(length) : 0) {}

    // The streaming thread, on a sample nobody holds.
    void prepare(std::shared_ptr<CaptureStream> stream, std::uint32_t offset, long length) {
        reset();
        keep_ = std::move(stream);
        offset_ = std::min<std::uint32_t>(offset, static_cast<std::uint32_t>(length_));
        actualLength_ = std::min(length, length_ - static_cast<long>(offset_));
        if (!copy_.empty())
            std::memcpy(copy_.data(), base_ + offset_, static_cast<size_t>(actualLength_));
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IMediaSample) {
            AddRef();
            *object = static_cast<IMediaSample*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG Release() override;

    HRESULT GetPointer(BYTE** buffer) override {
        if (!buffer)
            return E_POINTER;
        *buffer = copy_.empty() ? base_ + offset_ : copy_.data();
        return S_OK;
    }
    long GetSize() override { return length_ - static_cast<long>(offset_); }

  private:
    const std::uint32_t index_;
    BYTE* const base_;
    const long length_;
    std::vector<BYTE> copy_; // compressed formats: the frame, apart from the driver's buffer
    // Whoever holds the sample (the streaming thread, then the filters downstream while they
    // have it).
    std::shared_ptr<CaptureStream> keep_; // the mappings stay while the sample is out
    std::uint32_t offset_ = 0;
};

// One run's hold on the node: its fd, the driver's buffers mapped into memory and their
// samples. Made when the filter leaves Stopped; gone (unmapped, buffers freed, fd closed) once
// the filter stopped and the last sample came back.
class CaptureStream : public std::enable_shared_from_this<CaptureStream> {
  public:
    CaptureStream(std::shared_ptr<V4l2Device> device, int fd)
        : device_(std::move(device)), fd_(fd), type_(device_->bufferType()) {}

    ~CaptureStream();

    // Opens the node with the device's format and maps its buffers; on failure nothing stays
    // open or mapped.
    static HRESULT open(const std::shared_ptr<V4l2Device>& device,
                        std::shared_ptr<CaptureStream>* stream) {
        stream->reset();
        int fd = device->open();
        if (fd < 0)
            return hresultFromErrno(errno);
        auto made = std::make_shared<CaptureStream>(device, fd);
        HRESULT hr = made->prepareShared(device->format());
        if (SUCCEEDED(hr))
            *stream = std::move(made);
        return hr;
    }

    const FrameFormat& format() const { return format_; }
    int fd() const { return fd_; }
    size_t bufferCount() {
        MutexLock lock(mutex_);
        return buffers_.size();
    }
    std::int64_t startNs() const { return startNs_; }

    // Every buffer not downstream goes to the driver; then STREAMON.
    HRESULT start();

    // STREAMOFF: the driver gives every queued buffer back.
    void halt();

    // A fatal streaming error: halt and start again. The run keeps its start time.
    HRESULT restart();

    // The streaming thread: false with `error` 0 when no buffer is ready (or the one the
    // driver gave is still downstream), else errno.
    bool dequeue(DequeuedBuffer& dequeued, int* error);

    // Back to the driver if the stream runs, else kept for the next start.
    void requeue(std::uint32_t index);

    // The streaming thread: the buffer as a sample with one reference.
    MappedSample* handOut(std::uint32_t index, std::uint32_t offset, long length);

  private:
    struct Buffer {
        void* start = MAP_FAILED;
        size_t length = 0;
        bool queued = false; // mutex_: with the driver
        bool held = false;   // mutex_: dequeued and not yet given back
    };

    // Before the stream is shared; locked all the same, so that its fields are checked.
    HRESULT prepareShared(const FrameFormat& wanted);

    HRESULT prepare(const FrameFormat& wanted) PLATFORM_REQUIRES(mutex_);
    // After REQBUFS: the driver's format is still format_, or the line saying it changed.
    HRESULT checkFormatKept() PLATFORM_REQUIRES(mutex_);

    // A refused buffer is offered once more (a driver may refuse one QBUF
    // and take the next); refused again, the stream goes on with the others.
    void queue(std::uint32_t index) PLATFORM_REQUIRES(mutex_);

    void haltLocked() PLATFORM_REQUIRES(mutex_);

    const std::shared_ptr<V4l2Device> device_;
    const int fd_;
    const std::uint32_t type_;
    // Written by prepare() before the stream is shared, then fixed.
    FrameFormat format_;
    bool ownsQueue_ = false;
    std::vector<std::unique_ptr<MappedSample>> samples_;
    std::int64_t startNs_ = 0; // mutex_ (written by start(); the streaming thread reads it
                               // after start() returned)

    // Taken by the filter's thread (start, halt), the streaming thread (dequeue, requeue) and
    // whichever thread drops a sample's last reference (requeue). Every ioctl under it is
    // non-blocking.
    Mutex mutex_;
    bool streaming_ PLATFORM_GUARDED_BY(mutex_) = false;
    // The mappings are fixed after prepare().
    std::vector<Buffer> buffers_ PLATFORM_GUARDED_BY(mutex_);
};

} // namespace platform
