/*
 * Captures what is printed on standard output, builds the texts tests compare it with, sets up
 * virtual cameras, and gives the fixtures their start and end. A test usually opens a device
 * through the fixture, runs an action under a capture, and compares the resulting lines with an
 * expected sequence built from the filter names read out of the graph beforehand. The global
 * `verbose` is shared by the fixtures and the tests, so each step that needs silence or messages
 * sets it itself. Standard output is process-wide too, so a capture has to be finished before
 * other output can be seen.
 */
#include "libTestSupport.h"

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace libtest {

capturedOutput::capturedOutput() {
    // Text still in stdio's buffer was printed before the capture; without this flush it would be
    // written to the temporary file.
    std::fflush(stdout);
    file_ = std::tmpfile();
    savedDescriptor_ = dup(1);
    dup2(fileno(file_), 1);
}

// Puts standard output back even when the capture is abandoned without reading it, as
// quietLibrary() does.
capturedOutput::~capturedOutput() {
    finish();
}

std::string capturedOutput::finish() {
    if (file_) {
        // Must come before descriptor 1 is restored, or the buffered tail would miss the file and
        // appear on the real output.
        std::fflush(stdout);
        dup2(savedDescriptor_, 1);
        close(savedDescriptor_);
        // Descriptor 1 was a duplicate of the file's own, so both share one offset, which the
        // writing left at the end.
        std::rewind(file_);
        char chunk[4096];
        size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0)
            text_.append(chunk, got);
        std::fclose(file_);
        // Null marks the capture as finished: a later call, the destructor's included, skips the
        // restoring and returns the text kept in `text_`.
        file_ = nullptr;
    }
    return text_;
}

std::vector<std::string> capturedOutput::lines() {
    return splitLines(finish());
}

// "\nA\n" gives "" and "A", with no extra empty line at the end; "A\nB" gives "A" and "B"; an
// empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

std::unique_ptr<camTap> quietLibrary() {
    // Lives until the library object has been constructed; its destructor then restores the output
    // and drops the banner.
    capturedOutput banner;
    return std::make_unique<camTap>();
}

std::vector<std::string> bannerLines() {
    return {"", "***** CAMTAP LIBRARY - 0.1991 - ZKQ07 *****", ""};
}

std::vector<std::string> filterNames(IGraphBuilder* graph) {
    std::vector<std::string> names;
    IEnumFilters* filters = nullptr;
    if (FAILED(graph->EnumFilters(&filters)))
        return names;
    IBaseFilter* filter = nullptr;
    while (filters->Next(1, &filter, nullptr) == S_OK) {
        FILTER_INFO info{};
        filter->QueryFilterInfo(&info);
        // QueryFilterInfo hands out a counted reference to the graph; keeping it would hold the
        // graph alive and fail the tests' live object checks.
        if (info.pGraph)
            info.pGraph->Release();
        std::string name;
        // Keeps the low byte of each unit, so U+0141 becomes 'A' (0x41), and stops at the
        // terminator or the end of the array.
        for (int i = 0; i < MAX_FILTER_NAME && info.achName[i]; ++i)
            name += static_cast<char>(info.achName[i] & 0xFF);
        names.push_back(name);
        filter->Release();
    }
    filters->Release();
    return names;
}

std::vector<std::string> teardownLines(int deviceId, const std::vector<std::string>& filters) {
    std::vector<std::string> lines = {
        "",
        "SETUP: Disconnecting device " + std::to_string(deviceId),
        "SETUP: freeing Grabber Callback",
        "SETUP: freeing Grabber  ",
        "SETUP: freeing Control   ",
        "SETUP: freeing Media Type  ",
    };
    for (const std::string& name : filters) {
        lines.push_back("SETUP: removing filter " + name + "...");
        lines.push_back("SETUP: filter removed " + name + "  ");
    }
    // Four lines follow the filters, the closing empty one included; a test inserts its message at
    // end() - 4 and relies on that count.
    lines.push_back("SETUP: freeing Capture Graph ");
    lines.push_back("SETUP: freeing Main Graph ");
    lines.push_back("SETUP: Device " + std::to_string(deviceId) + " disconnected and freed");
    lines.push_back("");
    return lines;
}

const char* const filtersToken = "<filters removed>";

// Replaces the run of filter-removal lines by filtersToken, collecting the names; a removal
// line without its matching "removed" line is left in place so that the comparison shows it.
std::vector<std::string> foldFilterLines(const std::vector<std::string>& printed,
                                         std::multiset<std::string>& names) {
    // The multiset overload forgets the order of removal but keeps duplicates, for comparisons
    // where the order doesn't matter.
    std::vector<std::string> ordered;
    std::vector<std::string> folded = foldFilterLines(printed, ordered);
    names.insert(ordered.begin(), ordered.end());
    return folded;
}

