// Elsewhere: a stand-in for the Android log that writes to standard error.
#include <cstdio>

#include "core/log.h"

namespace {

int android_log_print_standin(int prio, const char *tag, const char *text) {
    (void)prio;
    (void)tag;
    return std::fputs(text, stderr);
}

}  // namespace

namespace kl {

void log_cannot_create_context() { android_log_print_standin(4, nullptr, "cannot create context\n"); }

}  // namespace kl
