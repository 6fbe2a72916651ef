// The AAC demuxer: ADTS frames found by their sync word (with the look-ahead
// rules), the ADIF header and its raw data blocks sized by the pre-parser,
// a sparse 5-second index, frame delivery and seeking.
#include <cstring>

#include "formats/aac/preparse.h"
#include "formats/aac/tables.h"
#include "core/alloc.h"
#include "core/checked.h"
#include "core/handle.h"
#include "core/ring.h"
#include "keloff_aac.h"

namespace kl::aac {

namespace {

constexpr uint32_t kHint = 4612;
constexpr uint32_t kMaxFrame = 4608;
constexpr int64_t kIndexStep = 50000000;  // 5 s
constexpr uint32_t kBlock = 128;
// The longest ADIF header after its id: 103 bits of fields, then 16 program
// config elements of at most 2460 bits each with their buffer fullness (all
// counts at their maximum, 7 alignment bits and a 255-byte comment).
constexpr uint32_t kMaxAdifHeader = (103 + 16 * 2460 + 7) / 8;

// One link of the index: parallel arrays of frame times and file positions, of which the first
// count entries are valid. The search in seek needs times ascending within a block and from block
// to block.
struct IndexBlock {
    int64_t time[kBlock];
    int64_t pos[kBlock];
    IndexBlock *next;
    uint32_t count;
};

struct Ctx {
    ContextHead head;  // "DCAS", self
    Ring fal;
    saacfd_info info;
    int64_t time;
    // Head and tail of the chain: seek starts at index, add_idx appends at index_cur. Both stay
    // null for ADIF, which has no index.
    IndexBlock *index, *index_cur;
    // Stream time from which the next entry is due. Each added entry moves it on by 5 s, and seek
    // takes it as the limit of what the index covers.
    int64_t next_index_time;
    // Set after a seek that estimated its position. The time is then only nominal, so get_frm must
    // not record entries from it until a seek through the index clears the flag.
    bool no_extend;
    int64_t adif_start;
    uint32_t aot_minus1;
    uint32_t asc_channels;  // the channel configuration the AudioSpecificConfig carries
    int64_t file_size;
    int64_t first_pos;
};

Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SAACFD_TAG); }

// Length counts the whole frame with its header; header is the 7 or 9 bytes to step over, so the
// payload is length minus header.
struct Adts {
    uint32_t profile, sf_index, channel_config, length, fullness, header;
};

// The ADTS header at the read position; false when it is not a valid one.
bool parse_adts(Ring &r, Adts &a) {
    // The words overlap in byte 3 because the 13-bit length starts in its last two bits. For FF F1
    // 50 80 2E 7F FC, w1 is FFF15080 and w2 is 802E7FFC: profile 1, rate index 4, 2 channels,
    // length 371, fullness 0x7FF, and a 7-byte header, which leaves 364 bytes of payload.
    uint32_t w1 = ring_peek4(r, 0), w2 = ring_peek4(r, 3);
    if ((w1 >> 20) != 0xFFF) return false;
    uint32_t id = (w1 >> 19) & 1, layer = (w1 >> 17) & 3, absent = (w1 >> 16) & 1;
    a.profile = (w1 >> 14) & 3;
    a.sf_index = (w1 >> 10) & 0xF;
    a.channel_config = (w1 >> 6) & 7;
    a.length = (w2 >> 13) & 0x1FFF;
    a.fullness = (w2 >> 2) & 0x7FF;
    a.header = absent ? 7 : 9;
    // Bounds the index before callers look it up in kSampleRates, and refuses a zero length.
    if (a.sf_index > 11 || a.length == 0) return false;
    if (id && (a.profile == 3 || layer != 0)) return false;
    return a.length > a.header;  // a frame shorter than its header cannot be delivered
}

bool tag_follows(Ring &r, uint32_t at) {
    // Only three bytes identify a tag, so the fourth one peeked is shifted out.
    uint32_t v = ring_peek4(r, at) >> 8;
    return v == 0x544147 /* TAG */ || v == 0x415045 /* APE */;
}

