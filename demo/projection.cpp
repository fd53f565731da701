/*
 * Derives a camera from a window size, and texture coordinates from an image size, without calling
 * OpenGL.
 */
#include "projection.h"

#include <cmath>

pixelProjection pixelProjectionFor(int w, int h) {
    if (h < 1) {
        h = 1;
    }
    pixelProjection p;
    p.halfW = float(w / 2.0);
    p.halfH = float(h / 2.0);
    p.fieldOfView = 60.0f;
    p.halfAngle = float(p.fieldOfView * 3.141592654 / 360.0);
    float t = float(std::tan(p.halfAngle));
    // From this distance a plane h units high exactly fills the vertical field of view.
    p.eyeDistance = p.halfH / t;
    p.aspect = float(double(w) / double(h));
    // For h = 768 the eye is about 665 units away, so the planes lie near 66.5 and 6651, either
    // side of z = 0.
    p.nearPlane = float(p.eyeDistance / 10.0);
    p.farPlane = float(p.eyeDistance * 10.0);
    return p;
}

// A 320 x 240 image in a 1024 x 1024 texture gives 0.3125 and 0.234375.
bool textureExtent(int width, int height, int texWidth, int texHeight, float* maxU, float* maxV) {
    if (width > texWidth || height > texHeight) {
        return false;
    }
    *maxU = float(double(width) / double(texWidth));
    *maxV = float(double(height) / double(texHeight));
    return true;
}
