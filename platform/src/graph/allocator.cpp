/*
 * Hands out a fixed set of reusable samples and takes each back when its last reference goes. The
 * calls run in the order setProperties(), commit(), getBuffer(); decommit() refuses further
 * buffers and wakes waiting threads but frees nothing. A sample's Release() leads to recycle(),
 * which puts it on the free list and wakes one waiter. One mutex guards the free list, the count
 * of samples out and the flags, and each sample out holds a reference on the pool.
 */
#include "graph/allocator.h"

#include "core/tracing.h"
#include "graph/media_type.h"
#include "graph/results.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace platform {

// ---- MediaSample ----

namespace {
// Relaxed increments are enough: the serials only have to differ, and no other data is ordered by
// them.
std::atomic<std::uint64_t> nextSampleSerial{1};
}

MediaSample::MediaSample(MemAllocator& owner, BYTE* buffer, long size)
    : owner_(owner), serial_(nextSampleSerial.fetch_add(1, std::memory_order_relaxed)),
      buffer_(buffer), size_(size) {}

HRESULT MediaSample::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&]() -> HRESULT {
        if (iid == IID_IUnknown || iid == IID_IMediaSample)
            return handOut(static_cast<IMediaSample*>(this), object);
        return E_NOINTERFACE;
    });
}

// At zero the sample is recycled, not deleted. After recycle() another thread may already own it,
// or the pool may be gone together with it, so only the local count is read from there on.
ULONG MediaSample::Release() {
    long left = dropReference();
    if (left == 0)
        owner_.recycle(this);
    return static_cast<ULONG>(left);
}

HRESULT MediaSample::GetPointer(BYTE** buffer) {
    if (!buffer)
        return E_POINTER;
    *buffer = buffer_;
    return S_OK;
}

// ---- MemAllocator ----

MemAllocator::~MemAllocator() = default;

HRESULT MemAllocator::QueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    return traced(queryInterfaceName(iid), nullptr, [&]() -> HRESULT {
        if (iid == IID_IUnknown || iid == IID_IMemAllocator)
            return handOut(static_cast<IMemAllocator*>(this), object);
        return E_NOINTERFACE;
    });
}

HRESULT MemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
    return traced("IMemAllocator::SetProperties", nullptr, [&]() -> HRESULT {
        if (!request || !actual)
            return E_POINTER;
        HRESULT hr = setProperties(*request);
        if (SUCCEEDED(hr)) {
            // setProperties() has released the lock, so it is taken again to read back the
            // adjusted values.
            MutexLock lock(mutex_);
            *actual = properties_;
        }
        return hr;
    });
}

HRESULT MemAllocator::setProperties(const ALLOCATOR_PROPERTIES& request) {
    MutexLock lock(mutex_);
    if (committed_)
        return VFW_E_ALREADY_COMMITTED;
    // A decommitted pool can still have samples downstream, and a later commit() would free their
    // memory if the properties were allowed to change now.
    if (outstanding_ != 0)
        return VFW_E_BUFFERS_OUTSTANDING;
    ALLOCATOR_PROPERTIES wanted = request;
    if (wanted.cBuffers < 1)
        wanted.cBuffers = 1;
    if (wanted.cbBuffer < 0)
        wanted.cbBuffer = 0;
    // Alignment and prefix requests are not honoured, and the caller learns this from the
    // properties it reads back.
    wanted.cbAlign = 1;
    wanted.cbPrefix = 0;
    // Asking again for the same count and size keeps the samples, their memory and their serials
    // across the next commit.
    if (!propertiesSet_ || wanted.cBuffers != properties_.cBuffers ||
        wanted.cbBuffer != properties_.cbBuffer)
        stale_ = true;
    properties_ = wanted;
    propertiesSet_ = true;
    return S_OK;
}

HRESULT MemAllocator::GetProperties(ALLOCATOR_PROPERTIES* properties) {
    return traced("IMemAllocator::GetProperties", nullptr, [&]() -> HRESULT {
        if (!properties)
            return E_POINTER;
        MutexLock lock(mutex_);
        *properties = properties_;
        return S_OK;
    });
}

HRESULT MemAllocator::Commit() {
    return traced("IMemAllocator::Commit", nullptr, [&] { return commit(); });
}