// Finds the next valid ADTS frame from the read position: 0 (reader at the
// frame), 1 at the end.
int32_t seek_frm(Ctx &c, Adts &a) {
    // A header alone is not trusted, since payload bytes can look like one: what follows the frame
    // must fit too. The frame found is left unconsumed, so a second call finds the same one unless
    // the caller skips it.
    Ring &r = c.fal;
    for (;;) {
        ring_fill(r);
        if (ring_available(r) == 0 && r.eof) return 1;
        if (parse_adts(r, a)) {
            if ((ring_peek4(r, a.length) >> 20) == 0xFFF) {
                if (a.length <= kMaxFrame) return 0;
                if (ring_skip(r, a.length) != 0) return 1;  // too long: skipped whole
                continue;
            }
            int64_t pos;
            // The last frame has no sync word after it, so a tag behind it or an end exactly at
            // the file size confirms it instead.
            if (tag_follows(r, a.length) ||
                (ring_getpos(r, &pos) == 0 && pos + int64_t(a.length) == c.file_size))
                return 0;
        }
        // Not a confirmed frame: move on by a single byte, because the real sync word may start at
        // the very next one.
        if (ring_skip(r, 1) != 0) return 1;
    }
}

bool add_idx(Ctx &c, int64_t time, int64_t pos) {
    IndexBlock *b = c.index_cur;
    // Null when no index was allocated, as for ADIF; nothing is recorded then.
    if (!b) return false;
    if (b->count == kBlock) {
        // The full block is linked to the new one only once that exists. On failure neither the
        // chain nor next_index_time changes, so a later frame tries again.
        auto *n = alloc_zeroed<IndexBlock>();
        if (!n) return false;  // the index only stops growing
        b->next = n;
        c.index_cur = b = n;
    }
    b->time[b->count] = time;
    b->pos[b->count] = pos;
    ++b->count;
    // Advances by the fixed step and not from the entry's own time, which keeps the entries on a
    // 5-second grid even though frames start a little after each mark.
    c.next_index_time += kIndexStep;
    return true;
}

// 1024 samples in 100-ns units, rounded down: 44100 Hz gives 232199, 48000 Hz gives 213333. A rate
// of 0 gives 0 and avoids the division.
int64_t frame_duration(uint32_t rate) { return rate ? int64_t(10240000000LL / rate) : 0; }

// Format detection from the start of the file: 1 ADTS, 0 ADIF, -3 none.
int32_t seek_frm0(Ctx &c) {
    Ring &r = c.fal;
    if (ring_setpos(r, 0) != 0 && ring_available(r) == 0) return -3;
    for (;;) {
        ring_fill(r);
        if (ring_available(r) == 0 && r.eof) return -3;
        Adts a;
        // Stricter than seek_frm: only a second sync word confirms the format here, not a tag or
        // the end of the file. Success also stores the object type as a side effect, and the
        // reader is left at the frame.
        if (parse_adts(r, a) && (ring_peek4(r, a.length) >> 20) == 0xFFF) {
            c.aot_minus1 = a.profile;
            return 1;
        }
        if (ring_peek4(r, 0) == 0x41444946 /* ADIF */) return 0;
        if (ring_skip(r, 1) != 0) return -3;
    }
}

// The ADIF header after its 4 id bytes.
int32_t adif_header(Ctx &c) {
    Ring &r = c.fal;
    ring_skip(r, 4);
    // A header with long comments can be far longer than one refill.
    ring_bytes_peek(r);
    uint8_t h[kMaxAdifHeader];
    // The copy starts right after the id and does not consume anything. Near the end of the file n
    // may be short; reading beyond it is caught by the overrun test below.
    uint32_t n = ring_peek(r, h, sizeof h);
    scmn_bsr b;
    scmn_bsr_init(&b, h, n, 0);
    if (scmn_bsr_read1(&b)) scmn_bsr_skip(&b, 72);
    scmn_bsr_skip(&b, 2);
    uint32_t bitstream_type = scmn_bsr_read1(&b);
    uint32_t bitrate = scmn_bsr_read(&b, 23);
    // The field stores the number of program config elements minus one, so 0 to 15 stands for 1 to
    // 16.
    uint32_t pces = scmn_bsr_read(&b, 4) + 1;
    uint32_t ot = 1, sfi = 0, front = 0;
    for (uint32_t i = 0; i < pces; ++i) {
        // The 20-bit buffer fullness precedes an element only in a constant-rate stream; skipping
        // it otherwise would misalign all later fields.
        if (bitstream_type == 0) scmn_bsr_skip(&b, 20);
        if (program_config(b, &ot, &sfi, &front) != 0) return -3;
    }
    if (scmn_bsr_overrun(&b) || sfi > 11) return -3;
    c.aot_minus1 = ot;
    c.info.sample_rate = kSampleRates[sfi];
    c.info.channels = front;  // the front channel elements, as the header says
    c.asc_channels = front;
    c.info.variable_rate = bitstream_type;
    c.info.avg_bytes_per_second = bitrate / 8;
    // The reader is still just behind the id, where the copy began, so the bits used, rounded up
    // to whole bytes, are the distance to the first raw data block.
    ring_skip(r, (scmn_bsr_tell(&b) + 7) / 8);
    return 0;
}

