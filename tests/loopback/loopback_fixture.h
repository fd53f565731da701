// Shared by the loopback suite: the nodes the VM loads (one with exclusive capabilities, one
// with both sides at once), a writer feeding numbered JPEGs, and collection through camTap.
#pragma once

#include "camTap.h"
#include "jpegSamples.h"
#include "loopback.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace looptest {

// The labels scripts/run-loopback-tests.sh gives the nodes.
extern const char* const kExclusiveLabel; // exclusive_caps=1
extern const char* const kBothLabel;      // exclusive_caps=0

std::optional<loopback::Node> nodeLabelled(const std::string& label);

class LoopbackTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    HRESULT comResult_ = E_FAIL;
};

// Numbered pictures of one size and kind, their JPEGs and (computed when asked) libjpeg-turbo's
// decode of each in every layout of the switches.
class Pictures {
  public:
    Pictures(int width, int height, jpegsamples::Sampling sampling, bool huffmanTables, int first,
             int count);
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::vector<std::uint8_t>>& jpegs() const { return jpegs_; }
    const std::vector<std::uint8_t>& jpeg(int number) const { return jpegs_.at(number - first_); }
    bool has(int number) const { return number >= first_ && number < first_ + count(); }
    int count() const { return static_cast<int>(jpegs_.size()); }
    const std::vector<std::uint8_t>& reference(int number, bool swapRedBlue, bool flipRows);

  private:
    int width_, height_;
    int first_;
    std::vector<std::vector<std::uint8_t>> jpegs_;
    std::map<std::tuple<int, bool, bool>, std::vector<std::uint8_t>> references_;
};

// Waits (bounded) until the feeder wrote `count` frames.
bool waitWritten(const loopback::Feeder& feeder, std::size_t count);

// A writer on a node feeding pictures over and over, as a virtual camera's producer does.
class LoopFeed {
  public:
    ~LoopFeed() { stop(); }
    // Opens the writer at the pictures' size and waits (bounded) for its first frame.
    bool start(const std::string& devPath, const Pictures& pictures, int fps, std::string* error);
    // The feeder, then the writer.
    void stop();
    loopback::Feeder& feeder() { return *feeder_; }

  private:
    loopback::Writer writer_;
    std::unique_ptr<loopback::Feeder> feeder_;
};

// The frames one collection loop saw: their numbers in the order they came.
struct Collected {
    std::vector<int> numbers;
    std::vector<std::uint8_t> last;
};
// Collects as fast as frames come, until `until` returns true for the numbers so far or
// `seconds` passed: callback mode takes each new frame once (hasNewFrame), buffered mode polls
// the grabber's buffer and counts a number when it differs from the one before.
Collected collect(camTap& library, int device, bool callbackMode, int seconds,
                  const std::function<bool(const std::vector<int>&)>& until,
                  bool swapRedBlue = false, bool flipRows = false);

// The list position of the node in the video capture category; -1 when not listed.
int deviceOf(const loopback::Node& node);

} // namespace looptest
