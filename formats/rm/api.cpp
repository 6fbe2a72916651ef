// Entry points of the RealMedia family: check the tag, validate, call in.
// The one place where the internal status becomes the family's codes.
#include <cstring>

#include "core/alloc.h"
#include "core/fourcc.h"
#include "formats/rm/context.h"

using namespace kl::rm;

namespace {

// Coarser than the internal status: io and nomem keep codes of their own, and malformed or
// anything else becomes SRMFD_ERR_NOT_OPEN. Call it only with a failed status, since the default
// would turn ok into an error as well.
int32_t create_code(kl::Status st) {
    switch (st) {
    case kl::Status::io: return SRMFD_ERR_IO;
    case kl::Status::nomem: return SRMFD_ERR_MEMORY;
    default: return SRMFD_ERR_NOT_OPEN;
    }
}

// Also the cleanup for a create that failed halfway, so it meets contexts filled only in part. It
// relies on the zeroed allocation and on chunk_mdpr counting a stream before copying its blobs:
// whatever was copied is within stream_count, and the rest is still null.
void destroy(Ctx *c) {
    // Covers every slot, not just stream_count, so close_stream also runs on records that were
    // never opened.
    for (uint32_t i = 0; i < SRMFD_MAX_STREAMS; ++i) {
        close_stream(c->streams[i]);
        kl::free(c->streams[i].keys);  // a scanned key table outlives the stream's opens
    }
    // The kind is tested because parse is what fills these blobs with heap copies, and it sets
    // SRMFD_KIND_RMFF before reading its first chunk.
    for (uint32_t i = 0; i < c->stream_count && c->file_kind == SRMFD_KIND_RMFF; ++i) {
        kl::free(c->mdpr[i].name.data);
        kl::free(c->mdpr[i].mime.data);
        kl::free(c->mdpr[i].tsd.data);
    }
    if (c->file_kind != SRMFD_KIND_RA)  // a bare file's texts live in its header block
        for (Blob &b : c->cont) kl::free(b.data);
    kl::free(c->ra_header);
    c->tags.release();
    c->file.close();
    // Has to precede the free, as it writes into the block that is about to go.
    kl::clear_head(c);
    kl::free(c);
}

// The tag block over the CONT texts: title and author in their slots; the
// copyright and comment, which have none, in the information record.
void make_tags(Ctx &c) {
    // Runs again on each srmfd_get_tags call, so the block is started afresh before the slots are
    // filled.
    c.tags.init();
    auto text = [&](const Blob &b) { return keloff_text{KELOFF_TEXT_8BIT, b.length, b.length ? b.data : nullptr, 0}; };
    if (c.cont[0].length) c.tags.borrow_text(kl::TextSlot::title, KELOFF_TEXT_8BIT, c.cont[0].data, c.cont[0].length);
    if (c.cont[1].length) c.tags.borrow_text(kl::TextSlot::author, KELOFF_TEXT_8BIT, c.cont[1].data, c.cont[1].length);
    c.has_tags = c.tags.any();
    c.info.copyright = text(c.cont[2]);
    c.info.comment = text(c.cont[3]);
}

Ctx *create(const keloff_io *io, srmfd_info *info_out, int32_t *err) {
    // Cleared before the first check, so a failed create leaves zeros rather than the caller's old
    // contents.
    if (info_out) std::memset(info_out, 0, sizeof *info_out);
    if (!io || !io->open) {
        *err = SRMFD_ERR_IO;
        return nullptr;
    }
    kl::File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) {
        *err = SRMFD_ERR_IO;
        return nullptr;
    }
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        f.close();
        *err = SRMFD_ERR_MEMORY;
        return nullptr;
    }
    kl::set_head(c, SRMFD_TAG);
    // The callbacks are copied and the file is bound to the copy, so the caller's keloff_io need
    // not outlive this call. From here the open handle belongs to c->file, and the later error
    // paths close it there instead of through f.
    c->io = *io;
    c->file = {&c->io, f.fh};
    uint8_t magic[4];
    kl::Status st = kl::Status::ok;
    // A file of 0 to 3 bytes that reads without an error is malformed, which the caller sees as
    // SRMFD_ERR_NOT_OPEN; any other short read is an I/O error. The four bytes consumed here do
    // not disturb parse, which positions itself at 0 first.
    if (!c->file.read_exact(magic, 4))
        st = !c->file.failed() && c->file.size() >= 0 && c->file.size() < 4 ? kl::Status::malformed : kl::Status::io;
    else if (kl::fcc_bytes(magic) == kl::fcc(".ra\xfd"))
        st = parse_ra_file(*c);
    else
        st = parse(*c);
    if (st == kl::Status::ok) st = setup_streams(*c);
    // Closed on success and failure alike: the streams open handles of their own later.
    c->file.close();
    if (st != kl::Status::ok) {
        *err = create_code(st);
        destroy(c);
        return nullptr;
    }
    fill_info(*c);
    make_tags(*c);
    c->info.tags = c->has_tags ? &c->tags : nullptr;
    // Copied last, because make_tags and the line above still write to c->info. The copy is
    // shallow: its tags pointer leads into the context and dies with it.
    if (info_out) *info_out = c->info;
    *err = SRMFD_OK;
    return c;
}