// Fills the information record and leaves the reader at the first frame or block. For ADTS,
// duration_in selects the method: 0 walks the whole file, -1 walks up to 1000 frames and
// extrapolates, -2 leaves the duration at 0 and marks the file not seekable, and other values are
// taken as the duration. The file size comes first because seek_frm compares against it.
int32_t get_info(Ctx &c, int64_t duration_in) {
    ring_getsize(c.fal, &c.file_size);
    int32_t format = seek_frm0(c);
    if (format < 0) return -3;
    c.info.codec = 255;
    c.info.format = uint32_t(format);
    c.info.buffer_size = kMaxFrame;
    c.info.bits_per_sample = 16;
    if (format == SAACFD_ADIF) {
        if (adif_header(c) != 0 || ring_getpos(c.fal, &c.adif_start) != 0) return -3;
        c.info.seekable = 1;
        if (c.info.avg_bytes_per_second >= 1)
            c.info.duration = mul_div(c.file_size - c.adif_start, 10000000, c.info.avg_bytes_per_second);
        return 0;
    }
    Adts a;
    if (ring_getpos(c.fal, &c.first_pos) != 0 || !parse_adts(c.fal, a)) return -3;
    c.info.sample_rate = kSampleRates[a.sf_index];
    // A fullness with all 11 bits set is the ADTS mark for a variable rate.
    c.info.variable_rate = a.fullness == 0x7FF;
    if (a.channel_config) {
        // Configuration 7 is 7.1: eight channels, but the AudioSpecificConfig
        // carries the configuration itself.
        c.info.channels = a.channel_config == 7 ? 8 : a.channel_config;
        c.asc_channels = a.channel_config;
    } else {
        // The raw data block of the first frame tells; it ends with the frame.
        uint8_t buf[kMaxFrame];
        ring_skip(c.fal, a.header);
        ring_bytes_peek(c.fal);
        const uint32_t payload = a.length - a.header;
        uint32_t n = ring_peek(c.fal, buf, payload < sizeof buf ? payload : uint32_t(sizeof buf));
        uint32_t len = 0, ch = 0;
        // If the pre-parser rejects the block, the channel count stays 0 from the zero-filled
        // context.
        if (preparse(c.info.sample_rate, buf, n, &len, &ch) == 0) c.info.channels = ch;
        c.asc_channels = c.info.channels;
        // Back to the first frame, since the payload was looked at from behind its header and the
        // walk must count this frame too.
        ring_setpos(c.fal, c.first_pos);
    }
    c.index = c.index_cur = alloc_zeroed<IndexBlock>();
    if (!c.index) return -1;
    c.next_index_time = 0;
    // The first entry must be the first frame at time 0: seek relies on it as the lower bound of
    // its search and adds its position to estimated offsets. It also moves the next due time to 5
    // s.
    add_idx(c, 0, c.first_pos);
    c.info.seekable = 1;
    const int64_t dur = frame_duration(c.info.sample_rate);
    if (duration_in == 0 || duration_in == -1) {
        int64_t total = 0, bytes = 0;
        uint64_t frames = 0;
        bool estimated = false;
        while (seek_frm(c, a) == 0) {
            int64_t pos;
            if (ring_getpos(c.fal, &pos) != 0) break;  // nowhere to index: the walk ends
            // Recorded before the duration is added, so time and position both belong to the start
            // of this frame. Constant-rate files are indexed later, while get_frm reads them.
            if (c.info.variable_rate && total >= c.next_index_time) add_idx(c, total, pos);
            total += dur;
            bytes += a.length;
            if (ring_skip(c.fal, a.length) != 0) {
                ++frames;
                break;
            }
            if (++frames == 1000 && duration_in == -1) {
                int64_t here;
                if (ring_getpos(c.fal, &here) == 0 && here < c.file_size && bytes > 0) {
                    // Scales the time walked by file size over bytes walked: 1000 frames of 371
                    // bytes last 232199000 units, so a file of 3710000 bytes is put at 2321990000.
                    // Doubles keep the product of size and time from overflowing.
                    total = int64_t(double(c.file_size) * double(total) / double(bytes));
                    estimated = true;
                }
                break;
            }
        }
        c.info.duration = total;
        // The walk moved the reader far ahead; delivery has to start at the first frame.
        ring_setpos(c.fal, c.first_pos);
        if (estimated) return 0;  // an estimate leaves the byte rate 0
    } else if (duration_in == -2) {
        c.info.duration = 0;
        c.info.seekable = 0;
    } else {
        c.info.duration = duration_in;
    }
    if (c.info.duration > 0) c.info.avg_bytes_per_second = uint32_t(mul_div(c.file_size, 10000000, c.info.duration));
    return 0;
}

