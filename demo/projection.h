// Window-free arithmetic behind the textured quads and the pixel-exact projection.
#pragma once

// Camera and lens that put point (x, y, 0) at window pixel (x, y), counted from the lower-left
// corner, for a window of w x h pixels.
struct pixelProjection {
    float halfW;
    float halfH;
    float fieldOfView; // vertical, degrees
    float halfAngle;   // radians
    float eyeDistance; // from the plane z = 0
    float aspect;
    float nearPlane;
    float farPlane;
};

// A height below 1 (a minimised window) is taken as 1, as for the viewport, so that nothing is
// divided by zero.
pixelProjection pixelProjectionFor(int w, int h);

// Texture coordinates of the top-right corner of a width x height image stored at texel (0, 0)
// of a texWidth x texHeight texture. False, with maxU and maxV untouched, when it does not fit.
bool textureExtent(int width, int height, int texWidth, int texHeight, float* maxU, float* maxV);
