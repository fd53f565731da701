// camtap: lists capture devices, grabs frames as PNG, shows formats and settings windows.
#include "camtapTool.h"

int main(int argc, char** argv) {
    return camtap_tool::run(argc, argv, stdout, stderr);
}
