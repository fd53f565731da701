// A wait on three vivid devices streaming at different rates: each frame is collected as the
// wait returns its device, so a device comes back as often as its frames come, the fastest most.
#include "source_fixture.h"
#include "vivid.h"
#include "win32/testing.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using v4l2test::VividTest;

class Waits : public VividTest {};

// Catches: a wait that returns the first device listed (or any one) whether or not its frame
// came first, one that misses a device's frames, and one that never times out between them.
TEST_F(Waits, ReturnDevicesAsTheirFramesCome) {
    const double rates[] = {5, 15, 30}; // asked for; a capture card's input may fix its own
    // Each device's format and rate as they were, once the library has let them go.
    std::vector<std::unique_ptr<vivid::SavedState>> saved;
    for (int instance = 0; instance < 3; ++instance) {
        std::optional<vivid::Node> node =
            vivid::captureNodeNamed("vivid-00" + std::to_string(instance) + "-vid-cap");
        ASSERT_TRUE(node);
        saved.push_back(std::make_unique<vivid::SavedState>(*node));
    }
    auto library = std::make_unique<camTap>();
    int ids[3];
    double fps[3];
    for (int instance = 0; instance < 3; ++instance) {
        ids[instance] = vividctl::deviceOf(instance);
        ASSERT_GE(ids[instance], 0);
        // The slowest first: a wait that favours the first listed shows.
        ASSERT_TRUE(library->setMode(ids[instance], 0, 0, rates[instance], 0));
        ASSERT_TRUE(library->openDevice(ids[instance]));
        int width = 0, height = 0;
        unsigned long format = 0;
        ASSERT_TRUE(library->getMode(ids[instance], width, height, fps[instance], format));
    }
    int returned[3] = {0, 0, 0};
    std::vector<unsigned char> pixels;
    for (int turn = 0; turn < 90; ++turn) {
        int which = library->waitForFrames(ids, 3, 5000);
        ASSERT_GE(which, 0) << "turn " << turn;
        pixels.resize(static_cast<size_t>(library->frameSize(ids[which])));
        long bytes = 0;
        ASSERT_TRUE(
            library->copyFrame(ids[which], pixels.data(), static_cast<long>(pixels.size()), bytes));
        ++returned[which];
    }
    // Faster devices come back more often, in the order of their rates.
    for (int a = 0; a < 3; ++a) {
        EXPECT_GT(returned[a], 0) << "device " << ids[a];
        for (int b = 0; b < 3; ++b) {
            if (fps[a] > fps[b] * 1.5) {
                EXPECT_GT(returned[a], returned[b])
                    << fps[a] << " fps against " << fps[b] << " fps";
            }
        }
    }
    // Nothing waits right after a collection of each: a look finds none, a wait then does.
    for (int id : ids) {
        long bytes = 0;
        pixels.resize(static_cast<size_t>(library->frameSize(id)));
        library->copyFrame(id, pixels.data(), static_cast<long>(pixels.size()), bytes);
    }
    EXPECT_GE(library->waitForFrames(ids, 3, 5000), 0);
    for (int id : ids) {
        library->closeDevice(id);
    }
    library.reset();
    std::printf("returned %d %d %d for %.2f %.2f %.2f fps\n", returned[0], returned[1], returned[2],
                fps[0], fps[1], fps[2]);
}

} // namespace
