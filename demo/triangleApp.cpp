/*
 * Shows two capture devices next to each other: onIdle moves waiting frames into one texture per
 * device, and onDraw draws both textures. onInit must run first, with a current context, because
 * the texture pointers are null until then.
 */
#include "triangleApp.h"

#include "frameTexture.h"

int baseDevice = 0;

triangleApp::triangleApp()
    : firstTexture(nullptr), secondTexture(nullptr), firstFrame(nullptr), firstFrameBytes(0) {}

triangleApp::~triangleApp() {}

void triangleApp::onInit() {
    capture.enumerateDevices(false);

    firstTexture = new frameTexture(1024, 1024, GL_RGB);
    secondTexture = new frameTexture(1024, 1024, GL_RGB);

    // Must precede the first open, after which the delivery mode is fixed.
    capture.setUseCallback(false);
    capture.openDevice(baseDevice, 320, 240, 0);
    capture.openDevice(baseDevice + 1, 320, 240, 0);

    firstFrameBytes = capture.frameSize(baseDevice);
    firstFrame = new unsigned char[firstFrameBytes]();
}

void triangleApp::onIdle() {
    if (capture.hasNewFrame(baseDevice)) {
        int bytes = capture.frameSize(baseDevice);
        // The size is checked before the copy because GetPixels writes frameSize bytes into
        // whatever it is given.
        if (bytes > firstFrameBytes) {
            delete[] firstFrame;
            firstFrame = new unsigned char[bytes]();
            firstFrameBytes = bytes;
        }
        // Rows stay bottom first, since upload puts the first row at the texture's lower edge.
        capture.GetPixels(baseDevice, firstFrame, true, false);
        firstTexture->upload(firstFrame, capture.frameWidth(baseDevice),
                             capture.frameHeight(baseDevice), GL_RGB);
    }
    if (capture.hasNewFrame(baseDevice + 1)) {
        // This buffer belongs to the library and lasts until the device is closed, so the pointer
        // is used at once and not kept.
        unsigned char* pixels = capture.GetPixels(baseDevice + 1, true, false);
        secondTexture->upload(pixels, capture.frameWidth(baseDevice + 1),
                              capture.frameHeight(baseDevice + 1), GL_RGB);
    }
}

void triangleApp::onDraw() {
    setupPixelProjection();
    firstTexture->draw(0, 0, capture.frameWidth(baseDevice), capture.frameHeight(baseDevice));
    // Starting at the first image's width keeps the two from overlapping.
    secondTexture->draw(capture.frameWidth(baseDevice), 0, capture.frameWidth(baseDevice + 1),
                        capture.frameHeight(baseDevice + 1));
}

// GLFW reports letter keys by their upper-case code whether or not Shift is held, so capitals
// suffice.
void triangleApp::onKey(char key) {
    if (key == 'S') {
        capture.showSettings(baseDevice);
    }
    if (key == 'D') {
        capture.showSettings(baseDevice + 1);
    }
    if (key == 'R') {
        capture.reopenDevice(baseDevice);
    }
    if (key == 'T') {
        capture.reopenDevice(baseDevice + 1);
    }
    if (key == 'Q') {
        capture.closeDevice(baseDevice);
        capture.closeDevice(baseDevice + 1);
    }
}
