// What a device offers through IAMStreamConfig, the choice among it, and the format names.
#pragma once

#include "camTap.h"

#include <vector>

// One capability of a device's stream pin as the match rule sees it.
struct offeredMode {
    int capability; // its GetStreamCaps index
    GUID subtype;
    unsigned long format; // as formatOfSubtype gives it, never 0
    int width, height;    // the size of its media type
    int minWidth, minHeight, maxWidth, maxHeight;
    int stepWidth, stepHeight; // 0 for one size
    // Frame intervals in 100 ns units, the fastest first; both 0 when the device names none.
    LONGLONG minInterval, maxInterval;
};

// The mode the match rule picked: a capability and the size and interval to set in it.
struct chosenMode {
    int capability;
    int width, height;
    LONGLONG interval; // 0 leaves the capability's own
    unsigned long format;
};

// The capabilities the stream pin lists, each read from its media type and caps (a capability
// that cannot be read is left out), and the size of its caps structure. The count's failure
// when it cannot be had.
HRESULT listOfferedModes(IAMStreamConfig* config, std::vector<offeredMode>& offered,
                         int* capsSize = nullptr);

// The match rule of camTap::setMode, on a request whose 0 fields were already resolved:
// `width` x `height` is the size sought (0 x 0 when the device's current size is not known:
// then the first mode's), `interval` the frame interval (0: the fastest), `format` the one
// asked for or 0. False when no mode qualifies (none offered, or none of the format).
bool chooseMode(const std::vector<offeredMode>& offered, int width, int height, LONGLONG interval,
                unsigned long format, chosenMode& chosen);

// Applies the slot's mode request to the stream configuration before the format is read: lists
// the capabilities, chooses, and sets the chosen media type. Prints its own error line (while
// verbose) and returns a failure when no mode can be set. `greyOnly`: among the grey formats.
HRESULT applyMode(IAMStreamConfig* config, int deviceId, const modeRequest& request,
                  bool greyOnly = false);
// The significant bits of a grey format's values (Y800 8, Y10 10, Y12 12, Y16 16); 0 for any
// other format.
int greyDepth(unsigned long format);

// The size, rate and format of the format the device's graph build read; false without a size.
bool deliveredMode(const captureDevice& device, int& width, int& height, double& fps,
                   unsigned long& format);

// Frames per second of a frame interval in 100 ns units; 0 for none.
double framesPerSecond(LONGLONG interval);
// The four characters of a code, for a code without a name.
void fourccText(unsigned long code, char (&text)[5]);
