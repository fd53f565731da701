// Building and starting a device's capture graph: source, stream configuration, frame size and
// buffers, then sample grabber, null renderer, connection, run.
#include "camTap.h"

#include "SampleGrabberCallback.h"
#include "captureDevice.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// How long a buffered-mode open waits for the first frame of a graph still starting.
const DWORD firstFrameTimeoutMs = 5000;

// The bitmap header of a format block, or null when the block is of another type or too small
// to hold the header it claims.
const BITMAPINFOHEADER* bitmapHeader(const AM_MEDIA_TYPE* mediaType) {
    if (!mediaType->pbFormat) {
        return nullptr;
    }
    if (mediaType->formattype == FORMAT_VideoInfo &&
        mediaType->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        return &reinterpret_cast<const VIDEOINFOHEADER*>(mediaType->pbFormat)->bmiHeader;
    }
    if (mediaType->formattype == FORMAT_VideoInfo2 &&
        mediaType->cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        return &reinterpret_cast<const VIDEOINFOHEADER2*>(mediaType->pbFormat)->bmiHeader;
    }
    return nullptr;
}

} // namespace

HRESULT camTap::buildGraph(int deviceId, captureDevice& device) {
    device.deviceId = deviceId;
    device.setupStarted = true;
    captureCategory = PIN_CATEGORY_CAPTURE;
    callbackChosen = 1;
    if (verbose) {
        printf("SETUP: Setting up device %i\n", deviceId);
    }

    HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ICaptureGraphBuilder2,
                                  reinterpret_cast<void**>(&device.pCaptureGraph));
    if (FAILED(hr)) {
        if (verbose) {
            printf("ERROR - Could not create the Filter Graph Manager\n");
        }
        return hr;
    }

    // From here on every failure closes the slot, which destroys `device`.
    auto abandon = [&](HRESULT result, const char* message) {
        if (verbose) {
            printf("%s", message);
        }
        closeDevice(deviceId);
        return result;
    };

    hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void**>(&device.pGraph));
    if (FAILED(hr)) {
        return abandon(hr, "ERROR - Could not add the graph builder!\n");
    }

    hr = device.pCaptureGraph->SetFiltergraph(device.pGraph);
    if (FAILED(hr)) {
        return abandon(hr, "ERROR - Could not set filtergraph\n");
    }

    hr = device.pGraph->QueryInterface(IID_IMediaControl,
                                       reinterpret_cast<void**>(&device.pControl));
    if (FAILED(hr)) {
        return abandon(hr, "ERROR - Could not create the Media Control object\n");
    }

    hr = bindSourceFilter(&device.pCaptureSource, deviceId, device.wDeviceName, device.deviceName);
    if (FAILED(hr)) {
        return abandon(hr, "ERROR - Could not find specified video device\n");
    }

    if (verbose) {
        printf("SETUP: %s\n", device.deviceName);
    }
    device.pGraph->AddFilter(device.pCaptureSource, device.wDeviceName);

    IAMStreamConfig* previewConfig = nullptr;
    hr = device.pCaptureGraph->FindInterface(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video,
                                             device.pCaptureSource, IID_IAMStreamConfig,
                                             reinterpret_cast<void**>(&previewConfig));
    // A search may succeed without yielding an interface; that is no preview pin either.
    if (SUCCEEDED(hr) && previewConfig) {
        captureCategory = PIN_CATEGORY_PREVIEW;
        previewConfig->Release();
        previewConfig = nullptr;
    } else if (verbose) {
        printf("SETUP: Couldn't find preview pin using SmartTee\n");
    }

    if (device.connectionRequested) {
        if (verbose) {
            printf("SETUP: Checking crossbar\n");
        }
        selectCrossbarInput(&device.pCaptureGraph, &device.pCaptureSource, device.connection,
                            captureCategory);
    }

    hr = device.pCaptureGraph->FindInterface(&captureCategory, &MEDIATYPE_Video,
                                             device.pCaptureSource, IID_IAMStreamConfig,
                                             reinterpret_cast<void**>(&device.pStreamConfig));
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Couldn't config the stream!\n");
    }

    hr = device.pStreamConfig->GetFormat(&device.pAmMediaType);
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Couldn't getFormat for pAmMediaType!\n");
    }

    if (hr != S_OK) {
        if (verbose) {
            printf("ERROR: Problem setting video size\n");
        }
    } else {
        const BITMAPINFOHEADER* header = bitmapHeader(device.pAmMediaType);
        if (!header) {
            return abandon(VFW_E_INVALIDMEDIATYPE,
                           "ERROR: Couldn't read the video format of pAmMediaType!\n");
        }
        // A negative height only says the rows come top-down.
        long long formatWidth = header->biWidth;
        long long formatHeight =
            header->biHeight < 0 ? -static_cast<long long>(header->biHeight) : header->biHeight;
        if (formatWidth < 0 || formatHeight > INT_MAX ||
            (formatHeight > 0 && formatWidth > INT_MAX / 3 / formatHeight)) {
            return abandon(VFW_E_INVALIDMEDIATYPE,
                           "ERROR: Couldn't read the video format of pAmMediaType!\n");
        }
        int width = static_cast<int>(formatWidth);
        int height = static_cast<int>(formatHeight);

        if (!device.sizeRequested && verbose) {
            printf("SETUP: Default Format is set to %i by %i \n", width, height);
        }

        if (device.buffersAllocated) {
            if (verbose) {
                printf("SETUP: Error device size should not be set more than once \n");
            }
        } else {
            device.width = width;
            device.height = height;
            // Only RGB24 reaches the grabber as the source made it; a converter in between
            // delivers bottom-up RGB whatever its input's order.
            device.topDown =
                header->biHeight < 0 && device.pAmMediaType->subtype == MEDIASUBTYPE_RGB24;
            device.frameBytes = width * height * 3;
            device.buffersAllocated = true;
            device.pixels = new unsigned char[device.frameBytes];
            device.sampleBuffer = new unsigned char[device.frameBytes];
            memset(device.pixels, 0, device.frameBytes);

            SampleGrabberCallback* callback = device.grabberCallback;
            if (!callback->bufferReady) {
                callback->expectedLength = device.frameBytes;
                callback->frameBuffer = new unsigned char[callback->expectedLength];
                callback->bufferReady = true;
                callback->newFrame = false;
                callback->latestLength = 0;
            }
        }
    }

    hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&device.pGrabberFilter));
    if (FAILED(hr)) {
        return abandon(hr, "Could not Create Sample Grabber - CoCreateInstance()\n");
    }

    hr = device.pGraph->AddFilter(device.pGrabberFilter, OLESTR("Sample Grabber"));
    if (FAILED(hr)) {
        return abandon(hr, "Could not add Sample Grabber - AddFilter()\n");
    }

    hr = device.pGrabberFilter->QueryInterface(IID_ISampleGrabber,
                                               reinterpret_cast<void**>(&device.pGrabber));
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Could not query SampleGrabber\n");
    }

    device.pGrabber->SetOneShot(FALSE);
    // Buffered mode has no frame without it; a grabber that refuses it is not relied on in
    // callback mode either.
    hr = device.pGrabber->SetBufferSamples(useCallback ? FALSE : TRUE);
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: problem setting buffer samples\n");
    }

    if (useCallback) {
        hr = device.pGrabber->SetCallback(device.grabberCallback, 0);
        if (FAILED(hr)) {
            return abandon(hr, "ERROR: problem setting callback\n");
        }
        if (verbose) {
            printf("SETUP: Capture callback set\n");
        }
    }

    AM_MEDIA_TYPE mt;
    memset(&mt, 0, sizeof(mt));
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_RGB24;
    mt.formattype = FORMAT_VideoInfo;
    // Without it the grabber takes the source's own format, whose samples all have the wrong
    // size for an RGB frame.
    hr = device.pGrabber->SetMediaType(&mt);
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: problem setting media type\n");
    }

    if (device.pStreamConfig) {
        device.pStreamConfig->Release();
        device.pStreamConfig = nullptr;
    } else {
        return abandon(S_FALSE, "ERROR: connecting device - prehaps it is already being used?\n");
    }

    hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&device.pRenderer));
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Could not create filter - NullRenderer\n");
    }

    hr = device.pGraph->AddFilter(device.pRenderer, OLESTR("NullRenderer"));
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Could not add filter - NullRenderer\n");
    }

    hr = device.pCaptureGraph->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video,
                                            device.pCaptureSource, device.pGrabberFilter,
                                            device.pRenderer);
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Could not connect pins - RenderStream()\n");
    }

    hr = device.pControl->Run();
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Could not start graph\n");
    }

    if (!useCallback && hr != S_OK) {
        long bufferSize = device.frameBytes;
        DWORD waitStart = GetTickCount();
        while (true) {
            hr = device.pGrabber->GetCurrentBuffer(&bufferSize,
                                                   reinterpret_cast<long*>(device.sampleBuffer));
            Sleep(10);
            if (hr == S_OK) {
                break;
            }
            if (GetTickCount() - waitStart >= firstFrameTimeoutMs) {
                if (verbose) {
                    printf("ERROR: No frame from device %i within %u ms of starting the graph\n",
                           deviceId, static_cast<unsigned>(firstFrameTimeoutMs));
                }
                closeDevice(deviceId);
                return FAILED(hr) ? hr : E_FAIL;
            }
        }
    }

    if (verbose) {
        printf("SETUP: Device is setup and ready to capture.\n\n");
    }
    device.readyToCapture = true;

    device.pCaptureSource->Release();
    device.pCaptureSource = nullptr;
    device.pGrabberFilter->Release();
    device.pGrabberFilter = nullptr;
    device.pRenderer->Release();
    device.pRenderer = nullptr;

    return S_OK;
}
