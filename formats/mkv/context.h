// The Matroska file context, its track records and the stream contexts
// that live inside it.
#pragma once

#include <cstdint>

#include "core/handle.h"
#include "core/io.h"
#include "core/status.h"
#include "core/tags.h"
#include "formats/mkv/ebml.h"
#include "keloff_mkv.h"

namespace kl::mkv {

constexpr uint32_t kTrackSlots = 32;        // the 32nd TrackEntry fails the Tracks parse
constexpr uint32_t kTextBytes = 256;        // Name, Language, CodecID, ... (255 used)
constexpr uint32_t kTagNameBytes = 256;
constexpr uint32_t kTagStringBytes = 1024;
constexpr uint32_t kWindowBytes = 4096;     // a stream's read-ahead window
constexpr uint32_t kMaxLaces = 256;
constexpr uint32_t kMaxSkipped = 1024;      // non-cluster elements stepped over between clusters
constexpr uint32_t kMaxRejected = 1024;     // video blocks the crawl may reject
constexpr uint32_t kMaxClusters = 1u << 18;  // nodes of the crawl's cluster list
constexpr int64_t kSubtitleGap = 5000000;   // 0.5 s
constexpr int64_t kSubtitleLead = 1000000;  // 0.1 s

// Why a reader failed, beside its Status, where the entry point's code
// depends on it.
enum class Fault : uint8_t { none, buffer, lacing, laced_nal, stripped, giveup, no_cues, not_cluster };

struct Video {
    uint32_t width, height;
    uint32_t crop_bottom, crop_top, crop_left, crop_right;
    uint32_t display_width, display_height, display_unit;
};

struct Audio {
    int32_t rate;
    int32_t out_rate;
    uint32_t channels;
    uint32_t bit_depth;
};

// The first ContentEncoding of a track, and how many there were.
struct Encoding {
    uint32_t count;
    uint32_t order;
    uint32_t type;
    uint32_t comp_algo;
    uint8_t *settings;  // owned by the file context's track slot
    uint32_t settings_size;
    bool compressed;
    bool encrypted;
};

struct Track {
    uint64_t pos;
    uint64_t size;
    uint32_t number;
    uint64_t uid;
    uint8_t type;
    uint8_t flag_enabled, flag_default, flag_forced, flag_lacing;
    uint32_t min_cache, max_cache;
    uint64_t default_duration;  // ns
    double track_timescale;
    uint32_t max_block_addition_id;
    char name[kTextBytes];
    char language[kTextBytes];
    char codec_id[kTextBytes];
    char codec_name[kTextBytes];
    uint8_t *priv;  // CodecPrivate, owned by the file context's track slot
    uint32_t priv_size;
    uint32_t attachment_link, overlay;
    uint64_t seek_preroll, codec_delay;
    Video video;
    Audio audio;
    Encoding enc;
};

struct SimpleTag {
    char name[kTagNameBytes];
    char string[kTagStringBytes];
    uint32_t string_size;
};

// Where a stream is in the cluster chain.
struct Cluster {
    uint64_t start;       // the Cluster ID
    uint64_t pos;         // its data
    uint64_t end;         // end of its data; the segment's end while unknown
    bool unknown;         // unknown size: ends at the first element that is no child
    uint64_t timecode;
    uint64_t next_block;  // next child to look at
};

// One block found in a cluster.
struct Block {
    uint64_t elem;       // start of the SimpleBlock or BlockGroup element
    uint64_t pos;        // block data
    uint64_t size;
    uint64_t duration;   // BlockDuration, 0 when absent
    bool simple;
    bool has_reference;  // a BlockGroup with ReferenceBlock
    uint32_t track;
    int16_t rel;
    uint8_t flags;
    uint32_t head;       // bytes of track number, timecode and flags
    int64_t ts;          // 100 ns
    uint64_t data_pos;   // first lace, after the lacing header
    uint64_t data_size;  // all laces
    uint32_t laced;      // lacing bits (0 none, 1 Xiph, 2 fixed, 3 EBML)
};

// A read-ahead window over a stream's handle.
struct Window {
    uint8_t *buf;
    uint64_t base;
    uint32_t len;
};

struct FileCtx;

// Beside a node of the crawl's list: where its blocks start, and the latest
// first-block time of the nodes up to it (non-decreasing, so searched by
// bisection: the first node past the target is the first whose own time is).
struct ListedCluster {
    Cluster rec;
    int64_t reach;
};

struct Stream {
    uintptr_t track_index;  // word 0
    uint32_t tag;           // word 1: "SDKM"
    Stream *self;
    FileCtx *file;
    Track *track;           // the file's slot: shares CodecPrivate and settings
    uint64_t default_duration;  // 100 ns; estimated when the track gives none
    uint64_t tc_unit;           // TimecodeScale / 100
    int64_t base_time;
    uint8_t type;
    File fh;
    Window win;
    bool strip;  // header stripping in force
    uint32_t lace_size[kMaxLaces];
    uint8_t open_hint[16];  // handed to the open callback, the I/O record's business
    uint32_t lace_count;  // laces in the current block
    uint32_t lace_next;   // next lace the lace reader delivers
    uint64_t lace_off;    // its offset in the block's lace data
    Block cur;            // the block the lace reader is in
    Cluster cluster;
    uint32_t codec_tag;
    uint32_t media_type;
    bool open, seek_pending, need_key;
    bool by_lace, from_count;
    bool stay_in_cluster;  // the crawl: a cluster's end is the end
    int8_t key;            // the last frame reported: 1 key, 0 not, -1 none yet
    int64_t prev_ts, pts, end;
    int64_t block_ts;      // the last frame reported: its block's own timestamp
    bool has_pending;
    bool pending_empty;  // a subtitle track's quiet-stretch frame
    uint32_t pending_size;
    Block pending;
    uint32_t nal_len;
    uint32_t frame_counter;
    smkvd_cue_entry *cues;
    uint32_t cue_count;
    bool cues_built, use_global_cues;
    smkvds_cluster_node *clusters;
    ListedCluster *cluster_recs;  // beside each node
    uint32_t cluster_count;
    uint64_t cluster_stride;  // the list keeps every stride-th cluster of the chain
    bool clusters_built;
    Fault fault;
};

struct FileCtx {
    ContextHead head;  // "DVKM", self
    keloff_io io;
    uint32_t options;
    int64_t file_size;
    // EBML header.
    uint32_t ebml_version, ebml_read_version, max_id_length, max_size_length;
    uint32_t doctype_version, doctype_read_version;
    char doctype[12];
    // Segment.
    uint64_t segment_pos;
    uint64_t segment_end;
    uint64_t segment_base;
    // Segment information.
    uint8_t segment_uid[16], prev_uid[16], next_uid[16];
    char segment_filename[kTextBytes], prev_filename[kTextBytes], next_filename[kTextBytes];
    uint32_t timecode_scale;
    uint64_t duration;  // TimecodeScale units
    char title[kTextBytes], muxing_app[kTextBytes], writing_app[kTextBytes];
    int64_t date_utc;
    // Elements found.
    Elem info_elem, tracks_elem, cues_elem, tags_elem, attachments_elem, chapters_elem, seekhead_elem;
    Elem first_cluster;
    bool first_cluster_unknown;
    // Cues.
    smkvd_cuepoint *cuepoints;
    uint32_t cue_count, cue_cap;
    bool cues_checked;
    int32_t current_cue;
    // Tags.
    SimpleTag *simple_tags;
    uint32_t simple_tag_count, simple_tag_cap;
    // Tracks.
    Track tracks[kTrackSlots];
    uint32_t track_slots;
    uint32_t track_count;
    Stream streams[kTrackSlots];
    bool has_info, has_cluster, has_tracks, has_cues, has_attachments, has_chapters, has_tags, has_seekhead;
    Tags tags;
    bool has_meta;
};

inline FileCtx *file_of(void *h) { return context_of<FileCtx>(h, SMKVD_TAG); }
inline Stream *stream_of(void *h) {
    Stream *s = context_of_word1<Stream>(h, SMKVDS_TAG);
    return s && s->self == s && file_of(s->file) ? s : nullptr;
}

// Header parse (header.cpp).
Status header_parse(FileCtx &c);
// The same through a handle the caller opened (and closes).
Status header_parse(FileCtx &c, const File &f);
// Tracks (track.cpp).
Status parse_tracks(FileCtx &c, const File &f, const Elem &e);
uint32_t codec_tag_of(const Track &t);
bool codec_is(const char *codec_id, const char *literal);
uint32_t nal_length_size(const Track &t);
// Codec configuration bytes; false when the track gives none (*len unchanged).
Status format_data(FileCtx &c, uint32_t track, uint8_t *buf, uint32_t *len, bool *has, bool *fits);
int32_t aac_frequency_index(int32_t rate);
// Cues (cues.cpp).
Status parse_cues(FileCtx &c, const File &f, const Elem &e);
void free_cues(FileCtx &c);
// Information records (info.cpp).
void fill_info(FileCtx &c, smkvd_info *info);
Status build_tags(FileCtx &c);
void vid_info(FileCtx &c, uint32_t track, smkvd_vid_info *out);
void aud_info(FileCtx &c, uint32_t track, smkvd_aud_info *out);
void txt_info(FileCtx &c, uint32_t track, smkvd_txt_info *out);
// Clusters and frames (cluster.cpp).
Status parse_cluster(Stream &s, uint64_t start, Cluster *cl);
Status window_fetch(Stream &s, uint64_t pos, uint32_t want, const uint8_t **p, uint32_t *got);
Status next_block(Stream &s, Block *b, bool any_track, bool *stopped);
Status block_lacing(Stream &s, Block &b);
// Moves to the cluster after the current one (end when none follows).
Status next_cluster(Stream &s);
// The end of a cluster of unknown size, found by walking its children.
Status cluster_find_end(Stream &s, Cluster &cl);
// Is the block a key frame, judged without delivering it (crawl).
Status block_is_key(Stream &s, Block &b, bool *key);
// The same by the frame's content only (a SimpleBlock's flag not asked).
Status frame_is_key(Stream &s, Block &b, bool *key);
int64_t block_time(const Stream &s, const Cluster &cl, int16_t rel);
Status stream_open(FileCtx &c, uint32_t track, Stream **out);
void stream_close(Stream &s);
Status get_frm(Stream &s, uint8_t *buf, uint32_t cap, uint32_t *len, uint64_t *pts, uint64_t *end);
void rewind(Stream &s);
// Bytes [off, off + n) of a lace as delivered: stripped bytes, then its data.
Status read_lace(Stream &s, uint64_t lace_pos, uint64_t off, uint8_t *dst, uint32_t n);
// Seeking (seek.cpp).
Status seek(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode);
Status seek_crawl(Stream &s, const uint64_t *time_in, uint64_t *time_out, bool forward);
// At most max_nodes nodes; past that many clusters every stride-th one.
Status make_cluster_list(Stream &s, uint32_t max_nodes = kMaxClusters);
smkvds_cluster_node *find_cluster(smkvds_cluster_node *head, int64_t time_ns);
Status index_table(Stream &s, keloff_idx *table, uint32_t cap, uint32_t *bytes, uint32_t *count);
Status cues_usable(FileCtx &c, bool *usable);
int32_t search_global(const FileCtx &c, uint64_t time);
int32_t search_track(const FileCtx &c, uint64_t time, const smkvd_cue_entry *list, uint32_t count, int32_t mode);
uint64_t cue_time(const FileCtx &c, uint64_t t);

}  // namespace kl::mkv
