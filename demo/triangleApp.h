// The demonstration: two capture devices side by side, driven by five keys.
#pragma once

#include "camTap.h"
#include "simpleApp.h"

class frameTexture;

// Index of the first of the two devices shown; the second is baseDevice + 1.
extern int baseDevice;

class triangleApp final : public simpleApp {
  public:
    triangleApp();
    // Destroys only `capture`: the window and its context are gone by then, so the textures
    // are not deleted.
    ~triangleApp();
    triangleApp(const triangleApp&) = delete;
    triangleApp& operator=(const triangleApp&) = delete;

    void onIdle() override;
    void onInit() override;
    void onDraw() override;
    void onKey(char key) override;
    void firstPairHook(int, int) override {}
    void secondPairHook(int, int) override {}
    void firstTripleHook(int, int, int) override {}
    void secondTripleHook(int, int, int) override {}

    frameTexture* firstTexture;
    frameTexture* secondTexture;
    camTap capture;
    unsigned char* firstFrame;
    // Bytes allocated for firstFrame. A reopened first device may deliver larger frames than
    // it did at start; the buffer then grows before the next frame is copied into it.
    int firstFrameBytes;
};
