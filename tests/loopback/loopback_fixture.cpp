/*
 * Finds the test nodes by label, feeds them numbered JPEGs and collects what the library delivers,
 * so that a test can trace a frame back to the picture it came from. A test builds Pictures,
 * starts a LoopFeed on a node, opens the device and runs collect, then compares the last pixels
 * with Pictures::reference. The feeder runs on its own thread, and its written count is what the
 * waiting here polls.
 */
#include "loopback_fixture.h"

#include "vivid_control.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace looptest {

const char* const kExclusiveLabel = "camtap-loop-exclusive";
const char* const kBothLabel = "camtap-loop-both";

std::optional<loopback::Node> nodeLabelled(const std::string& label) {
    for (loopback::Node& node : loopback::nodes())
        if (node.sysfsName == label)
            return node;
    return std::nullopt;
}

void LoopbackTest::SetUp() {
    if (!nodeLabelled(kBothLabel) || !nodeLabelled(kExclusiveLabel)) {
        // With the variable set, missing nodes fail the test instead of skipping it. Both branches
        // return before COM is initialised.
        if (std::getenv("CAMTAP_LOOPBACK_REQUIRED"))
            FAIL() << "the loopback nodes " << kExclusiveLabel << " and " << kBothLabel
                   << " are missing";
        GTEST_SKIP() << "needs v4l2loopback's nodes; run scripts/run-loopback-tests.sh";
    }
    comResult_ = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

void LoopbackTest::TearDown() {
    // gtest runs TearDown after a skipped or failed SetUp too; comResult_ is then still E_FAIL and
    // nothing is uninitialised.
    if (SUCCEEDED(comResult_))
        CoUninitialize();
}

Pictures::Pictures(int width, int height, jpegsamples::Sampling sampling, bool huffmanTables,
                   int first, int count)
    : width_(width), height_(height), first_(first) {
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> jpeg = jpegsamples::numberedJpeg(
            width, height, sampling, static_cast<std::uint32_t>(first + i));
        jpegs_.push_back(huffmanTables ? jpeg : jpegsamples::withoutHuffmanTables(jpeg));
    }
}

// Decodes once per number and layout. The returned reference outlives later calls, since a
// std::map does not move its elements on insertion; a number outside the set throws from at().
const std::vector<std::uint8_t>& Pictures::reference(int number, bool swapRedBlue, bool flipRows) {
    auto key = std::make_tuple(number, swapRedBlue, flipRows);
    auto found = references_.find(key);
    if (found == references_.end())
        found = references_
                    .emplace(key, jpegsamples::referenceDecode(jpeg(number), swapRedBlue, flipRows))
                    .first;
    return found->second;
}

bool waitWritten(const loopback::Feeder& feeder, std::size_t count) {
    // At most 400 x 25 ms, about 10 s.
    for (int i = 0; i < 400 && feeder.written() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return feeder.written() >= count;
}

bool LoopFeed::start(const std::string& devPath, const Pictures& pictures, int fps,
                     std::string* error) {
    stop();
    if (!writer_.open(devPath, pictures.width(), pictures.height(), fps, error))
        return false;
    feeder_ = std::make_unique<loopback::Feeder>(writer_, pictures.jpegs(), fps, -1);
    feeder_->start();
    if (waitWritten(*feeder_, 1))
        return true;
    *error = "the writer wrote nothing";
    return false;
}

void LoopFeed::stop() {
    // The feeder's thread writes through writer_, so it has to end before the writer closes.
    if (feeder_)
        feeder_->stop();
    feeder_.reset();
    writer_.close();
}

Collected collect(camTap& library, int device, bool callbackMode, int seconds,
                  const std::function<bool(const std::vector<int>&)>& until, bool swapRedBlue,
                  bool flipRows) {
    Collected got;
    const int width = library.frameWidth(device), height = library.frameHeight(device);
    got.last.assign(static_cast<size_t>(std::max(0, library.frameSize(device))), 0);
    if (got.last.empty())
        return got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // numberOf gives -1 for an unreadable band, so -2 lets even such a first frame count as a
    // change.
    int previous = -2;
    while (std::chrono::steady_clock::now() < deadline && !until(got.numbers)) {
        if (callbackMode && !library.hasNewFrame(device)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (!library.GetPixels(device, got.last.data(), swapRedBlue, flipRows)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        int number = loopback::numberOf(got.last, width, height, flipRows);
        // Polls reading 7, 7, 8 give 7, 8 in buffered mode; callback mode keeps both 7s, so a
        // frame delivered twice shows.
        if (callbackMode || number != previous)
            got.numbers.push_back(number);
        previous = number;
        if (!callbackMode)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

int deviceOf(const loopback::Node& node) {
    return vividctl::deviceIndex(node.devicePath());
}

} // namespace looptest
