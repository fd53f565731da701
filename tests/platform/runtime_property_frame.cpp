// The modal property frame, invisible as a test without a display asks for it: it blocks its
// thread until closed through the test interface.
#include "runtime_fixture.h"
#include "scopedProcessState.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using runtime_test::ComTest;
using runtime_test::hresultText;
using test_support::CapturedStderr;
using test_support::ScopedEnvironment;

// Fills the page lists of ShownFrame and of the injected-failure test. As all the ids in a
// ShownFrame are equal, its frames differ only in caption and page count.
constexpr GUID kPage = {0xABCDEF01, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Hands the caller one reference, which the caller must release. A failed creation is only
// recorded here, so each test asserts a non-null result before using it.
IUnknown* createObject() {
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               &object),
              S_OK);
    return static_cast<IUnknown*>(object);
}

// Frames that wait, invisibly, until the test closes them.
class InvisibleFrameTest : public ComTest {
  protected:
    // The switch is set after the base set-up, so nothing done there can undo it.
    void SetUp() override {
        ComTest::SetUp();
        platform_testing::setInvisiblePropertyFrames(true);
    }
};

// Shows a frame on a thread of its own, as the settings window does.
struct ShownFrame {
    // Kept as a member because the thread reads its buffer after the constructor has returned.
    std::u16string caption;
    std::vector<GUID> pages;
    // Borrowed: this struct neither adds nor releases a reference, so the test must keep the
    // object alive until the thread is joined. The call takes an array of objects, and this
    // member's address serves as an array of one.
    IUnknown* object = nullptr;
    std::atomic<bool> returned{false};
    HRESULT result = E_UNEXPECTED; // written by the frame thread before `returned`
    // Started in the constructor body, when all the members it reads have been initialised.
    std::thread thread;

    // The thread captures `this`, so a ShownFrame must stay at one address while it runs. That is
    // why a list of frames holds pointers to them.
    ShownFrame(std::u16string text, size_t pageCount, IUnknown* shown)
        : caption(std::move(text)), pages(pageCount, kPage), object(shown) {
        thread = std::thread([this] {
            result = OleCreatePropertyFrame(nullptr, 0, 0, caption.c_str(), 1, &object,
                                            static_cast<ULONG>(pages.size()), pages.data(), 0, 0,
                                            nullptr);
            // Stored after `result`, so a reader that sees true here may also read the result.
            returned = true;
        });
    }
    // The thread uses the members, so it has to end before they are destroyed, and destroying a
    // joinable std::thread would terminate the process. A test that has already joined leaves
    // nothing to do here.
    ~ShownFrame() {
        if (thread.joinable())
            thread.join();
    }
};

TEST_F(InvisibleFrameTest, FrameBlocksUntilClosedAndHoldsItsObject) {
    IUnknown* object = createObject();
    ASSERT_NE(object, nullptr);
    // Taken after the object exists, so any later difference comes from the frame alone.
    long references = platform_testing::outstandingReferences();
    {
        ShownFrame frame(u"camTap Virtual Camera 0", 2, object);
        // The frame is opened on another thread, so the test has to wait for it before listing the
        // open frames.
        ASSERT_TRUE(platform_testing::waitForPropertyFrames(1, 5000));
        std::vector<platform_testing::PropertyFrame> open = platform_testing::openPropertyFrames();
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].caption, u"camTap Virtual Camera 0");
        EXPECT_EQ(open[0].pageCount, 2u);
        EXPECT_EQ(platform_testing::outstandingReferences(), references + 1)
            << "the open frame holds its object";
        // Gives a call that wrongly returns early the time to show it. A correct frame cannot fail
        // here, however slow the machine is.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(frame.returned.load()) << "modal: returns only when closed";

        // The count is compared before the thread is joined, so the reference must be gone by the
        // time this call returns.
        EXPECT_TRUE(platform_testing::closePropertyFrame(open[0].id));
        EXPECT_EQ(platform_testing::outstandingReferences(), references)
            << "closing waits until the frame let go of its object";
        frame.thread.join();
        EXPECT_TRUE(frame.returned.load());
        EXPECT_EQ(frame.result, S_OK);
        // The id is stale after the first close, so a second close reports false.
        EXPECT_FALSE(platform_testing::closePropertyFrame(open[0].id));
        EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
    }
    // Release returns the references left, so zero shows that the test held the last one.
    EXPECT_EQ(object->Release(), 0u);
}

