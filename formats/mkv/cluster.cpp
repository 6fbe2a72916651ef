// Clusters and blocks: the read-ahead window, the block search across
// clusters, lacing, header stripping, NAL length fields to start codes,
// and the two frame readers (whole blocks, one lace at a time).
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/nal.h"
#include "formats/mkv/context.h"
#include "kelocmn.h"

namespace kl::mkv {

namespace {

// Pairs the malformed status with the reason for it, so that the entry points can pick a more
// exact code. get_frm clears the fault before each frame.
Status fail(Stream &s, Fault f) {
    s.fault = f;
    return Status::malformed;
}

// A cluster of unknown size has no stated end, so it ends at the first element that is not listed
// here. Void and CRC-32 are listed because they may stand between the blocks.
bool is_cluster_child(uint32_t id) {
    switch (id) {
    case kTimecode:
    case kPosition:
    case kPrevSize:
    case kSimpleBlock:
    case kBlockGroup:
    case kVoid:
    case kCrc32:
    case kEncryptedBlock:
    case kSilentTracks:
        return true;
    default:
        return false;
    }
}

// Header at pos through the window; end when nothing is left there.
Status header_at(Stream &s, uint64_t pos, Header *h) {
    // Near the end of the file got may be less than kMaxHeader. That is no error in itself, and
    // decode_header works with the bytes there are.
    const uint8_t *p;
    uint32_t got;
    Status st = window_fetch(s, pos, kMaxHeader, &p, &got);
    if (st != Status::ok) return st;
    if (got == 0) return Status::end;
    return decode_header(p, got, h) > 0 ? Status::ok : Status::malformed;
}

// Bytes [pos, pos + n) of the file into dst.
Status copy_from_file(Stream &s, uint64_t pos, uint8_t *dst, uint32_t n) {
    if (n == 0) return Status::ok;
    Window &w = s.win;
    // The test subtracts instead of adding pos and n, so it cannot overflow. With base 1000 and
    // len 500, pos 1400 has 100 bytes left: n = 100 is copied, n = 101 is not.
    if (pos >= w.base && pos - w.base <= w.len && n <= w.len - (pos - w.base)) {
        std::memcpy(dst, w.buf + (pos - w.base), n);
        return Status::ok;
    }
    // A small piece is read by refilling the window, so what follows it is then in memory as well.
    // A larger one goes straight into dst and leaves the window as it was.
    if (n <= kWindowBytes / 2) {
        const uint8_t *p;
        uint32_t got;
        Status st = window_fetch(s, pos, n, &p, &got);
        if (st != Status::ok) return st;
        // window_fetch may answer short at the end of the file. Here the caller needs all n bytes,
        // so that is a failed read.
        if (got < n) return Status::io;
        std::memcpy(dst, p, n);
        return Status::ok;
    }
    // setpos takes a signed offset, and n must fit an int32_t. The size limits of 0x7FFFFFFF in
    // the lacing and frame code keep to that.
    if (pos > uint64_t(INT64_MAX) || !s.fh.setpos(int64_t(pos)) || !s.fh.read_exact(dst, int32_t(n)))
        return Status::io;
    return Status::ok;
}

uint32_t strip_size(const Stream &s) { return s.strip ? s.track->enc.settings_size : 0; }

}  // namespace

// Gives a pointer into the window for up to want bytes at pos. The pointer holds only until a
// later fetch refills the window, so callers use or copy the bytes first. *got can be less than
// want, even 0, and callers must check it.
Status window_fetch(Stream &s, uint64_t pos, uint32_t want, const uint8_t **p, uint32_t *got) {
    Window &w = s.win;
    if (want > kWindowBytes) want = kWindowBytes;
    // pos may equal the end of the window. With a window that stopped at the end of the file this
    // gives 0 bytes, which header_at turns into end.
    if (pos >= w.base && pos - w.base <= w.len) {
        uint32_t have = uint32_t(w.len - (pos - w.base));
        // A window that ends before the file does is refilled; one that
        // reached the end of the file answers with what it holds.
        if (have >= want || w.len < kWindowBytes) {
            *p = w.buf + (pos - w.base);
            *got = have < want ? have : want;
            return Status::ok;
        }
    }
    if (pos > uint64_t(INT64_MAX) || !s.fh.setpos(int64_t(pos))) return Status::io;
    int32_t n = s.fh.read(w.buf, int32_t(kWindowBytes));
    w.base = pos;
    w.len = uint32_t(n);
    // Fewer bytes than asked before the end of the file is a failed read,
    // never a file that ends early; so is a read callback that failed.
    if (s.fh.failed() || (w.len < kWindowBytes && pos + w.len < uint64_t(s.file->file_size))) {
        w.len = 0;
        return Status::io;
    }
    *p = w.buf;
    *got = w.len < want ? w.len : want;
    return Status::ok;
}

// Cluster timecode plus the block's signed offset, in 100 ns units and never negative. With a
// scale of 1000000, timecode 5000 and offset -40 give 4960 * 1000000 / 100 = 49600000, which is
// 4.96 seconds. The timecode is capped at half the range so that adding rel cannot overflow.
int64_t block_time(const Stream &s, const Cluster &cl, int16_t rel) {
    int64_t tc = cl.timecode > uint64_t(INT64_MAX / 2) ? INT64_MAX / 2 : int64_t(cl.timecode);
    if (tc == 0 && rel < 0) rel = 0;
    int64_t t = tc + rel;
    if (t < 0) t = 0;
    return mul_div(t, s.file->timecode_scale, 100);
}

// Reads the cluster header and its children up to the first block, where next_block is left for
// the block search. *cl is written only on success, so a failed call leaves the caller's cluster
// as it was.
Status parse_cluster(Stream &s, uint64_t start, Cluster *cl) {
    Header h;
    Status st = header_at(s, start, &h);
    if (st == Status::io) return st;
    if (st != Status::ok || h.id != kCluster) return Status::malformed;
    Cluster c{};
    c.start = start;
    c.pos = start + h.len;
    uint64_t seg_end = s.file->segment_end;
    c.unknown = h.unknown;
    // The size is compared with seg_end by itself before it is added, so the sum cannot wrap. A
    // cluster running past the Segment is cut there: data at 100, size 50 and a Segment end of 120
    // give an end of 120.
    c.end = h.unknown || h.size > seg_end || c.pos + h.size > seg_end ? seg_end : c.pos + h.size;
    // Until a block is found the cluster counts as having none, which makes next_block move on to
    // the next cluster.
    c.next_block = c.end;
    uint64_t pos = c.pos;
    while (pos < c.end) {
        Header k;
        st = header_at(s, pos, &k);
        if (st == Status::io) return st;
        // A header that cannot be read as one ends the scan but not the cluster: it is returned
        // with the timecode found so far and no block.
        if (st != Status::ok) break;
        if (c.unknown && !is_cluster_child(k.id)) {
            c.end = pos;
            break;
        }
        // The scan stops at the first block, so a Timecode placed behind it is not seen and the
        // timecode stays 0.
        if (k.id == kSimpleBlock || k.id == kBlockGroup) {
            c.next_block = pos;
            break;
        }
        uint64_t data = pos + k.len;
        if (k.unknown || data > c.end || k.size > c.end - data) return Status::malformed;
        // The size limit protects the 8-byte buffer. Position and PrevSize are held to it too, but
        // only the Timecode's value is kept.
        if (k.id == kTimecode || k.id == kPosition || k.id == kPrevSize) {
            if (k.size > 8) return Status::malformed;
            uint8_t v[8];
            st = copy_from_file(s, data, v, uint32_t(k.size));
            if (st != Status::ok) return st;
            if (k.id == kTimecode) c.timecode = be_uint(v, size_t(k.size));
        }
        pos = data + k.size;
    }
    // When an unknown-size cluster was cut short above, next_block still holds the old end and has
    // to follow the new one.
    if (pos >= c.end) c.next_block = c.end;
    *cl = c;
    return Status::ok;
}

namespace {

// The cluster after the current one; end when none follows in the Segment.
// Elements that are not Clusters (Void, Cues, Tags, ...) are stepped over.
}  // namespace

// Settles the end of a cluster of unknown size by stepping over its children from the first one.
// After a failed read unknown stays set, so a later call walks again. When a child is broken or
// the data stops, the walk ends and cl.end keeps the value it had.
Status cluster_find_end(Stream &s, Cluster &cl) {
    if (!cl.unknown) return Status::ok;
    uint64_t pos = cl.pos;
    while (pos < cl.end) {
        Header h;
        Status st = header_at(s, pos, &h);
        if (st == Status::io) return st;
        if (st != Status::ok) break;
        if (!is_cluster_child(h.id)) {
            cl.end = pos;
            break;
        }
        uint64_t data = pos + h.len;
        if (h.unknown || data > cl.end || h.size > cl.end - data) break;
        pos = data + h.size;
    }
    cl.unknown = false;
    return Status::ok;
}

// Searches from the end of the current cluster, so cl.end must be right before this is called;
// next_block moves it when it meets a foreign element or the end of the file. s.cluster is
// replaced only when the new cluster parses.
Status next_cluster(Stream &s) {
    uint64_t pos = s.cluster.end;
    // The number of elements stepped over is bounded. After kMaxSkipped of them without a Cluster,
    // the stream is treated as ended.
    for (uint32_t skipped = 0; skipped < kMaxSkipped; ++skipped) {
        if (pos >= s.file->segment_end) return Status::end;
        Header h;
        Status st = header_at(s, pos, &h);
        if (st == Status::io) return st;
        // Bytes that are no header, such as padding behind the last cluster, count as the end and
        // not as an error.
        if (st != Status::ok) return Status::end;
        if (h.id == kCluster) {
            st = parse_cluster(s, pos, &s.cluster);
            if (st == Status::malformed) return fail(s, Fault::not_cluster);
            return st;
        }
        // An element of unknown size cannot be stepped over, and an EBML header or a Segment
        // starts another document.
        if (h.unknown || h.id == kEbml || h.id == kSegment) return Status::end;
        uint64_t next;
        if (!add(pos + h.len, h.size, &next)) return Status::end;
        pos = next;
    }
    return Status::end;
}

namespace {

// The Block inside a BlockGroup, with its duration and references.
Status parse_group(Stream &s, uint64_t pos, uint64_t end, Block *b) {
    bool found = false;
    while (pos < end) {
        Header h;
        Status st = header_at(s, pos, &h);
        if (st == Status::io) return st;
        if (st != Status::ok) return Status::malformed;
        uint64_t data = pos + h.len;
        if (h.unknown || data > end || h.size > end - data) return Status::malformed;
        if (h.id == kBlock && !found) {
            b->pos = data;
            b->size = h.size;
            found = true;
        } else if (h.id == kBlockDuration && h.size <= 8) {
            uint8_t v[8];
            st = copy_from_file(s, data, v, uint32_t(h.size));
            if (st != Status::ok) return st;
            b->duration = be_uint(v, size_t(h.size));
        } else if (h.id == kReferenceBlock) {
            b->has_reference = true;
        }
        pos = data + h.size;
    }
    return found ? Status::ok : Status::end;
}

// Track number, timecode and flags of the block at b->pos.
Status block_head(Stream &s, Block *b) {
    const uint8_t *p;
    uint32_t got;
    // 16 bytes are enough: a track number of at most 8 bytes, 2 of timecode and 1 of flags. got is
    // then cut to the block's size, so bytes of the next element are not taken for its header.
    Status st = window_fetch(s, b->pos, 16, &p, &got);
    if (st != Status::ok) return st;
    if (b->size < got) got = uint32_t(b->size);
    uint64_t track = 0;
    int32_t n = decode_vint(p, got, 8, &track);
    if (n <= 0 || got < uint32_t(n) + 3) return Status::malformed;
    // A number too large for 32 bits is pinned to the maximum, because plain truncation could make
    // it look like another track's number.
    b->track = track > UINT32_MAX ? UINT32_MAX : uint32_t(track);
    // The offset is a big-endian signed number: bytes FF D8 give -40.
    b->rel = int16_t(uint16_t(p[n] << 8 | p[n + 1]));
    b->flags = p[n + 2];
    b->head = uint32_t(n) + 3;
    // Bits 1 and 2 of the flags give the lacing: 0 none, 1 Xiph, 2 fixed size, 3 EBML. Flags of
    // 0x06 give 3.
    b->laced = (b->flags >> 1) & 3u;
    return Status::ok;
}

}  // namespace

// Finds the next block of the stream's track, or of any track when asked, and moves across
// clusters as needed. For a subtitle track it can also stop at another track's block with *stopped
// set, so that a long silence does not make the caller wait for the next subtitle.
Status next_block(Stream &s, Block *b, bool any_track, bool *stopped) {
    *stopped = false;
    bool have_ref = false;
    int64_t ref = 0;
    for (;;) {
        Cluster &cl = s.cluster;
        if (cl.next_block >= cl.end) {
            // Lets a caller confine the search to the current cluster; its end is then reported as
            // end.
            if (s.stay_in_cluster) return Status::end;
            Status st = next_cluster(s);
            if (st != Status::ok) return st;
            // Goes round again instead of reading on, since the new cluster may hold no block
            // either.
            continue;
        }
        uint64_t pos = cl.next_block;
        Header h;
        Status st = header_at(s, pos, &h);
        if (st == Status::io) return st;
        if (st == Status::end) {
            cl.end = pos;  // the file ends inside the cluster
            continue;
        }
        if (st != Status::ok) return Status::malformed;
        // An element that cannot be a child ends a cluster of unknown size,
        // and a known-size cluster that holds one is read no further.
        if (is_top_level(h.id) || (cl.unknown && !is_cluster_child(h.id))) {
            // With the end moved here, next_cluster starts its search at this very element, so a
            // Cluster in this place is found.
            cl.end = pos;
            continue;
        }
        uint64_t data = pos + h.len;
        if (h.unknown || data > cl.end || h.size > cl.end - data) return Status::malformed;
        // Moved on before the block is looked at, so a block that fails below is not met again on
        // the next call.
        cl.next_block = data + h.size;
        Block blk{};
        blk.elem = pos;
        if (h.id == kSimpleBlock) {
            blk.simple = true;
            blk.pos = data;
            blk.size = h.size;
        } else if (h.id == kBlockGroup) {
            st = parse_group(s, data, data + h.size, &blk);
            if (st == Status::end) continue;  // a group without a Block
            if (st != Status::ok) return st;
        } else {
            continue;  // Void, CRC-32 and others between the blocks
        }
        st = block_head(s, &blk);
        if (st != Status::ok) return st;
        blk.ts = block_time(s, cl, blk.rel);
        if (s.seek_pending) {
            // After a cue seek: blocks before the cue's time are passed (by a
            // video stream, whatever their track); the first at or after it
            // ends the wait.
            if (blk.ts < s.base_time) {
                // Streams of other types go on to the track test, so a block of their own track is
                // returned even when it lies before the cue's time.
                if (s.type == SMKVD_TRACK_VIDEO) continue;
            } else {
                s.seek_pending = false;
            }
        }
        if (any_track || blk.track == s.track->number) {
            *b = blk;
            return Status::ok;
        }
        // The silence is measured between blocks of other tracks: ref is the time of the first one
        // passed in this call. The block that ends the wait has been stepped past, which loses
        // nothing as it belongs to another track.
        if (s.type == SMKVD_TRACK_SUBTITLE && !s.seek_pending) {
            if (!have_ref) {
                have_ref = true;
                ref = blk.ts;
            } else if (blk.ts - ref > kSubtitleGap) {
                *stopped = true;
                *b = blk;
                return Status::ok;
            }
        }
    }
}

namespace {

// Reads the lacing header bytes one by one through the window.
struct LaceHead {
    // p points into the stream's window between calls, so nothing else may fetch through the
    // window while a lacing header is being read.
    Stream &s;
    uint64_t pos;
    uint64_t end;
    const uint8_t *p = nullptr;
    uint32_t have = 0;
    Status st = Status::ok;
    bool byte(uint8_t *v) {
        if (have == 0) {
            // Running out of block leaves st at ok, while a failed read sets io. Callers use this
            // to tell bad lacing from a read failure.
            if (pos >= end) return false;
            st = window_fetch(s, pos, kWindowBytes, &p, &have);
            if (st != Status::ok || have == 0) {
                if (st == Status::ok) st = Status::io;
                return false;
            }
            // The window may reach beyond the block, so the count is cut at the block's end.
            if (have > end - pos) have = uint32_t(end - pos);
        }
        *v = *p++;
        --have;
        ++pos;
        return true;
    }
    // An EBML-coded number of up to 8 bytes and its length.
    bool vint(uint64_t *v, uint32_t *len) {
        uint8_t first;
        if (!byte(&first)) return false;
        // The leading zero bits of the first byte give the length, and the mask removes the marker
        // bit. For bytes 5F A0, n is 2, the mask 3F leaves 1F, and the value is 1FA0.
        uint32_t n = clz8(first) + 1;
        if (n > 8) return false;
        uint64_t x = first & (0xFFu >> n);
        for (uint32_t i = 1; i < n; ++i) {
            uint8_t c;
            if (!byte(&c)) return false;
            x = x << 8 | c;
        }
        *v = x;
        *len = n;
        return true;
    }
};

}  // namespace

// Fills lace_size and lace_count in the stream, and sets data_pos and data_size to the frame data
// behind the lacing header. block_head must have run, as it guarantees that b.size is not less
// than b.head. Calling this overwrites the sizes of a block still being delivered lace by lace.
Status block_lacing(Stream &s, Block &b) {
    uint64_t start = b.pos + b.head;
    uint64_t end = b.pos + b.size;
    if (b.laced == 0) {
        s.lace_count = 1;
        if (b.size - b.head > 0x7FFFFFFF) return Status::malformed;
        s.lace_size[0] = uint32_t(b.size - b.head);
        b.data_pos = start;
        b.data_size = b.size - b.head;
        return Status::ok;
    }
    LaceHead r{s, start, end};
    uint8_t count_byte;
    if (!r.byte(&count_byte)) return r.st == Status::io ? r.st : fail(s, Fault::lacing);
    // The byte stores the number of laces less one, so 3 means four frames.
    uint32_t laces = uint32_t(count_byte) + 1;
    uint64_t sum = 0;
    if (b.laced == 2 && count_byte == 255) return fail(s, Fault::lacing);
    if (b.laced == 1) {
        for (uint32_t i = 0; i + 1 < laces; ++i) {
            uint64_t size = 0;
            uint8_t v;
            // Xiph lacing adds bytes until one is below 255: 255, 255, 10 is a lace of 520 bytes.
            // A size that is a multiple of 255 therefore ends in a 0 byte.
            do {
                if (!r.byte(&v)) return r.st == Status::io ? r.st : fail(s, Fault::lacing);
                size += v;
            } while (v == 255);
            if (size > 0x7FFFFFFF) return fail(s, Fault::lacing);
            s.lace_size[i] = uint32_t(size);
            sum += size;
        }
    } else if (b.laced == 3) {
        int64_t prev = 0;
        for (uint32_t i = 0; i + 1 < laces; ++i) {
            uint64_t raw;
            uint32_t n;
            if (!r.vint(&raw, &n)) return r.st == Status::io ? r.st : fail(s, Fault::lacing);
            int64_t size = int64_t(raw);
            // The first size is stored as it is, later ones as a difference from the one before,
            // shifted to be unsigned. For one byte the shift is 63, so a raw value of 60 means -3,
            // and after a lace of 500 comes one of 497.
            if (i > 0) size = prev + (int64_t(raw) - ((int64_t(1) << (7 * n - 1)) - 1));
            if (size < 0 || size > 0x7FFFFFFF) return fail(s, Fault::lacing);
            s.lace_size[i] = uint32_t(size);
            sum += uint64_t(size);
            prev = size;
        }
    }
    // The reader now stands just behind the lacing header, where the first frame begins.
    b.data_pos = r.pos;
    b.data_size = end - r.pos;
    if (b.laced == 2) {
        // Fixed lacing stores no sizes, so the data must divide evenly: 400 bytes in 4 laces give
        // 100 each.
        if (b.data_size % laces != 0 || b.data_size / laces > 0x7FFFFFFF) return fail(s, Fault::lacing);
        for (uint32_t i = 0; i < laces; ++i) s.lace_size[i] = uint32_t(b.data_size / laces);
    } else {
        // The last size is not stored for the other two kinds; it is what remains. With 1000 bytes
        // and sizes of 300 and 200, the third lace has 500. Sizes adding up to more than the data
        // are refused before the subtraction.
        if (sum > b.data_size || b.data_size - sum > 0x7FFFFFFF) return fail(s, Fault::lacing);
        s.lace_size[laces - 1] = uint32_t(b.data_size - sum);
    }
    // Set only once the sizes are complete. After a failure above the old count stands, so
    // read_lace_frame still sees its laces as used up and goes on to the next block.
    s.lace_count = laces;
    // A laced block of one frame is read as an unlaced one (a length-prefixed
    // video frame among them: it is the block's whole data).
    if (laces == 1) b.laced = 0;
    return Status::ok;
}

// Reads n bytes of a lace at off, counted as if the stripped bytes were still in front. With 3
// stripped bytes, off = 1 and n = 10 take 2 bytes from the settings and 8 from the start of the
// lace in the file.
Status read_lace(Stream &s, uint64_t lace_pos, uint64_t off, uint8_t *dst, uint32_t n) {
    uint32_t strip = strip_size(s);
    if (off < strip) {
        uint32_t k = uint32_t(strip - off) < n ? uint32_t(strip - off) : n;
        std::memcpy(dst, s.track->enc.settings + off, k);
        dst += k;
        n -= k;
        off += k;
    }
    // If the stripped bytes alone met the request, off is still below strip and the position
    // wraps. That does no harm, because n is then 0 and copy_from_file returns before it uses the
    // position.
    return copy_from_file(s, lace_pos + (off - strip), dst, n);
}

namespace {

// A lace as delivered (stripped bytes, then its data), read front to back
// by the core's length-prefixed converter.
struct LaceSource {
    Stream &s;
    uint64_t pos;
    uint64_t off = 0;
    // The converter sees only success or failure. off moves only after a good read.
    bool read(uint8_t *dst, uint64_t n) {
        if (n > 0x7FFFFFFF || read_lace(s, pos, off, dst, uint32_t(n)) != Status::ok) return false;
        off += n;
        return true;
    }
    // Nothing is read for a skip, so measuring a frame costs only its length fields.
    bool skip(uint64_t n) {
        off += n;
        return true;
    }
};

// The frame with its NAL length fields as start codes: into buf (cap
// bytes), or only measured when buf is null. A length field with nothing
// after it ends the frame there.
Status nal_convert(Stream &s, const Block &b, uint8_t *buf, uint64_t cap, uint64_t *out) {
    if (strip_size(s) >= s.nal_len && strip_size(s) > 0) return fail(s, Fault::stripped);
    LaceSource src{s, b.data_pos};
    // The total includes the stripped bytes, since LaceSource delivers them ahead of the file's
    // data.
    Status st = nal::length_prefixed_stream(src, b.data_size + strip_size(s), s.nal_len, buf, cap, out);
    return st == Status::malformed ? Status::ok : st;
}

}  // namespace

// Takes a SimpleBlock's own flag as the answer and looks into the frame only for a BlockGroup,
// which has no such flag. frame_is_key judges by content instead.
Status block_is_key(Stream &s, Block &b, bool *key) {
    *key = true;
    if (s.type != SMKVD_TRACK_VIDEO) return Status::ok;
    if (b.simple) {
        *key = (b.flags & 0x80) != 0;
        return Status::ok;
    }
    return frame_is_key(s, b, key);
}

Status frame_is_key(Stream &s, Block &b, bool *key) {
    *key = true;
    if (s.type != SMKVD_TRACK_VIDEO) return Status::ok;
    if (s.nal_len == 0 && s.media_type == SCMN_MT_NONE) {
        // A coding the content test does not know: the group's own word (a
        // Block without a ReferenceBlock stands alone); a SimpleBlock's
        // flag is not asked here, so it counts as one.
        *key = b.simple || !b.has_reference;
        return Status::ok;
    }
    // This replaces the stream's lace sizes and count, so it must not run between two laces of one
    // block.
    Status st = block_lacing(s, b);
    if (st != Status::ok) return st;
    uint32_t strip = strip_size(s);
    uint64_t logical = b.data_size + strip;
    if (s.nal_len == 0) {
        // For codings without length fields the beginning of the frame is enough for the test, so
        // at most 132 bytes are read.
        uint8_t head[132];
        uint32_t n = logical < sizeof head ? uint32_t(logical) : uint32_t(sizeof head);
        st = read_lace(s, b.data_pos, 0, head, n);
        if (st != Status::ok) return st;
        *key = scmn_is_vkeyfrm(s.media_type, head, n) != 0;
        return Status::ok;
    }
    if (b.laced) return fail(s, Fault::laced_nal);
    if (strip >= s.nal_len) return fail(s, Fault::stripped);
    *key = false;
    uint32_t L = s.nal_len;
    uint64_t off = 0;
    // Walks the NAL units by their length fields until one is a key frame's. The condition demands
    // at least one byte behind the length field, because the NAL header byte is read with it.
    while (off < logical && logical - off > L) {
        uint8_t f[5] = {0, 0, 0, 0, 0};
        Status r = read_lace(s, b.data_pos, off, f, L + 1);
        if (r != Status::ok) return r;
        uint64_t nal = nal::length_at(f, L);
        // The test expects a start code, so the header byte is put behind 00 00 00 01. The length
        // field itself is not passed on.
        uint8_t probe[5] = {0, 0, 0, 1, f[L]};
        if (scmn_is_vkeyfrm(s.media_type, probe, 5)) {
            *key = true;
            return Status::ok;
        }
        off += L;
        // A length that runs past the frame is cut to what is left, so off cannot pass logical and
        // the loop ends.
        if (nal > logical - off) nal = logical - off;
        off += nal;
    }
    return Status::ok;
}

namespace {

// Timestamp and end time of a block being delivered.
void stamp(Stream &s, const Block &b, bool estimate_every_block) {
    int64_t ts;
    if (s.from_count) {
        ts = s.base_time + int64_t(s.frame_counter) * int64_t(s.default_duration);
        ++s.frame_counter;
    } else {
        ts = b.ts;
    }
    // A track that states no duration gets one from the gap between two blocks: 1000000 then
    // 1400000 gives 400000. It is taken once, or anew at each block when the caller asks for that.
    // A prev_ts of 0 means there is no earlier block to measure from.
    if ((s.track->default_duration == 0) && (estimate_every_block || s.default_duration == 0) && s.prev_ts != 0 &&
        ts > s.prev_ts)
        s.default_duration = uint64_t(ts - s.prev_ts);
    s.prev_ts = ts;
    s.pts = ts;
    s.block_ts = b.ts;
    // A subtitle's own duration is in timecode units and is scaled like a block time. Other
    // blocks, and subtitles without one, use the default duration.
    if (s.type == SMKVD_TRACK_SUBTITLE && b.duration)
        s.end = ts + mul_div(int64_t(b.duration > uint64_t(INT64_MAX) ? INT64_MAX : b.duration),
                             s.file->timecode_scale, 100);
    else
        s.end = ts + int64_t(s.default_duration);
}

// What the file says of a block: a SimpleBlock's key flag, or a BlockGroup
// that references no other block.
bool block_key(const Block &b) { return b.simple ? (b.flags & 0x80) != 0 : !b.has_reference; }

void report(const Stream &s, uint32_t size, uint32_t *len, uint64_t *pts, uint64_t *end) {
    *len = size;
    // The two times are written together or not at all, so a caller who passes just one of them
    // gets neither.
    if (pts && end) {
        *pts = uint64_t(s.pts);
        *end = uint64_t(s.end);
    }
}

// Size of the whole block as delivered.
Status block_frame_size(Stream &s, Block &b, uint64_t *size) {
    // The stripped bytes are put back in front of each lace: 900 bytes in 3 laces with 2 stripped
    // bytes make 906.
    uint64_t logical = b.data_size + uint64_t(s.lace_count) * strip_size(s);
    if (s.nal_len == 0) {
        *size = logical;
        return Status::ok;
    }
    if (b.laced) return fail(s, Fault::laced_nal);
    if (strip_size(s) >= s.nal_len) return fail(s, Fault::stripped);
    if (s.nal_len == 4) {
        *size = logical;  // a start code takes a 4-byte length field's place
        return Status::ok;
    }
    // For shorter length fields the frame grows, as each field becomes a longer start code. A pass
    // without a buffer counts the result.
    return nal_convert(s, b, nullptr, 0, size);
}

// The whole block into buf (size bytes as measured; *got what was read:
// fewer when NAL conversion met a cut length field).
Status block_read(Stream &s, Block &b, uint8_t *buf, uint64_t size, uint64_t *got = nullptr) {
    if (got) *got = size;
    if (s.nal_len) {
        uint64_t made = 0;
        Status st = nal_convert(s, b, buf, size, &made);
        // Can happen with 4-byte length fields, where the size was taken from the block without a
        // pass over its NAL units.
        if (got && made < size) *got = made;
        return st;
    }
    // pos counts bytes in the file and o bytes in buf. They drift apart by the stripped bytes of
    // each lace.
    uint64_t pos = b.data_pos, o = 0;
    for (uint32_t i = 0; i < s.lace_count; ++i) {
        uint32_t n = strip_size(s) + s.lace_size[i];
        Status st = read_lace(s, pos, 0, buf + o, n);
        if (st != Status::ok) return st;
        o += n;
        pos += s.lace_size[i];
    }
    return Status::ok;
}

// After a seek a video stream starts at a key frame.
Status key_check(Stream &s, Block &b, uint8_t *buf, uint32_t cap, uint64_t size, bool *key) {
    *key = true;
    if (!s.need_key || s.type != SMKVD_TRACK_VIDEO) return Status::ok;
    if ((b.simple && (b.flags & 0x80)) || s.nal_len == 0) return Status::ok;
    // The limit keeps size + 1024 within 0x7FFFFFFF: the largest size let through is 0x7FFFFBFF.
    // An empty frame or a larger one is not taken as a key frame.
    if (size == 0 || size - 1 > 0x7FFFFBFE) {
        *key = false;
        return Status::ok;
    }
    // The caller's buffer serves as work space when it is large enough, so it may hold bytes of a
    // frame that is then rejected.
    if (buf && size <= cap) {
        Status st = block_read(s, b, buf, size);
        if (st != Status::ok) return st;
        *key = scmn_is_vkeyfrm(s.media_type, buf, uint32_t(size)) != 0;
        return Status::ok;
    }
    Owned<uint8_t> tmp(static_cast<uint8_t *>(kl::alloc(size_t(size) + 1024)));
    if (!tmp) return Status::nomem;
    Status st = block_read(s, b, tmp.get(), size);
    if (st != Status::ok) return st;
    *key = scmn_is_vkeyfrm(s.media_type, tmp.get(), uint32_t(size)) != 0;
    return Status::ok;
}

// Works in two steps: find a block and hold it as pending, then deliver it. A measuring call or
// one with too little room stops between them, so the next call gets the same frame with the same
// times.
Status read_block_frame(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts, uint64_t *end) {
    for (;;) {
        if (!s.has_pending) {
            Block b;
            bool stopped = false;
            Status st = next_block(s, &b, false, &stopped);
            if (st != Status::ok) return st;
            if (stopped) {
                // A subtitle track quiet for half a second: an empty frame
                // a little before the block where the search stopped.
                int64_t t = b.ts - kSubtitleLead;
                s.pts = t < 0 ? 0 : t;
                s.end = s.pts + int64_t(s.default_duration);
                s.pending = b;
                s.pending_size = 0;
                s.pending_empty = true;
                s.has_pending = true;
                continue;
            }
            st = block_lacing(s, b);
            if (st != Status::ok) return st;
            uint64_t size = 0;
            st = block_frame_size(s, b, &size);
            if (st != Status::ok) return st;
            if (size > 0x7FFFFFFF) return fail(s, Fault::buffer);
            bool key = true;
            st = key_check(s, b, buf, cap, size, &key);
            if (st != Status::ok) return st;
            // The block is dropped and the search goes on until a key frame comes or the stream
            // ends.
            if (!key) continue;
            s.need_key = false;
            // Done when the block becomes pending and not when it is delivered, so repeated calls
            // for one frame do not count it twice.
            stamp(s, b, false);
            s.pending = b;
            s.pending_size = uint32_t(size);
            s.has_pending = true;
        }
        s.key = s.pending_empty || block_key(s.pending) ? 1 : 0;
        if (!buf) {
            report(s, s.pending_size, len, pts, end);
            return Status::ok;
        }
        if (s.pending_size > cap) {
            report(s, s.pending_size, len, nullptr, nullptr);
            return fail(s, Fault::buffer);  // kept for a call with room
        }
        uint64_t got = s.pending_size;
        Status st = s.pending_empty ? Status::ok : block_read(s, s.pending, buf, s.pending_size, &got);
        // The frame is let go before the status is checked, so after a failed read the next call
        // moves on to the following block.
        s.has_pending = s.pending_empty = false;
        if (st != Status::ok) return st;
        // got can be below the size reported by a measuring call, when the conversion ended early.
        report(s, uint32_t(got), len, pts, end);
        return Status::ok;
    }
}

// Delivers one lace per call and fetches a new block when the laces are used up. The times are set
// once per block, so its laces share the same pts and end.
Status read_lace_frame(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts, uint64_t *end) {
    if (s.lace_next >= s.lace_count) {
        Block b;
        bool stopped = false;
        Status st = next_block(s, &b, false, &stopped);
        if (st != Status::ok) return st;
        st = block_lacing(s, b);
        if (st != Status::ok) return st;
        s.cur = b;
        s.lace_next = 0;
        s.lace_off = 0;
        stamp(s, b, s.type == SMKVD_TRACK_AUDIO);
    }
    uint32_t size = strip_size(s) + s.lace_size[s.lace_next];
    s.key = block_key(s.cur) ? 1 : 0;
    if (!buf) {
        report(s, size, len, pts, end);
        return Status::ok;
    }
    if (size > cap) {
        report(s, size, len, nullptr, nullptr);
        return fail(s, Fault::buffer);
    }
    // lace_off counts only bytes stored in the file. The stripped bytes are part of size but not
    // of the position.
    Status st = read_lace(s, s.cur.data_pos + s.lace_off, 0, buf, size);
    if (st != Status::ok) return st;
    // The position moves only after a good read, so a failed or too small call leaves the same
    // lace for the next one.
    s.lace_off += s.lace_size[s.lace_next];
    ++s.lace_next;
    report(s, size, len, pts, end);
    return Status::ok;
}

}  // namespace

Status get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts, uint64_t *end) {
    s.fault = Fault::none;
    *len = 0;
    return s.by_lace ? read_lace_frame(s, buf, cap, len, pts, end) : read_block_frame(s, buf, cap, len, pts, end);
}

