// The per-device frame receiver: the sample grabber's callback in callback mode.
#pragma once

#include "win32/platform.h"

#include <atomic>

// Holds at most one uncollected frame: a sample arriving while one waits is dropped, so the
// collector always gets the first frame accepted after its last collection. Kept for buffered
// mode with a mode set (or a frame output other than RGB24), and in callback mode on the
// newest-frame opt-in, it holds the newest sample instead, as the grabber's own buffer would.
//
// Threads: SampleCB runs on the graph's streaming thread; the collector (GetPixels, hasNewFrame)
// and the owner (graph build, teardown) run on the application's thread. The graph build sizes
// the buffer before the receiver is registered with the grabber, and the teardown detaches it
// (SetCallback with a null receiver, which waits for a running call) before destroying it, or,
// when the detach fails, destroys it only once the graph has let the grabber go, so the
// streaming thread never sees the receiver being made or unmade.
class SampleGrabberCallback final : public ISampleGrabberCB {
  public:
    SampleGrabberCallback();
    // Frees what the receiver owns; only after it has been detached from the grabber.
    ~SampleGrabberCallback();
    SampleGrabberCallback(const SampleGrabberCallback&) = delete;
    SampleGrabberCallback& operator=(const SampleGrabberCallback&) = delete;

    // Fixed results: the record, not the reference count, governs the receiver's life.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT SampleCB(double sampleTime, IMediaSample* sample) override;
    HRESULT BufferCB(double sampleTime, BYTE* buffer, long length) override;
    // Adds to framesDropped the frames the sample's media time says were skipped before it.
    void countSkippedFrames(IMediaSample* sample);

    // Streaming thread only while registered (the owner resets it once detached).
    LONG latestLength;
    // Written by the graph build before registration; read-only afterwards: samples of
    // expectedLength bytes are taken, or with variableLength (frames passed through as they
    // come) those of shortestLength to expectedLength bytes.
    LONG expectedLength;
    LONG shortestLength;
    bool variableLength;
    // Guarded by frameLock: the bytes of the frame frameBuffer holds.
    LONG frameLength;
    // Guarded by frameLock: set by SampleCB, cleared by the collector.
    bool newFrame;
    // Written by the graph build before registration; read-only afterwards.
    bool bufferReady;
    // Contents guarded by frameLock (written by SampleCB, read by the collector); the pointer
    // itself is set by the graph build before registration and freed by the destructor.
    unsigned char* frameBuffer;
    // Streaming thread only while registered; not owned.
    unsigned char* sampleData;
    CRITICAL_SECTION frameLock;
    // Manual reset. Set by SampleCB after a copy and reset by the collector, both under
    // frameLock: signalled exactly while newFrame is set. Without keepNewest its signalled
    // state tells SampleCB that the previous frame still waits.
    HANDLE frameEvent;

    // Guarded by frameLock: the events of threads waiting for a frame on several devices
    // (camTap::waitForFrames), each set by SampleCB after a copy. Not owned.
    static const int maxWaiters = 8;
    HANDLE waiters[maxWaiters];
    int waiterCount;
    // Under frameLock, by a waiting thread: false when maxWaiters already wait.
    bool addWaiter(HANDLE wake);
    void removeWaiter(HANDLE wake);

    // Written by the graph build before registration; read-only afterwards.
    bool keepNewest;
    // Streaming thread only while registered: the samples SampleCB was given since the open.
    unsigned long samplesSeen;
    // Guarded by frameLock: the running number (0: none yet) and the start time (100 ns units)
    // of the sample frameBuffer holds.
    unsigned long frameNumber;
    LONGLONG frameTime;
    // Written by SampleCB, read by the collector: samples that will never be collected, and
    // the frames the device numbered but never delivered (a gap in the samples' media times,
    // which a capture source sets to its frame numbers: frames its driver flagged broken or
    // lost, and frames it passed over).
    std::atomic<unsigned long> framesDropped;
    // Written by the streaming thread at the start of every SampleCB, read by the collector
    // watching for a stall: samples seen since the open, and the GetTickCount() of the newest.
    std::atomic<unsigned long> samplesArrived;
    std::atomic<DWORD> lastSampleTick;
    // Set by the owner before registration: the receiver only counts samples (registered in
    // buffered mode, where the grabber's own buffer delivers, to watch for a stall).
    bool countOnly;
    // Streaming thread only while registered: the media time (frame number) of the last
    // sample that had one; lastMediaTimeSet false before the first and after a run restarted.
    LONGLONG lastMediaTime;
    bool lastMediaTimeSet;
};