// The length of the ADIF raw data block at the read position: 0, 1 when no
// bytes are left, or the pre-parser's code. A block may take the whole
// buffer size the information record announces (six channels of 768 bytes);
// most are far shorter, so the first try copies only 2048 bytes.
int32_t adif_block(Ctx &c, uint32_t *length) {
    uint8_t peek[kMaxFrame];
    const uint32_t avail = ring_bytes_peek(c.fal);
    if (avail == 0) return 1;
    uint32_t n = ring_peek(c.fal, peek, 2048), ch = 0;
    int32_t rc = preparse(c.info.sample_rate, peek, n, length, &ch);
    // The code -9 means the copy ended before the block did. A larger copy helps only if the ring
    // holds more than was copied the first time.
    if (rc == -9 && avail > n) {
        n = ring_peek(c.fal, peek, sizeof peek);
        rc = preparse(c.info.sample_rate, peek, n, length, &ch);
    }
    return rc;
}

void destroy(Ctx *c) {
    for (IndexBlock *b = c->index; b;) {
        // The link is read before its block is freed. With no index the loop does not run at all.
        IndexBlock *n = b->next;
        kl::free(b);
        b = n;
    }
    ring_delete(c->fal);
    clear_head(c);
    kl::free(c);
}

int32_t get_frm(Ctx &c, uint8_t *buf, uint32_t capacity, uint32_t *length, int64_t *time, int64_t *end) {
    if (c.info.format == SAACFD_ADTS) {
        Adts a;
        if (seek_frm(c, a) != 0) return 1;
        const uint32_t payload = a.length - a.header;
        const int64_t dur = frame_duration(c.info.sample_rate);
        // Size and times are set before the buffer is checked, so a null buffer asks about the
        // next frame without consuming it, and a refused small buffer learns the size it needs.
        if (length) *length = payload;
        if (time) *time = c.time;
        if (end) *end = c.time + dur;
        if (!buf) return 0;
        if (payload >= kMaxFrame) {
            ring_skip(c.fal, a.length);
            return -3;
        }
        if (payload > capacity) return -4;  // not consumed: the caller can retry with room
        ring_skip(c.fal, a.header);
        uint32_t got = ring_read(c.fal, buf, payload);
        // A file cut off inside the frame delivers fewer bytes than the header promised; the
        // length is corrected to what was copied.
        if (length) *length = got;
        const int64_t start = c.time;
        c.time += dur;
        if (start >= c.next_index_time && !c.no_extend) {
            // The payload has been read, so the reader is at the following frame, whose start time
            // is the already advanced c.time. That pair is what gets recorded.
            int64_t pos;
            if (ring_getpos(c.fal, &pos) == 0) add_idx(c, c.time, pos);
        }
        return 0;
    }
    if (c.info.format == SAACFD_ADIF) {
        uint32_t len = 0;
        if (adif_block(c, &len) != 0) return 1;
        if (length) *length = len;
        if (!buf) return 0;
        if (len > capacity) return -4;
        if (ring_read(c.fal, buf, len) != len) return 1;
        if (time && end) {
            *time = c.time;
            *end = c.time + frame_duration(c.info.sample_rate);
        }
        c.time += frame_duration(c.info.sample_rate);
        return len ? 0 : 1;
    }
    return -6;
}

