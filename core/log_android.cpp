// Android: the platform's own log.
#include "core/log.h"

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...);

namespace kl {

void log_cannot_create_context() { __android_log_print(4, nullptr, "cannot create context\n"); }

}  // namespace kl
