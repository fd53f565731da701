// Handing frames to the caller: from the receiver in callback mode, from the grabber's own
// buffer in buffered mode, always through convertFrame.
#include "camTap.h"

#include "SampleGrabberCallback.h"
#include "captureDevice.h"
#include "frameConversion.h"

#include <cstdio>
#include <cstring>

namespace {

// Under the receiver's frameLock: the frame it holds, of `length` bytes, is collected.
void markCollected(captureDevice& device, SampleGrabberCallback& callback, long length) {
    // The flag, number, time and length change under one lock, so they all describe the frame just
    // copied and not one arriving meanwhile.
    callback.newFrame = false;
    device.collectedNumber = callback.frameNumber;
    device.collectedTime = callback.frameTime;
    device.layout.bytes = length;
    // Left set, the event would let the next waiting call through at once, only to find newFrame
    // false.
    ResetEvent(callback.frameEvent);
}

} // namespace

void camTap::convertFrame(const unsigned char* src, unsigned char* dst, int width, int height,
                          bool swapRedBlue, bool flipRows) {
    convertFrameFast(src, dst, width, height, swapRedBlue, flipRows);
}

// The caller's buffer must hold the device's frameBytes, since no capacity is passed in; for
// frames passed through that is the layout's maxBytes. In callback mode the call may block for up
// to a second.
bool camTap::GetPixels(int deviceId, unsigned char* dst, bool swapRedBlue, bool flipRows) {
    if (!isDeviceOpen(deviceId) || !dst || checkDeviceLost(deviceId)) {
        return false;
    }
    long bytes = 0;
    return collectFrame(deviceId, dst, devices[deviceId]->frameBytes, bytes, swapRedBlue, flipRows,
                        true);
}

// Never waits for a frame. When the buffer is null or too small it returns false with the size
// needed in bytes, so a caller can ask first and allocate after.
bool camTap::copyFrame(int deviceId, unsigned char* dst, long capacity, long& bytes) {
    bytes = 0;
    if (!isDeviceOpen(deviceId) || checkDeviceLost(deviceId)) {
        return false;
    }
    captureDevice* device = devices[deviceId];
    // A converted frame always takes frameSize bytes.
    if (device->output == CAMTAP_OUTPUT_RGB24 && (capacity < device->frameBytes || !dst)) {
        // Answered without looking for a frame, as the size is fixed: 640 by 480 gives 921600 even
        // before the first one arrives.
        bytes = device->frameBytes;
        return false;
    }
    return collectFrame(deviceId, dst, capacity, bytes, false, false, false);
}

// Takes the frame from one of three places: the receiver in callback mode, the receiver's newest
// sample when keepNewest is set, or else the grabber's own buffer. It doesn't check the device
// itself, so callers must have found it open.
bool camTap::collectFrame(int deviceId, unsigned char* dst, long capacity, long& bytes,
                          bool swapRedBlue, bool flipRows, bool wait) {
    bytes = 0;
    captureDevice* device = devices[deviceId];
    // convertFrame takes a bottom-up frame; a top-down one is flipped the other way round.
    bool reverseRows = flipRows != device->topDown;
    bool passThrough = device->output != CAMTAP_OUTPUT_RGB24;
    SampleGrabberCallback* callback = device->grabberCallback;

    if (useCallback) {
        // The wait comes before the lock is taken; holding frameLock through it would keep out the
        // streaming thread that brings the frame.
        if (wait && WaitForSingleObject(callback->frameEvent, 1000) != WAIT_OBJECT_0) {
            checkDeviceLost(deviceId); // a loss while it waited is said now, not at the next call
            return false;
        }
        EnterCriticalSection(&callback->frameLock);
        // Looked at again under the lock: a call with wait false hasn't waited at all, and another
        // thread may have collected the frame since the event was set.
        if (!callback->newFrame) {
            LeaveCriticalSection(&callback->frameLock);
            return false;
        }
        long length = passThrough ? callback->frameLength : device->frameBytes;
        if (length > capacity || !dst) {
            // The frame stays for a call with room for it.
            LeaveCriticalSection(&callback->frameLock);
            bytes = length;
            return false;
        }
        if (passThrough) {
            memcpy(dst, callback->frameBuffer, length);
        } else {
            convertFrame(callback->frameBuffer, dst, device->width, device->height, swapRedBlue,
                         reverseRows);
        }
        // Marked only after the copy, so each frame is handed out once in this mode and a refused
        // one stays new.
        markCollected(*device, *callback, length);
        LeaveCriticalSection(&callback->frameLock);
        bytes = length;
        return true;
    }

    // Here a frame counts as held once any has arrived, whether or not it is new, so repeated
    // calls can return the same frame again.
    if (callback->keepNewest) {
        if (!passThrough) {
            // No capacity test is needed for RGB24: copyFrame has already made it, and GetPixels
            // passes frameBytes as the capacity.
            bytes = device->frameBytes;
            return takeNewestFrame(deviceId, dst, swapRedBlue, reverseRows);
        }
        EnterCriticalSection(&callback->frameLock);
        bool held = callback->frameNumber != 0;
        long length = callback->frameLength;
        // A frame that doesn't fit isn't marked collected, and its length still goes back in
        // bytes.
        bool fits = held && length <= capacity && dst;
        if (fits) {
            memcpy(dst, callback->frameBuffer, length);
            markCollected(*device, *callback, length);
        }
        LeaveCriticalSection(&callback->frameLock);
        if (!held) {
            if (verbose) {
                printf("ERROR: GetPixels() - Unable to grab frame for device %i\n", deviceId);
            }
            return false;
        }
        bytes = length;
        return fits;
    }

    // Only RGB24 comes this far, because buildGraph sets keepNewest for other outputs in buffered
    // mode. The size is passed in as the room available and comes back as the bytes written.
    long bufferSize = device->frameBytes;
    HRESULT hr = device->pGrabber->GetCurrentBuffer(&bufferSize,
                                                    reinterpret_cast<long*>(device->sampleBuffer));
    if (hr != S_OK) {
        if (verbose) {
            printf("ERROR: GetPixels() - Unable to grab frame for device %i\n", deviceId);
        }
        return false;
    }
    // convertFrame reads a whole picture from sampleBuffer, so a sample of another size can't be
    // converted.
    if (bufferSize != device->frameBytes) {
        if (verbose) {
            printf("ERROR: GetPixels() - bufferSizes do not match!\n");
        }
        return false;
    }
    convertFrame(device->sampleBuffer, dst, device->width, device->height, swapRedBlue,
                 reverseRows);
    // Only the length is recorded on this path; the grabber's buffer brings no frame number or
    // time for frameTime to report.
    device->layout.bytes = device->frameBytes;
    bytes = device->frameBytes;
    return true;
}

