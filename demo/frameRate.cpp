#include "frameRate.h"

#include <cstdio>

void frameRateMeter::start(double now) {
    intervalStart = now;
    passes = 0;
}

bool frameRateMeter::beginPass(double now) {
    double elapsed = now - intervalStart;
    bool due = elapsed > 1.0 || passes == 0;
    if (due) {
        // No pass counted yet: a clock that has not moved must not make 0 / 0.
        double rate = passes == 0 ? 0.0 : double(passes) / elapsed;
        std::snprintf(title, sizeof title, "camTap Demo App (%.1f FPS)", rate);
        intervalStart = now;
        passes = 0;
    }
    passes++;
    return due;
}
