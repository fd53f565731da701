#include "frameTexture.h"

#include "projection.h"

#include <GL/glu.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdio>

frameTexture::frameTexture(int width, int height, GLenum internalFormat) {
    texWidth = width;
    texHeight = height;
    maxU = 1.0f;
    maxV = 1.0f;

    textureName = new GLuint[1];
    glGenTextures(1, textureName);

    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textureName[0]);
    // Storage only: every frame is later written into it as a sub-image.
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), texWidth, texHeight, 0, GL_LUMINANCE,
                 GL_UNSIGNED_BYTE, nullptr);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GLfloat(GL_CLAMP));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GLfloat(GL_CLAMP));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GLfloat(GL_LINEAR));
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GLfloat(GL_LINEAR));
    // Texels replace the fragment colour, so the current colour never tints a frame.
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GLfloat(GL_REPLACE));
    glDisable(GL_TEXTURE_2D);
}

void frameTexture::upload(const unsigned char* data, int width, int height, GLenum format) {
    if (!textureExtent(width, height, texWidth, texHeight, &maxU, &maxV)) {
        printf("image data too big - bailing \n");
        return;
    }

    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textureName[0]);
    // Frame rows are packed without padding; the default alignment of 4 would shear every
    // width whose row length is not a multiple of 4 bytes.
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE, data);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glDisable(GL_TEXTURE_2D);
}

void frameTexture::draw(int x, int y, int width, int height) {
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, textureName[0]);

    float x0 = float(x);
    float y0 = float(y);
    float x1 = float(x + width);
    float y1 = float(y + height);

    // Texture row 0, the first row uploaded, lies along the quad's lower edge.
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex3f(x0, y0, 0.0f);
    glTexCoord2f(maxU, 0.0f);
    glVertex3f(x1, y0, 0.0f);
    glTexCoord2f(maxU, maxV);
    glVertex3f(x1, y1, 0.0f);
    glTexCoord2f(0.0f, maxV);
    glVertex3f(x0, y1, 0.0f);
    glEnd();

    glDisable(GL_TEXTURE_2D);
}

void setupPixelProjection() {
    int w = 0;
    int h = 0;
    glfwGetWindowSize(glfwGetCurrentContext(), &w, &h);
    pixelProjection p = pixelProjectionFor(w, h);

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(p.fieldOfView, p.aspect, p.nearPlane, p.farPlane);
    gluLookAt(p.halfW, p.halfH, p.eyeDistance, p.halfW, p.halfH, 0.0, 0.0, 1.0, 0.0);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}