// Resets the delivery state but not the place in the file: the cluster, the window and an
// estimated default duration stay. It clears seek_pending and need_key, so code that wants them
// must set them after this call.
void rewind(Stream &s) {
    s.key = -1;
    s.has_pending = s.pending_empty = false;
    s.lace_count = s.lace_next = 0;
    s.lace_off = 0;
    s.frame_counter = 0;
    s.base_time = 0;
    s.prev_ts = 0;
    s.seek_pending = s.need_key = false;
}

// Acquires the file handle, then the window, then parses the first cluster, and on failure gives
// back what it had taken. open is set last, so a failed call leaves the slot free to be opened
// again.
Status stream_open(FileCtx &c, uint32_t track, Stream **out) {
    Stream &s = c.streams[track];
    if (s.open) return Status::io;
    uint32_t mode = s.type == SMKVD_TRACK_VIDEO   ? KELOFF_OPEN_VIDEO
                    : s.type == SMKVD_TRACK_AUDIO ? KELOFF_OPEN_STREAM
                                                  : KELOFF_OPEN_HEADER;
    if (!s.fh.open(&c.io, int32_t(mode), reinterpret_cast<uintptr_t>(s.open_hint))) return Status::io;
    s.win.buf = static_cast<uint8_t *>(kl::alloc(kWindowBytes));
    if (!s.win.buf) {
        s.fh.close();
        return Status::nomem;
    }
    s.win.base = 0;
    s.win.len = 0;
    // The window must be allocated and marked empty by now, because the parser reads through it.
    Status st = parse_cluster(s, c.first_cluster.start, &s.cluster);
    if (st != Status::ok) {
        kl::free(s.win.buf);
        s.win.buf = nullptr;
        s.fh.close();
        return st;
    }
    rewind(s);
    s.pts = s.end = 0;
    s.open = true;
    *out = &s;
    return Status::ok;
}

// Does nothing for a stream that is not open, so destroy can call it on each slot. The fields from
// prepare_stream are left alone and serve the next open.
void stream_close(Stream &s) {
    if (!s.open) return;
    s.fh.close();
    kl::free(s.win.buf);
    s.win.buf = nullptr;
    kl::free(s.cues);
    s.cues = nullptr;
    s.cue_count = 0;
    // The built flags are cleared together with the lists, so that a reopened stream does not take
    // the freed lists for ready ones.
    s.cues_built = s.use_global_cues = false;
    kl::free(s.clusters);
    s.clusters = nullptr;
    kl::free(s.cluster_recs);
    s.cluster_recs = nullptr;
    s.cluster_count = 0;
    s.cluster_stride = 0;
    s.clusters_built = false;
    s.open = false;
}

}  // namespace kl::mkv
