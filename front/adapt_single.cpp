// The single-stream families through the front door: QCP, AAC and FLAC read
// through their file handle; every frame is a key frame and none exports a
// key-frame table.
#include <cstring>

#include "core/alloc.h"
#include "front/context.h"
#include "keloff_aac.h"
#include "keloff_flac.h"
#include "keloff_qcp.h"

namespace kl::front {

namespace {

// A byte rate as bits per second, saturated: the families saturate their
// byte rates for tiny durations, and the product must not wrap.

void one_audio_stream(keloff_file &f, uint32_t tag, int64_t duration) {
    // The three opens call this once their family handle exists, then add channels, frame size and
    // bit rate themselves. f.format must be set beforehand, because codec_of reads it below.
    f.info.stream_count = 1;
    // A zero or negative duration becomes -1, and the stream gets the same value.
    f.info.duration = duration > 0 ? duration : -1;
    keloff_stream &s = f.streams[0];
    s.kind = KELOFF_KIND_AUDIO;
    s.codec_tag = tag;
    s.codec = codec_of(f.format, KELOFF_KIND_AUDIO, tag);
    s.duration = f.info.duration;
    // Stays -1 unless the caller can work out a count, as flac_open does for a constant block
    // size.
    s.frame_count = -1;
    s.keys = KELOFF_KEYS_ALL;
}

// ---- QCP: the family fills a buffer with as many whole packets as fit
// (rate byte + payload each); they are handed out one 20 ms packet a frame.

constexpr int64_t kQcpPacket = 200000;
constexpr uint32_t kQcpMaxPacket = 36;  // rate byte + the largest payload

// Read-ahead state between calls of qcp_read. The bytes from at up to len are still to be handed
// out, and time belongs to the packet at at. Equal at and len mean an empty buffer, which is how
// the zeroed allocation starts.
struct Qcp {
    sqcpfd_info info;
    uint8_t buf[4096];
    uint32_t at, len;
    int64_t time;
};

// The end of the packets has no case here and would come out as malformed, so qcp_read tests for
// SQCPFD_END before calling this.
int32_t qcp_code(int32_t rc) {
    switch (rc) {
    case SQCPFD_ERR_MEMORY: return KELOFF_E_NOMEM;
    case SQCPFD_ERR_IO: return KELOFF_E_IO;
    case SQCPFD_ERR_FORMAT: return KELOFF_E_FORMAT;
    case SQCPFD_ERR_CODEC: return KELOFF_E_UNSUPPORTED;
    default: return KELOFF_E_MALFORMED;
    }
}

// A number reads the same whatever the operation, so the first parameter is unused. Unknown
// numbers give null.
const char *qcp_meaning(int32_t, int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the packets";
    case -1: return "bad handle";
    case -2: return "out of memory";
    case -4: return "cannot open or read the file, or packets are missing";
    case -5: return "not a QCP file, or its chunks are damaged";
    case -6: return "unsupported codec (neither QCELP-13K nor EVRC)";
    default: return nullptr;
    }
}

int32_t qcp_open(keloff_file &f) {
    auto *q = alloc_zeroed<Qcp>();
    if (!q) return KELOFF_E_NOMEM;
    // The block is needed long after open: qcp_read keeps its packets in it and takes the payload
    // sizes from its info.
    f.family_extra = q;
    int32_t err = 0;
    f.family = sqcpfd_create(&f.io, nullptr, &q->info, &err);
    if (!f.family) {
        // The raw code is kept next to the translated one because several raw codes can share one
        // translation.
        f.family_code = err;
        return qcp_code(err);
    }
    one_audio_stream(f, q->info.codec, q->info.duration);
    keloff_stream &s = f.streams[0];
    s.channels = 1;
    // Without a format from the file, the sample rate is left as it was instead of being filled
    // with a value nobody read.
    if (q->info.has_fmt) s.sample_rate = q->info.sample_rate;
    s.max_frame_size = kQcpMaxPacket;
    s.bit_rate = q->info.avg_bps;
    f.info.seekable = 1;
    return KELOFF_OK;
}

// Declared ahead because qcp_close uses it before its definition among the AAC functions.
void close_single(keloff_file &f, void (*del)(void *));
void qcp_close(keloff_file &f) { close_single(f, sqcpfd_delete); }

int32_t qcp_read(keloff_file &f, uint32_t, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    Qcp &q = *static_cast<Qcp *>(f.family_extra);
    // The family is asked for more only when the buffered packets are used up, so one fill can
    // serve many calls.
    if (q.at == q.len) {
        int32_t length = 0;
        int64_t time = 0, next = 0;
        int32_t rc = sqcpfd_get_frm(f.family, q.buf, int32_t(sizeof q.buf), &length, &time, &next);
        if (rc == SQCPFD_END) return KELOFF_END;
        if (rc != 0) {
            f.family_code = rc;
            return qcp_code(rc);
        }
        // A zero length would leave at equal to len, and the code below would then read a rate
        // byte that was not delivered.
        if (length <= 0 || uint32_t(length) > sizeof q.buf) return KELOFF_E_MALFORMED;
        q.at = 0;
        q.len = uint32_t(length);
        // Only the first packet's time comes from the family; the times of the others are counted
        // on from it.
        q.time = time;
    }
    uint8_t rate = q.buf[q.at];
    // The rate byte indexes a table of eight payload sizes, so values of 8 and above are taken as
    // having no payload. If rate_size[4] were 34, a packet starting with 4 would take 35 bytes,
    // while one starting with 9 would take 1.
    uint32_t size = 1 + (rate < 8 ? q.info.rate_size[rate] : 0);
    // at is below len here, so the subtraction cannot wrap.
    if (size > q.len - q.at) return KELOFF_E_MALFORMED;  // a packet cut short is never a frame
    // The size is reported and at is not moved before the capacity test, so a refused caller can
    // come back with a larger buffer and get the same packet.
    out.size = size;
    if (size > capacity) return KELOFF_E_SMALL_BUFFER;
    std::memcpy(buf, q.buf + q.at, size);
    out.time = q.time;
    out.end = q.time + kQcpPacket;
    out.flags = KELOFF_FRAME_KEY;
    // Both move together to keep time matched to the packet at at. With a fill that starts at
    // 1000000, the third packet gets 1000000 + 2 * 200000 = 1400000.
    q.at += size;
    q.time += kQcpPacket;
    return KELOFF_OK;
}

int32_t qcp_seek(keloff_file &f, uint32_t, int64_t time, int32_t, int64_t &reached) {
    Qcp &q = *static_cast<Qcp *>(f.family_extra);
    // Making the two equal forces qcp_read to refill from the new position; otherwise it would go
    // on handing out packets from before the seek. This happens even if the seek then fails.
    q.at = q.len = 0;  // what was buffered is dropped
    int32_t rc = sqcpfd_seek(f.family, &time, &reached);
    if (rc != 0) {
        f.family_code = rc;
        return qcp_code(rc);
    }
    return KELOFF_OK;
}

// ---- AAC and FLAC: one frame a call; a frame that does not fit is not
// consumed and its size is reported.

struct Aac {
    saacfd_info info;
};

// -4 also covers a frame that does not fit, but read_frame catches that case first when it has a
// buffer, so here it stands for an I/O failure.
int32_t aac_code(int32_t rc) {
    switch (rc) {
    case -1: return KELOFF_E_NOMEM;
    case -2: return KELOFF_E_ARG;
    case -3: return KELOFF_E_FORMAT;
    case -4: return KELOFF_E_IO;
    case -7: return KELOFF_E_IO;
    default: return KELOFF_E_MALFORMED;
    }
}

const char *aac_meaning(int32_t, int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the frames";
    case -1: return "out of memory";
    case -2: return "bad handle or argument";
    case -3: return "no ADTS frame or ADIF header found, or a frame too long or cut short";
    case -4: return "cannot open or read the file, or the frame does not fit";
    case -6: return "unknown format, or an ADIF block could not be parsed";
    case -7: return "the file cannot be read or positioned";
    default: return nullptr;
    }
}

