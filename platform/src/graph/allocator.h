// The sample pool of an output pin: a fixed set of media samples allocated at commit time and
// recycled when their last reference goes, so that streaming allocates nothing.
#pragma once

#include "core/mutex.h"
#include "core/object.h"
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

// A sample of the pool. Its fields are touched only by the thread that holds it; the pool's
// lock hands it from one holder to the next.
class MediaSample final : public IMediaSample {
  public:
    MediaSample(MemAllocator& owner, BYTE* buffer, long size);
    ~MediaSample();

    // Unique among all samples ever made. A pool makes new samples whenever it allocates its
    // memory, so a producer that remembers what it left in a buffer keys that on the serial.
    std::uint64_t serial() const { return serial_; }

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }
    ULONG Release() override;

    HRESULT GetPointer(BYTE** buffer) override;
    long GetSize() override { return size_; }
    HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
    HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
    HRESULT IsSyncPoint() override { return syncPoint_ ? S_OK : S_FALSE; }
    HRESULT SetSyncPoint(BOOL isSyncPoint) override;
    HRESULT IsPreroll() override { return preroll_ ? S_OK : S_FALSE; }
    HRESULT SetPreroll(BOOL isPreroll) override;
    long GetActualDataLength() override { return actualLength_; }
    HRESULT SetActualDataLength(long length) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE** type) override;
    HRESULT SetMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT IsDiscontinuity() override { return discontinuity_ ? S_OK : S_FALSE; }
    HRESULT SetDiscontinuity(BOOL discontinuity) override;
    HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;
    HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override;

  private:
    friend class MemAllocator;
    void prepare(); // a fresh hand-out: one reference, no times, no flags

    MemAllocator& owner_;
    const std::uint64_t serial_;
    std::atomic<long> refs_{0};
    BYTE* const buffer_;
    const long size_;
    long actualLength_ = 0;
    REFERENCE_TIME start_ = 0, end_ = 0;
    bool hasTime_ = false, hasEnd_ = false;
    LONGLONG mediaStart_ = 0, mediaEnd_ = 0;
    bool hasMediaTime_ = false;
    bool syncPoint_ = false, preroll_ = false, discontinuity_ = false;
    AM_MEDIA_TYPE* type_ = nullptr; // a format change carried by the sample (task memory)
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
