// The common library's test allocation hook: the same shape as core's, a
// variable of its own (the common library is a shared object of its own and
// links nothing of libkeloff). Null in production; not exported.
#pragma once

#include "core/alloc.h"

namespace kl {
extern AllocHook *g_cmn_alloc_hook;
}