HRESULT MemAllocator::commit() {
    MutexLock lock(mutex_);
    if (!propertiesSet_)
        return VFW_E_SIZENOTSET;
    if (committed_)
        return S_OK;
    if (stale_) {
        // Only reached with nothing outstanding: SetProperties refuses otherwise.
        constexpr size_t alignment = 16;
        // Rounds the size up to a multiple of 16 so that every buffer starts aligned: 100 bytes
        // give 115 / 16 = 7, so a stride of 112. GetSize() still reports 100.
        size_t stride =
            (static_cast<size_t>(properties_.cbBuffer) + alignment - 1) / alignment * alignment;
        size_t count = static_cast<size_t>(properties_.cBuffers);
        // New samples, so new serials: what a producer knew of the old buffers goes with them.
        free_.clear();
        samples_.clear();
        memory_.reset();
        if (count > (SIZE_MAX - alignment) / stride)
            return E_OUTOFMEMORY;
        try {
            memory_ = std::make_unique_for_overwrite<BYTE[]>(stride * count + alignment);
            auto base = reinterpret_cast<std::uintptr_t>(memory_.get());
            // Moves up to the next multiple of 16: a base with remainder 8 moves by 8, one with
            // remainder 0 by (16 - 0) % 16 = 0. The extra 16 bytes allocated above cover the
            // shift.
            BYTE* first = memory_.get() + ((alignment - base % alignment) % alignment);
            samples_.reserve(count);
            // The free list never holds more than count entries, so push_back() in recycle()
            // neither allocates nor throws while streaming.
            free_.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                samples_.push_back(
                    std::make_unique<MediaSample>(*this, first + i * stride, properties_.cbBuffer));
                free_.push_back(samples_.back().get());
            }
        } catch (const std::bad_alloc&) {
            free_.clear();
            samples_.clear();
            memory_.reset();
            return E_OUTOFMEMORY; // still stale: the next commit tries again
        }
        stale_ = false;
    }
    committed_ = true;
    return S_OK;
}

HRESULT MemAllocator::Decommit() {
    return traced("IMemAllocator::Decommit", nullptr, [&] {
        decommit();
        return S_OK;
    });
}

// The memory stays until the properties change or the pool goes: a sample still held
// downstream keeps a valid buffer.
void MemAllocator::decommit() {
    {
        // The flag changes under the lock so that a thread in getBuffer() cannot miss the wake-up
        // between its check and its wait.
        MutexLock lock(mutex_);
        committed_ = false;
    }
    // Every waiter has to wake and return VFW_E_NOT_COMMITTED, so waking one would not do.
    returned_.notify_all();
}

HRESULT MemAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                DWORD flags) {
    if (!sample)
        return E_POINTER;
    *sample = nullptr;
    MediaSample* taken = nullptr;
    HRESULT hr = getBuffer(&taken, flags);
    if (SUCCEEDED(hr)) {
        if (start)
            taken->SetTime(start, end);
        *sample = taken;
    }
    return hr;
}

HRESULT MemAllocator::getBuffer(MediaSample** sample, DWORD flags) {
    *sample = nullptr;
    {
        MutexLock lock(mutex_);
        // The conditions are checked again after each wait, since a wake-up may be spurious or
        // another thread may have taken the sample. The commit check comes first: a decommitted
        // pool refuses even with samples free.
        for (;;) {
            if (!committed_)
                return VFW_E_NOT_COMMITTED;
            if (!free_.empty())
                break;
            if (flags & kGetBufferNoWait)
                return VFW_E_TIMEOUT;
            returned_.wait(lock.native());
        }
        *sample = free_.back();
        // Taken from the back, where recycle() puts samples, so the one returned last goes out
        // first. A chain that returns each sample before asking for the next keeps using the same
        // buffer.
        free_.pop_back();
        ++outstanding_;
    }
    (*sample)->reset();
    addRefTracked(); // a sample out keeps its pool alive
    return S_OK;
}

HRESULT MemAllocator::ReleaseBuffer(IMediaSample* sample) {
    // Samples come back by their own Release; a direct call only checks the argument.
    return sample ? S_OK : E_POINTER;
}

void MemAllocator::recycle(MediaSample* sample) {
    {
        MutexLock lock(mutex_);
        free_.push_back(sample);
        --outstanding_;
    }
    returned_.notify_one();
    // Drops the reference taken in getBuffer(). It may be the last one and destroy the pool, so it
    // comes after the lock is released and after the notification.
    releaseTracked();
}

} // namespace platform
