/*
 * Parses the command line and runs one feeder with the result. Help exits with 0 and a bad command
 * line with 2, both before a Feeder is constructed; otherwise run() supplies the exit status.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "feeder.h"
#include "options.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const uvc_feeder::ParsedOptions parsed = uvc_feeder::parseOptions(args);
    if (parsed.help) {
        std::fputs(uvc_feeder::usageText(), stdout);
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "uvc_feeder: %s\n(--help for usage)\n", parsed.error.c_str());
        return 2;
    }
    uvc_feeder::Feeder feeder(parsed.options);
    return feeder.run();
}
