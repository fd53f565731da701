// camtap watch: a line for each device present, then one for each arrival and removal as it
// happens, with the device's name, id and node; SIGINT and SIGTERM end it with status 0.
#include "camtapTool.h"
#include "toolTestSupport.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform_testing::VirtualCamera;

const char* const watching = "watching for devices to arrive or go (SIGINT or SIGTERM ends)";

VirtualCamera camera(const char16_t* name, const char16_t* path) {
    VirtualCamera made;
    made.friendlyName = name;
    made.devicePath = path;
    return made;
}

// The tool's standard output through a pipe, read a line at a time as the tool writes it.
class outputPipe {
  public:
    outputPipe() {
        int ends[2] = {-1, -1};
        if (pipe(ends) == 0) {
            read_ = ends[0];
            write_ = fdopen(ends[1], "w");
        }
    }
    ~outputPipe() {
        closeWriting();
        if (read_ >= 0) {
            close(read_);
        }
    }
    std::FILE* writing() const { return write_; }
    void closeWriting() {
        if (write_) {
            std::fclose(write_);
            write_ = nullptr;
        }
    }
    // The next `count` lines; fewer when the tool says nothing for 10 s (so that a missing line
    // fails the test instead of hanging it) or closes its end.
    std::vector<std::string> lines(size_t count) {
        std::vector<std::string> got;
        while (got.size() < count) {
            size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                got.push_back(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                continue;
            }
            pollfd ready = {read_, POLLIN, 0};
            if (poll(&ready, 1, 10000) <= 0) {
                break;
            }
            char chunk[512];
            ssize_t n = read(read_, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            pending_.append(chunk, static_cast<size_t>(n));
        }
        return got;
    }
    // What is left once the tool's end is closed.
    std::string rest() {
        char chunk[512];
        ssize_t n;
        while ((n = read(read_, chunk, sizeof chunk)) > 0) {
            pending_.append(chunk, static_cast<size_t>(n));
        }
        return pending_;
    }

  private:
    int read_ = -1;
    std::FILE* write_ = nullptr;
    std::string pending_;
};

class camtapWatch : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { platform_testing::reset(); }
    void TearDown() override { platform_testing::reset(); }
};

TEST_P(camtapWatch, linesAsDevicesComeAndGoUntilTheSignal) {
    const VirtualCamera left = camera(u"Left Cam", u"\\\\?\\root#watch_cam#left");
    const VirtualCamera right = camera(u"Right Cam", u"\\\\?\\root#watch_cam#right");
    ASSERT_TRUE(platform_testing::installCameras({left}));
    outputPipe out;
    ASSERT_NE(out.writing(), nullptr);
    std::FILE* err = std::tmpfile();
    int status = -1;
    std::thread tool([&] {
        const char* argv[] = {"camtap", "watch"};
        status = camtap_tool::run(2, argv, out.writing(), err);
    });

    EXPECT_EQ(out.lines(2),
              (std::vector<std::string>{"present: Left Cam (id root\\watch_cam\\left)", watching}));
    ASSERT_TRUE(platform_testing::installCameras({left, right}));
    EXPECT_EQ(out.lines(1),
              std::vector<std::string>{"arrived: Right Cam (id root\\watch_cam\\right)"});
    platform_testing::removeCameras();
    EXPECT_EQ(out.lines(2),
              (std::vector<std::string>{"removed: Left Cam (id root\\watch_cam\\left)",
                                        "removed: Right Cam (id root\\watch_cam\\right)"}));

    kill(getpid(), GetParam());
    tool.join();
    out.closeWriting();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.rest(), "");
    std::rewind(err);
    char errText[256] = {};
    EXPECT_EQ(std::fread(errText, 1, sizeof errText - 1, err), 0u) << errText;
    std::fclose(err);
}

INSTANTIATE_TEST_SUITE_P(signals, camtapWatch, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "sigint" : "sigterm");
                         });

// The program itself, on the environment's cameras: the devices present, then the signal.
class camtapWatchProgram : public ::testing::TestWithParam<int> {};

TEST_P(camtapWatchProgram, devicesPresentThenEndsAtTheSignal) {
    tooltest::signalWhen when{GetParam(), [](const std::string& text) {
                                  return text.find(watching) != std::string::npos;
                              }};
    tooltest::runResult result = tooltest::runProgram({"watch"}, 2, &when);
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string("present: camTap Virtual Camera 0 (id "
                                      "root\\camtap_virtual_camera\\0)\n"
                                      "present: camTap Virtual Camera 1 (id "
                                      "root\\camtap_virtual_camera\\1)\n") +
                              watching + "\n");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(signals, camtapWatchProgram, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "sigint" : "sigterm");
                         });

// A system without the notification calls: the tool ends at once with the reason and a failing
// status, the library's own line only when asked for with -v.
TEST(camtapWatchRefused, endsWithTheReason) {
    const std::string reason =
        "devices cannot be watched: CM_Register_Notification is not available on this system";
    for (bool loud : {false, true}) {
        SCOPED_TRACE(loud ? "-v" : "quiet");
        platform_testing::reset();
        platform_testing::failCall("GetProcAddress(CM_Register_Notification)", E_FAIL);
        tooltest::inProcessResult result = tooltest::runInProcess(
            loud ? std::vector<std::string>{"-v", "watch"} : std::vector<std::string>{"watch"});
        EXPECT_EQ(result.status, camtap_tool::exitFailure);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "camtap: " + reason + "\n");
        EXPECT_EQ(result.library,
                  loud ? "\n***** CAMTAP LIBRARY - 0.1991 - ZKQ07 *****\n\nERROR: " + reason + "\n"
                       : "");
    }
    platform_testing::reset();
}

} // namespace
