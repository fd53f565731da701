// A crossbar whose source switches inputs in hardware: Route asks the source first, and a
// refusal leaves the routing as it was.
#include "filters/crossbar.h"

#include "win32/testing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::CrossbarFilter;

class CrossbarHook : public ::testing::Test {
  protected:
    void SetUp() override {
        crossbar_ =
            new CrossbarFilter({PhysConn_Video_USB, PhysConn_Video_Tuner, PhysConn_Video_SVideo},
                               {PhysConn_Video_VideoDecoder}, 7);
    }
    void TearDown() override { crossbar_->Release(); }

    CrossbarFilter* crossbar_ = nullptr;
};

// Catches: a route that never reaches the hardware, or one the hardware refused shown as made.
TEST_F(CrossbarHook, RouteAsksTheSourceAndKeepsItsRefusal) {
    std::vector<std::pair<long, long>> asked;
    HRESULT answer = S_OK;
    crossbar_->setRouteHook([&](long output, long input) {
        asked.emplace_back(output, input);
        return answer;
    });
    EXPECT_EQ(crossbar_->Route(0, 2), S_OK);
    long routed = -1;
    EXPECT_EQ(crossbar_->get_IsRoutedTo(0, &routed), S_OK);
    EXPECT_EQ(routed, 2);

    answer = VFW_E_NOT_STOPPED;
    EXPECT_EQ(crossbar_->Route(0, 1), VFW_E_NOT_STOPPED);
    EXPECT_EQ(crossbar_->get_IsRoutedTo(0, &routed), S_OK);
    EXPECT_EQ(routed, 2) << "a refused route changes nothing";

    // A route no pin pair allows never reaches the source.
    EXPECT_EQ(crossbar_->Route(0, 9), E_INVALIDARG);
    EXPECT_EQ(asked, (std::vector<std::pair<long, long>>{{0, 2}, {0, 1}}));
}

// Catches: a crossbar that starts on input 0 while the hardware is on another input.
TEST_F(CrossbarHook, StartsWhereTheHardwareIs) {
    crossbar_->presetRoute(0, 1);
    long routed = -1;
    EXPECT_EQ(crossbar_->get_IsRoutedTo(0, &routed), S_OK);
    EXPECT_EQ(routed, 1);
    crossbar_->presetRoute(0, 5); // no such input: ignored
    EXPECT_EQ(crossbar_->get_IsRoutedTo(0, &routed), S_OK);
    EXPECT_EQ(routed, 1);
}

} // namespace
