// The public information records: file information, per-stream video and
// audio records, codec private data.
#include <cstring>

#include "core/checked.h"
#include "formats/asf/context.h"

namespace kl::asf {

namespace {

// Turns the parsed state of an ASF file into the records handed to callers. fill_info needs the
// stream table, preroll and data bounds already set by the header walk; besides building the
// file-wide record it ties each stream to its file and may set index_flag. The per-slot queries
// then copy from that same state, with times in 100-ns units.
constexpr int64_t kSecond = 10000000;

int64_t file_duration(const FileCtx &c) {
    // The stored play duration counts the preroll; testing first keeps the unsigned subtraction
    // from wrapping, and a duration of 0 stays 0.
    if (c.play_duration <= c.preroll) return 0;
    uint64_t d = c.play_duration - c.preroll;
    return d > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(d);
}

void add_region(swmfd_info &info, uint32_t kind, int64_t offset, int64_t size) {
    // Tested while still signed: a negative difference would become a huge unsigned value in the
    // casts below.
    if (info.region_count >= SWMFD_MAX_REGIONS || offset < 0 || size <= 0) return;
    info.region[info.region_count++] = {kind, uint64_t(offset), uint64_t(size)};
}

// Time per audio block from its size and the byte rate. A byte rate of 0
// falls back on the stream's data bitrate, and without one on a single
// 100-ns unit, so a frame still ends after it starts.
int64_t audio_frame_duration(const Stream &s) {
    uint32_t rate = s.avg_bytes ? s.avg_bytes : s.bitrate / 8;
    if (rate == 0) return 1;
    // For example, a 2000-byte block at 16000 bytes per second lasts 1250000 units, or 125 ms.
    int64_t d = mul_div(int64_t(s.block_align), kSecond, int64_t(rate));
    return d > 0 ? d : 1;
}

}  // namespace

void fill_info(FileCtx &c) {
    swmfd_info &info = c.info;
    std::memset(&info, 0, sizeof info);
    info.stream_count = c.stream_count;
    info.video_count = c.video_count;
    info.audio_count = c.audio_count;
    for (uint32_t i = 0; i < c.stream_count; ++i) {
        Stream &s = c.streams[i];
        s.head.tag = SWMFDS_TAG;
        s.file = &c;
        s.io = &c.io;
        // Fills only a missing duration; get_frm adds it to a frame's start to report its end.
        if (s.kind == SWMFD_KIND_AUDIO && s.frame_duration == 0) s.frame_duration = audio_frame_duration(s);
        info.kind[i] = s.kind;
        info.codec[i] = s.kind == SWMFD_KIND_AUDIO ? s.format_tag : s.kind == SWMFD_KIND_VIDEO ? s.fourcc : 0;
    }
    info.duration = file_duration(c);
    info.index_caps = 1;
    // Points into the context, as drm does below, so neither outlives it.
    info.meta = c.meta_flag ? &c.meta : nullptr;
    // first_packet lies just past the Data object's fixed head, so this steps back to where that
    // object begins.
    int64_t data_start = c.first_packet - kDataHeaderSize;
    add_region(info, KELOFF_REGION_HEADER, 0, data_start);
    if (c.first_packet >= int64_t(kDataHeaderSize) + 1 && c.first_packet < c.data_end)
        add_region(info, KELOFF_REGION_MEDIA, data_start, c.data_end - data_start);
    if (c.index_in_file && c.file_bytes > c.data_end)
        add_region(info, KELOFF_REGION_INDEX, c.data_end, c.file_bytes - c.data_end);
    info.drm = c.drm.protected_flag ? &c.drm : nullptr;
    // Audio-only files of one stream seek by proportion.
    if (c.stream_count == 1 && c.streams[0].kind == SWMFD_KIND_AUDIO) c.index_flag = 1;
}

int32_t vid_info(const FileCtx &c, uint32_t slot, swmfd_vid_info *out) {
    if (slot >= c.stream_count || !out || c.streams[slot].kind != SWMFD_KIND_VIDEO) return SWMFD_ERR_HANDLE;
    const Stream &s = c.streams[slot];
    std::memset(out, 0, sizeof *out);
    out->slot = slot;
    out->fourcc = s.fourcc;
    out->max_object_size = s.max_object_size;
    out->width = s.width;
    out->height = s.height;
    out->bit_count = s.bit_count;
    out->index_flag = c.index_flag;
    out->byte_rate = s.bitrate / 8;
    // Rounds to the nearest whole rate: 333667 units gives 10166833 / 333667 = 30. Without a frame
    // duration fps stays 0.
    if (s.frame_duration > 0) out->fps = uint32_t((kSecond + s.frame_duration / 2) / s.frame_duration);
    return SWMFD_OK;
}

int32_t aud_info(const FileCtx &c, uint32_t slot, swmfd_aud_info *out) {
    if (slot >= c.stream_count || !out || c.streams[slot].kind != SWMFD_KIND_AUDIO) return SWMFD_ERR_HANDLE;
    const Stream &s = c.streams[slot];
    std::memset(out, 0, sizeof *out);
    out->slot = slot;
    out->format_tag = s.format_tag;
    // With no stated maximum, one block plus 4 KB, rounded to a multiple of 8: a block of 1000
    // gives 5096.
    out->buffer_size = s.max_object_size ? s.max_object_size : (s.block_align + 4096 + 7) & ~7u;
    out->sample_rate = s.sample_rate;
    out->bits_per_sample = s.bits_per_sample;
    out->channels = s.channels;
    out->avg_bytes_per_sec = s.avg_bytes;
    out->block_align = s.block_align;
    out->duration = file_duration(c);
    out->index_flag = c.index_flag;
    out->language = s.language;
    out->name = s.name;
    return SWMFD_OK;
}

int32_t get_format(const FileCtx &c, uint32_t slot, uint8_t *buffer, uint32_t *length_out) {
    if (slot >= c.stream_count || !length_out) return SWMFD_ERR_HANDLE;
    const Stream &s = c.streams[slot];
    // A null buffer asks for the length alone; otherwise the buffer must hold priv_size bytes,
    // since no capacity is passed.
    if (buffer && s.priv_size) std::memcpy(buffer, s.priv, s.priv_size);
    *length_out = s.priv_size;
    return SWMFD_OK;
}

}  // namespace kl::asf
