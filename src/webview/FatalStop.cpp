/*
 * Writes the message to standard error and flushes it before aborting.
 */
#include "webview/FatalStop.h"

#include <cstdio>
#include <cstdlib>

void fatalStop(const std::string& message) {
    std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}