int32_t aac_open(keloff_file &f) {
    auto *a = alloc_zeroed<Aac>();
    if (!a) return KELOFF_E_NOMEM;
    // Attached before saacfd_create, so a failed open still leaves the block reachable from f.
    f.family_extra = a;
    int32_t err = 0;
    int64_t scan = 0;  // scan the file: an exact duration and seeking
    f.family = saacfd_create(&f.io, &scan, &a->info, &err);
    if (!f.family) {
        f.family_code = err;
        return aac_code(err);
    }
    one_audio_stream(f, a->info.codec, a->info.duration);
    keloff_stream &s = f.streams[0];
    s.sample_rate = a->info.sample_rate;
    s.channels = a->info.channels;
    s.max_frame_size = a->info.buffer_size;
    s.bit_rate = bits_per_second(a->info.avg_bytes_per_second);
    // Reduces whatever nonzero value the family uses to 1.
    f.info.seekable = a->info.seekable != 0;
    f.tags = saacfd_get_tags(f.family);
    if (!add_property(f, "format", a->info.format == SAACFD_ADTS ? "adts" : "adif") ||
        !add_property(f, "variable_rate", a->info.variable_rate ? "yes" : "no"))
        return KELOFF_E_NOMEM;
    uint8_t asc[2];
    uint32_t len = 0;
    // The configuration is optional: if the query fails, the stream simply has none and the open
    // succeeds. Only a failure to store it ends the open.
    if (saacfd_get_fmt(f.family, asc, sizeof asc, &len) == 0 && !keep_config(f, s, asc, len)) return KELOFF_E_NOMEM;
    return KELOFF_OK;
}

