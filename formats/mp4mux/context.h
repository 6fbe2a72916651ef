// The MP4 muxer context and its track records.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/handle.h"
#include "core/io.h"
#include "core/mblk.h"
#include "keloff_mp4mux.h"

namespace kl::mp4mux {

// Segmented element list heads (the core list; directory never built here).
struct Dir {
    keloff_mblk_block *block;
    uint32_t key;
};
struct List {
    uint32_t blocks, total, record_size;
    keloff_mblk_block *first, *last;
    Dir *directory;
};

struct Run {  // sample-to-chunk run
    uint32_t first_chunk, frames, description;
};
struct Tts {  // time-to-sample run
    uint32_t count, delta;
};
struct Cts {  // composition offset run ("ctts" entry)
    uint32_t count;
    int32_t offset;  // ticks
};

struct Muxer;

struct Track {
    uint32_t index;  // the handle points here; the tag follows
    uint32_t tag;
    Muxer *muxer;
    uint8_t *chunk;
    uint32_t capacity, used;
    // A chunk ends once the next frame would take it past chunk_size (at
    // most capacity; smp4fms_set_chunk_size). A frame larger than that is a
    // chunk of its own.
    uint32_t chunk_size;
    uint32_t sample;  // 1-based number of the next frame
    uint32_t last_size;
    uint32_t chunk_number;  // 1-based
    uint32_t chunk_frames;
    Run run;
    Tts tts;
    uint32_t timescale;
    uint32_t track_id;
    uint64_t duration;  // 100 ns
    uint32_t max_bitrate, avg_bitrate, buffer_size;
    smp4fm_desc desc;  // deep copy
    List sync, offsets, sizes, stsc, stts;
    // Composition offsets, once a frame has one: the runs so far and the
    // open one (frames before the first offset form a run of 0).
    List ctts;
    Cts cts;
    bool has_cts, cts_negative;
    uint32_t handler;  // "vide" / "soun"
    uint64_t media_bytes;
    uint64_t last_chunk_offset;  // the last entry of `offsets` (0 while there is none)
    uint64_t prev_time;
    uint64_t last_dt;  // 100 ns between the last two frames
    uint64_t prev_ticks;
    uint64_t window_end, window_bytes, largest_window, total_bytes;
    uint32_t largest_frame;
    uint32_t frames;
    // Where presentation starts (smp4fms_set_edit), 100 ns: an edit list is
    // written when either is non-zero.
    uint64_t edit_media_start, edit_delay;
    uint32_t edit_media_ticks;  // edit_media_start in the track's timescale
    // AVC frames: 0 in start-code form (turned into lengths here), 4 with
    // their NAL units after 4-byte lengths already (smp4fms_set_nal_lengths).
    uint32_t nal_lengths;
};

struct Muxer {
    ContextHead head;  // "M4PM", self
    keloff_io io;
    uint32_t track_count;
    Track *tracks[SMP4FM_MAX_TRACKS];
    uint64_t duration;
    uint32_t timescale;
    File file;
    uint64_t mdat_pos, data_start;
    uint32_t ftyp_size;
    uint32_t moov_writes;
    uint32_t rotation;
    bool finished;      // smp4fm_finish ran: nothing more is taken
    int32_t finish_rc;  // and how it went
};

inline Muxer *muxer_of(void *h) { return context_of<Muxer>(h, SMP4FM_TAG); }
// A track handle points at the track's u32 index; the tag follows it.
inline Track *track_of(void *h) {
    if (!h) return nullptr;
    uint32_t tag;
    std::memcpy(&tag, static_cast<const unsigned char *>(h) + 4, 4);
    return tag == SMP4FMS_TAG ? static_cast<Track *>(h) : nullptr;
}

// boxes.cpp
// 0, -5 (no memory for the write buffer) or -6 (a write failed).
int32_t write_moov(Muxer &m);
// The size "moov" would have if the file were finished now.
uint64_t moov_size(Muxer &m);
bool write_bytes(File &f, const void *p, uint64_t n);

}  // namespace kl::mp4mux
