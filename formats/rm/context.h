// The RealMedia file context and its stream records. The stream records live
// inside the file context; each opens its own handle and its buffers at open.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "core/tags.h"
#include "keloff_rm.h"

namespace kl::rm {

constexpr uint32_t kMaxSlices = 128;                      // 7-bit slice counts
constexpr uint32_t kFrameHeader = 20;                     // assembled video frame header
constexpr uint32_t kFrameReserve = kFrameHeader + 8 * kMaxSlices;
constexpr uint32_t kPacketBuffer = 65536;                 // packet lengths are 16 bits
constexpr uint32_t kKeyScanPackets = 1025;
constexpr int64_t kMsTo100ns = 10000;

// A length-prefixed text or block copied from the file.
struct Blob {
    uint32_t length;
    uint8_t *data;
};

struct Mdpr {
    int64_t pos;
    uint32_t size;
    uint16_t version;
    uint16_t stream_number;
    uint32_t max_bit_rate, avg_bit_rate, max_packet_size, avg_packet_size;
    uint32_t start_time, preroll, duration;
    Blob name, mime, tsd;  // stream name, MIME type, type-specific data
};

struct DataChunk {
    int64_t pos;
    uint32_t size;
    uint16_t version;
    uint32_t packets;
    uint32_t next;
    int64_t first_packet;
    int64_t end;  // chunk end, no further than the file's
};

struct IndxChunk {
    int64_t pos;
    uint32_t size;
    uint16_t version;
    uint32_t count;
    uint16_t stream_number;
    uint32_t next;
    int64_t entries;
};

// One loaded index entry: time (ms), packet offset, packet count, spare.
struct IndexEntry {
    uint32_t time;
    uint32_t offset;
    uint32_t packet_count;
    uint32_t reserved;
};

// A landing point of a seek without an index: a key packet of the stream
// (for RealVideo one that starts a frame), where it lies and its time (ms).
struct KeyPoint {
    int64_t pos;
    uint32_t chunk;
    uint32_t time;
};

// The packet header last read.
struct Packet {
    uint16_t version;
    uint16_t length;
    uint16_t stream_number;
    uint32_t timestamp;
    uint8_t group;
    uint8_t flags;  // bit 1: key frame
    uint8_t extra;
};

// What a RealAudio header (type-specific data or a bare .ra file) says.
struct AudioParams {
    uint32_t version;       // 3, 4, 5
    uint32_t flavor;
    uint32_t coded_frame_size;
    uint32_t rate;          // r, for time interpolation (bytes per minute)
    uint32_t h, F, s, n;    // sub-packet height, packet payload, sub-packet size, table length
    uint32_t sample_rate, sample_size, channels;
    uint32_t interleaver, codec;
    uint32_t two_row, table_in_header;
    uint32_t sipr_bits;     // sipr block size in bits
    uint32_t header_size;   // bytes of the header (bare files: where the data starts)
    const uint8_t *header;  // the header bytes (kept by the context)
    uint32_t header_len;
    uint32_t config_off, config_len;  // codec data within the header
    Blob texts[4];          // version 3: title, author, copyright, comment
};

struct VideoParams {
    uint32_t codec;
    uint32_t width, height, bit_count, pad_width, pad_height, frame_rate;
    const uint8_t *config;
    uint32_t config_len;
    uint32_t multi_rate;
};

enum class Reader : uint8_t { none, video, audio_block, audio_plain, aac, broken };
enum class Reorder : uint8_t { none, subpackets, sipr };

struct Ctx;

// A frame ready for delivery (kept over a size query).
struct Pending {
    bool ready;
    uint32_t size;
    const uint8_t *data;  // inside one of the stream's buffers, or null (bare file: read on delivery)
    int64_t start, duration;
    bool key;
};

struct Stream {
    void *word0;  // first word; the tag is word 1
    uint32_t tag;
    Ctx *file;
    File fh;
    uint32_t kind;  // SRMFD_VIDEO / _AUDIO / _OTHER
    const keloff_io *io;
    uint32_t index;  // position in the file's stream list
    uint16_t stream_number;
    bool opened;

    // Packet cursor.
    int64_t packet_pos;
    uint32_t data_idx;
    Packet packet;
    uint32_t packets_seen;  // for bare files: frames delivered from the data start

    // Index.
    IndexEntry *idx;
    uint32_t idx_count, idx_cur;
    bool idx_loaded, idx_tried;
    int64_t last_seek;
    // Seeking without an index: the crawl's read window (allocated at the
    // first such seek) and the time of the point last landed on (-1: none).
    uint8_t *crawl;
    int64_t crawl_cur;
    int64_t crawl_end;  // time (ms) of the stream's last packet, -1 until the crawl looks
    // Key-frame table of a video stream without a usable INDX chunk: every
    // landing point, from one scan of the packet headers at the first
    // request. Kept over close (freed with the file); seeks use it once built.
    KeyPoint *keys;
    uint32_t key_count;
    bool keys_built;
    bool keys_refused;  // the scan found no table to give; not tried again

    Reader reader;
    Reorder reorder;
    AudioParams audio;
    VideoParams video;
    const uint32_t *table;  // interleave table (n entries) when reordering
    uint32_t *table_owned;
    uint32_t buffer_size;   // largest frame

