// Tearing a device down: stop the graph, detach and destroy the receiver, take the graph
// apart and release everything the record holds.
#include "captureDevice.h"

#include "SampleGrabberCallback.h"
#include "camTap.h"
#include "videoFormat.h"

#include <cstdio>
#include <cstring>

namespace {

// Used on the paths where the destructor does not go through SetCallback. The pointer must not be
// null on entry and is null afterwards.
void disposeOfCallback(SampleGrabberCallback*& callback) {
    callback->Release();
    delete callback;
    callback = nullptr;
}

// The message comes out before Release, so if that call hangs, the last line printed names the
// object. A pointer already null is skipped without a message.
template <class Interface> void releaseAfter(Interface*& pointer, const char* message) {
    if (pointer) {
        if (verbose) {
            printf("%s", message);
        }
        pointer->Release();
        pointer = nullptr;
    }
}

} // namespace

captureDevice::~captureDevice() {
    // Without a started setup only the receiver is disposed of; the buffers and graph pointers are
    // not looked at.
    if (!setupStarted) {
        if (grabberCallback) {
            disposeOfCallback(grabberCallback);
        }
        return;
    }

    if (verbose) {
        printf("\nSETUP: Disconnecting device %i\n", deviceId);
    }

    // A receiver the grabber could not be told to drop is still called by it, up to the
    // grabber's own release of it when the graph lets the grabber go: it is destroyed last.
    SampleGrabberCallback* stillAttached = nullptr;
    if (grabberCallback && pGrabber) {
        // The result decides who deletes the receiver: on success it goes below at once, on
        // failure stillAttached keeps it until pGraph has been released.
        HRESULT hr = pGrabber->SetCallback(nullptr, 1);
        if (verbose) {
            printf("SETUP: freeing Grabber Callback\n");
        }
        grabberCallback->Release();
        if (buffersAllocated) {
            delete[] pixels;
            delete[] sampleBuffer;
        }
        if (FAILED(hr)) {
            stillAttached = grabberCallback;
        } else {
            delete grabberCallback;
        }
        grabberCallback = nullptr;
    } else {
        // Setup stopped before the grabber existed: the receiver was never registered, so it
        // and the buffers can go at once.
        if (grabberCallback) {
            disposeOfCallback(grabberCallback);
        }
        if (buffersAllocated) {
            delete[] pixels;
            delete[] sampleBuffer;
        }
    }
    pixels = nullptr;
    sampleBuffer = nullptr;

    // A lost device's graph was stopped when the loss was read; pausing it would start it.
    if (pControl && !lost) {
        HRESULT hr = pControl->Pause();
        if (FAILED(hr) && verbose) {
            printf("ERROR - Could not pause pControl\n");
        }
    }
    // Stop is called even when Pause failed or was skipped; a failure of either is only reported
    // and the teardown goes on.
    if (pControl) {
        HRESULT hr = pControl->Stop();
        if (FAILED(hr) && verbose) {
            printf("ERROR - Could not stop pControl\n");
        }
    }

    // Has to come before the releases below: the walk starts at the source's pins and disconnects
    // through pGraph.
    if (pCaptureSource) {
        removeDownstream(pCaptureSource);
    }

    releaseAfter(pRenderer, "SETUP: freeing Renderer \n");
    releaseAfter(pCaptureSource, "SETUP: freeing Capture Source \n");
    releaseAfter(pGrabberFilter, "SETUP: freeing Grabber Filter  \n");
    releaseAfter(pGrabber, "SETUP: freeing Grabber  \n");
    if (pMediaEvent) {
        pMediaEvent->Release();
        pMediaEvent = nullptr;
    }
    releaseAfter(pControl, "SETUP: freeing Control   \n");
    releaseAfter(pStreamConfig, "SETUP: freeing Stream  \n");

    if (pAmMediaType) {
        if (verbose) {
            printf("SETUP: freeing Media Type  \n");
        }
        deleteMediaType(pAmMediaType);
        pAmMediaType = nullptr;
    }

    // The graph holds its own references to its filters, so the releases above do not take them
    // out. This removes what removeDownstream left, the capture source included, while pGraph is
    // still held.
    if (pGraph) {
        removeAllFilters();
    }

    releaseAfter(pCaptureGraph, "SETUP: freeing Capture Graph \n");
    releaseAfter(pGraph, "SETUP: freeing Main Graph \n");

    delete stillAttached;
    stillAttached = nullptr;

    if (verbose) {
        printf("SETUP: Device %i disconnected and freed\n\n", deviceId);
    }
}