// Finds the record whether or not the stream is open, which lets the srmfd_ queries work before
// srmfds_open.
Stream *stream_at(void *handle, int32_t index) {
    Ctx *c = ctx_of(handle);
    if (!c || index < 0 || uint32_t(index) >= c->stream_count) return nullptr;
    return &c->streams[index];
}

// No capacity is passed, so buf must have room for the whole block. Call once with a null buf to
// learn the length, then again with the buffer.
int32_t format_of(const Stream &s, uint8_t *buf, uint32_t *len_out) {
    if (!len_out) return SRMFD_ERR_HANDLE;
    const uint8_t *p;
    uint32_t n;
    get_format(s, &p, &n);
    *len_out = n;
    if (buf && n) std::memcpy(buf, p, n);
    return SRMFD_OK;
}

int32_t vid_of(const Stream *s, srmfd_vid_info *out) {
    // A null s is expected here: callers pass the lookup result on unchecked. A stream of the
    // wrong kind gets the same code as a bad handle.
    if (!s || !out || s->kind != SRMFD_VIDEO) return SRMFD_ERR_HANDLE;
    fill_vid(*s, *out);
    return SRMFD_OK;
}

int32_t aud_of(const Stream *s, srmfd_aud_info *out) {
    if (!s || !out || s->kind != SRMFD_AUDIO) return SRMFD_ERR_HANDLE;
    fill_aud(*s, *out);
    return SRMFD_OK;
}

// A stream record only counts as a handle while it is open.
Stream *open_stream_of(void *h, int32_t *rc) {
    Stream *s = stream_of(h);
    if (!s) {
        *rc = SRMFD_ERR_HANDLE;
        return nullptr;
    }
    if (!s->opened) {
        *rc = SRMFD_ERR_NOT_OPEN;
        return nullptr;
    }
    return s;
}

}  // namespace

