#include "SampleGrabberCallback.h"

#include <cmath>
#include <cstdio>
#include <cstring>

SampleGrabberCallback::SampleGrabberCallback() {
    latestLength = 0;
    expectedLength = 0;
    newFrame = false;
    bufferReady = false;
    frameBuffer = nullptr;
    sampleData = nullptr;
    InitializeCriticalSection(&frameLock);
    frameEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    keepNewest = false;
    samplesSeen = 0;
    frameNumber = 0;
    frameTime = 0;
    framesDropped = 0;
    lastMediaTime = 0;
    lastMediaTimeSet = false;
}

SampleGrabberCallback::~SampleGrabberCallback() {
    sampleData = nullptr;
    DeleteCriticalSection(&frameLock);
    CloseHandle(frameEvent);
    if (bufferReady) {
        delete[] frameBuffer;
    }
}

HRESULT SampleGrabberCallback::QueryInterface(REFIID, void** object) {
    *object = static_cast<ISampleGrabberCB*>(this);
    return S_OK;
}

ULONG SampleGrabberCallback::AddRef() {
    return 1;
}

ULONG SampleGrabberCallback::Release() {
    return 2;
}

HRESULT SampleGrabberCallback::SampleCB(double sampleTime, IMediaSample* sample) {
    samplesSeen++;
    countSkippedFrames(sample);
    if (!keepNewest && WaitForSingleObject(frameEvent, 0) == WAIT_OBJECT_0) {
        framesDropped.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }

    HRESULT hr = sample->GetPointer(&sampleData);
    if (hr != S_OK) {
        framesDropped.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }

    latestLength = static_cast<LONG>(sample->GetActualDataLength());
    if (latestLength == expectedLength) {
        EnterCriticalSection(&frameLock);
        // Only a newest-sample receiver replaces a frame nobody collected.
        if (newFrame) {
            framesDropped.fetch_add(1, std::memory_order_relaxed);
        }
        if (latestLength > 0) {
            memcpy(frameBuffer, sampleData, latestLength);
        }
        newFrame = true;
        frameNumber = samplesSeen;
        // The grabber hands the start time over in seconds.
        frameTime = llround(sampleTime * 10000000.0);
        LeaveCriticalSection(&frameLock);
        if (!keepNewest) {
            SetEvent(frameEvent);
        }
    } else {
        framesDropped.fetch_add(1, std::memory_order_relaxed);
        printf("ERROR: SampleCB() - buffer sizes do not match\n");
    }

    return S_OK;
}

void SampleGrabberCallback::countSkippedFrames(IMediaSample* sample) {
    LONGLONG start = 0;
    LONGLONG end = 0;
    if (sample->GetMediaTime(&start, &end) != S_OK) {
        return;
    }
    // Numbers that go back belong to a new run of the device: counted from there.
    if (lastMediaTimeSet && start > lastMediaTime) {
        unsigned long long step =
            static_cast<unsigned long long>(start) - static_cast<unsigned long long>(lastMediaTime);
        framesDropped.fetch_add(static_cast<unsigned long>(step - 1), std::memory_order_relaxed);
    }
    lastMediaTime = start;
    lastMediaTimeSet = true;
}

HRESULT SampleGrabberCallback::BufferCB(double, BYTE*, long) {
    return E_NOTIMPL;
}
