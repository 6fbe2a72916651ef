// The ASF file context and its stream records. One zeroed heap block holds
// the file context with all 32 stream records, so a stream handle points
// into it.
#pragma once

#include <cstdint>

#include "core/cursor.h"
#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "core/tags.h"
#include "keloff_asf.h"

namespace kl::asf {

constexpr uint32_t kMaxStreams = SWMFD_MAX_STREAMS;
constexpr uint32_t kMaxLanguages = 32;
constexpr int64_t kMsTo100ns = 10000;
constexpr uint32_t kDataHeaderSize = 50;   // Data object: GUID, size, file ID, packet count, reserved
constexpr uint32_t kMaxPacketSize = 1u << 24;  // far above any packet size an encoder writes
constexpr uint32_t kMaxIndexEntries = 0x0AAAAAAB;  // an index of more entries is not loaded
constexpr uint32_t kMinIndexEntries = 5;           // fewer do not make the file seekable by index

using Guid = uint8_t[16];
bool same_guid(const uint8_t *a, const uint8_t *b);

// One simple-index entry as the seek uses it.
struct IndexEntry {
    int64_t pos;      // byte position of the packet
    int64_t time;     // 100 ns
    uint32_t packet;  // packet number
};

// A packet's parsed header.
struct PacketHeader {
    uint32_t length;        // bytes of the packet that hold data (padding included)
    uint32_t sequence;
    uint32_t padding;
    uint32_t send_time;     // ms
    uint16_t duration;
    uint8_t multiple;       // several payloads
    uint8_t payload_len_type;
    uint8_t prop_flags;
    uint32_t payload_count;
    uint32_t payloads_at;   // offset of the first payload
};

// One payload's header inside the loaded packet.
struct Payload {
    uint8_t stream;
    uint8_t key;
    uint8_t compressed;
    uint32_t object_number;
    uint32_t object_offset;  // offset into the media object
    uint32_t object_size;
    int64_t pts;             // 100 ns, preroll not yet subtracted
    int64_t delta;           // compressed payloads: time between sub-payloads
    uint32_t data_at;        // offset of the payload bytes in the packet
    uint32_t length;         // payload bytes
    uint32_t next_at;        // offset of the next payload header
    uint32_t sample_id_at;   // offset of the sample ID in the packet, 0 when none
};

// What an Extended Stream Properties object gives its stream.
struct ExtProps {
    uint32_t bitrate, max_object;
    uint32_t number;
    uint16_t language;
    uint64_t frame_time;
    const uint8_t *name;  // the first name that is not empty, in the kept header
    uint32_t name_length;
    uint32_t after_sample_id;  // payload-extension bytes after the sample ID
};

struct FileCtx;

struct Stream {
    ContextHead head;  // "SFMW", self (set when opened)
    FileCtx *file;
    const keloff_io *io;
    uint32_t language;       // three ASCII letters and a NUL
    keloff_text name;        // owned bytes
    // Audio format.
    uint32_t format_tag, sample_rate, bits_per_sample, channels, avg_bytes, block_align;
    // Video format.
    uint32_t fourcc, width, height, bit_count;
    uint32_t max_object_size, bitrate;
    uint8_t *priv;
    uint32_t priv_size;
    uint32_t slot, kind, number;
    bool hidden;  // declared inside an Extended Stream Properties object
    int64_t frame_duration;
    uint16_t language_index;
    uint32_t ext_after_sample_id;
    IndexEntry *index;
    uint32_t index_count;
    // Audio spread (error-correction data of the audio spread type with a
    // span above 1): each block of span virtual packets holds its chunks
    // dealt out in turn to the virtual packets. 0 when the stream's bytes
    // are stored in order.
    uint32_t spread_block;    // span x virtual packet length
    uint32_t spread_span;
    uint32_t spread_chunk;    // virtual chunk length
    uint32_t spread_chunks;   // chunks of a virtual packet