// Both families: a null buffer asks the next frame's size; -4 leaves a
// frame that does not fit where it is, with its size.
using GetFrm = int32_t (*)(void *, uint8_t *, uint32_t, uint32_t *, int64_t *, int64_t *);

// Shared by AAC and FLAC, whose calls agree on 0, 1 and -4 but not on the other numbers, hence the
// code parameter. For a 700-byte frame and a capacity of 512, get returns -4 with out.size at 700,
// and the caller sees KELOFF_E_SMALL_BUFFER; a retry with 700 bytes gets that frame.
int32_t read_frame(keloff_file &f, GetFrm get, int32_t (*code)(int32_t), uint8_t *buf, uint32_t capacity,
                   keloff_frame &out) {
    int64_t time = 0, end = 0;
    // A null buffer is sent with a capacity of 0, whatever the caller passed, so it can only be a
    // size query.
    int32_t rc = get(f.family, buf, buf ? capacity : 0, &out.size, &time, &end);
    // Success without a buffer means that only the size was delivered, so it must not be returned
    // as a frame.
    if (rc == 0 && !buf) return KELOFF_E_SMALL_BUFFER;
    // Has to come before code(), which turns -4 into an I/O error. Without a buffer, -4 cannot be
    // about fitting and goes on to code().
    if (rc == -4 && buf) return KELOFF_E_SMALL_BUFFER;
    if (rc == 1) return KELOFF_END;
    if (rc != 0) {
        f.family_code = rc;
        return code(rc);
    }
    out.time = time;
    out.end = end;
    out.flags = KELOFF_FRAME_KEY;
    return KELOFF_OK;
}

int32_t aac_read(keloff_file &f, uint32_t, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    return read_frame(f, saacfd_get_frm, aac_code, buf, capacity, out);
}

int32_t aac_seek(keloff_file &f, uint32_t, int64_t time, int32_t, int64_t &reached) {
    int32_t rc = saacfd_seek(f.family, &time, &reached);
    if (rc != 0) {
        f.family_code = rc;
        // From a seek, -3 is reported as unsupported; aac_code would call it a format error, which
        // is its meaning when opening.
        return rc == -3 ? KELOFF_E_UNSUPPORTED : aac_code(rc);
    }
    return KELOFF_OK;
}

// These families read through the file handle alone, so there are no stream handles to close and
// the stream closer is null.
void close_single(keloff_file &f, void (*del)(void *)) { close_family(f, nullptr, del); }

void aac_close(keloff_file &f) { close_single(f, saacfd_delete); }

struct Flac {
    sflacfd_info info;
};

// The numbers are not those of AAC: -2 is out of memory here but a bad argument there. The two
// translators must not be swapped.
int32_t flac_code(int32_t rc) {
    switch (rc) {
    case -2: return KELOFF_E_NOMEM;
    case -4: return KELOFF_E_IO;
    case -8: return KELOFF_E_IO;
    case -5: return KELOFF_E_FORMAT;
    case -6: return KELOFF_E_UNSUPPORTED;
    case -1: return KELOFF_E_ARG;
    default: return KELOFF_E_MALFORMED;
    }
}

