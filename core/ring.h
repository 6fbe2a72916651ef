// The file access layer ("fal"): a ring buffer over the caller I/O record
// that refills in pieces of at most 4096 bytes aligned to 4096-byte file
// boundaries, keeping at least 4097 bytes free before a refill. The AAC and
// FLAC families adapt this one implementation; their differences (open
// mode, size of the first read, growth) are parameters.
#pragma once

#include <cstdint>

#include "core/io.h"
#include "core/status.h"

namespace kl {

// The public record itself (callers may own it), so the family exports are
// plain adapters.
using Ring = keloff_fal;

constexpr uint32_t kRingPiece = 4096;
// eof is 1 at the end of the file and kRingFailed when a read or position
// callback failed: the bytes stop either way, but a reader that runs out
// reports an I/O error for the second, never an end.
constexpr uint32_t kRingFailed = 2;
inline bool ring_failed(const Ring &r) { return r.eof == kRingFailed; }
// What a reader that ran out of bytes reports: the end, or io after a
// failing callback.
inline Status ring_stop(const Ring &r) { return ring_failed(r) ? Status::io : Status::end; }

// Opens the file (mode, hint), sizes the ring (8192 doubled while not above
// hint + 4095) and reads `first` bytes. 0; 1 when nothing could be read;
// -4 the open failed; -1 no memory (the file is closed again).
int32_t ring_create(Ring &r, const keloff_io *io, int32_t mode, uint32_t hint, uint32_t first);
void ring_delete(Ring &r);

uint32_t ring_available(const Ring &r);
void ring_fill(Ring &r);
uint8_t ring_peek1(Ring &r, uint32_t i);  // 0 when fewer than i + 1 bytes
uint8_t ring_read1(Ring &r);
uint32_t ring_peek4(Ring &r, uint32_t i);  // big-endian; 0 when fewer than i + 4 bytes
uint32_t ring_read4(Ring &r);               // empties the ring when fewer than 4 bytes
uint32_t ring_read(Ring &r, void *dst, uint32_t n);
uint32_t ring_peek(Ring &r, void *dst, uint32_t n);  // no refill, no consuming
// Up to n of the available bytes from offset `from` (no refill, no
// consuming): two copies at most, one when the bytes do not wrap.
uint32_t ring_peek_at(const Ring &r, uint32_t from, void *dst, uint32_t n);
// The contiguous run of available bytes from offset `from` (no refill): its
// length, 0 when `from` is not before the end of the available bytes; *p
// points at it in the ring. The bytes after a wrap are a second span.
uint32_t ring_span(const Ring &r, uint32_t from, const uint8_t **p);
int32_t ring_skip(Ring &r, uint64_t n);               // 0, or 1 at the end
int32_t ring_getpos(Ring &r, int64_t *pos);           // 0 or -1
int32_t ring_getsize(Ring &r, int64_t *size);
int32_t ring_setpos(Ring &r, int64_t pos);           // aligned reload; 1 beyond the end
int32_t ring_setpos_wo_align(Ring &r, int64_t pos);  // exact reload, later refills aligned
// Grows the ring to the smallest power of two from 8192 above need + 4095
// (never shrinks), keeping the unread bytes: 0, or -1 without memory.
int32_t ring_resize(Ring &r, uint32_t need);
// Reads pieces while they fit; the bytes then available.
uint32_t ring_bytes_peek(Ring &r);

}  // namespace kl
