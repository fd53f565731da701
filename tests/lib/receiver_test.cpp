// The frame receiver on its own, fed with samples made here: acceptance by length, the
// one-frame back-pressure, the message that ignores verbose, and the fixed COM results.
#include "libTestSupport.h"

#include <cstring>
#include <vector>

namespace {

using libtest::linesPrintedBy;
using libtest::testSample;

// A receiver sized as the graph build sizes it.
class sizedReceiver : public libtest::libraryTest {
  protected:
    // Kept small so that the lengths next to it, 11 and 13, can be tried as wrong ones.
    static constexpr LONG frameLength = 12;

    // Fills in the three members that a receiver has as 0, null and false until it is sized.
    void SetUp() override {
        libraryTest::SetUp();
        receiver.expectedLength = frameLength;
        receiver.frameBuffer = new unsigned char[frameLength];
        receiver.bufferReady = true;
    }

    // Collects as GetPixels does in callback mode, without the wait.
    std::vector<BYTE> collect() {
        // The copy and the clearing of newFrame happen under one lock, so a sample cannot change
        // the buffer halfway. The event must be reset as well: the receiver decides by it whether
        // a frame is waiting, and left set it would make every later sample be dropped.
        EnterCriticalSection(&receiver.frameLock);
        std::vector<BYTE> frame(receiver.frameBuffer, receiver.frameBuffer + frameLength);
        receiver.newFrame = false;
        LeaveCriticalSection(&receiver.frameLock);
        ResetEvent(receiver.frameEvent);
        return frame;
    }

    // One value in all 12 bytes, so a frame mixed from two samples would not compare equal to
    // either.
    static std::vector<BYTE> filled(BYTE value) { return std::vector<BYTE>(frameLength, value); }