    // Reading state.
    uint8_t *packet;         // buffer of the file's maximum packet size
    uint32_t packet_size;    // bytes per packet
    PacketHeader ph;
    Payload pl;              // the payload at `payload_index` once parsed
    uint32_t payload_index;  // next payload of the loaded packet
    uint32_t payload_at;     // offset of that payload's header
    uint32_t sub_at;         // compressed payload: offset of the next sub-payload (0: not started)
    uint32_t sub_index;
    int64_t packet_pos;      // file position of the loaded packet
    uint32_t packets_read;
    uint32_t cursor;         // index entry last used
    int8_t frame_key;        // the last frame delivered: 1 a key frame, 0 not, -1 none yet
    bool open, loaded;
    File fh;
};

struct FileCtx {
    ContextHead head;        // "DFMW", self
    keloff_io io;
    uint8_t *header;         // the Header object, read whole; texts, pictures,
    uint32_t header_size;    // names and codec data point into it
    // File Properties, as stored (preroll converted to 100 ns).
    uint64_t prop_size;
    uint8_t file_id[16];
    uint64_t file_size, creation_date, packet_count, play_duration, send_duration, preroll;
    uint32_t flags, min_packet, max_packet, max_bitrate;
    bool have_file_props;
    uint16_t language_count;
    keloff_text languages[kMaxLanguages];  // owned bytes
    uint32_t stream_count, video_count, audio_count;
    Stream streams[kMaxStreams];
    uint32_t ext_props_seen;  // Extended Stream Properties objects read (not those declaring a stream)
    bool listed_stream_seen;  // a Stream Properties object of the header itself was read
    bool listed_video;        // ... of a video stream
    ExtProps pending_ext[kMaxStreams];  // read before any listed stream, matched after the walk
    uint32_t pending_ext_count;
    uint32_t total_packets;
    uint32_t index_flag;
    uint32_t index_stream;
    int64_t first_packet, data_end;
    Tags meta;               // the swmfd_meta handed out
    uint32_t meta_flag;
    swmfd_drm drm;
    uint32_t first_index_packet;
    bool index_fix_pending;
    bool index_in_file;      // the index flag came from an index object of the file
    bool have_data;
    int64_t file_bytes;      // getsize at create, -1 when unknown
    swmfd_info info;
};

inline FileCtx *file_of(void *h) { return context_of<FileCtx>(h, SWMFD_TAG); }
inline Stream *stream_of(void *h) { return context_of<Stream>(h, SWMFDS_TAG); }

// The index table of the file (kept on the index stream), or null.
inline const Stream &index_holder(const FileCtx &c) { return c.streams[c.index_stream]; }

// Header walk (objects.cpp).
Status parse_header(FileCtx &c);
// Object readers, each after the object's GUID; the handle is the walk's.
// Header objects are parsed in memory: each reader gets the object's body
// (the bytes after its GUID and size).
Status parse_strm_prop(Cursor b, FileCtx &c);
Status parse_ext_strm_prop(Cursor b, FileCtx &c);
// After the walk: the Extended Stream Properties read before any listed
// stream given to their streams.
void resolve_ext_props(FileCtx &c);
// Extended Content Description records (ext_content) or Metadata /
// Metadata Library records, `count` of them filling the body.
Status parse_attributes(Cursor b, FileCtx &c, uint32_t count, bool ext_content);
Status parse_content_dsc(Cursor b, FileCtx &c);
Status parse_language_list(Cursor b, FileCtx &c);
void assign_languages(FileCtx &c);
// A UTF-16LE text as stored, without its trailing NULs.
uint32_t utf16_trimmed(const uint8_t *p, uint32_t n);
void set_utf16_text(keloff_text &t, const uint8_t *p, uint32_t n);
// The Simple Index object after its GUID, read through the file.
Status parse_simple_index(const File &f, FileCtx &c);
// The Index object of `size` bytes at `at`: the index stream's column (or
// the first) becomes the index table.
Status parse_index_object(const File &f, FileCtx &c, int64_t at, uint64_t size);
// The side-car "<path>.index": a missing or damaged one means no index;
// only a lack of memory fails.
Status load_index_file(FileCtx &c);
void free_file(FileCtx &c);

// Information records (info.cpp).
void fill_info(FileCtx &c);
int32_t vid_info(const FileCtx &c, uint32_t slot, swmfd_vid_info *out);
int32_t aud_info(const FileCtx &c, uint32_t slot, swmfd_aud_info *out);
int32_t get_format(const FileCtx &c, uint32_t slot, uint8_t *buffer, uint32_t *length_out);

// Packets and frames (packet.cpp).
// The header of a packet of `size` bytes from its first `avail` bytes.
Status parse_packet_header(const uint8_t *p, uint32_t avail, uint32_t size, PacketHeader &ph);
// Steps over the current payload of the loaded packet.
void next_payload(Stream &s);
bool more_payloads(const Stream &s);
// Reads the packet at the handle's position (end outside the Data object).
Status load_packet(Stream &s);
bool is_sync_point(const Stream &s);
int32_t code_of(Status st);
int32_t open_stream(FileCtx &c, uint32_t slot, Stream **out);
void close_stream(Stream &s);
int32_t get_frm(Stream &s, uint8_t *buffer, uint32_t capacity, uint32_t *length_out, int64_t *time_out,
                int64_t *time2_out, swmfds_frm_info *info);
// Finds the first key-frame payload starting its media object from the
// current position (or the loaded packet); the next get_frm starts there.
int32_t sync_keyframe(Stream &s, int64_t *time_out);
int64_t packet_bytes(const FileCtx &c);
// Positions the stream at a byte position, dropping the loaded packet.
bool set_position(Stream &s, int64_t pos);
// Payload at s.payload_at of the loaded packet, into s.pl.
Status parse_payload(Stream &s);
int64_t minus_preroll(const FileCtx &c, int64_t t);

// Seeking and the index (seek.cpp).
int32_t index_search(const Stream &holder, int64_t target);
int32_t seek(Stream &s, const int64_t *target, int64_t *time_out, int32_t mode);
int32_t time_seek(Stream &s, int64_t time, int64_t *time_out, int64_t position);
int32_t idx_table(Stream &s, keloff_idx *buffer, uint32_t capacity, uint32_t *bytes_out, uint32_t *count_out);
// The index time fix at the first open of the index stream; false when a
// read callback failed (the fix is left for the next open).
bool fix_index_times(Stream &s);

}  // namespace kl::asf
