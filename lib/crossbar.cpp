// Routing an analog card's crossbar to the requested physical input.
#include "camTap.h"

#include <cstdio>

namespace {

// Each text brings its own line end, so a connector with no text here still finishes the caller's
// message line.
const char* connectorText(long connection) {
    switch (connection) {
    case PhysConn_Video_Tuner:
        return " - Tuner\n";
    case PhysConn_Video_Composite:
        return " - Composite\n";
    case PhysConn_Video_SVideo:
        return " - S-Video\n";
    case PhysConn_Video_1394:
        return " - Firewire\n";
    case PhysConn_Video_USB:
        return " - USB\n";
    default:
        return "\n";
    }
}

} // namespace

// Searches twice: upstream of the source to learn whether there is a crossbar at all, then by pin
// category for the one to route. A missing crossbar gives a failure code; a missing connector does
// not, and leaves the card's routing as it was.
HRESULT camTap::selectCrossbarInput(ICaptureGraphBuilder2** builder, IBaseFilter** source,
                                    long connection, GUID category) {
    IAMCrossbar* presenceCrossbar = nullptr;
    HRESULT hr = (*builder)->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, *source, IID_IAMCrossbar,
                                           reinterpret_cast<void**>(&presenceCrossbar));
    // A search may succeed without yielding an interface; that is no crossbar either.
    if (FAILED(hr) || !presenceCrossbar) {
        if (verbose) {
            printf("SETUP: You are a webcam or snazzy firewire cam! No Crossbar needed\n");
        }
        // A search that succeeded without an interface would otherwise return a success code here.
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }

    if (verbose) {
        printf("SETUP: You are not a webcam! Setting Crossbar\n");
    }
    // This reference only answered whether a crossbar exists; the search below takes its own.
    presenceCrossbar->Release();
    presenceCrossbar = nullptr;

    IAMCrossbar* crossbar = nullptr;
    hr = (*builder)->FindInterface(&category, &MEDIATYPE_Interleaved, *source, IID_IAMCrossbar,
                                   reinterpret_cast<void**>(&crossbar));
    // Interleaved pins (audio and video in one stream) are tried first; any result but S_OK moves
    // on to plain video pins.
    if (hr != S_OK) {
        hr = (*builder)->FindInterface(&category, &MEDIATYPE_Video, *source, IID_IAMCrossbar,
                                       reinterpret_cast<void**>(&crossbar));
    }
    if (FAILED(hr) || !crossbar) {
        if (verbose) {
            printf("ERROR: Couldn't get the crossbar to route\n");
        }
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }

    long outputCount = 0;
    long inputCount = 0;
    hr = crossbar->get_PinCounts(&outputCount, &inputCount);

    long relatedPin = 0;
    long pinType = 0;
    // Pin 0 is a valid index, so -1 stands for no match.
    long inputPin = -1;
    for (long i = 0; i < inputCount; i++) {
        // Cleared so that a failed query cannot leave the previous pin's type to be compared.
        pinType = 0;
        hr = crossbar->get_CrossbarPinInfo(TRUE, i, &relatedPin, &pinType);
        if (pinType == connection) {
            if (verbose) {
                printf("SETUP: Found Physical Interface%s", connectorText(connection));
            }
            // The first match wins: with inputs tuner, composite, composite and composite
            // requested, this is 1.
            inputPin = i;
            break;
        }
    }

    if (inputPin >= 0) {
        long outputPin = -1;
        for (long o = 0; o < outputCount; o++) {
            pinType = 0;
            hr = crossbar->get_CrossbarPinInfo(FALSE, o, &relatedPin, &pinType);
            if (pinType == PhysConn_Video_VideoDecoder) {
                outputPin = o;
                break;
            }
        }
        // Without a decoder output there is nothing the input could feed.
        if (outputPin >= 0) {
            crossbar->Route(outputPin, inputPin);
        }
    } else if (verbose) {
        printf("SETUP: Didn't find specified Physical Connection type. Using Defualt. \n");
    }

    crossbar->Release();
    crossbar = nullptr;

    return hr;
}
