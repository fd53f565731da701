/*
 * Stores what travels with a sample from holder to holder: times, flags, data length and an
 * optional format change that the sample owns. The times sit beside has-flags, which the getters
 * test first, so old numbers may stay in the fields unseen. reset() clears the flags and frees the
 * format change, so that a reused sample brings nothing over from its last use.
 */
#include "graph/media_sample.h"

#include "graph/media_type.h"
#include "graph/results.h"

namespace platform {

SampleBase::~SampleBase() {
    deleteMediaType(type_);
}

void SampleBase::reset() {
    refs_.store(1);
    actualLength_ = 0;
    hasTime_ = hasEnd_ = hasMediaTime_ = false;
    syncPoint_ = preroll_ = discontinuity_ = false;
    deleteMediaType(type_);
    type_ = nullptr;
}

// With only a start set, say 1000, the end comes back as 1001 and the result is
// VFW_S_NO_STOP_TIME.
HRESULT SampleBase::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
    if (!start || !end)
        return E_POINTER;
    if (!hasTime_)
        return VFW_E_SAMPLE_TIME_NOT_SET;
    *start = start_;
    *end = hasEnd_ ? end_ : start_ + 1;
    return hasEnd_ ? S_OK : VFW_S_NO_STOP_TIME;
}

// A null start clears both times, even when an end is given.
HRESULT SampleBase::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) {
    hasTime_ = start != nullptr;
    hasEnd_ = start && end;
    if (start)
        start_ = *start;
    if (start && end)
        end_ = *end;
    return S_OK;
}

HRESULT SampleBase::SetSyncPoint(BOOL isSyncPoint) {
    syncPoint_ = isSyncPoint != FALSE;
    return S_OK;
}

HRESULT SampleBase::SetPreroll(BOOL isPreroll) {
    preroll_ = isPreroll != FALSE;
    return S_OK;
}

HRESULT SampleBase::SetActualDataLength(long length) {
    if (length < 0 || length > GetSize())
        return VFW_E_BUFFER_OVERFLOW;
    actualLength_ = length;
    return S_OK;
}

HRESULT SampleBase::GetMediaType(AM_MEDIA_TYPE** type) {
    if (!type)
        return E_POINTER;
    *type = nullptr;
    if (!type_)
        return S_FALSE;
    *type = createMediaType(*type_);
    return *type ? S_OK : E_OUTOFMEMORY;
}

HRESULT SampleBase::SetMediaType(AM_MEDIA_TYPE* type) {
    // The old type goes first, so running out of memory leaves the sample with no format change.
    deleteMediaType(type_);
    type_ = nullptr;
    if (!type)
        return S_OK;
    type_ = createMediaType(*type);
    return type_ ? S_OK : E_OUTOFMEMORY;
}

HRESULT SampleBase::SetDiscontinuity(BOOL discontinuity) {
    discontinuity_ = discontinuity != FALSE;
    return S_OK;
}

HRESULT SampleBase::GetMediaTime(LONGLONG* start, LONGLONG* end) {
    if (!start || !end)
        return E_POINTER;
    if (!hasMediaTime_)
        return VFW_E_MEDIA_TIME_NOT_SET;
    *start = mediaStart_;
    *end = mediaEnd_;
    return S_OK;
}

// Unlike SetTime, a start needs an end here; without one the earlier media times stay.
HRESULT SampleBase::SetMediaTime(LONGLONG* start, LONGLONG* end) {
    if (!start) {
        hasMediaTime_ = false;
        return S_OK;
    }
    if (!end)
        return E_POINTER;
    mediaStart_ = *start;
    mediaEnd_ = *end;
    hasMediaTime_ = true;
    return S_OK;
}

} // namespace platform
