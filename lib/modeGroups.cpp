// A description's modes grouped as a person reads them: by format, then size, then rate.
#include "camTap.h"

namespace {

// All six numbers must agree, so a fixed 640 x 480 and a range ending at 640 x 480 stay separate
// entries.
bool sameSize(const modeSize& size, const deviceMode& mode) {
    return size.minWidth == mode.minWidth && size.minHeight == mode.minHeight &&
           size.maxWidth == mode.maxWidth && size.maxHeight == mode.maxHeight &&
           size.stepWidth == mode.stepWidth && size.stepHeight == mode.stepHeight;
}

// A mode without a rate adds nothing, so a size can end with an empty list. Both ends are compared
// exactly: 15 to 30 and 30 to 30 are two entries.
void addRate(modeSize& size, const deviceMode& mode) {
    if (mode.maxFps <= 0) {
        return;
    }
    for (const modeRates& rate : size.rates) {
        if (rate.minFps == mode.minFps && rate.maxFps == mode.maxFps) {
            return;
        }
    }
    size.rates.push_back(modeRates{mode.minFps, mode.maxFps});
}

} // namespace

// Groups, sizes and rates keep the order of first appearance: YUY2 640 x 480 at 30, then MJPG,
// then YUY2 640 x 480 at 15 gives YUY2 with one size and two rates, then MJPG.
std::vector<modeGroup> camTap::groupModes(const std::vector<deviceMode>& modes) {
    std::vector<modeGroup> groups;
    for (const deviceMode& mode : modes) {
        modeGroup* group = nullptr;
        for (modeGroup& other : groups) {
            if (other.format == mode.format) {
                group = &other;
            }
        }
        if (!group) {
            groups.push_back(modeGroup{mode.format, {}});
            // Growing the vector may move its elements, so the pointer is taken afterwards and
            // used only within this pass.
            group = &groups.back();
        }
        modeSize* size = nullptr;
        for (modeSize& other : group->sizes) {
            if (sameSize(other, mode)) {
                size = &other;
            }
        }
        if (!size) {
            group->sizes.push_back(modeSize{mode.minWidth,
                                            mode.minHeight,
                                            mode.maxWidth,
                                            mode.maxHeight,
                                            mode.stepWidth,
                                            mode.stepHeight,
                                            {}});
            size = &group->sizes.back();
        }
        addRate(*size, mode);
    }
    return groups;
}