struct ManyCase {
    const char* name;
    int frames;
    bool closeOneFirst;
    // Ends the remaining frames through reset() instead of closeAllPropertyFrames(); the
    // expectations are the same for both.
    bool byReset;
};

std::ostream& operator<<(std::ostream& os, const ManyCase& c) {
    return os << c.name;
}

class ManyFramesTest : public InvisibleFrameTest, public ::testing::WithParamInterface<ManyCase> {};

// Several frames are open at once, each with its own caption; closing one leaves the others,
// and closing all (directly or through reset) lets every frame call return S_OK.
TEST_P(ManyFramesTest, CloseOneThenAll) {
    const ManyCase& c = GetParam();
    IUnknown* object = createObject();
    ASSERT_NE(object, nullptr);
    std::vector<std::unique_ptr<ShownFrame>> frames;
    // Each frame's page count can be worked out from its caption: frame 0 is "Frame A" with no
    // pages, frame 2 is "Frame C" with two.
    for (int i = 0; i < c.frames; ++i) {
        std::u16string caption = u"Frame ";
        caption += char16_t(u'A' + i);
        frames.push_back(std::make_unique<ShownFrame>(caption, static_cast<size_t>(i), object));
    }
    ASSERT_TRUE(platform_testing::waitForPropertyFrames(size_t(c.frames), 5000));
    // Asking for one frame more than was started has to time out, which rules out a surplus frame.
    EXPECT_FALSE(platform_testing::waitForPropertyFrames(size_t(c.frames) + 1, 10));
    std::vector<platform_testing::PropertyFrame> open = platform_testing::openPropertyFrames();
    ASSERT_EQ(open.size(), size_t(c.frames));
    std::vector<std::u16string> captions;
    for (const auto& frame : open) {
        // The last letter gives the expected count, 'C' - 'A' = 2, so the check does not depend on
        // the order in which frames are listed.
        EXPECT_EQ(frame.pageCount, frame.caption.back() - u'A');
        captions.push_back(frame.caption);
    }
    // Sorting brings equal captions together, and unique() then returns the end only if there were
    // none.
    std::sort(captions.begin(), captions.end());
    EXPECT_EQ(std::unique(captions.begin(), captions.end()), captions.end());

    if (c.closeOneFirst) {
        ASSERT_TRUE(platform_testing::closePropertyFrame(open[0].id));
        EXPECT_EQ(platform_testing::openPropertyFrames().size(), size_t(c.frames - 1));
        int returned = 0;
        for (auto& frame : frames)
            returned += frame->returned.load() ? 1 : 0;
        // Zero is accepted as well as one, because the closed frame's thread may not have stored
        // its flag yet. Two would mean that another frame was let go too.
        EXPECT_LE(returned, 1);
    }
    // In the OneByReset case the only frame is already closed, so reset() also has to cope with
    // none being open.
    if (c.byReset)
        platform_testing::reset();
    else
        platform_testing::closeAllPropertyFrames();
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
    for (auto& frame : frames) {
        // The join makes `result` final before it is read.
        frame->thread.join();
        EXPECT_EQ(frame->result, S_OK);
    }
    EXPECT_EQ(object->Release(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyFramesTest,
                         ::testing::Values(ManyCase{"Three", 3, true, false},
                                           ManyCase{"TwoByReset", 2, false, true},
                                           ManyCase{"OneByReset", 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An injected failure shows no frame; the call returns at once.
TEST_F(InvisibleFrameTest, FailedFrameShowsNothing) {
    IUnknown* object = createObject();
    ASSERT_NE(object, nullptr);
    platform_testing::failCall("OleCreatePropertyFrame", E_OUTOFMEMORY);
    GUID pages[1] = {kPage};
    EXPECT_EQ(hresultText(
                  OleCreatePropertyFrame(nullptr, 0, 0, u"x", 1, &object, 1, pages, 0, 0, nullptr)),
              hresultText(E_OUTOFMEMORY));
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
    // Read before the next call, so it covers the injected failure alone: a call that fails this
    // way is still counted.
    EXPECT_EQ(platform_testing::callCount("OleCreatePropertyFrame"), 1);
    EXPECT_EQ(OleCreatePropertyFrame(nullptr, 0, 0, u"x", 1, nullptr, 0, nullptr, 0, 0, nullptr),
              E_POINTER);
    EXPECT_EQ(object->Release(), 0u);
}

} // namespace

namespace {

struct NoDisplayCase {
    const char* name;
    const char* display; // null: DISPLAY unset
    std::u16string caption;
    std::string line; // the one line on stderr
};

std::ostream& operator<<(std::ostream& os, const NoDisplayCase& c) {
    return os << c.name;
}

// Built on ComTest rather than InvisibleFrameTest, so invisible frames are not switched on here
// and the call has to look for a display.
class WithoutADisplay : public ComTest, public ::testing::WithParamInterface<NoDisplayCase> {};

// A real window needs a display: without one the call fails at once, says why in one line,
// shows nothing and keeps no reference.
TEST_P(WithoutADisplay, TheFrameFailsAtOnceWithOneLine) {
    const NoDisplayCase& c = GetParam();
    IUnknown* object = createObject();
    ASSERT_NE(object, nullptr);
    long references = platform_testing::outstandingReferences();
    // Starts as success, so the failure check below passes only if the call really returned an
    // error.
    HRESULT result = S_OK;
    std::string said;
    {
        // The changed environment and the capture last only for this block; the checks run after
        // both have ended.
        ScopedEnvironment display("DISPLAY", c.display);
        CapturedStderr captured;
        GUID pages[2] = {CLSID_VideoProcAmpPropertyPage, CLSID_CameraControlPropertyPage};
        result = OleCreatePropertyFrame(nullptr, 0, 0, c.caption.c_str(), 1, &object, 2, pages, 0,
                                        0, nullptr);
        said = captured.finish();
    }
    EXPECT_TRUE(FAILED(result)) << hresultText(result);
    // Compares the whole text, so a second line or a missing newline fails too.
    EXPECT_EQ(said, c.line);
    EXPECT_TRUE(platform_testing::openPropertyFrames().empty());
    EXPECT_EQ(platform_testing::outstandingReferences(), references);
    EXPECT_EQ(platform_testing::callCount("OleCreatePropertyFrame"), 1);
    EXPECT_EQ(object->Release(), 0u);
}

// The title is the caption followed by " Properties", or "Properties" alone, without a leading
// space, when the caption is empty. An empty DISPLAY is reported in the same words as an unset
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutADisplay,
    ::testing::Values(
        NoDisplayCase{"Unset", nullptr, u"camTap Virtual Camera 0",
                      "camTap platform: OleCreatePropertyFrame: cannot show \"camTap Virtual "
                      "Camera 0 Properties\": DISPLAY is not set\n"},
        NoDisplayCase{"Empty", "", u"",
                      "camTap platform: OleCreatePropertyFrame: cannot show \"Properties\": "
                      "DISPLAY is not set\n"},
        // A display number no server listens on (and no TCP: a unix socket path only).
        NoDisplayCase{"NoServer", ":6553", u"",
                      "camTap platform: OleCreatePropertyFrame: cannot show \"Properties\": "
                      "cannot open display :6553\n"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
