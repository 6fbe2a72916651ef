// Bytes -> the AVI seeks in index mode 1 (no index: the movi data scanned,
// damaged stretches resynchronised). The indexed modes are fuzz/avi_seek.cpp's.
#include "fuzz/avi_seek.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return seek_in_modes(data, size, {1u}); }
