// The sample pool of an output pin: a fixed set of media samples allocated at commit time and
// recycled when their last reference goes, so that streaming allocates nothing.
#pragma once

#include "core/mutex.h"
#include "core/object.h"
#include "graph/media_sample.h"
#include "win32/dshow.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// GetBuffer flag: fail at once instead of waiting for a sample to come back.
constexpr DWORD kGetBufferNoWait = 0x4;

class MemAllocator;

// A sample of the pool; the pool's lock hands it from one holder to the next.
class MediaSample final : public SampleBase {
  public:
    MediaSample(MemAllocator& owner, BYTE* buffer, long size);

    // Unique among all samples ever made. A pool makes new samples whenever it allocates its
    // memory, so a producer that remembers what it left in a buffer keys that on the serial.
    std::uint64_t serial() const { return serial_; }

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG Release() override;

    HRESULT GetPointer(BYTE** buffer) override;
    long GetSize() override { return size_; }

  private:
    friend class MemAllocator;

    MemAllocator& owner_;
    const std::uint64_t serial_;
    BYTE* const buffer_;
    const long size_;
};

class MemAllocator final : public IMemAllocator, public TrackedObject {
  public:
    MemAllocator() : TrackedObject("MemAllocator") {}
    ~MemAllocator() override;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    PLATFORM_TRACKED_REFCOUNT

    HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
    HRESULT GetProperties(ALLOCATOR_PROPERTIES* properties) override;
    HRESULT Commit() override;
    HRESULT Decommit() override;
    HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                      DWORD flags) override;
    HRESULT ReleaseBuffer(IMediaSample* sample) override;

    // Untraced forms for the pins.
    HRESULT setProperties(const ALLOCATOR_PROPERTIES& request);
    HRESULT commit();
    void decommit();
    HRESULT getBuffer(MediaSample** sample, DWORD flags);

  private:
    friend class MediaSample;
    void recycle(MediaSample* sample);

    Mutex mutex_;
    std::condition_variable returned_; // a sample came back, or the pool decommitted
    ALLOCATOR_PROPERTIES properties_ PLATFORM_GUARDED_BY(mutex_) = {};
    bool propertiesSet_ PLATFORM_GUARDED_BY(mutex_) = false;
    bool committed_ PLATFORM_GUARDED_BY(mutex_) = false;
    bool stale_ PLATFORM_GUARDED_BY(mutex_) = true;   // the samples do not fit properties_
    int outstanding_ PLATFORM_GUARDED_BY(mutex_) = 0; // samples handed out
    // Left uninitialised so that buffers a synchronous chain never touches stay unmapped.
    // Replaced only with none outstanding.
    std::unique_ptr<BYTE[]> memory_ PLATFORM_GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<MediaSample>> samples_ PLATFORM_GUARDED_BY(mutex_); // as memory_
    // Capacity reserved for every sample.
    std::vector<MediaSample*> free_ PLATFORM_GUARDED_BY(mutex_);
};

} // namespace platform
