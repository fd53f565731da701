/*
 * Takes samples on the streaming thread and leaves at most one frame for a collector on another
 * thread. SampleCB counts each sample, then, unless it only counts, looks for gaps in the media
 * times, checks the length, and copies the bytes under frameLock. The copy, newFrame, frameEvent
 * and the registered waiters' events change inside that one lock, so a woken thread finds a
 * complete frame. A sample that is not kept is added to framesDropped, and the stream still gets
 * S_OK.
 */
#include "SampleGrabberCallback.h"

#include <cmath>
#include <cstdio>
#include <cstring>

SampleGrabberCallback::SampleGrabberCallback() {
    latestLength = 0;
    expectedLength = 0;
    shortestLength = 0;
    variableLength = false;
    frameLength = 0;
    waiterCount = 0;
    for (int i = 0; i < maxWaiters; i++) {
        waiters[i] = nullptr;
    }
    newFrame = false;
    bufferReady = false;
    frameBuffer = nullptr;
    sampleData = nullptr;
    InitializeCriticalSection(&frameLock);
    // Starts unsignalled, so the first sample is not taken for one arriving behind an uncollected
    // frame.
    frameEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    keepNewest = false;
    samplesSeen = 0;
    frameNumber = 0;
    frameTime = 0;
    framesDropped = 0;
    lastMediaTime = 0;
    lastMediaTimeSet = false;
    samplesArrived = 0;
    lastSampleTick = 0;
    countOnly = false;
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
    // The tick before the count, so that a collector that sees the count sees its tick.
    lastSampleTick.store(GetTickCount(), std::memory_order_relaxed);
    samplesArrived.fetch_add(1, std::memory_order_release);
    if (countOnly) {
        return S_OK;
    }
    samplesSeen++;
    // Comes before the drop checks: a sample refused below must still advance lastMediaTime, or
    // the next one would count it again as a gap.
    countSkippedFrames(sample);
    // A zero time-out only tests the event, and a manual-reset event stays signalled after the
    // test, so the collector still sees its frame.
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
    // The upper bound also limits the memcpy below to expectedLength bytes.
    bool taken = variableLength ? latestLength >= shortestLength && latestLength <= expectedLength
                                : latestLength == expectedLength;
    if (taken) {
        EnterCriticalSection(&frameLock);
        // Only a newest-sample receiver replaces a frame nobody collected.
        if (newFrame) {
            framesDropped.fetch_add(1, std::memory_order_relaxed);
        }
        if (latestLength > 0) {
            memcpy(frameBuffer, sampleData, latestLength);
        }
        frameLength = latestLength;
        newFrame = true;
        frameNumber = samplesSeen;
        // The grabber hands the start time over in seconds.
        frameTime = llround(sampleTime * 10000000.0);
        // Under the lock, so that a collector's reset cannot come between the copy and it.
        SetEvent(frameEvent);
        for (int i = 0; i < waiterCount; i++) {
            SetEvent(waiters[i]);
        }
        LeaveCriticalSection(&frameLock);
    } else {
        framesDropped.fetch_add(1, std::memory_order_relaxed);
        printf("ERROR: SampleCB() - buffer sizes do not match\n");
    }

    return S_OK;
}

bool SampleGrabberCallback::addWaiter(HANDLE wake) {
    if (waiterCount == maxWaiters) {
        return false;
    }
    waiters[waiterCount++] = wake;
    return true;
}

void SampleGrabberCallback::removeWaiter(HANDLE wake) {
    for (int i = 0; i < waiterCount; i++) {
        if (waiters[i] == wake) {
            // The last entry fills the hole, so order is not kept: removing A from A, B, C leaves
            // C, B.
            waiters[i] = waiters[--waiterCount];
            waiters[waiterCount] = nullptr;
            return;
        }
    }
}

void SampleGrabberCallback::countSkippedFrames(IMediaSample* sample) {
    LONGLONG start = 0;
    LONGLONG end = 0;
    if (sample->GetMediaTime(&start, &end) != S_OK) {
        return;
    }
    // Numbers that go back belong to a new run of the device: counted from there.
    if (lastMediaTimeSet && start > lastMediaTime) {
        // With 7 last and 10 now, step is 3 and two frames, 8 and 9, count as dropped; consecutive
        // numbers add 0.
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
