// Every platform call the graph build checks, made to fail in turn: its message, the teardown
// of exactly what had been built, a fresh record (or the stuck one) and nothing left alive.
#include "caseName.h"
#include "libTestSupport.h"

#include <memory>

namespace {

using libtest::filtersToken;
using libtest::foldFilterLines;
using libtest::linesPrintedBy;
using libtest::webcam;
using lines = std::vector<std::string>;

// One row per failing call. The rows are filled by position, so a new field belongs at the end
// with a default, as walked and stuck have; one put in the middle would shift the values of every
// row.
struct openFault {
    std::string call;
    // Counts from 1. Calls made several times in one build need it: AddFilter #2 is the grabber's
    // and AddFilter #3 the renderer's.
    int nth;
    // False makes SetUp call setUseCallback(false); true leaves the library in the mode it starts
    // in.
    bool callbackMode;
    lines before;        // set-up lines printed before the failure
    std::string message; // the failure's own line
    lines released;      // teardown lines between "Disconnecting" and "disconnected", with
                         // filtersToken where removeAllFilters prints
    lines filters;       // filters removeAllFilters removes, in order: one pass each, the first
                         // the graph enumerates (the graph enumerates the one added last first)
    lines walked = {};   // filters the downstream walk removed before, deepest first
    // True when the failed open leaves the record claimed, with setupStarted still set, until
    // closeDevice is called. In the other rows openDevice tears down by itself before it returns.
    bool stuck = false;
};

// GoogleTest prints the parameter of a failing case through this operator, for example
// "IMediaControl::Run #1 buffered". It has to stay in the namespace of openFault to be found.
std::ostream& operator<<(std::ostream& out, const openFault& fault) {
    return out << fault.call << " #" << fault.nth
               << (fault.callbackMode ? " callback" : " buffered");
}

// The four lists are prefixes of one successful set-up, each one line longer than the last. A row
// picks the list that ends at the last line printed before its call fails.
const lines setUp = {"SETUP: Setting up device 0"};
const lines named = {"SETUP: Setting up device 0", "SETUP: Test Webcam"};
// The trailing space belongs to the printed text; lines are compared whole, so trimming it would
// fail every row that uses the list.
const lines formatRead = {"SETUP: Setting up device 0", "SETUP: Test Webcam",
                          "SETUP: Default Format is set to 320 by 240 "};
// For callback mode only. The buffered rows that fail at the same later steps expect formatRead,
// because no callback line is printed there.
const lines callbackSet = {"SETUP: Setting up device 0", "SETUP: Test Webcam",
                           "SETUP: Default Format is set to 320 by 240 ",
                           "SETUP: Capture callback set"};

// In the rows this line stands exactly where the grabber line does, buffered rows included,
// although no callback was set in those.
const std::string cb = "SETUP: freeing Grabber Callback";
// Expected as soon as the renderer has been created, even if adding it to the graph failed: the
// AddFilter #3 row lists this line but has no NullRenderer among its filters.
const std::string renderer = "SETUP: freeing Renderer ";
const std::string source = "SETUP: freeing Capture Source ";
// The trailing spaces differ from line to line, one, two or three of them, and are part of the
// comparison. The same split as for the renderer applies: in the AddFilter #2 row the filter is
// freed but is not removed from the graph.
const std::string grabberFilter = "SETUP: freeing Grabber Filter  ";
const std::string grabber = "SETUP: freeing Grabber  ";
const std::string control = "SETUP: freeing Control   ";
// Only rows from GetFormat up to SetCallback expect this line. From the creation of the renderer
// onwards no row does, in either mode, while the media type is still listed.
const std::string stream = "SETUP: freeing Stream  ";
const std::string mediaType = "SETUP: freeing Media Type  ";
const std::string captureGraph = "SETUP: freeing Capture Graph ";
// Last in each row that has it, after the capture graph. The order of a row's list is the order
// the teardown must keep, since the printed lines are compared in sequence.
const std::string mainGraph = "SETUP: freeing Main Graph ";

class openFaults : public libtest::libraryTest, public ::testing::WithParamInterface<openFault> {
  protected:
    // The camera is installed before anything opens device 0, and the mode is chosen before the
    // open because the graph build depends on it.
    void SetUp() override {
        libraryTest::SetUp();
        platform_testing::installCameras({webcam()});
        library = libtest::quietLibrary();
        if (!GetParam().callbackMode)
            library->setUseCallback(false);
    }
};

// Runs the whole public path: openDevice fails, the output and the logged removals are compared
// with the row, then the slot is checked and opened again. For the BindToObject row the output is
// the set-up line, the error, an empty line, "Disconnecting", the control, capture graph and main
// graph lines, "disconnected and freed" and an empty line.
TEST_P(openFaults, FailsWithItsMessageAndTearsDownWhatWasBuilt) {
    const openFault& fault = GetParam();
    platform_testing::failCall(fault.call, E_ACCESSDENIED, fault.nth);
    // Leaves only the calls of this open and its teardown in the log, which is read further down
    // for the removals.
    platform_testing::clearCallLog();
    // Starts at the opposite of the expected value, so the check below can pass only on what
    // openDevice returned.
    bool opened = true;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0); });
    EXPECT_FALSE(opened);

    lines expected = fault.before;
    expected.push_back(fault.message);
    // Without a capture graph the open prints its error and stops: no teardown lines may follow,
    // and the record stays as the set-up left it.
    if (fault.stuck) {
        EXPECT_EQ(printed, expected);
        captureDevice* record = library->devices[0];
        EXPECT_TRUE(record->setupStarted);
        EXPECT_EQ(record->deviceId, 0);
        // Still null, since creating this object is the step that failed.
        EXPECT_EQ(record->pCaptureGraph, nullptr);
        EXPECT_FALSE(record->readyToCapture);
        // Nothing was built, so closing it prints only the frame of the teardown.
        EXPECT_EQ(linesPrintedBy([&] { library->closeDevice(0); }),
                  (lines{"", "SETUP: Disconnecting device 0",
                         "SETUP: Device 0 disconnected and freed", ""}));
    } else {
        // These lines come from the same capture as the error, which shows that the teardown
        // happened inside openDevice and not in a later call.
        expected.push_back("");
        expected.push_back("SETUP: Disconnecting device 0");
        expected.insert(expected.end(), fault.released.begin(), fault.released.end());
        expected.push_back("SETUP: Device 0 disconnected and freed");
        expected.push_back("");
        lines removed;
        // The filter lines are folded into one filtersToken and their names collected in removed,
        // so that order and names are checked separately. Rows without filters carry no token.
        EXPECT_EQ(foldFilterLines(printed, removed), expected);
        EXPECT_EQ(removed, fault.filters);
    }
    // Every removal the teardown made, the silent ones of the walk first.
    lines removals;
    // The printed lines alone would miss the removals made by the downstream walk, so the log is
    // asked instead. The detail of a RemoveFilter entry is the filter's name.
    for (const platform_testing::LoggedCall& call : platform_testing::callLog())
        if (call.name == "IFilterGraph::RemoveFilter")
            removals.push_back(call.detail);
    // For the Run rows this gives NullRenderer, Sample Grabber, Test Webcam, although only Test
    // Webcam is printed as removed. For the stuck row both lists are empty, so no removal may be
    // logged at all.
    lines expectedRemovals = fault.walked;
    expectedRemovals.insert(expectedRemovals.end(), fault.filters.begin(), fault.filters.end());
    EXPECT_EQ(removals, expectedRemovals);

    // Read from the slot again, because the pointer taken in the stuck branch dates from before
    // closeDevice. From here on both kinds of row must look the same.
    captureDevice* record = library->devices[0];
    EXPECT_FALSE(record->setupStarted);
    EXPECT_EQ(record->deviceId, -1);
    EXPECT_FALSE(library->isDeviceOpen(0));
    // Counted while the library still exists, so the teardown itself must have released
    // everything; the library's destructor cannot hide a leak.
    EXPECT_EQ(platform_testing::liveObjects(), 0);

    // The slot works again once the fault is gone.
    platform_testing::clearFaults();
    // The output of the second open is not checked, so it is switched off.
    verbose = false;
    EXPECT_TRUE(library->openDevice(0));
}

