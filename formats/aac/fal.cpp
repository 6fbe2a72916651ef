// The AAC file access layer: adapters over the core ring-buffer reader
// (open mode 0, a first read of 4096 bytes).
#include "core/ring.h"
#include "keloff_aac.h"

extern "C" {

// Gives C callers the ring reader through a keloff_fal whose storage they supply. Each function
// checks that handle first and answers null with a fixed value, otherwise handing the call to the
// ring function. Create has to come before the other calls, and delete ends the use.
KELOFF_API int32_t saacf_fal_create(keloff_fal *fal, const keloff_io *io, uint32_t hint) {
    return fal ? kl::ring_create(*fal, io, KELOFF_OPEN_HEADER, hint, kl::kRingPiece) : -1;
}
KELOFF_API void saacf_fal_delete(keloff_fal *fal) {
    if (fal) kl::ring_delete(*fal);
}
// The 0 for a null handle looks the same as a real zero byte.
KELOFF_API uint8_t saacf_fal_peek1(keloff_fal *fal, uint32_t i) { return fal ? kl::ring_peek1(*fal, i) : 0; }
KELOFF_API uint8_t saacf_fal_read1(keloff_fal *fal) { return fal ? kl::ring_read1(*fal) : 0; }
KELOFF_API uint32_t saacf_fal_peek4(keloff_fal *fal, uint32_t i) { return fal ? kl::ring_peek4(*fal, i) : 0; }
KELOFF_API uint32_t saacf_fal_read4(keloff_fal *fal) { return fal ? kl::ring_read4(*fal) : 0; }
KELOFF_API uint32_t saacf_fal_read(keloff_fal *fal, void *dst, uint32_t n) {
    // A null dst returns 0 before the ring is touched, so the read position stays put.
    return fal && dst ? kl::ring_read(*fal, dst, n) : 0;
}
KELOFF_API uint32_t saacf_fal_peek(keloff_fal *fal, void *dst, uint32_t n) {
    return fal && dst ? kl::ring_peek(*fal, dst, n) : 0;
}
// Failure is 1 here, not -1, so test for nonzero rather than negative.
KELOFF_API int32_t saacf_fal_skip(keloff_fal *fal, uint32_t n) { return fal ? kl::ring_skip(*fal, n) : 1; }
KELOFF_API int32_t saacf_fal_getpos(keloff_fal *fal, int64_t *pos) {
    return fal && pos ? kl::ring_getpos(*fal, pos) : -1;
}
KELOFF_API int32_t saacf_fal_setpos(keloff_fal *fal, int64_t pos) { return fal ? kl::ring_setpos(*fal, pos) : 1; }
KELOFF_API int32_t saacf_fal_setpos_wo_align(keloff_fal *fal, int64_t pos) {
    return fal ? kl::ring_setpos_wo_align(*fal, pos) : 1;
}
KELOFF_API int32_t saacf_fal_getsize(keloff_fal *fal, int64_t *size) {
    // With a null handle, *size keeps its old value.
    return fal && size ? kl::ring_getsize(*fal, size) : -1;
}
}
