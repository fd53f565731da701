// MJPEG through a loopback device into the library: JPEGs of every subsampling decoded equal to
// libjpeg-turbo's own decode in both delivery modes and all four layouts, broken frames dropped
// one line each, writers that stop, start again and change size, and no frame lost that a
// consumer keeping up should get.
#include "loopback_fixture.h"
#include "source_fixture.h"
#include "vivid_control.h"
#include "win32/testing.h"

#include <linux/videodev2.h>

#include <chrono>
#include <set>
#include <thread>

namespace {

using jpegsamples::Sampling;
using looptest::LoopbackTest;
using looptest::Pictures;

constexpr int kFps = 15;

struct DecodeCase {
    int width, height;
    Sampling sampling;
    bool huffmanTables;
    bool callback;
};

std::string decodeName(const ::testing::TestParamInfo<DecodeCase>& info) {
    const DecodeCase& c = info.param;
    return std::string(c.callback ? "Callback" : "Buffered") + std::to_string(c.height) + "p" +
           jpegsamples::samplingName(c.sampling) + (c.huffmanTables ? "" : "NoHuffmanTables");
}

std::vector<DecodeCase> decodeCases() {
    std::vector<DecodeCase> cases;
    for (bool callback : {true, false})
        for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
            for (Sampling s : {Sampling::s422, Sampling::s420, Sampling::s444, Sampling::grey})
                for (bool tables : {true, false})
                    cases.push_back({w, h, s, tables, callback});
    return cases;
}

class LoopbackDecode : public LoopbackTest, public ::testing::WithParamInterface<DecodeCase> {};

// Catches: a subsampling or a frame without DHT decoded wrong or refused, the decoded frame
// handed out with the wrong stride, channel order or row order, the first buffer's stale bytes
// taken for picture.
TEST_P(LoopbackDecode, FramesEqualLibjpegTurbosDecodeInEveryLayout) {
    const DecodeCase& c = GetParam();
    auto node = looptest::nodeLabelled(looptest::kBothLabel);
    ASSERT_TRUE(node);
    Pictures pictures(c.width, c.height, c.sampling, c.huffmanTables, 100, 4);
    looptest::LoopFeed feed;
    std::string error;
    ASSERT_TRUE(feed.start(node->devPath, pictures, kFps, &error)) << error;

    long objectsBefore = platform_testing::liveObjects();
    auto library = std::make_unique<camTap>();
    library->setUseCallback(c.callback);
    int device = looptest::deviceOf(*node);
    ASSERT_GE(device, 0) << node->devicePath() << " is not listed";
    ASSERT_TRUE(library->openDevice(device));
    EXPECT_EQ(library->frameWidth(device), c.width);
    EXPECT_EQ(library->frameHeight(device), c.height);
    for (bool swap : {false, true}) {
        for (bool flip : {false, true}) {
            SCOPED_TRACE(std::string("swapRedBlue ") + (swap ? "on" : "off") + ", flipRows " +
                         (flip ? "on" : "off"));
            looptest::Collected got = looptest::collect(
                *library, device, c.callback, 20,
                [](const std::vector<int>& numbers) { return !numbers.empty(); }, swap, flip);
            ASSERT_EQ(got.numbers.size(), 1u) << "no frame";
            int number = got.numbers[0];
            ASSERT_TRUE(pictures.has(number)) << "frame number " << number;
            EXPECT_TRUE(got.last == pictures.reference(number, swap, flip))
                << "frame " << number << " differs from tjDecompress2's";
        }
    }
    library->closeDevice(device);
    feed.stop();
    EXPECT_EQ(vividctl::openVideoDescriptors(), 0);
    EXPECT_EQ(vividctl::videoMappings(), 0);
    library.reset();
    EXPECT_EQ(platform_testing::liveObjects(), objectsBefore) << "every platform object released";
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackDecode, ::testing::ValuesIn(decodeCases()), decodeName);

class LoopbackStream : public LoopbackTest, public ::testing::WithParamInterface<bool> {
  protected:
    // The writer at 720p feeding a lead-in picture (number 1000) until the library delivers.
    void openWithLeadIn(int width = 1280, int height = 720) {
        node_ = looptest::nodeLabelled(looptest::kBothLabel);
        ASSERT_TRUE(node_);
        std::string error;
        ASSERT_TRUE(writer_.open(node_->devPath, width, height, kFps, &error)) << error;
        lead_ = std::make_unique<Pictures>(width, height, Sampling::s422, true, 1000, 1);
        leadIn_ = std::make_unique<loopback::Feeder>(writer_, lead_->jpegs(), kFps, -1);
        leadIn_->start();
        ASSERT_TRUE(looptest::waitWritten(*leadIn_, 1));
        library_ = std::make_unique<camTap>();
        library_->setUseCallback(GetParam());
        device_ = looptest::deviceOf(*node_);
        ASSERT_GE(device_, 0);
        ASSERT_TRUE(library_->openDevice(device_));
        looptest::Collected first =
            looptest::collect(*library_, device_, GetParam(), 20,
                              [](const std::vector<int>& numbers) { return !numbers.empty(); });
        ASSERT_FALSE(first.numbers.empty()) << "no lead-in frame";
        leadIn_->stop();
    }
    // Feeds `frames` once and collects until the frame numbered `last` arrives (or a minute
    // passed); what stderr said meanwhile.
    std::string feedAndCollect(const std::vector<std::vector<std::uint8_t>>& frames, int last,
                               looptest::Collected* got) {
        loopback::Feeder feeder(writer_, frames, kFps);
        return v4l2test::stderrOf([&] {
            feeder.start();
            *got = looptest::collect(*library_, device_, GetParam(), 60,
                                     [&](const std::vector<int>& numbers) {
                                         return !numbers.empty() && numbers.back() == last;
                                     });
            feeder.finish();
        });
    }
    // The decompressor's line for a frame it dropped.
    static std::string droppedLine(const std::vector<std::uint8_t>& frame,
                                   const std::string& reason) {
        return "camTap platform: MJPEG Decompressor: dropped a frame of " +
               std::to_string(frame.size()) + " bytes: " + reason + "\n";
    }
    void TearDown() override {
        if (leadIn_)
            leadIn_->stop();
        if (library_)
            library_.reset();
        writer_.close();
        LoopbackTest::TearDown();
    }