std::vector<std::string> foldFilterLines(const std::vector<std::string>& printed,
                                         std::vector<std::string>& names) {
    std::vector<std::string> folded;
    for (size_t i = 0; i < printed.size(); ++i) {
        const std::string& line = printed[i];
        const std::string removing = "SETUP: removing filter ";
        // The size test demands a name of at least one character between the prefix and the dots,
        // and the last test makes sure a following line exists to be read.
        if (line.rfind(removing, 0) == 0 && line.size() > removing.size() + 3 &&
            line.compare(line.size() - 3, 3, "...") == 0 && i + 1 < printed.size()) {
            std::string name = line.substr(removing.size(), line.size() - removing.size() - 3);
            if (printed[i + 1] == "SETUP: filter removed " + name + "  ") {
                names.push_back(name);
                // Pairs in direct succession share one token: removals of A and then B fold to a
                // single token with names A, B. Another line between them starts a second token.
                if (folded.empty() || folded.back() != filtersToken)
                    folded.push_back(filtersToken);
                // Steps over the "removed" line, which belongs to the pair just folded.
                ++i;
                continue;
            }
        }
        folded.push_back(line);
    }
    return folded;
}

std::vector<platform_testing::LoggedCall> callsOn(const std::set<std::string>& names,
                                                  DWORD thread) {
    std::vector<platform_testing::LoggedCall> calls;
    // Filtering by thread keeps calls that other threads log in the meantime out of the compared
    // sequence.
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.thread == thread && names.count(call.name))
            calls.push_back(call);
    return calls;
}

std::vector<std::string> callTextsOn(const std::set<std::string>& names, DWORD thread) {
    std::vector<std::string> texts;
    for (const platform_testing::LoggedCall& call : callsOn(names, thread))
        texts.push_back(call.name + " " + call.detail);
    return texts;
}

platform_testing::VirtualCamera webcam(const std::string& name) {
    platform_testing::VirtualCamera camera;
    camera.friendlyName = wide(name);
    camera.previewPin = true;
    return camera;
}

platform_testing::VirtualCamera captureCard(const std::string& name) {
    platform_testing::VirtualCamera camera;
    camera.friendlyName = wide(name);
    camera.previewPin = true;
    camera.crossbarInputs = {PhysConn_Video_Composite, PhysConn_Video_SVideo};
    camera.crossbarOutputs = {PhysConn_Video_VideoDecoder};
    return camera;
}

platform_testing::VirtualCamera modesWebcam(const std::string& name) {
    platform_testing::VirtualCamera camera = platform_testing::multiModeWebcam(wide(name));
    camera.previewPin = true;
    return camera;
}

platform_testing::VirtualCamera rangeCamera(const std::string& name) {
    platform_testing::VirtualCamera camera;
    camera.friendlyName = wide(name);
    camera.previewPin = true;
    platform_testing::CameraMode yuy2;
    yuy2.format = platform_testing::PixelFormat::YUY2;
    yuy2.width = 160;
    yuy2.height = 120;
    // Both maxima lie a whole number of steps above the minima: 160 + 70 * 16 = 1280 and 120 + 105
    // * 8 = 960.
    yuy2.maxWidth = 1280;
    yuy2.maxHeight = 960;
    yuy2.stepWidth = 16;
    yuy2.stepHeight = 8;
    yuy2.framesPerSecond = 30;
    yuy2.minFramesPerSecond = 5;
    platform_testing::CameraMode mjpg;
    mjpg.format = platform_testing::PixelFormat::MJPG;
    mjpg.width = 1920;
    mjpg.height = 1080;
    mjpg.framesPerSecond = 60;
    mjpg.minFramesPerSecond = 15;
    camera.modes = {yuy2, mjpg};
    return camera;
}

// Widens char by char without decoding UTF-8, so it suits ASCII names; others are given as u""
// literals.
std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Drops the high byte of each unit, so it reverses wide() only for ASCII text.
std::string narrow(const std::u16string& text) {
    std::string result;
    for (char16_t unit : text)
        result += static_cast<char>(unit & 0xFF);
    return result;
}

void libraryTest::SetUp() {
    platform_testing::reset();
    verbose = true;
}

void libraryTest::TearDown() {
    // Silences the teardown that destroying the library sets off; the flag goes back on below for
    // whatever runs next.
    verbose = false;
    library.reset();
    verbose = true;
    platform_testing::closeAllPropertyFrames();
    // Taken before the reset, so that the result speaks of this test's objects.
    bool clean = waitForNoLiveObjects();
    platform_testing::reset();
    if (!clean) {
        std::ostringstream names;
        for (const std::string& name : platform_testing::liveObjectNames())
            names << ' ' << name;
        ADD_FAILURE() << "platform objects left alive:" << names.str();
    }
}

bool libraryTest::waitForNewFrame(camTap& library, int deviceId, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The frame is looked for before the clock, so one already there counts even with a timeout of
    // 0.
    while (!library.hasNewFrame(deviceId)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool libraryTest::waitForNoLiveObjects(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Polls instead of checking once, so that objects released a little later are not reported as
    // leftovers.
    while (platform_testing::liveObjects() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void openedDeviceTest::openQuietly(const platform_testing::VirtualCamera& camera) {
    // The camera is in place before the library is constructed and device 0 opened on it.
    platform_testing::installCameras({camera});
    library = quietLibrary();
    verbose = false;
    ASSERT_TRUE(library->openDevice(0));
    // Back on so that the test can capture the messages of what it does next, such as
    // closeDevice().
    verbose = true;
}

} // namespace libtest
