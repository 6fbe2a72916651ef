// The tool's view of a file, all through the library's front door
// (keloff.h): an owned open file, its streams, tags and properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keloff.h"

namespace tool {

struct Tag {
    std::string name;
    std::optional<std::string> text;  // UTF-8
    std::optional<int64_t> number;
    std::optional<std::string> picture_format;
    uint64_t picture_size = 0;
};

struct Frame {
    std::vector<uint8_t> data;
    int64_t time = 0;
    std::optional<int64_t> pts;  // the container's composition time, where it has one
    std::optional<int64_t> end;
    std::optional<bool> key;
    std::optional<std::string> text;  // UTF-8 text of a subtitle cue
};

// One open file. The I/O record and the path it points at live as long as
// the file.
class Door {
public:
    Door() = default;
    Door(const Door &) = delete;
    Door &operator=(const Door &) = delete;
    ~Door() { keloff_close(file_); }

    // Opens `path` as `format` (KELOFF_FORMAT_UNKNOWN: detect).
    bool open(const std::string &path, int32_t format, const std::string &extension, const keloff_options &options,
              keloff_open_status &status);

    int32_t format() const { return info_.format; }
    const char *name() const { return keloff_format_name(info_.format); }
    const keloff_info &info() const { return info_; }
    const std::vector<keloff_stream> &streams() const { return streams_; }
    std::vector<Tag> tags() const;
    std::vector<keloff_property> properties() const;
    std::vector<keloff_region> regions() const;

    // The next frame: KELOFF_OK with it, else the code that ended it.
    int32_t read(uint32_t stream, Frame &out);
    // The same without the copy into a Frame: the bytes go straight into
    // `buffer` (grown to fit, never shrunk), the frame's are buffer[0,
    // fr.size); fr as keloff_read gives it.
    int32_t read_into(uint32_t stream, std::vector<uint8_t> &buffer, keloff_frame &fr);
    // The next frame into the caller's memory, as keloff_read: a frame
    // larger than `capacity` gives KELOFF_E_SMALL_BUFFER with its size in
    // fr.size and stays next.
    int32_t read_to(uint32_t stream, uint8_t *buffer, uint32_t capacity, keloff_frame &fr) {
        return keloff_read(file_, stream, buffer, capacity, &fr);
    }
    // The form H.264/HEVC frames of `stream` come in (KELOFF_NAL_*), as
    // keloff_set_nal_form.
    int32_t set_nal_form(uint32_t stream, uint32_t form) { return keloff_set_nal_form(file_, stream, form); }
    int32_t seek(uint32_t stream, int64_t time, int32_t mode, int64_t &reached) {
        return keloff_seek(file_, stream, time, mode, &reached);
    }
    int32_t index(uint32_t stream, std::vector<keloff_idx> &out);
    int32_t family_code() const { return keloff_family_code(file_); }

    // "CODE (meaning)" of a failure of `op`: the family's own code when it
    // gave one, else the front door's.
    std::string failure(int32_t op, int32_t rc) const;

private:
    std::string path_;
    keloff_io io_{};
    keloff_file *file_ = nullptr;
    keloff_info info_{};
    std::vector<keloff_stream> streams_;
    std::vector<uint8_t> buffer_;
};

// A library text entry as UTF-8, without trailing NULs.
std::string text_utf8(uint32_t code, const uint8_t *bytes, size_t length);

}  // namespace tool