extern "C" {

KELOFF_API void *srmfd_create(const keloff_io *io, const void *option, srmfd_info *info_out, int32_t *err_out) {
    (void)option;
    int32_t err = 0;
    Ctx *c = create(io, info_out, &err);
    if (err_out) *err_out = err;
    return c ? c->head.self : nullptr;
}

KELOFF_API void srmfd_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t srmfd_get_format(void *handle, int32_t stream, uint8_t *buf, uint32_t *len_out) {
    Stream *s = stream_at(handle, stream);
    return s ? format_of(*s, buf, len_out) : SRMFD_ERR_HANDLE;
}

KELOFF_API int32_t srmfd_get_info_vid(void *handle, int32_t stream, srmfd_vid_info *out) {
    return vid_of(stream_at(handle, stream), out);
}

KELOFF_API int32_t srmfd_get_info_aud(void *handle, int32_t stream, srmfd_aud_info *out) {
    return aud_of(stream_at(handle, stream), out);
}

KELOFF_API int32_t srmfd_get_idx_table(void *handle, int32_t stream, keloff_idx *buf, uint32_t capacity,
                                       uint32_t *bytes_out, uint32_t *count_out) {
    Stream *s = stream_at(handle, stream);
    if (!s) return SRMFD_ERR_HANDLE;
    if (s->kind != SRMFD_VIDEO) return SRMFD_ERR_INDEX;
    // An open stream answers from its own state. A closed one is opened just for this call and
    // closed again, but a key table scanned meanwhile stays in the record for the next request.
    if (s->opened) return get_idx_table(*s, buf, capacity, bytes_out, count_out);
    Stream *tmp = nullptr;
    int32_t rc = open_stream(*s->file, s->index, &tmp);
    if (rc != 0) return rc;
    rc = get_idx_table(*tmp, buf, capacity, bytes_out, count_out);
    close_stream(*tmp);
    return rc;
}

// Succeeds even when the file has no texts; info.tags is then null.
KELOFF_API int32_t srmfd_get_tags(void *handle) {
    Ctx *c = ctx_of(handle);
    if (!c) return SRMFD_ERR_HANDLE;
    make_tags(*c);
    c->info.tags = c->has_tags ? &c->tags : nullptr;
    return SRMFD_OK;
}

KELOFF_API void *srmfds_open(void *handle, int32_t stream, int32_t *err_out) {
    int32_t err = 0;
    Stream *out = nullptr;
    Stream *s = stream_at(handle, stream);
    if (!s)
        err = SRMFD_ERR_HANDLE;
    else
        err = open_stream(*s->file, s->index, &out);
    if (err_out) *err_out = err;
    return err == 0 ? out : nullptr;
}

// The record is part of the file context and is not freed here, so the same index can be opened
// again.
KELOFF_API void srmfds_close(void *stream) {
    if (Stream *s = stream_of(stream)) close_stream(*s);
}

KELOFF_API int32_t srmfds_get_frm(void *stream, uint8_t *buf, uint32_t cap, uint32_t *len_out, int64_t *start_out,
                                  int64_t *end_out) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s) return rc;
    if (!len_out) return SRMFD_ERR_HANDLE;
    return get_frm(*s, buf, cap, len_out, start_out, end_out);
}

KELOFF_API int32_t srmfds_seek(void *stream, const int64_t *time_in, int64_t *time_out, int32_t mode) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s) return rc;
    // Stands in for a null time_out, so that seek has somewhere to write.
    int64_t ignored = 0;
    return seek(*s, time_in, time_out ? time_out : &ignored, mode);
}

KELOFF_API int32_t srmfds_get_format(void *stream, uint8_t *buf, uint32_t *len_out) {
    // Uses stream_of, not open_stream_of: the format can be asked for without the stream being
    // open, as can the two info calls below.
    Stream *s = stream_of(stream);
    return s ? format_of(*s, buf, len_out) : SRMFD_ERR_HANDLE;
}

KELOFF_API int32_t srmfds_get_info_vid(void *stream, srmfd_vid_info *out) { return vid_of(stream_of(stream), out); }
KELOFF_API int32_t srmfds_get_info_aud(void *stream, srmfd_aud_info *out) { return aud_of(stream_of(stream), out); }

KELOFF_API int32_t srmfds_get_idx_table(void *stream, keloff_idx *buf, uint32_t capacity, uint32_t *bytes_out,
                                        uint32_t *count_out) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s) return rc;
    return get_idx_table(*s, buf, capacity, bytes_out, count_out);
}