const char *flac_meaning(int32_t, int32_t code) {
    switch (code) {
    case 0: return "success";
    case 1: return "end of the frames";
    case -1: return "bad handle";
    case -2: return "out of memory";
    case -3: return "no frame found, the last frame cannot be found, or a frame cut short by the end of the file";
    case -4: return "cannot open or read the file, or the frame does not fit";
    case -5: return "no \"fLaC\" marker";
    case -7: return "a frame longer than the maximum frame size";
    case -8: return "the file cannot be read or positioned";
    default: return nullptr;
    }
}

// The slots an ID3v2 tag in front of the first frame fills.
const char *const kAacTagNames[KELOFF_TAG_TEXTS] = {"title",    "artist", "album",   "genre", "album_artist",
                                                    nullptr,    "composer", nullptr, "date"};

// Same slot order as the AAC table, but slots 5 and 7, author and lyricist, are named here as
// well.
const char *const kFlacTagNames[KELOFF_TAG_TEXTS] = {"title",  "artist",   "album",    "genre", "album_artist",
                                                     "author", "composer", "lyricist", "date"};

int32_t flac_open(keloff_file &f) {
    auto *fl = alloc_zeroed<Flac>();
    if (!fl) return KELOFF_E_NOMEM;
    f.family_extra = fl;
    int32_t err = 0;
    int64_t none = 0;
    f.family = sflacfd_create(&f.io, &none, &fl->info, &err);
    if (!f.family) {
        f.family_code = err;
        return flac_code(err);
    }
    one_audio_stream(f, fl->info.codec, fl->info.duration);
    keloff_stream &s = f.streams[0];
    s.sample_rate = fl->info.sample_rate;
    s.channels = fl->info.channels;
    s.max_frame_size = fl->info.max_frame_size;
    s.bit_rate = bits_per_second(fl->info.avg_bytes_per_second);
    // Frames can be counted from samples only if they all hold the same number, so the two block
    // sizes must match; otherwise the count stays -1. The division rounds up for a short last
    // frame: 10000 samples in blocks of 4096 give (10000 + 4095) / 4096 = 3. Testing
    // max_block_size also rules out a division by zero.
    if (fl->info.total_samples && fl->info.max_block_size && fl->info.min_block_size == fl->info.max_block_size)
        s.frame_count = int64_t((fl->info.total_samples + fl->info.max_block_size - 1) / fl->info.max_block_size);
    f.info.seekable = fl->info.seekable != 0;
    f.tags = fl->info.tags;
    uint8_t fmt[42];
    uint32_t len = 0;
    // This query takes no capacity, unlike the AAC one, so fmt must have room for the family's
    // whole block. As there, a failed query leaves the stream without a configuration and does not
    // fail the open.
    if (sflacfd_get_fmt(f.family, fmt, &len) == 0 && len <= sizeof fmt && !keep_config(f, s, fmt, len))
        return KELOFF_E_NOMEM;
    return KELOFF_OK;
}

int32_t flac_read(keloff_file &f, uint32_t, uint8_t *buf, uint32_t capacity, keloff_frame &out) {
    return read_frame(f, sflacfd_get_frm, flac_code, buf, capacity, out);
}

// The seek mode is ignored, as in the other two families here.
int32_t flac_seek(keloff_file &f, uint32_t, int64_t time, int32_t, int64_t &reached) {
    int32_t rc = sflacfd_seek(f.family, &time, &reached);
    if (rc != 0) {
        f.family_code = rc;
        return flac_code(rc);
    }
    return KELOFF_OK;
}

void flac_close(keloff_file &f) { close_single(f, sflacfd_delete); }

}  // namespace

// The tag table is null because qcp_open sets no tags. The null after qcp_seek is the place where
// the RealMedia adapter has its index function.
extern const Adapter kQcpAdapter = {KELOFF_FORMAT_QCP, nullptr,  nullptr,  qcp_meaning, 0,       false,
                                    qcp_open,          qcp_close, qcp_read, qcp_seek,    nullptr, nullptr};
extern const Adapter kAacAdapter = {KELOFF_FORMAT_AAC, kAacTagNames, nullptr, aac_meaning, 0,       false,
                                    aac_open,          aac_close, aac_read, aac_seek,    nullptr, nullptr};
// The open, read and seek functions of one row must belong together with its close, since each
// family keeps its own type behind family_extra and its own handle in f.family.
extern const Adapter kFlacAdapter = {KELOFF_FORMAT_FLAC, kFlacTagNames, nullptr,   flac_meaning, 0, false,
                                     flac_open,          flac_close,    flac_read, flac_seek,    nullptr, nullptr};

}  // namespace kl::front
