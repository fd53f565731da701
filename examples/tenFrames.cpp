// Opens the first capture device, collects ten frames and closes it again.
//
//   CAMTAP_VIRTUAL_CAMERAS=2 build/examples/tenFrames
#include "camTap.h"

#include <cstdio>
#include <vector>

int main() {
    camTap capture; // initialises COM and prints the library's banner

    camTap::enumerateDevices(false);
    if (!capture.openDevice(0)) {
        return 1;
    }

    // RGB, top row first; frameSize is width * height * 3 bytes.
    std::vector<unsigned char> frame(capture.frameSize(0));
    int width = capture.frameWidth(0);
    int collected = 0;
    int misses = 0;
    while (collected < 10 && misses < 5) {
        // Callback mode: waits up to a second for the device's next frame.
        if (!capture.GetPixels(0, frame.data(), true, true)) {
            misses++;
            continue;
        }
        collected++;
        const unsigned char* topLeft = &frame[0];
        const unsigned char* topRight = &frame[(width - 1) * 3];
        printf("frame %d: %d x %d, top-left RGB %u %u %u, top-right RGB %u %u %u\n", collected,
               width, capture.frameHeight(0), topLeft[0], topLeft[1], topLeft[2], topRight[0],
               topRight[1], topRight[2]);
    }

    capture.closeDevice(0);
    return collected == 10 ? 0 : 1;
}