int32_t seek(Ctx &c, int64_t target, int64_t *time_out) {
    if (target < 0) target = 0;  // before the first frame: the start
    const int64_t dur = frame_duration(c.info.sample_rate);
    if (c.info.format == SAACFD_ADTS) {
        Adts a;
        // Beyond the indexed range the position is estimated from the share of the duration. At 50
        // s of 100 s in a file of 1600000 bytes with the first frame at 100, the search starts at
        // 800100.
        if (target > c.next_index_time && c.info.duration > 0) {
            // A target at or beyond the duration lands beyond the data (and
            // must not overflow the conversion).
            const double at = double(target) / double(c.info.duration) * double(c.file_size);
            const int64_t pos = at < double(c.file_size) ? int64_t(at) + c.index->pos[0] : c.file_size;
            ring_setpos(c.fal, pos);
            int32_t rc = seek_frm(c, a);
            if (rc != 0) return rc;
            // The real time of the frame found there is unknown, so the target itself is taken as
            // the current time.
            c.time = target;
            if (time_out) *time_out = target;
            c.no_extend = true;
            return 0;
        }
        c.no_extend = false;
        // First the block, then a bisection within it. With entries at 0, 5 and 10 s and a target
        // of 7 s, lo goes to 1, hi to 2, and the 5 s entry is used.
        IndexBlock *b = c.index;
        while (b->next && b->next->count && b->next->time[0] <= target) b = b->next;
        uint32_t lo = 0, hi = b->count;  // the last entry not above the target
        while (hi - lo > 1) {
            uint32_t mid = (lo + hi) / 2;
            if (b->time[mid] <= target)
                lo = mid;
            else
                hi = mid;
        }
        // Called for its side effect of setting the object type from the first frame. It moves the
        // reader, so the jump to the indexed position has to come after it.
        seek_frm0(c);
        ring_setpos(c.fal, b->pos[lo]);
        int64_t t = b->time[lo];
        while (seek_frm(c, a) == 0) {
            // Stops at the frame that contains the target, so the time reached is never above it.
            // From time 0 with frames of 232199 and a target of 1000000, four frames are stepped
            // over and t is 928796.
            if (t + dur > target) break;
            t += dur;
            if (ring_skip(c.fal, a.length) != 0) break;
        }
        c.time = t;
        if (time_out) *time_out = t;
        return 0;
    }
    if (c.info.format == SAACFD_ADIF) {
        // There is no ADIF index and blocks can only be sized going forward, so a target at or
        // behind the current time means starting over from the first block.
        if (c.time >= target) {
            ring_setpos(c.fal, c.adif_start);
            c.time = 0;
            if (target <= 0) {
                if (time_out) *time_out = 0;
                return 0;
            }
        }
        // Each block must be pre-parsed to learn its length. The loop ends at the first block
        // starting at or after the target, so unlike ADTS the time reached is rounded up.
        while (c.time < target) {
            uint32_t len = 0;
            int32_t rc = adif_block(c, &len);
            if (rc == 1) return 1;
            if (rc != 0) {
                // A rejected block has no known length to step over, so the reader returns to the
                // first block and the time restarts with it.
                ring_setpos(c.fal, c.adif_start);
                c.time = 0;
                if (time_out) *time_out = 0;
                return -6;
            }
            if (ring_skip(c.fal, len) != 0) return 1;
            c.time += dur;
        }
        if (time_out) *time_out = c.time;
        return 0;
    }
    return -6;
}

}  // namespace

}  // namespace kl::aac

using namespace kl::aac;

extern "C" {

KELOFF_API int32_t saacfd_saacd_pre(uint32_t sample_rate, const saacfd_saacd_input *input, uint32_t *block_length,
                                    uint32_t *channels) {
    if (!input || (!input->data && input->size)) return -9;
    return preparse(sample_rate, input->data, input->size, block_length, channels);
}

namespace {
void to_public(const Adts &a, saacfd_adts *out) {
    if (out) *out = {a.profile, a.sf_index, a.channel_config, a.length, a.fullness, a.header};
}
}  // namespace

KELOFF_API int32_t saacfd_seek_frm0(void *handle) {
    Ctx *c = ctx_of(handle);
    return c ? seek_frm0(*c) : -2;
}

KELOFF_API int32_t saacfd_seek_frm(void *handle, saacfd_adts *header) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    Adts a{};
    int32_t rc = seek_frm(*c, a);
    // The caller's header is written only when a frame was found; at the end of the stream it
    // keeps its old content.
    if (rc == 0) to_public(a, header);
    return rc;
}