// Calls the build directly, because openDevice reduces the result to a bool. The injected code
// must come back unchanged from every step. closeDevice runs before the count, so this case does
// not tell whether buildGraph releases anything by itself.
TEST_P(openFaults, TheBuildReturnsTheResultOfTheFailedStep) {
    const openFault& fault = GetParam();
    platform_testing::failCall(fault.call, E_ACCESSDENIED, fault.nth);
    verbose = false;
    EXPECT_EQ(library->buildGraph(0, *library->devices[0]), E_ACCESSDENIED);
    library->closeDevice(0);
    EXPECT_EQ(platform_testing::liveObjects(), 0);
}

// Has to match the name that webcam() gives its camera, which the set-up also prints in the second
// line of named.
const std::string webcamName = "Test Webcam";

// The rows follow the order of the build, so the teardown lists grow as more has been made. The
// callback rows cover each step; buffered mode repeats only those from the renderer on, where the
// expected output differs. Each of the 18 rows runs through both tests above, 36 cases in all.
INSTANTIATE_TEST_SUITE_P(
    EachCheckedCall, openFaults,
    ::testing::Values(
        openFault{"CoCreateInstance(CLSID_CaptureGraphBuilder2)",
                  1,
                  true,
                  setUp,
                  "ERROR - Could not create the Filter Graph Manager",
                  {},
                  {},
                  {},
                  true},
        openFault{"CoCreateInstance(CLSID_FilterGraph)",
                  1,
                  true,
                  setUp,
                  "ERROR - Could not add the graph builder!",
                  {captureGraph},
                  {}},
        openFault{"ICaptureGraphBuilder2::SetFiltergraph",
                  1,
                  true,
                  setUp,
                  "ERROR - Could not set filtergraph",
                  {captureGraph, mainGraph},
                  {}},
        openFault{"QueryInterface(IID_IMediaControl)",
                  1,
                  true,
                  setUp,
                  "ERROR - Could not create the Media Control object",
                  {captureGraph, mainGraph},
                  {}},
        openFault{"IMoniker::BindToObject",
                  1,
                  true,
                  setUp,
                  "ERROR - Could not find specified video device",
                  {control, captureGraph, mainGraph},
                  {}},
        // The first search is the preview-pin test, which may fail; the second is the stream's.
        openFault{"ICaptureGraphBuilder2::FindInterface",
                  2,
                  true,
                  named,
                  "ERROR: Couldn't config the stream!",
                  {source, control, filtersToken, captureGraph, mainGraph},
                  {webcamName}},
        openFault{"IAMStreamConfig::GetFormat",
                  1,
                  true,
                  named,
                  "ERROR: Couldn't getFormat for pAmMediaType!",
                  {source, control, stream, filtersToken, captureGraph, mainGraph},
                  {webcamName}},
        openFault{"CoCreateInstance(CLSID_SampleGrabber)",
                  1,
                  true,
                  formatRead,
                  "Could not Create Sample Grabber - CoCreateInstance()",
                  {source, control, stream, mediaType, filtersToken, captureGraph, mainGraph},
                  {webcamName}},
        // The first AddFilter is the source's, whose result is not looked at.
        openFault{"IFilterGraph::AddFilter",
                  2,
                  true,
                  formatRead,
                  "Could not add Sample Grabber - AddFilter()",
                  {source, grabberFilter, control, stream, mediaType, filtersToken, captureGraph,
                   mainGraph},
                  {webcamName}},
        openFault{"QueryInterface(IID_ISampleGrabber)",
                  1,
                  true,
                  formatRead,
                  "ERROR: Could not query SampleGrabber",
                  {source, grabberFilter, control, stream, mediaType, filtersToken, captureGraph,
                   mainGraph},
                  {"Sample Grabber", webcamName}},
        openFault{"ISampleGrabber::SetCallback",
                  1,
                  true,
                  formatRead,
                  "ERROR: problem setting callback",
                  {cb, source, grabberFilter, grabber, control, stream, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {"Sample Grabber", webcamName}},
        openFault{"CoCreateInstance(CLSID_NullRenderer)",
                  1,
                  true,
                  callbackSet,
                  "ERROR: Could not create filter - NullRenderer",
                  {cb, source, grabberFilter, grabber, control, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {"Sample Grabber", webcamName}},
        openFault{"IFilterGraph::AddFilter",
                  3,
                  true,
                  callbackSet,
                  "ERROR: Could not add filter - NullRenderer",
                  {cb, renderer, source, grabberFilter, grabber, control, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {"Sample Grabber", webcamName}},
        openFault{"ICaptureGraphBuilder2::RenderStream",
                  1,
                  true,
                  callbackSet,
                  "ERROR: Could not connect pins - RenderStream()",
                  {cb, renderer, source, grabberFilter, grabber, control, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {"NullRenderer", "Sample Grabber", webcamName}},
        // Connected by now: the downstream walk takes grabber and renderer out first.
        openFault{"IMediaControl::Run",
                  1,
                  true,
                  callbackSet,
                  "ERROR: Could not start graph",
                  {cb, renderer, source, grabberFilter, grabber, control, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {webcamName},
                  {"NullRenderer", "Sample Grabber"}},
        openFault{"CoCreateInstance(CLSID_NullRenderer)",
                  1,
                  false,
                  formatRead,
                  "ERROR: Could not create filter - NullRenderer",
                  {cb, source, grabberFilter, grabber, control, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {"Sample Grabber", webcamName}},
        openFault{"ICaptureGraphBuilder2::RenderStream",
                  1,
                  false,
                  formatRead,
                  "ERROR: Could not connect pins - RenderStream()",
                  {cb, renderer, source, grabberFilter, grabber, control, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {"NullRenderer", "Sample Grabber", webcamName}},
        openFault{"IMediaControl::Run",
                  1,
                  false,
                  formatRead,
                  "ERROR: Could not start graph",
                  {cb, renderer, source, grabberFilter, grabber, control, mediaType, filtersToken,
                   captureGraph, mainGraph},
                  {webcamName},
                  {"NullRenderer", "Sample Grabber"}}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a case name and refuses
        // duplicates. The number keeps AddFilter #2 and #3 apart, the mode keeps the two Run rows
        // apart; the second FindInterface ends in "Call2Callback".
        return casename::words(info.param.call) + "Call" + std::to_string(info.param.nth) +
               (info.param.callbackMode ? "Callback" : "Buffered");
    });

class graphBuild : public libtest::libraryTest {};

// The preview-pin search may fail: the capture pin serves, and the open succeeds.
TEST_F(graphBuild, AFailedPreviewSearchFallsBackToTheCapturePin) {
    platform_testing::installCameras({webcam()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    // Only the first search fails. The second, for the stream, goes through, unlike in the
    // FindInterface row above, where it is the one that stops the build.
    platform_testing::failCall("ICaptureGraphBuilder2::FindInterface", E_FAIL, 1);
    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0); });
    EXPECT_TRUE(opened);
    // Only this line is counted, so other set-up output may change without breaking the test.
    EXPECT_EQ(std::count(printed.begin(), printed.end(),
                         "SETUP: Couldn't find preview pin using SmartTee"),
              1);
    // The category is held by the library and not by the device's record, so the fallback is
    // looked for there.
    EXPECT_EQ(library->captureCategory, PIN_CATEGORY_CAPTURE);
    verbose = false;
}

// A GetFormat that succeeds without S_OK: no size, no buffers, and the set-up goes on. Every
// sample then has the wrong length, which is reported even with verbose off.
TEST_F(graphBuild, AFormatReadOtherThanSOkLeavesTheDeviceWithoutSize) {
    const std::string sizeError = "ERROR: SampleCB() - buffer sizes do not match";
    platform_testing::installCameras({webcam()});
    std::unique_ptr<camTap> library = libtest::quietLibrary();
    // S_FALSE passes a SUCCEEDED test but is not equal to S_OK, so it reaches the branch between a
    // failed read and a usable format.
    platform_testing::failCall("IAMStreamConfig::GetFormat", S_FALSE, 1);
    bool opened = false;
    lines printed = linesPrintedBy([&] { opened = library->openDevice(0); });
    EXPECT_TRUE(opened);
    // Samples may already arrive while the set-up finishes.
    printed.erase(std::remove(printed.begin(), printed.end(), sizeError), printed.end());
    // The size error takes the place of the default format line, and the set-up still ends as
    // ready.
    EXPECT_EQ(printed, (lines{"SETUP: Setting up device 0", "SETUP: Test Webcam",
                              "ERROR: Problem setting video size", "SETUP: Capture callback set",
                              "SETUP: Device is setup and ready to capture.", ""}));
    captureDevice* record = library->devices[0];
    EXPECT_FALSE(record->buffersAllocated);
    // With no frame size the receiver expects 0 bytes, so a sample that carries data can never
    // match.
    EXPECT_EQ(record->frameBytes, 0);
    EXPECT_EQ(record->pixels, nullptr);
    // The format itself was delivered despite the result code, so the teardown still has a media
    // type to free.
    EXPECT_NE(record->pAmMediaType, nullptr);
    EXPECT_EQ(library->frameSize(0), 0);

    verbose = false;
    lines later;
    // Samples arrive on their own schedule, so output is gathered in windows of 200 ms, at most 25
    // of them (5 s), stopping at the first that holds a line.
    for (int attempt = 0; attempt < 25 && later.empty(); ++attempt)
        later = linesPrintedBy([] { Sleep(200); });
    // Must be an ASSERT: with an empty list the loop below would check nothing and the test would
    // pass.
    ASSERT_FALSE(later.empty()) << "no sample reached the receiver within 5 s";
    for (const std::string& line : later)
        EXPECT_EQ(line, sizeError);
    EXPECT_FALSE(library->hasNewFrame(0));
}

} // namespace
