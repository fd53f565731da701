/*
 * Turns a key code into the older numbering in order: codes below 256 pass through, F keys and
 * keypad digits are shifted as whole runs, and the rest are looked up one by one in a table. The
 * runs need no table entries because both numberings count them upwards without gaps.
 */
#include "keys.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace {

constexpr int legacySpecial = 256;
// main.cpp keeps only the low 8 bits, so this reaches onKey as 0xFF, which matches none of the
// letters tested there.
constexpr int legacyUnknown = -1;

struct keyPair {
    int glfw3;
    int glfw2;
};

constexpr int legacyF1 = legacySpecial + 2;
constexpr int legacyKp0 = legacySpecial + 46;

constexpr keyPair specialKeys[] = {
    {GLFW_KEY_ESCAPE, legacySpecial + 1},         {GLFW_KEY_UP, legacySpecial + 27},
    {GLFW_KEY_DOWN, legacySpecial + 28},          {GLFW_KEY_LEFT, legacySpecial + 29},
    {GLFW_KEY_RIGHT, legacySpecial + 30},         {GLFW_KEY_LEFT_SHIFT, legacySpecial + 31},
    {GLFW_KEY_RIGHT_SHIFT, legacySpecial + 32},   {GLFW_KEY_LEFT_CONTROL, legacySpecial + 33},
    {GLFW_KEY_RIGHT_CONTROL, legacySpecial + 34}, {GLFW_KEY_LEFT_ALT, legacySpecial + 35},
    {GLFW_KEY_RIGHT_ALT, legacySpecial + 36},     {GLFW_KEY_TAB, legacySpecial + 37},
    {GLFW_KEY_ENTER, legacySpecial + 38},         {GLFW_KEY_BACKSPACE, legacySpecial + 39},
    {GLFW_KEY_INSERT, legacySpecial + 40},        {GLFW_KEY_DELETE, legacySpecial + 41},
    {GLFW_KEY_PAGE_UP, legacySpecial + 42},       {GLFW_KEY_PAGE_DOWN, legacySpecial + 43},
    {GLFW_KEY_HOME, legacySpecial + 44},          {GLFW_KEY_END, legacySpecial + 45},
    {GLFW_KEY_KP_DIVIDE, legacySpecial + 56},     {GLFW_KEY_KP_MULTIPLY, legacySpecial + 57},
    {GLFW_KEY_KP_SUBTRACT, legacySpecial + 58},   {GLFW_KEY_KP_ADD, legacySpecial + 59},
    {GLFW_KEY_KP_DECIMAL, legacySpecial + 60},    {GLFW_KEY_KP_EQUAL, legacySpecial + 61},
    {GLFW_KEY_KP_ENTER, legacySpecial + 62},      {GLFW_KEY_NUM_LOCK, legacySpecial + 63},
    {GLFW_KEY_CAPS_LOCK, legacySpecial + 64},     {GLFW_KEY_SCROLL_LOCK, legacySpecial + 65},
    {GLFW_KEY_PAUSE, legacySpecial + 66},         {GLFW_KEY_LEFT_SUPER, legacySpecial + 67},
    {GLFW_KEY_RIGHT_SUPER, legacySpecial + 68},   {GLFW_KEY_MENU, legacySpecial + 69},
};

} // namespace

int legacyKeyCode(int glfwKey) {
    // Negative codes pass too: GLFW_KEY_UNKNOWN is -1 and comes out equal to legacyUnknown.
    if (glfwKey < legacySpecial) {
        return glfwKey;
    }
    // F5 becomes 258 + 4 = 262; F25 ends the run at 282, just below Up at 283.
    if (glfwKey >= GLFW_KEY_F1 && glfwKey <= GLFW_KEY_F25) {
        return legacyF1 + (glfwKey - GLFW_KEY_F1);
    }
    // Keypad 4 becomes 302 + 4 = 306, whose low 8 bits are the character '2'.
    if (glfwKey >= GLFW_KEY_KP_0 && glfwKey <= GLFW_KEY_KP_9) {
        return legacyKp0 + (glfwKey - GLFW_KEY_KP_0);
    }
    for (const keyPair& k : specialKeys) {
        if (k.glfw3 == glfwKey) {
            return k.glfw2;
        }
    }
    return legacyUnknown;
}