    std::optional<loopback::Node> node_;
    loopback::Writer writer_;
    std::unique_ptr<Pictures> lead_;
    std::unique_ptr<loopback::Feeder> leadIn_;
    std::unique_ptr<camTap> library_;
    int device_ = -1;
};

// The numbers in `numbers` that belong to `pictures`, in order.
std::vector<int> fedNumbers(const std::vector<int>& numbers, const Pictures& pictures) {
    std::vector<int> fed;
    for (int n : numbers)
        if (pictures.has(n))
            fed.push_back(n);
    return fed;
}

// Catches: frames the source skips although the consumer keeps up (several buffers ready at
// one wake-up, only the newest passed on), frames torn by the writer while they are decoded,
// frames handed out twice. 640 x 360: under qemu's TCG a 720p frame takes longer to decode
// and hand over than the 67 ms between frames, and no consumer keeps up there.
TEST_P(LoopbackStream, EveryFedFrameArrivesExactlyOnce) {
    ASSERT_NO_FATAL_FAILURE(openWithLeadIn(640, 360));
    Pictures run(640, 360, Sampling::s422, true, 1, 45);
    loopback::Feeder feeder(writer_, run.jpegs(), kFps);
    feeder.start();
    looptest::Collected got =
        looptest::collect(*library_, device_, GetParam(), 60, [&](const std::vector<int>& numbers) {
            return !numbers.empty() && numbers.back() == run.count();
        });
    ASSERT_TRUE(feeder.finish());
    std::vector<int> fed = fedNumbers(got.numbers, run);
    std::vector<int> expected;
    for (int n = 1; n <= run.count(); ++n)
        expected.push_back(n);
    EXPECT_EQ(fed, expected);
}

// Catches: a broken frame passed on or stopping the stream, a drop that says nothing or more
// than one line. At a size the VM's consumer keeps up with, so that no frame is skipped.
TEST_P(LoopbackStream, BrokenFramesAreDroppedWithOneLineEachAndTheStreamGoesOn) {
    ASSERT_NO_FATAL_FAILURE(openWithLeadIn(640, 360));
    Pictures run(640, 360, Sampling::s422, true, 1, 8);
    std::vector<std::vector<std::uint8_t>> frames = run.jpegs();
    frames[2] = jpegsamples::truncated(frames[2], 0.5);
    frames[4] = jpegsamples::corrupted(frames[4]);
    std::string expected = droppedLine(frames[2], "no end-of-image marker (cut short)") +
                           droppedLine(frames[4], jpegsamples::referenceError(frames[4], 640, 360));
    looptest::Collected got;
    std::string said = feedAndCollect(frames, 8, &got);
    EXPECT_EQ(fedNumbers(got.numbers, run), (std::vector<int>{1, 2, 4, 6, 7, 8}));
    EXPECT_EQ(said, expected);
}

// Catches: a decoder that a damaged header leaves refusing every later good frame (the stream
// stopped until the device is reopened), a damaged frame passed on, a drop without its line.
// Each damaged frame is followed by a good one.
TEST_P(LoopbackStream, FramesWithDamagedHeadersAreDroppedAndTheNextGoodFrameArrives) {
    using jpegsamples::HeaderDamage;
    const std::vector<HeaderDamage> damages = {HeaderDamage::huffmanTable, HeaderDamage::quantTable,
                                               HeaderDamage::scanHeader, HeaderDamage::emptyImage,
                                               HeaderDamage::scanComponents};
    ASSERT_NO_FATAL_FAILURE(openWithLeadIn(640, 360));
    const int count = static_cast<int>(damages.size()) * 2 + 2;
    Pictures run(640, 360, Sampling::s422, true, 1, count);
    std::vector<std::vector<std::uint8_t>> frames = run.jpegs();
    std::string expected;
    std::vector<int> good = {1, 2};
    for (std::size_t i = 0; i < damages.size(); ++i) {
        std::vector<std::uint8_t>& frame = frames[2 + 2 * i];
        frame = jpegsamples::withHeaderDamage(frame, damages[i]);
        ASSERT_FALSE(frame.empty()) << jpegsamples::damageName(damages[i]);
        expected += droppedLine(frame, jpegsamples::referenceError(frame, 640, 360));
        good.push_back(static_cast<int>(4 + 2 * i));
    }
    looptest::Collected got;
    std::string said = feedAndCollect(frames, count, &got);
    EXPECT_EQ(fedNumbers(got.numbers, run), good);
    EXPECT_EQ(said, expected);
}

// Catches: a close that waits for a writer that has gone, a stream that does not take up the
// frames of a writer that came back.
TEST_P(LoopbackStream, AWriterThatStopsAndStartsAgain) {
    ASSERT_NO_FATAL_FAILURE(openWithLeadIn());
    writer_.close();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the library waits on nothing
    std::string error;
    ASSERT_TRUE(writer_.open(node_->devPath, 1280, 720, kFps, &error)) << error;
    Pictures again(1280, 720, Sampling::s422, true, 200, 3);
    loopback::Feeder feeder(writer_, again.jpegs(), kFps, -1);
    feeder.start();
    looptest::Collected got =
        looptest::collect(*library_, device_, GetParam(), 30, [&](const std::vector<int>& numbers) {
            return !numbers.empty() && again.has(numbers.back());
        });
    ASSERT_FALSE(fedNumbers(got.numbers, again).empty()) << "no frame from the second writer";
    int number = fedNumbers(got.numbers, again).back();
    EXPECT_TRUE(got.last == again.reference(number, false, false));
    feeder.stop();
    writer_.close();
    // The writer has gone again: closing does not wait for it.
    EXPECT_TRUE(v4l2test::finishesWithin(10, [&] { library_->closeDevice(device_); }));
    EXPECT_EQ(vividctl::openVideoDescriptors(), 0);
    EXPECT_EQ(vividctl::videoMappings(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopbackStream, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Callback" : "Buffered"; });

class LoopbackRuns : public LoopbackTest, public ::testing::WithParamInterface<bool> {};

// Catches: a size kept from an earlier run of the device, a second open that fails.
TEST_P(LoopbackRuns, AWriterThatChangesSizeBetweenRuns) {
    auto node = looptest::nodeLabelled(looptest::kBothLabel);
    ASSERT_TRUE(node);
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{1280, 720}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Pictures pictures(w, h, Sampling::s420, true, 300, 2);
        looptest::LoopFeed feed;
        std::string error;
        ASSERT_TRUE(feed.start(node->devPath, pictures, kFps, &error)) << error;
        camTap library;
        library.setUseCallback(GetParam());
        int device = looptest::deviceOf(*node);
        ASSERT_GE(device, 0);
        ASSERT_TRUE(library.openDevice(device));
        EXPECT_EQ(library.frameWidth(device), w);
        EXPECT_EQ(library.frameHeight(device), h);
        looptest::Collected got = looptest::collect(
            library, device, GetParam(), 20,
            [](const std::vector<int>& numbers) { return !numbers.empty(); }, true, true);
        ASSERT_EQ(got.numbers.size(), 1u);
        ASSERT_TRUE(pictures.has(got.numbers[0]));
        EXPECT_TRUE(got.last == pictures.reference(got.numbers[0], true, true));
        library.closeDevice(device);
    }
    EXPECT_EQ(vividctl::openVideoDescriptors(), 0);
}

// Catches: a compressed frame handed downstream over the driver's buffer, which the writer of a
// loopback device fills again while the frame is still held, and a buffer the driver gives out
// again while its sample is downstream handed out a second time.
TEST_F(LoopbackTest, AHeldFrameKeepsItsBytesWhileTheWriterGoesOn) {
    auto node = looptest::nodeLabelled(looptest::kBothLabel);
    ASSERT_TRUE(node);
    Pictures pictures(640, 360, Sampling::s422, true, 500, 8);
    looptest::LoopFeed feed;
    std::string error;
    ASSERT_TRUE(feed.start(node->devPath, pictures, kFps, &error)) << error;
    {
        v4l2test::SourceGraph graph;
        ASSERT_EQ(graph.bind(looptest::deviceOf(*node)), S_OK);
        ASSERT_TRUE(SUCCEEDED(graph.render(MEDIASUBTYPE_MJPG))); // through a Smart Tee
        ASSERT_TRUE(SUCCEEDED(graph.run()));
        ASSERT_TRUE(graph.log.waitFor(3)); // past the first buffers and their stale bytes
        graph.log.holdNext();
        for (int i = 0; i < 400 && !graph.log.held(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        IMediaSample* held = graph.log.held();
        ASSERT_NE(held, nullptr);
        // The sample as it came: its frame's sequence number and its bytes.
        auto snapshot = [held](LONGLONG* sequence) {
            LONGLONG end = 0;
            *sequence = -1;
            held->GetMediaTime(sequence, &end);
            BYTE* data = nullptr;
            held->GetPointer(&data);
            return std::vector<std::uint8_t>(data, data + held->GetActualDataLength());
        };
        LONGLONG sequence = 0;
        std::vector<std::uint8_t> bytes = snapshot(&sequence);
        // Every buffer of the driver's ring written again at least once.
        ASSERT_TRUE(looptest::waitWritten(feed.feeder(), feed.feeder().written() + 4));
        LONGLONG sequenceAfter = 0;
        EXPECT_TRUE(snapshot(&sequenceAfter) == bytes) << "the held frame changed";
        EXPECT_EQ(sequenceAfter, sequence) << "the held sample was handed out again";
        std::vector<std::uint8_t> decoded = jpegsamples::referenceDecode(bytes, false, false);
        ASSERT_FALSE(decoded.empty()) << "the held frame does not decode";
        int number = loopback::numberOf(decoded, 640, 360, false);
        ASSERT_TRUE(pictures.has(number)) << number;
        EXPECT_TRUE(bytes == pictures.jpeg(number)) << "frame " << number << " is not as fed";
        held->Release();
        graph.stop();
    }
    feed.stop();
    EXPECT_EQ(vividctl::openVideoDescriptors(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, LoopbackRuns, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Callback" : "Buffered"; });

// Catches: a node refused for its output capability, and an exclusive node listed while it has
// no writer (nothing to capture).
TEST_F(LoopbackTest, NodesAreListedWhileTheyCanBeCaptured) {
    auto both = looptest::nodeLabelled(looptest::kBothLabel);
    auto exclusive = looptest::nodeLabelled(looptest::kExclusiveLabel);
    ASSERT_TRUE(both && exclusive);
    EXPECT_EQ(both->deviceCaps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT),
              static_cast<std::uint32_t>(V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT));
    EXPECT_GE(looptest::deviceOf(*both), 0) << "capture and output at once: a camera";
    EXPECT_EQ(looptest::deviceOf(*exclusive), -1) << "output only before a writer";

    Pictures pictures(1280, 720, Sampling::s422, true, 400, 1);
    looptest::LoopFeed feed;
    std::string error;
    ASSERT_TRUE(feed.start(exclusive->devPath, pictures, kFps, &error)) << error;
    int device = looptest::deviceOf(*exclusive);
    ASSERT_GE(device, 0) << "capture only while written";
    {
        camTap library;
        ASSERT_TRUE(library.openDevice(device));
        looptest::Collected got =
            looptest::collect(library, device, true, 20,
                              [](const std::vector<int>& numbers) { return !numbers.empty(); });
        EXPECT_EQ(got.numbers, std::vector<int>{400});
        library.closeDevice(device);
    }
    feed.stop();
    EXPECT_EQ(looptest::deviceOf(*exclusive), -1) << "output only again once the writer left";
}

} // namespace

namespace {

struct RateCase {
    const char* name;
    double asked;
    unsigned long format; // 0: any
    bool opens = true;    // false: the node does not send the format
};

class LoopbackModes : public LoopbackTest, public ::testing::WithParamInterface<RateCase> {};

// Catches: a rate asked for that the device is not given, a rate reported from the request
// instead of the device, a format the writer's node offers not found among its modes, an open
// that succeeds with a format it does not send.
TEST_P(LoopbackModes, TheModeChoiceGetsTheWritersRateAndFormat) {
    const RateCase& c = GetParam();
    auto node = looptest::nodeLabelled(looptest::kBothLabel);
    ASSERT_TRUE(node);
    Pictures pictures(1280, 720, Sampling::s422, true, 600, 2);
    looptest::LoopFeed feed;
    std::string error;
    ASSERT_TRUE(feed.start(node->devPath, pictures, kFps, &error)) << error;
    int device = looptest::deviceOf(*node);
    ASSERT_GE(device, 0);
    camTap library;
    ASSERT_TRUE(library.setMode(device, 1280, 720, c.asked, c.format));
    if (!c.opens) {
        std::string said = v4l2test::stdoutOf([&] { EXPECT_FALSE(library.openDevice(device)); });
        EXPECT_FALSE(library.isDeviceOpen(device));
        std::string line = "ERROR: Device " + std::to_string(device) +
                           " does not offer YUY2; it offers MJPG 1280x720\n";
        EXPECT_NE(said.find("\n" + line), std::string::npos) << said;
        return;
    }
    ASSERT_TRUE(library.openDevice(device));
    int width = 0, height = 0;
    double fps = 0;
    unsigned long format = 0;
    ASSERT_TRUE(library.getMode(device, width, height, fps, format));
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 720);
    // The rate as the device's frame time in 100 ns units gives it back.
    EXPECT_NEAR(fps, kFps, 0.001) << "the writer's rate, the only one the node offers";
    EXPECT_EQ(format, CAMTAP_FOURCC('M', 'J', 'P', 'G'));
    looptest::Collected got =
        looptest::collect(library, device, true, 20,
                          [](const std::vector<int>& numbers) { return !numbers.empty(); });
    ASSERT_EQ(got.numbers.size(), 1u);
    ASSERT_TRUE(pictures.has(got.numbers[0]));
    EXPECT_TRUE(got.last == pictures.reference(got.numbers[0], false, false));
    library.closeDevice(device);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoopbackModes,
    ::testing::Values(RateCase{"writersRate", 15, CAMTAP_FOURCC('M', 'J', 'P', 'G')},
                      RateCase{"fasterAskedNearestGiven", 30, CAMTAP_FOURCC('M', 'J', 'P', 'G')},
                      RateCase{"anyRateAnyFormat", 0, 0},
                      RateCase{"formatNotSent", 15, CAMTAP_FOURCC('Y', 'U', 'Y', '2'), false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