// Works depth first. With source, grabber and renderer in a chain, the renderer is removed first,
// then the grabber; the filter passed in stays in the graph.
void captureDevice::removeDownstream(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    HRESULT hr = filter->EnumPins(&pins);
    if (FAILED(hr) || !pins) {
        return;
    }
    pins->Reset();

    while (true) {
        IPin* pin = nullptr;
        ULONG fetched = 0;
        hr = pins->Next(1, &pin, &fetched);
        if (hr != S_OK || !pin) {
            break;
        }

        IPin* connectedPin = nullptr;
        pin->ConnectedTo(&connectedPin);
        if (!connectedPin) {
            pin->Release();
            continue;
        }

        PIN_INFO info;
        memset(&info, 0, sizeof(info));
        hr = connectedPin->QueryPinInfo(&info);
        if (SUCCEEDED(hr)) {
            // This is the direction of the peer pin: an input there means that our pin is an
            // output. Without the test the recursion would follow a filter's input back to where
            // it came from and not end.
            if (info.dir == PINDIR_INPUT) {
                removeDownstream(info.pFilter);
                // Disconnect breaks only the end it is given, so each link takes two calls.
                pGraph->Disconnect(connectedPin);
                pGraph->Disconnect(pin);
                pGraph->RemoveFilter(info.pFilter);
            }
            // QueryPinInfo hands out the filter with a reference added, which has to be given
            // back.
            if (info.pFilter) {
                info.pFilter->Release();
            }
        }

        connectedPin->Release();
        pin->Release();

        if (FAILED(hr)) {
            break;
        }
    }

    pins->Release();
}

void captureDevice::removeAllFilters() {
    while (true) {
        // Removing a filter puts an existing enumerator out of step with the graph, so each pass
        // makes a new one and takes its first filter, until none is left.
        IEnumFilters* filters = nullptr;
        HRESULT hr = pGraph->EnumFilters(&filters);
        if (FAILED(hr)) {
            if (verbose) {
                printf("SETUP: pGraph->EnumFilters() failed. \n");
            }
            return;
        }

        IBaseFilter* filter = nullptr;
        ULONG fetched = 0;
        if (filters->Next(1, &filter, &fetched) != S_OK || !filter) {
            filters->Release();
            return;
        }

        FILTER_INFO info;
        memset(&info, 0, sizeof(info));
        filter->QueryFilterInfo(&info);
        // QueryFilterInfo adds a reference to the graph; kept, it would hold the graph alive past
        // the destructor's release.
        if (info.pGraph) {
            info.pGraph->Release();
        }

        char name[255];
        memset(name, 0, sizeof(name));
        for (int i = 0; i < MAX_FILTER_NAME && info.achName[i] != 0; i++) {
            name[i] = static_cast<char>(info.achName[i] & 0xFF);
        }

        if (verbose) {
            printf("SETUP: removing filter %s...\n", name);
        }
        hr = pGraph->RemoveFilter(filter);
        // Going on after a failure would meet the same filter again on the next pass and could
        // loop forever.
        if (FAILED(hr)) {
            if (verbose) {
                printf("SETUP: pGraph->RemoveFilter() failed. \n");
            }
            filter->Release();
            filters->Release();
            return;
        }
        if (verbose) {
            printf("SETUP: filter removed %s  \n", name);
        }

        filter->Release();
        filters->Release();

        if (hr != S_OK) {
            return;
        }
    }
}
