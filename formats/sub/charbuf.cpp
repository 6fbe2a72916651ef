// The exported character reader: the builders' reader in the caller's
// storage, over the caller's handle.
#include <new>

#include "formats/sub/context.h"

namespace {

using kl::subt::Reader;

// Offers the index builders' Reader to C callers, living inside a record they own, along with the
// SAMI and TTML text transforms and SSA scanning helpers. ssub_buf_init constructs the Reader in
// the record and attaches the caller's open handle; the other reader calls cast the record back,
// so init has to come first. They share one cursor, so each read continues where the last one
// stopped.
static_assert(sizeof(Reader) <= sizeof(ssub_buf), "the public record holds the reader");
static_assert(alignof(Reader) <= alignof(ssub_buf), "the public record aligns the reader");

Reader *reader_of(ssub_buf *rd) { return reinterpret_cast<Reader *>(rd); }

}  // namespace

extern "C" {

KELOFF_API int32_t ssub_buf_init(const keloff_io *io, keloff_fh handle, ssub_buf *rd, uint32_t capacity,
                                 uint32_t encoding) {
    if (!io || !rd || !handle || !io->read || !io->getpos || !io->setpos) return SSUB_ERR_ARG;
    // Constructs over whatever the record holds without ending it, so a reader in use needs
    // ssub_buf_deinit before a second init.
    Reader *r = new (rd) Reader();
    // With -1 the size is unknown, and a short read then means the end of the file, not an I/O
    // failure.
    int64_t size = -1;
    if (io->getsize(handle, &size) != 0) size = -1;
    return r->attach(io, handle, capacity, encoding, size) == kl::Status::ok ? SSUB_OK : SSUB_ERR_MEMORY;
}

KELOFF_API void ssub_buf_deinit(ssub_buf *rd) {
    if (rd) reader_of(rd)->deinit();
}
KELOFF_API void ssub_buf_reset(ssub_buf *rd) {
    if (rd) reader_of(rd)->reset();
}
KELOFF_API uint32_t ssub_buf_fread(ssub_buf *rd, uint32_t n) { return rd ? reader_of(rd)->fill_more(n) : 0; }
KELOFF_API int32_t ssub_buf_skip(ssub_buf *rd, uint64_t n) { return rd && reader_of(rd)->skip_bytes(n) ? 1 : 0; }

// Returns 0 with a character and 1 without one, be it the end, a failed read or a null record.
KELOFF_API int32_t ssub_buf_get_ch(ssub_buf *rd, uint32_t *c) {
    int32_t x = rd ? reader_of(rd)->get() : -1;
    if (x < 0) return 1;
    if (c) *c = uint32_t(x);
    return 0;
}
KELOFF_API int32_t ssub_buf_peek_ch(ssub_buf *rd, uint32_t *c) {
    int32_t x = rd ? reader_of(rd)->peek() : -1;
    if (x < 0) return 1;
    if (c) *c = uint32_t(x);
    return 0;
}
KELOFF_API int64_t ssub_buf_search(ssub_buf *rd, uint32_t c) { return rd ? reader_of(rd)->search(int32_t(c)) : -1; }
KELOFF_API int64_t ssub_buf_skip_ch(ssub_buf *rd, uint32_t c) {
    // No character has the value -2, so there is no stop character here, and the 0 sets no limit.
    return rd ? reader_of(rd)->skip_through(int32_t(c), -2, 0, true) : -1;
}
KELOFF_API int64_t ssub_buf_skip_ch_ex(ssub_buf *rd, uint32_t c, uint32_t stop, int32_t limit, int32_t exact) {
    return rd ? reader_of(rd)->skip_through(int32_t(c), int32_t(stop), limit > 0 ? uint32_t(limit) : 0, exact != 0)
              : -1;
}
// Consumes what stands before c but leaves c itself as the next character. When c is missing, the
// rest of the file is consumed.
KELOFF_API int32_t ssub_buf_meet_ch(ssub_buf *rd, uint32_t c) {
    if (!rd) return 1;
    Reader *r = reader_of(rd);
    for (int32_t x; (x = r->peek()) >= 0; r->get())
        if (x == int32_t(c)) return 0;
    return 1;
}
KELOFF_API int32_t ssub_buf_skip_str(ssub_buf *rd, const char *s) {
    return rd && s && reader_of(rd)->skip_str_buffered(s) ? 1 : 0;
}

// The result 1 stands for a null record or the end as well as for the number 1, so a caller that
// must tell them apart peeks first.
KELOFF_API uint64_t ssub_read_num(ssub_buf *rd) {
    if (!rd) return 1;
    Reader *r = reader_of(rd);
    if (r->at_end()) return 1;
    uint64_t v = 0;
    kl::subt::read_number(*r, &v);
    return v;
}

KELOFF_API double ssub_read_num_f(ssub_buf *rd) {
    if (!rd) return 1.0;
    Reader *r = reader_of(rd);
    if (r->at_end()) return 1.0;
    double v = 0;
    kl::subt::read_decimal(*r, &v, 9);
    return v;
}

KELOFF_API int32_t ssmi_parse_get_script(const uint8_t *src, uint8_t *dst, uint32_t n, uint32_t *len) {
    if (!src || !dst) return SSUB_ERR_ARG;
    bool structural = false;
    uint32_t m = kl::subt::transform_sami(src, n, dst, &structural);
    // The terminator comes after the m bytes written, so dst needs room for the transformed text
    // plus one byte.
    dst[m] = 0;
    if (len) *len = m;
    return structural ? 1 : 0;
}

KELOFF_API int32_t sttml_parse_get_script(const uint8_t *src, uint8_t *dst, uint32_t n, uint32_t *len) {
    if (!src || !dst) return SSUB_ERR_ARG;
    bool structural = false;
    uint32_t m = kl::subt::transform_ttml(src, n, dst, &structural);
    dst[m] = 0;
    if (len) *len = m;
    return structural ? 1 : 0;
}

KELOFF_API int32_t ssub_moveToDialogue(ssub_buf *rd) {
    if (!rd) return SSUB_END;
    Reader &r = *reader_of(rd);
    static const char kWord[] = "Dialogue:";
    uint32_t k = 0;
    for (int32_t c; (c = r.get()) >= 0;) {
        if (c == kWord[k]) {
            if (++k == sizeof kWord - 1) return SSUB_OK;
        } else {
            // Restarting at 1 is enough because 'D' occurs only at the front of the word: in
            // "DDialogue:" the second 'D' fails against 'i' but counts as a new first letter.
            k = c == kWord[0] ? 1 : 0;  // a 'D' may start the word again
        }
    }
    return SSUB_END;
}

KELOFF_API int32_t sssa_skip_space(ssub_buf *rd) { return rd ? kl::subt::skip_space(*reader_of(rd)) : -1; }

// For "1:02:03.45" the parts are 1, 2, 3 and 45, and 45 hundredths become 450 ms. *time is written
// only when all four parts were read. Text that stops early, such as "1:02", gives SSUB_END.
KELOFF_API int32_t sssa_read_time(ssub_buf *rd, uint64_t *time) {
    if (!rd || !time) return SSUB_ERR_ARG;
    Reader &r = *reader_of(rd);
    uint64_t part[4];
    const char seps[3] = {':', ':', '.'};
    for (int i = 0; i < 4; ++i) {
        if (r.at_end()) return SSUB_END;
        if (!kl::subt::read_number(r, &part[i])) return SSUB_ERR_FORMAT;
        if (i < 3 && r.get() != seps[i]) return r.at_end() ? SSUB_END : SSUB_ERR_FORMAT;
    }
    *time = kl::subt::clock_time(part[0], part[1], part[2], part[3] * 10);  // hundredths
    return SSUB_OK;
}

}  // extern "C"
