#include "SampleGrabberCallback.h"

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

HRESULT SampleGrabberCallback::SampleCB(double, IMediaSample* sample) {
    if (WaitForSingleObject(frameEvent, 0) == WAIT_OBJECT_0) {
        return S_OK;
    }

    HRESULT hr = sample->GetPointer(&sampleData);
    if (hr != S_OK) {
        return S_OK;
    }

    latestLength = static_cast<LONG>(sample->GetActualDataLength());
    if (latestLength == expectedLength) {
        EnterCriticalSection(&frameLock);
        if (latestLength > 0) {
            memcpy(frameBuffer, sampleData, latestLength);
        }
        newFrame = true;
        LeaveCriticalSection(&frameLock);
        SetEvent(frameEvent);
    } else {
        printf("ERROR: SampleCB() - buffer sizes do not match\n");
    }

    return S_OK;
}

HRESULT SampleGrabberCallback::BufferCB(double, BYTE*, long) {
    return E_NOTIMPL;
}
