// What every media sample carries for whoever holds it: its reference count, the length of its
// data, its times and media times, its flags and a format change. A sample class adds where its
// bytes are and where it goes when its last reference does.
#pragma once

#include "win32/dshow.h"

#include <atomic>

namespace platform {

// Its fields are touched only by the thread that holds the sample; whatever hands it from one
// holder to the next orders the accesses.
class SampleBase : public IMediaSample {
  public:
    ULONG AddRef() override { return static_cast<ULONG>(refs_.fetch_add(1) + 1); }

    HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
    HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override;
    HRESULT IsSyncPoint() override { return syncPoint_ ? S_OK : S_FALSE; }
    HRESULT SetSyncPoint(BOOL isSyncPoint) override;
    HRESULT IsPreroll() override { return preroll_ ? S_OK : S_FALSE; }
    HRESULT SetPreroll(BOOL isPreroll) override;
    long GetActualDataLength() override { return actualLength_; }
    // Up to GetSize().
    HRESULT SetActualDataLength(long length) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE** type) override;
    HRESULT SetMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT IsDiscontinuity() override { return discontinuity_ ? S_OK : S_FALSE; }
    HRESULT SetDiscontinuity(BOOL discontinuity) override;
    HRESULT GetMediaTime(LONGLONG* start, LONGLONG* end) override;
    HRESULT SetMediaTime(LONGLONG* start, LONGLONG* end) override;

  protected:
    SampleBase() = default;
    ~SampleBase();
    SampleBase(const SampleBase&) = delete;
    SampleBase& operator=(const SampleBase&) = delete;

    // A fresh hand-out: one reference, no data, no times, no flags, no format change.
    void reset();
    // Drops one reference; the references left.
    long dropReference() { return refs_.fetch_sub(1) - 1; }

    long actualLength_ = 0;

  private:
    std::atomic<long> refs_{0};
    REFERENCE_TIME start_ = 0, end_ = 0;
    bool hasTime_ = false, hasEnd_ = false;
    LONGLONG mediaStart_ = 0, mediaEnd_ = 0;
    bool hasMediaTime_ = false;
    bool syncPoint_ = false, preroll_ = false, discontinuity_ = false;
    AM_MEDIA_TYPE* type_ = nullptr; // a format change carried by the sample (task memory)
};

} // namespace platform
