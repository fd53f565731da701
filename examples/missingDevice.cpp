// Walks the library's paths that need no camera: the delivery mode chosen twice, the device
// listing, an open of the device one past the end of the list, the queries on that slot, and
// the destruction of the library object. Exits 0 when every answer is the documented one.
//
//   build/examples/missingDevice
#include "camTap.h"

#include <cstdio>

int main() {
    bool asDocumented = true;
    {
        camTap capture; // initialises COM and prints the library's banner

        capture.setUseCallback(false);
        capture.setUseCallback(true); // too late: the first choice stands, and it says so

        int listed = camTap::enumerateDevices(false);
        int counted = camTap::countDevices();
        int missing = listed; // always one past the last device
        bool opened = capture.openDevice(missing, 320, 240, 0);
        bool reopened = capture.reopenDevice(missing);
        printf("listed %d, counted %d; opening device %d: %s; reopening it: %s\n", listed, counted,
               missing, opened ? "opened" : "failed", reopened ? "reopened" : "refused");
        bool open = capture.isDeviceOpen(missing);
        int bytes = capture.frameSize(missing);
        printf("device %d: %s, %d x %d, %d bytes a frame\n", missing, open ? "open" : "not open",
               capture.frameWidth(missing), capture.frameHeight(missing), bytes);
        asDocumented = listed == counted && !opened && !reopened && !open && bytes == 0;

        capture.closeDevice(missing);
        printf("destroying the library object\n");
    }
    printf("library object destroyed\n");

    // The object released its COM initialisation: a new acquire is the only one outstanding.
    comAcquire();
    bool comReleased = comRelease();
    printf("COM released with the library object: %s\n", comReleased ? "yes" : "no");
    return asDocumented && comReleased ? 0 : 1;
}
