// A texture that camera frames are copied into and that is drawn as a quad at window-pixel
// coordinates, and the projection those coordinates need.
#pragma once

#include <GL/gl.h>

class frameTexture {
  public:
    // width and height: powers of two, as OpenGL 1.1 requires. Needs a current context.
    frameTexture(int width, int height, GLenum internalFormat);

    // Copies a tightly packed width x height image into the texture's lower-left corner.
    void upload(const unsigned char* data, int width, int height, GLenum format);
    // Draws the uploaded part with its lower-left corner at window pixel (x, y).
    void draw(int x, int y, int width, int height);

    float maxU;
    float maxV;
    int texWidth;
    int texHeight;
    GLuint* textureName;
};

// One unit on the plane z = 0 becomes one window pixel, origin at the lower-left corner.
void setupPixelProjection();
