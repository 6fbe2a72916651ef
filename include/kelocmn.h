/* libkelocmn: the common media library (bit reader, media types, video
 * key-frame test, aligned allocation). */
#ifndef KELOCMN_H
#define KELOCMN_H

#include "keloff_core.h"

KELOFF_EXTERN_C_BEGIN

KELOFF_API void *scmn_malloc_align32(size_t size);
KELOFF_API void scmn_mfree_align32(void *block);

KELOFF_EXTERN_C_END

#endif