// Buffered mode with a mode set: the receiver's newest sample, copied out under its lock so that
// the streaming thread waits no longer than the copy, then converted.
bool camTap::takeNewestFrame(int deviceId, unsigned char* dst, bool swapRedBlue, bool reverseRows) {
    captureDevice* device = devices[deviceId];
    SampleGrabberCallback* callback = device->grabberCallback;
    EnterCriticalSection(&callback->frameLock);
    bool held = callback->frameNumber != 0;
    if (held) {
        if (device->frameBytes > 0) {
            memcpy(device->sampleBuffer, callback->frameBuffer, device->frameBytes);
        }
        // newFrame is cleared as well, which makes waitForFrames sleep until a later sample
        // instead of returning for this one.
        markCollected(*device, *callback, device->frameBytes);
    }
    LeaveCriticalSection(&callback->frameLock);
    if (!held) {
        if (verbose) {
            printf("ERROR: GetPixels() - Unable to grab frame for device %i\n", deviceId);
        }
        return false;
    }
    // Runs after the lock is released, on the private copy, so a slow conversion doesn't hold up
    // the next sample.
    convertFrame(device->sampleBuffer, dst, device->width, device->height, swapRedBlue,
                 reverseRows);
    return true;
}

// Describes the frame last collected, not the newest to arrive. When it returns false, time and
// frameNumber are left as they were.
bool camTap::frameTime(int deviceId, long long& time, unsigned long& frameNumber) {
    if (!isDeviceOpen(deviceId) || devices[deviceId]->collectedNumber == 0) {
        return false;
    }
    time = devices[deviceId]->collectedTime;
    frameNumber = devices[deviceId]->collectedNumber;
    return true;
}

unsigned long camTap::framesDropped(int deviceId) {
    if (!isDeviceOpen(deviceId)) {
        return 0;
    }
    SampleGrabberCallback* callback = devices[deviceId]->grabberCallback;
    // Without the receiver's callback there is nothing to count, so 0 here doesn't mean that no
    // frame was missed.
    if (!useCallback && !callback->keepNewest) {
        return 0;
    }
    // The counter is atomic and read by itself, with no other data depending on its order, so the
    // lock isn't needed.
    return callback->framesDropped.load(std::memory_order_relaxed);
}

unsigned char* camTap::GetPixels(int deviceId, bool swapRedBlue, bool flipRows) {
    if (deviceId < 0 || deviceId >= MAX_DEVICES) {
        return nullptr;
    }
    if (isDeviceOpen(deviceId)) {
        // The result is dropped: after a failure the caller gets the previous picture, or the
        // zeros buildGraph filled the buffer with. The pointer belongs to the device and mustn't
        // be freed by the caller.
        GetPixels(deviceId, devices[deviceId]->pixels, swapRedBlue, flipRows);
    }
    return devices[deviceId]->pixels;
}

bool camTap::hasNewFrame(int deviceId) {
    if (!isDeviceOpen(deviceId) || checkDeviceLost(deviceId)) {
        return false;
    }
    // True in buffered mode even with keepNewest set, whereas frameWaiting in frameWaits.cpp looks
    // at newFrame in that case.
    if (!useCallback) {
        return true;
    }
    SampleGrabberCallback* callback = devices[deviceId]->grabberCallback;
    EnterCriticalSection(&callback->frameLock);
    // Only looks; the frame stays new until a call collects it.
    bool result = callback->newFrame;
    LeaveCriticalSection(&callback->frameLock);
    return result;
}
