// Key codes as the program's key handling expects them.
#pragma once

// GLFW 3 numbers its non-printable keys differently from GLFW 2, whose codes the key handling
// was written for: the low 8 bits of GLFW 3's Left Shift (340) read as 'T' and of keypad 4
// (324) as 'D'. This maps a GLFW 3 key code to the GLFW 2 code of the same key: printable keys
// (below 256) are the same in both, ESC becomes 257, a key GLFW 2 did not have becomes -1.
int legacyKeyCode(int glfwKey);
