// Building and starting a device's capture graph: source, stream configuration, frame size and
// buffers, then sample grabber, null renderer, connection, run.
#include "camTap.h"

#include "SampleGrabberCallback.h"
#include "captureDevice.h"
#include "frameOutput.h"
#include "modeChoice.h"
#include "videoFormat.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// How long a buffered-mode open waits for the first frame of a graph still starting.
const DWORD firstFrameTimeoutMs = 5000;

// Whether the device's current format is a grey one (then grey output keeps it).
bool currentFormatGrey(IAMStreamConfig* config) {
    AM_MEDIA_TYPE* current = nullptr;
    bool grey = config->GetFormat(&current) == S_OK && current &&
                greyDepth(formatOfSubtype(current->subtype)) != 0;
    deleteMediaType(current);
    return grey;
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
    // A search may succeed without yielding the interface, which leaves nothing to configure.
    if (FAILED(hr) || !device.pStreamConfig) {
        return abandon(FAILED(hr) ? hr : E_NOINTERFACE, "ERROR: Couldn't config the stream!\n");
    }

    SampleGrabberCallback* callback = device.grabberCallback;

    // A chosen mode is set before the format is read, so that the size read is the one set.
    const modeRequest& mode = requestedModes[deviceId];
    const outputRequest& output = requestedOutputs[deviceId];
    device.output = output.output;
    bool greyOnly = output.output == CAMTAP_OUTPUT_GREY;
    if (mode.set || (greyOnly && !currentFormatGrey(device.pStreamConfig))) {
        modeRequest request = mode.set ? mode : modeRequest{true, 0, 0, 0.0, 0};
        hr = applyMode(device.pStreamConfig, deviceId, request, greyOnly);
        if (FAILED(hr)) {
            return abandon(hr, "");
        }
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
        int width = 0;
        int height = 0;
        bool topDown = false;
        if (!readVideoFormatSize(device.pAmMediaType, &width, &height, &topDown)) {
            return abandon(VFW_E_INVALIDMEDIATYPE,
                           "ERROR: Couldn't read the video format of pAmMediaType!\n");
        }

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
            device.topDown = topDown && device.pAmMediaType->subtype == MEDIASUBTYPE_RGB24;
            device.frameBytes = width * height * 3;
            long shortest = device.frameBytes;
            device.layout = frameLayout{CAMTAP_FOURCC('B', 'G', 'R', '3'),
                                        width,
                                        height,
                                        width * 3,
                                        0,
                                        device.frameBytes,
                                        0};
            if (device.output != CAMTAP_OUTPUT_RGB24) {
                if (!passThroughLayout(device.pAmMediaType, device.layout, &shortest) ||
                    (greyOnly && greyDepth(device.layout.format) == 0)) {
                    if (verbose) {
                        printf("ERROR: Device %i sends no format it can hand out %s\n", deviceId,
                               greyOnly ? "as grey" : "as it comes");
                    }
                    closeDevice(deviceId);
                    return VFW_E_INVALIDMEDIATYPE;
                }
                device.width = device.layout.width;
                device.height = device.layout.height;
                device.topDown = false;
                device.frameBytes = device.layout.maxBytes;
            }
            device.buffersAllocated = true;
            device.pixels = new unsigned char[device.frameBytes];
            device.sampleBuffer = new unsigned char[device.frameBytes];
            memset(device.pixels, 0, device.frameBytes);

            if (!callback->bufferReady) {
                callback->expectedLength = device.frameBytes;
                callback->shortestLength = shortest;
                callback->variableLength = device.output != CAMTAP_OUTPUT_RGB24;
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

    // Buffered mode with a mode set times its frames: the receiver keeps the newest sample
    // with its time, in place of the grabber's own buffer.
    // So does a device whose frames come as they are, and one opted in to the newest frame.
    callback->keepNewest =
        (!useCallback && (mode.set || device.output != CAMTAP_OUTPUT_RGB24)) || output.newest;
    bool grabberBuffers = !useCallback && !callback->keepNewest;

    device.pGrabber->SetOneShot(FALSE);
    // Only a delivery that takes frames from the grabber's buffer depends on it.
    hr = device.pGrabber->SetBufferSamples(grabberBuffers ? TRUE : FALSE);
    if (FAILED(hr) && grabberBuffers) {
        return abandon(hr, "ERROR: problem setting buffer samples\n");
    }

    if (!grabberBuffers) {
        hr = device.pGrabber->SetCallback(callback, 0);
        if (FAILED(hr)) {
            return abandon(hr, "ERROR: problem setting callback\n");
        }
        if (useCallback && verbose) {
            printf("SETUP: Capture callback set\n");
        }
    }

    AM_MEDIA_TYPE mt;
    memset(&mt, 0, sizeof(mt));
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_RGB24;
    mt.formattype = FORMAT_VideoInfo;
    if (device.output != CAMTAP_OUTPUT_RGB24) {
        // The source's own format, connected straight to the grabber.
        mt.subtype = device.pAmMediaType->subtype;
        mt.formattype = GUID_NULL;
    }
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

    // Only a graph that decodes MJPEG has a decode to choose; the default is the decoder's own.
    if (output.decode != CAMTAP_DECODE_ACCURATE && device.output == CAMTAP_OUTPUT_RGB24 &&
        device.pAmMediaType && device.pAmMediaType->subtype == MEDIASUBTYPE_MJPG) {
        applyDecodeQuality(device.pGraph, deviceId, output.decode);
    }

    // Before the stream starts: no frame of the device's own settings is handed out after an
    // open, or after a replug, which brings a camera back at its defaults.
    device.settingControls = true;
    applyControls(deviceId);
    device.settingControls = false;

    hr = device.pControl->Run();
    if (FAILED(hr)) {
        return abandon(hr, "ERROR: Could not start graph\n");
    }

    if (!useCallback && hr != S_OK) {
        long bufferSize = device.frameBytes;
        DWORD waitStart = GetTickCount();
        while (true) {
            if (grabberBuffers) {
                hr = device.pGrabber->GetCurrentBuffer(
                    &bufferSize, reinterpret_cast<long*>(device.sampleBuffer));
            } else {
                EnterCriticalSection(&callback->frameLock);
                hr = callback->frameNumber != 0 ? S_OK : VFW_E_WRONG_STATE;
                LeaveCriticalSection(&callback->frameLock);
            }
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

    int width = 0;
    int height = 0;
    double fps = 0.0;
    unsigned long format = 0;
    if (mode.set && verbose && deliveredMode(device, width, height, fps, format)) {
        char name[5];
        fourccText(format, name);
        printf("SETUP: Mode chosen: %i x %i %s at %.2f fps\n", width, height, name, fps);
    }

    device.pCaptureSource->Release();
    device.pCaptureSource = nullptr;
    device.pGrabberFilter->Release();
    device.pGrabberFilter = nullptr;
    device.pRenderer->Release();
    device.pRenderer = nullptr;

    return S_OK;
}