// One integer carries both results: the answer of search_index, or a code for a failed load. A bad
// or closed handle gives -1 here, not its usual code.
KELOFF_API int32_t srmfd_get_searchidx(void *stream, uint32_t ignored, int64_t time) {
    (void)ignored;
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s) return -1;
    // A failed read or allocation is not an index without the entry.
    switch (s->file->indx_count ? load_index(*s) : kl::Status::malformed) {
    case kl::Status::ok: return search_index(*s, time);
    case kl::Status::io: return SRMFD_ERR_IO;
    case kl::Status::nomem: return SRMFD_ERR_MEMORY;
    // Also taken by a file without any INDX chunk, for which load_index is not called at all.
    default: return -1;
    }
}

KELOFF_API int32_t srmfd_read_audio_block(void *stream, srmfd_frame *frame, uint8_t *buf) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s || !frame) return SRMFD_ERR_PACKET;
    // The reader is named by the entry point, not taken from s->reader; the two helpers below do
    // the same.
    return read_one(*s, Reader::audio_block, frame, buf);
}

KELOFF_API int32_t srmfd_read_video_frame(void *stream, srmfd_frame *frame, uint8_t *buf) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s || !frame) return SRMFD_ERR_PACKET;
    return read_one(*s, Reader::video, frame, buf);
}

KELOFF_API int32_t srmfd_read_aac_units(void *stream, srmfd_frame *frame, uint8_t *buf) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s || !frame) return SRMFD_ERR_PACKET;
    return read_one(*s, Reader::aac, frame, buf);
}

KELOFF_API int32_t srmfd_build_interleave_table(void *stream) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    // Without the super-block buffer there is nothing to reorder. This -1 looks the same as a -1
    // from the build itself.
    if (!s || !s->in_block) return -1;
    // Both pointers are cleared because table may refer to the block just freed; a failed build
    // would otherwise leave it dangling.
    kl::free(s->table_owned);
    s->table_owned = nullptr;
    s->table = nullptr;
    rc = build_interleave_table(*s);
    // A failed rebuild marks the reader broken, so the stream is no longer set to deliver audio
    // blocks without a valid table. A later successful build restores it.
    s->reader = rc == 0 ? Reader::audio_block : Reader::broken;
    return rc;
}

KELOFF_API int32_t srmfd_packet_format(void *stream, srmfd_vpkt_header *header_out, uint8_t *buf) {
    int32_t rc;
    Stream *s = open_stream_of(stream, &rc);
    if (!s || !header_out || s->reader != Reader::video) return SRMFD_ERR_PACKET;
    return packet_format(*s, header_out, buf);
}

// The spelling is part of the exported C symbol, so correcting it would break programs that link
// to it.
KELOFF_API const uint32_t *srmf_ra_sequencial(void) { return sequential_table(); }
KELOFF_API const uint32_t *srmf_ra_voice_interleave(void) { return voice_table(); }

KELOFF_API void srmfd_bs_init(srmfd_bs *bs, const void *data, uint32_t size) {
    if (bs) scmn_bsr_init(&bs->reader, data, size, 0);
}
// A null reader yields 0, which the caller cannot tell from bits that are really zero.
KELOFF_API uint32_t srmfd_bs_read(srmfd_bs *bs, uint32_t nbits) { return bs ? scmn_bsr_read(&bs->reader, nbits) : 0; }
KELOFF_API void srmfd_bs_skip(srmfd_bs *bs, uint32_t nbits) {
    if (bs) scmn_bsr_skip(&bs->reader, nbits);
}
KELOFF_API void srmfd_bs_skip_to_byte_align(srmfd_bs *bs) {
    if (bs) scmn_bsr_skip_to_align8(&bs->reader);
}
// The shared reader refills its cache on demand; nothing is left to do.
KELOFF_API void srmfd_bs_flush(srmfd_bs *bs) { (void)bs; }
}
