// What the tool needs of a container family, and the one table of families.
// Each family adapter (family_<name>.cpp) wraps the library's entry points
// for one format; adding a family is one adapter and one table row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keloff_core.h"

namespace tool {

struct StreamInfo {
    uint32_t index = 0;
    std::string kind;      // audio, video, text, drm, other
    std::string codec;     // FourCC text when printable, else the number
    uint32_t codec_tag = 0;
    std::optional<uint32_t> width, height, sample_rate, channels, bits_per_sample;
    std::optional<std::vector<uint8_t>> config;  // codec configuration bytes
    std::optional<std::string> language;         // three-letter code (subtitles)
};

struct Tag {
    std::string name;
    std::optional<std::string> text;   // UTF-8
    std::optional<int64_t> number;
    std::optional<std::string> picture_format;
    uint64_t picture_size = 0;
};

struct Region {
    std::string kind;  // media, header, index
    uint64_t offset = 0, size = 0;
};

struct IndexCaps {
    bool seek = false;
    std::vector<int> seek_modes;  // modes the family's seek takes; empty: no mode argument
    bool key_index = false;       // exports a key-frame table
};

struct Frame {
    std::vector<uint8_t> data;
    int64_t time = 0;
    std::optional<int64_t> end;
    std::optional<bool> key;
    std::optional<std::string> text;  // UTF-8 text of a subtitle cue
};

struct IndexEntry {
    uint64_t frame = 0;
    int64_t time = 0;
};

// One open file.
class Demuxer {
public:
    virtual ~Demuxer() = default;
    virtual std::optional<int64_t> duration() const = 0;  // 100 ns
    virtual std::vector<StreamInfo> streams() const = 0;
    virtual std::vector<Tag> tags() const { return {}; }
    virtual std::vector<Region> regions() const { return {}; }
    // File-level facts a family reports (name, value), e.g. fragment kind.
    virtual std::vector<std::pair<std::string, std::string>> properties() const { return {}; }
    virtual IndexCaps caps() const = 0;
    // Next frame of `stream`: 0 with a frame, else the library's code that
    // ended the stream (1 for its normal end).
    virtual int read(uint32_t stream, Frame &out) = 0;
    // Moves `stream` by time; 0 (reached set) or the library's code.
    virtual int seek(uint32_t stream, int64_t target, int mode, int64_t &reached) = 0;
    // The key-frame table; 0 or the library's code.
    virtual int index(uint32_t, std::vector<IndexEntry> &) { return kNoIndex; }
    static constexpr int kNoIndex = 1000;  // the family exports no table
};

struct Family {
    const char *name;
    const char *formats;  // for the help text
    // Null while the family is not built yet.
    std::unique_ptr<Demuxer> (*open)(const keloff_io &io, int &code);
    // Meaning of one of the library's codes.
    const char *(*meaning)(int code);
    // Meaning of a seek's code, where the family's seek speaks its own
    // language; null: `meaning`.
    const char *(*seek_meaning)(int code) = nullptr;
    // Meaning of a key-frame index query's code, likewise; null: `meaning`.
    const char *(*index_meaning)(int code) = nullptr;
    // A family that only writes (the MP4 muxer, through `remux`): it has no
    // `open`, yet it is built.
    bool writer = false;
};

const std::vector<Family> &families();
const Family *family_named(std::string_view name);

// "sqcp" for printable FourCCs, else the decimal value.
std::string fourcc_text(uint32_t tag);

// A library text entry (codes 700 Latin-1, 701 UTF-16 with a byte order
// mark, little-endian without one, 702 UTF-16BE, 703 UTF-8) as UTF-8,
// without trailing NULs.
std::string text_utf8(uint32_t code, const uint8_t *bytes, size_t length);

// The frame-reading entry point the families share: (handle, buffer,
// capacity, length, time, end time), a null buffer asking for the size.
using GetFrm = int32_t (*)(void *, uint8_t *, uint32_t, uint32_t *, int64_t *, int64_t *);

// Reads the next frame through the size query, then into a buffer of that
// size (never a null one: that would be the size query again, and an empty
// frame would never be consumed). 0 with data and times, else the code.
int read_sized(GetFrm get, void *handle, Frame &out);

// The tag block shared by the families, with the names of its text slots.
std::vector<Tag> tags_of(const keloff_tags &t, const char *const text_names[KELOFF_TAG_TEXTS]);

// Per-family adapters.
std::unique_ptr<Demuxer> open_qcp(const keloff_io &io, int &code);
const char *meaning_qcp(int code);
std::unique_ptr<Demuxer> open_mp4(const keloff_io &io, int &code);
const char *meaning_mp4(int code);
const char *seek_meaning_mp4(int code);
const char *index_meaning_mp4(int code);
std::unique_ptr<Demuxer> open_aac(const keloff_io &io, int &code);
const char *meaning_aac(int code);
std::unique_ptr<Demuxer> open_flac(const keloff_io &io, int &code);
const char *meaning_flac(int code);
std::unique_ptr<Demuxer> open_mkv(const keloff_io &io, int &code);
const char *meaning_mkv(int code);
const char *meaning_mp4mux(int code);
std::unique_ptr<Demuxer> open_flv(const keloff_io &io, int &code);
const char *meaning_flv(int code);
std::unique_ptr<Demuxer> open_avi(const keloff_io &io, int &code);
const char *meaning_avi(int code);
const char *seek_meaning_avi(int code);
// --avi-index-mode: the index mode the AVI create is given (0 full, 1 none, 2 seek-only).
void set_avi_index_mode(uint32_t mode);
std::unique_ptr<Demuxer> open_sub(const keloff_io &io, int &code);
const char *meaning_sub(int code);

// Options of the command line that reach a family's open (--fps).
struct OpenOptions {
    std::optional<float> fps;  // MicroDVD frame rate
};
OpenOptions &open_options();
std::unique_ptr<Demuxer> open_rm(const keloff_io &io, int &code);
const char *meaning_rm(int code);
const char *seek_meaning_rm(int code);
const char *index_meaning_rm(int code);
std::unique_ptr<Demuxer> open_asf(const keloff_io &io, int &code);
const char *meaning_asf(int code);

}  // namespace tool