    Pending pend;

    // Audio super-block state.
    uint8_t *in_block, *out_block;
    uint32_t *times;
    uint32_t delivered;     // frames delivered from the current super-block; h: none pending
    uint32_t frame_dur_ms;

    // Packet payload buffer (video, AAC, plain audio).
    uint8_t *pkt;
    uint32_t pkt_len, pkt_off;  // payload bytes, next unparsed byte (video sub-packets)
    uint32_t pkt_time;
    uint8_t pkt_flags;

    // Video assembly.
    uint8_t *frame;
    uint32_t frame_cap;     // bytes of slice data that fit
    uint32_t frame_len;     // slice data so far
    uint32_t slices, slice_off[kMaxSlices];
    bool assembling, broken_up;
    uint32_t frame_time;
    uint8_t frame_flags;
    uint32_t seq_base, last_seq;
    bool seq_seen;

    // AAC units.
    scmn_bsr unit_sizes;
    uint32_t units_left, unit_data;
};

struct Ctx {
    ContextHead head;  // "DFMR", self
    uint32_t file_kind;
    keloff_io io;
    File file;  // create's handle (closed before create returns)
    int64_t file_size;

    uint32_t stream_count, data_count, indx_count;
    // .RMF
    uint16_t rmf_version;
    uint32_t file_version, header_count;
    // PROP
    int64_t prop_pos;
    uint32_t prop_size;
    uint16_t prop_version;
    uint32_t max_bit_rate, avg_bit_rate, max_packet_size, avg_packet_size, packet_count, duration_ms, preroll,
        index_offset, data_offset;
    uint16_t prop_streams, prop_flags;
    Mdpr mdpr[SRMFD_MAX_STREAMS];
    // CONT
    uint16_t cont_version;
    Blob cont[4];  // title, author, copyright, comment
    DataChunk data[SRMFD_MAX_DATA];
    IndxChunk indx[SRMFD_MAX_INDX];
    Stream streams[SRMFD_MAX_STREAMS];
    uint32_t seen;  // bit per chunk kind (below)
    uint8_t *ra_header;  // bare .ra: the header bytes
    Tags tags;
    bool has_tags;
    srmfd_info info;
};

enum Seen : uint32_t { kSeenRmf = 1, kSeenProp = 2, kSeenMdpr = 4, kSeenCont = 8, kSeenData = 16, kSeenIndx = 32 };

inline Ctx *ctx_of(void *h) { return context_of<Ctx>(h, SRMFD_TAG); }
inline Stream *stream_of(void *h) {
    Stream *s = context_of_word1<Stream>(h, SRMFDS_TAG);
    return s && s->word0 == s ? s : nullptr;
}

// chunks.cpp
Status parse(Ctx &c);
// realaudio.cpp
Status parse_ra_header(const uint8_t *p, uint32_t len, AudioParams &a, bool bare);
Status parse_ra_file(Ctx &c);
// track.cpp
Status setup_streams(Ctx &c);
void fill_info(Ctx &c);
void fill_vid(const Stream &s, srmfd_vid_info &out);
void fill_aud(const Stream &s, srmfd_aud_info &out);
void get_format(const Stream &s, const uint8_t **p, uint32_t *len);
// stream open / close (packet.cpp)
int32_t open_stream(Ctx &c, uint32_t index, Stream **out);
void close_stream(Stream &s);
Status next_packet(Stream &s);  // 0 at the payload, end, malformed, io
void rewind(Stream &s);
// frame delivery (packet.cpp), readers
int32_t get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, int64_t *start, int64_t *end);
// Readers: 0 a frame pending, 1 end, -2 malformed packet or frame too
// large, -3 video header unreadable, -4 short read, -1 packet read failure.
int32_t read_video_frame(Stream &s);
int32_t read_audio_block(Stream &s);
int32_t read_audio_plain(Stream &s);
int32_t read_aac_units(Stream &s);
int32_t reader_code(Status st);
// The next RealVideo sub-packet's header (and with buf its slice data), not consumed.
int32_t packet_format(Stream &s, srmfd_vpkt_header *out, uint8_t *buf);
// One reader run for the exported reader helpers: the frame into buf when
// it fits frame->capacity (-2 when not).
int32_t read_one(Stream &s, Reader kind, srmfd_frame *frame, uint8_t *buf);
uint32_t payload_size(const Stream &s);  // payload bytes of the packet just found
int32_t build_interleave_table(Stream &s);  // 0, -1, -8
const uint32_t *sequential_table();
const uint32_t *voice_table();
// seek.cpp
Status load_index(Stream &s);
int32_t search_index(Stream &s, int64_t time);
int32_t seek(Stream &s, const int64_t *time_in, int64_t *time_out, int32_t mode);
// crawl.cpp: a seek without a usable index (RealMedia packets, bare RealAudio frames).
int32_t crawl_seek(Stream &s, const int64_t *time_in, int64_t *time_out, int32_t mode);
// The stream's key table from a scan of the packet headers (once): ok,
// malformed (none to give), io, nomem.
Status scan_keys(Stream &s);
int32_t get_idx_table(Stream &s, keloff_idx *buf, uint32_t cap, uint32_t *bytes, uint32_t *count);

}  // namespace kl::rm