KELOFF_API int32_t saacfd_parse_adts(void *handle, saacfd_adts *header) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    Adts a{};
    if (!parse_adts(c->fal, a)) return -3;
    to_public(a, header);
    return 0;
}

KELOFF_API int32_t saacfd_add_idx(void *handle, int64_t time, int64_t position) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    return add_idx(*c, time, position) ? 0 : -1;
}

KELOFF_API int32_t saacfd_get_info(void *handle, saacfd_info *info) {
    Ctx *c = ctx_of(handle);
    if (!c || !info) return -2;
    *info = c->info;
    return 0;
}

KELOFF_API int32_t saacfd_frequency_index(uint32_t rate) {
    // Covers indices 0 to 11, the same range that the ADTS and ADIF header checks let through.
    for (int32_t i = 0; i < 12; ++i)
        if (kSampleRates[i] == rate) return i;
    return -1;
}

KELOFF_API void *saacfd_create(const keloff_io *io, const int64_t *duration_in, saacfd_info *info, int32_t *err) {
    int32_t local;
    int32_t *e = err ? err : &local;
    if (info) std::memset(info, 0, sizeof *info);
    Ctx *c = kl::alloc_zeroed<Ctx>();
    if (!c) {
        *e = -1;
        return nullptr;
    }
    kl::set_head(c, SAACFD_TAG);
    c->aot_minus1 = 1;
    int32_t rc = kl::ring_create(c->fal, io, KELOFF_OPEN_HEADER, kHint, kl::kRingPiece);
    // Only these two codes stop the creation here, with nothing but the context to free. Any other
    // result goes on to get_info, which decides whether the file is usable.
    if (rc == -4 || rc == -1) {
        kl::free(c);
        *e = rc;
        return nullptr;
    }
    rc = get_info(*c, duration_in ? *duration_in : 0);
    if (rc != 0) {
        destroy(c);
        *e = rc;
        return nullptr;
    }
    if (info) *info = c->info;
    *e = 0;
    return c;
}

KELOFF_API void saacfd_delete(void *handle) {
    if (Ctx *c = ctx_of(handle)) destroy(c);
}

KELOFF_API int32_t saacfd_get_fmt(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length) {
    Ctx *c = ctx_of(handle);
    if (!c || (capacity && !buffer)) return -2;
    int32_t index = saacfd_frequency_index(c->info.sample_rate);
    if (index < 0) {
        if (length) *length = 0;
        return -6;
    }
    if (length) *length = 2;
    // A null buffer is a size query: the length of 2 has already been reported.
    if (!buffer) return 0;
    if (capacity < 2) return -4;  // does not fit: nothing written
    buffer[0] = uint8_t((c->aot_minus1 + 1) << 3 | uint32_t(index) >> 1);
    buffer[1] = uint8_t((uint32_t(index) & 1) << 7 | (c->asc_channels & 0xF) << 3);
    return 0;
}

KELOFF_API int32_t saacfd_get_frm(void *handle, uint8_t *buffer, uint32_t capacity, uint32_t *length,
                                  int64_t *time, int64_t *end_time) {
    Ctx *c = ctx_of(handle);
    if (!c) return -2;
    // Cleared first so that the end of the stream or an unknown format reports no bytes.
    if (length) *length = 0;
    return get_frm(*c, buffer, capacity, length, time, end_time);
}

KELOFF_API int32_t saacfd_seek(void *handle, const int64_t *target, int64_t *time_out) {
    Ctx *c = ctx_of(handle);
    if (!c || !target) return -2;
    return seek(*c, *target, time_out);
}

KELOFF_API int32_t saacfd_time_seek(void *handle, const int64_t *time, const int64_t *position) {
    Ctx *c = ctx_of(handle);
    if (!c || !time || !position) return -2;
    // Goes to the exact byte given. The caller vouches that the time belongs to the frame there,
    // because the following frames are timed by adding durations to it.
    kl::ring_setpos_wo_align(c->fal, *position);
    c->time = *time;
    return 0;
}
}