    // GoogleTest builds a new fixture for each test, so no frame or signal carries over from one
    // to the next.
    SampleGrabberCallback receiver;
};

TEST_F(sizedReceiver, AcceptsASampleOfTheExpectedLengthAndSignals) {
    testSample sample(filled(7));
    EXPECT_EQ(receiver.SampleCB(0.0, &sample), S_OK);
    EXPECT_TRUE(receiver.newFrame);
    EXPECT_EQ(receiver.latestLength, frameLength);
    // The flag and the event are checked separately because both announce a frame, and collect()
    // has to clear both.
    EXPECT_EQ(WaitForSingleObject(receiver.frameEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(collect(), filled(7));
}

// Catches a receiver that overwrites (or queues behind) a frame nobody collected yet.
TEST_F(sizedReceiver, KeepsTheFirstUncollectedFrameAndAcceptsAgainAfterCollection) {
    testSample first(filled(1));
    testSample second(filled(2));
    testSample third(filled(3));
    receiver.SampleCB(0.0, &first);
    // A dropped sample also returns S_OK, so the result cannot tell acceptance from a drop; only
    // the collected bytes can.
    EXPECT_EQ(receiver.SampleCB(0.0, &second), S_OK);
    EXPECT_EQ(collect(), filled(1));
    // Still false after the collection, so the second sample was not kept back to follow the
    // first.
    EXPECT_FALSE(receiver.newFrame);
    receiver.SampleCB(0.0, &third);
    EXPECT_TRUE(receiver.newFrame);
    EXPECT_EQ(collect(), filled(3));
}

// The size error is one of the lines printed whatever verbose says.
TEST_F(sizedReceiver, RejectsAWrongLengthWithItsMessageEvenWithVerboseOff) {
    verbose = false;
    // One byte too short and one too long: a check for only one direction would let the other
    // through.
    testSample shorter(std::vector<BYTE>(frameLength - 1, 9));
    testSample longer(std::vector<BYTE>(frameLength + 1, 9));
    std::vector<std::string> lines = linesPrintedBy([&] {
        receiver.SampleCB(0.0, &shorter);
        receiver.SampleCB(0.0, &longer);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR: SampleCB() - buffer sizes do not match",
                                               "ERROR: SampleCB() - buffer sizes do not match"}));
    EXPECT_FALSE(receiver.newFrame);
    // The event stays clear after a rejection, which is why the second wrong sample is examined
    // too and the message appears twice.
    EXPECT_EQ(WaitForSingleObject(receiver.frameEvent, 0), WAIT_TIMEOUT);
    // The length is recorded before it is compared, so it holds the 13 of the last rejected
    // sample.
    EXPECT_EQ(receiver.latestLength, frameLength + 1);
}

TEST_F(sizedReceiver, DropsASampleWithoutDataAddressSilently) {
    // The length is right and only the data address fails, so nothing but the missing address can
    // cause the drop.
    testSample broken(filled(5), E_FAIL);
    HRESULT result = E_FAIL;
    std::vector<std::string> lines =
        linesPrintedBy([&] { result = receiver.SampleCB(0.0, &broken); });
    EXPECT_EQ(result, S_OK);
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(receiver.newFrame);
    // Still 0 and not 12: the receiver gives up on the address before it records a length.
    EXPECT_EQ(receiver.latestLength, 0);
}

// A dropped sample (one waits) is not even looked at: no length recorded, no message.
TEST_F(sizedReceiver, DropsWhileAFrameWaitsWithoutLookingAtTheSample) {
    testSample first(filled(1));
    // If this sample were examined, its 3 bytes would print the size error and replace the
    // recorded length of 12.
    testSample wrongLength(std::vector<BYTE>(3, 0));
    receiver.SampleCB(0.0, &first);
    std::vector<std::string> lines = linesPrintedBy([&] { receiver.SampleCB(0.0, &wrongLength); });
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(receiver.latestLength, frameLength);
}

// The receiver only looks at its event (time-out 0); it never waits for the collector.
TEST_F(sizedReceiver, LooksAtTheEventWithoutWaiting) {
    testSample first(filled(1));
    testSample second(filled(2));
    platform_testing::clearCallLog();
    receiver.SampleCB(0.0, &first);
    receiver.SampleCB(0.0, &second);
    std::vector<std::string> waits;
    // Sleep is listed too, so a receiver that paused in that way would add an entry and fail the
    // comparison.
    for (const platform_testing::LoggedCall& call :
         libtest::callsOn({"WaitForSingleObject", "Sleep"}))
        waits.push_back(call.name + " " + call.detail + " -> " + std::to_string(call.result));
    // The detail is the time-out passed, 0 both times. The first look finds the event clear
    // (WAIT_TIMEOUT) and the sample is taken; the second finds it set (WAIT_OBJECT_0) and the
    // sample is dropped.
    EXPECT_EQ(waits, (std::vector<std::string>{
                         "WaitForSingleObject 0 -> " + std::to_string(WAIT_TIMEOUT),
                         "WaitForSingleObject 0 -> " + std::to_string(WAIT_OBJECT_0)}));
}

class receiverAndRecord : public libtest::libraryTest {};

TEST_F(receiverAndRecord, AnUnsizedReceiverAcceptsNoSampleWithData) {
    SampleGrabberCallback receiver;
    EXPECT_EQ(receiver.expectedLength, 0);
    EXPECT_FALSE(receiver.bufferReady);
    EXPECT_EQ(receiver.frameBuffer, nullptr);
    EXPECT_EQ(WaitForSingleObject(receiver.frameEvent, 0), WAIT_TIMEOUT);
    // Four bytes against an expected length of 0 take the same path as any other wrong length, so
    // the missing buffer is never written to.
    testSample sample(std::vector<BYTE>(4, 1));
    std::vector<std::string> lines = linesPrintedBy([&] { receiver.SampleCB(0.0, &sample); });
    EXPECT_EQ(lines, std::vector<std::string>{"ERROR: SampleCB() - buffer sizes do not match"});
    EXPECT_FALSE(receiver.newFrame);
}

TEST_F(receiverAndRecord, ReceiverAnswersWithItsFixedComResults) {
    SampleGrabberCallback receiver;
    const IID unrelated = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Each identifier gets the same pointer and S_OK, whether or not it has anything to do with
    // the receiver.
    for (const IID* iid : {&IID_IUnknown, &IID_ISampleGrabberCB, &IID_IBaseFilter, &unrelated}) {
        void* object = nullptr;
        EXPECT_EQ(receiver.QueryInterface(*iid, &object), S_OK);
        // The cast gives the address of the ISampleGrabberCB part, which is what a caller will use
        // the returned void pointer as.
        EXPECT_EQ(object, static_cast<ISampleGrabberCB*>(&receiver));
    }
    // Repeated to show that 1 and 2 are constants and not a count. References do not govern the
    // receiver's lifetime: here it lives on the stack and Release must not delete it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(receiver.AddRef(), 1u);
        EXPECT_EQ(receiver.Release(), 2u);
    }
    EXPECT_EQ(receiver.BufferCB(0.0, nullptr, 0), E_NOTIMPL);
}

TEST_F(receiverAndRecord, FreshRecordsHaveTheirDefaultsAndAReceiverOfTheirOwn) {
    captureDevice first;
    captureDevice second;
    for (captureDevice* device : {&first, &second}) {
        EXPECT_EQ(device->deviceId, -1);
        EXPECT_EQ(device->connection, PhysConn_Video_Composite);
        EXPECT_EQ(device->connectionCode, 0);
        EXPECT_FALSE(device->sizeRequested || device->connectionRequested ||
                     device->readyToCapture || device->buffersAllocated || device->setupStarted);
        EXPECT_EQ(device->frameBytes + device->width + device->height + device->requestedWidth +
                      device->requestedHeight,
                  0);
        EXPECT_EQ(device->deviceName[0], 0);
        EXPECT_EQ(device->wDeviceName[0], 0);
        EXPECT_EQ(device->pixels, nullptr);
        EXPECT_EQ(device->sampleBuffer, nullptr);
        EXPECT_TRUE(device->pCaptureGraph == nullptr && device->pGraph == nullptr &&
                    device->pControl == nullptr && device->pCaptureSource == nullptr &&
                    device->pGrabberFilter == nullptr && device->pRenderer == nullptr &&
                    device->pStreamConfig == nullptr && device->pGrabber == nullptr &&
                    device->pAmMediaType == nullptr);
        // An ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(device->grabberCallback, nullptr);
        EXPECT_EQ(WaitForSingleObject(device->grabberCallback->frameEvent, 0), WAIT_TIMEOUT);
    }
    EXPECT_NE(first.grabberCallback, second.grabberCallback);
    EXPECT_NE(first.grabberCallback->frameEvent, second.grabberCallback->frameEvent);
    // One record's frame signal is not the other's.
    SetEvent(first.grabberCallback->frameEvent);
    // Different handles could still refer to one event, as two handles to the same named event do,
    // so the separation is also shown by signalling one and looking at the other.
    EXPECT_EQ(WaitForSingleObject(second.grabberCallback->frameEvent, 0), WAIT_TIMEOUT);
}

TEST_F(receiverAndRecord, DestroyingAFreshRecordPrintsNothingAndCallsNoPlatformObject) {
    platform_testing::clearCallLog();
    // The record is both made and destroyed inside the lambda, so neither step may print or show
    // up in the call log.
    std::vector<std::string> lines = linesPrintedBy([] { delete new captureDevice(); });
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(platform_testing::callLog().empty());
}

} // namespace
