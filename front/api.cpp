// The format-independent entry points: argument checks, detection, and the
// call into the family's adapter.
#include <cstring>

#include "core/alloc.h"
#include "core/io.h"
#include "core/tags.h"
#include "front/context.h"

namespace kl::front {

// Checks handles and arguments, settles the format, and passes each request to the adapter chosen
// when the file was opened. The three open calls meet in open_with, which shares the I/O record,
// detects the format if none was given, builds the keloff_file and runs the adapter's open.
// release undoes that work both for a failed open and for keloff_close. Before an adapter reads,
// seeks or indexes, the family code and the lost-allocation flag are cleared, so what is reported
// afterwards belongs to that call alone.
int32_t detect(const uint8_t *h, size_t n, const char *ext);
const char *format_name(int32_t format);
const char *format_description(int32_t format);
int32_t format_named(const char *name);
const char *codec_name(int32_t codec);
int32_t file_io_share(keloff_io &io);
void file_io_unshare(keloff_io &io);
bool file_io_lost_memory(keloff_io &io);

namespace {

// Size of the stack buffer detect_io reads into, and so the most that detection sees in one look.
constexpr uint32_t kHead = 4096;

keloff_file *file_of(const keloff_file *f) { return context_of<keloff_file>(const_cast<keloff_file *>(f), kTag); }

// The extension of a path without the dot ("" when none), in `out`.
void extension(const char *path, char out[8]) {
    out[0] = 0;
    const char *slash = std::strrchr(path, '/');
    const char *dot = std::strrchr(path, '.');
    // A dot before the last slash belongs to a directory, so "a.b/file" gives "". Eight or more
    // characters would not fit `out` with the NUL and also give "".
    if (!dot || (slash && dot < slash) || std::strlen(dot + 1) >= 8) return;
    std::strcpy(out, dot + 1);
}

// Reads the first bytes through the record (an ID3v2 tag longer than them:
// the bytes after it) and detects the format.
int32_t detect_io(const keloff_io *io, const char *ext, int32_t *err) {
    File f;
    if (!f.open(io, KELOFF_OPEN_HEADER)) {
        *err = KELOFF_E_IO;
        return KELOFF_FORMAT_UNKNOWN;
    }
    uint8_t head[kHead];
    int32_t n = f.read(head, int32_t(sizeof head));
    int32_t format = detect(head, size_t(n), ext);
    Id3v2Header id3;
    if (format == KELOFF_FORMAT_UNKNOWN && id3v2_header(head, size_t(n), &id3)) {
        // The tag's size leaves out its 10-byte header, and flag 0x10 announces a footer of the
        // same length. A size of 5000 puts the audio at 5010, or at 5020 with a footer.
        uint64_t past = uint64_t(kId3v2HeaderSize) + id3.size + ((id3.flags & 0x10) ? kId3v2HeaderSize : 0);
        // A tag that ends inside the bytes already read gets no second look; detect has seen what
        // follows it. With a full 4096 bytes, a tag ending at 110 stops here and one ending at
        // exactly 4096 goes on.
        if (past >= uint64_t(n) && f.setpos(int64_t(past))) {
            int32_t m = f.read(head, int32_t(sizeof head));
            // No extension is passed, so only the bytes after the tag can decide.
            int32_t after = detect(head, size_t(m), nullptr);
            // Only these two formats are accepted behind a tag; another answer leaves the format
            // unknown.
            if (after == KELOFF_FORMAT_AAC || after == KELOFF_FORMAT_FLAC) format = after;
        }
    }
    f.close();
    *err = format == KELOFF_FORMAT_UNKNOWN ? KELOFF_E_FORMAT : KELOFF_OK;
    return format;
}

// The adapter closes first, while the I/O record, path and configs it may still use exist. A
// failed open comes through here too, so an adapter's close must cope with a half-filled file. The
// head is cleared before the memory is given back.
void release(keloff_file *f) {
    f->adapter->close(*f);
    for (uint8_t *c : f->config) kl::free(c);
    free_properties(*f);
    kl::free(f->path);
    file_io_unshare(f->io);
    clear_head(f);
    kl::free(f);
}

// The door's code for a failure: KELOFF_E_NOMEM when the file I/O record
// lost an allocation during the call (the family saw a failed open or
// read). The flag is cleared before each call.
int32_t memory_or(keloff_io &io, int32_t code) {
    // A buffer that is too small keeps its code, since the caller can cure that by retrying with
    // more room. Codes that are not negative pass through without the flag being read.
    return code < 0 && code != KELOFF_E_SMALL_BUFFER && file_io_lost_memory(io) ? KELOFF_E_NOMEM : code;
}

// Takes over path_copy whatever the outcome: it is freed here when no file object comes about, and
// by release afterwards. The status is written on success as well as on failure.
keloff_file *open_with(const keloff_io *io, char *path_copy, int32_t format, const char *ext,
                       const keloff_options *options, keloff_open_status *st) {
    *st = keloff_open_status{KELOFF_OK, format, 0};
    // The door's copy of the record: keloff_file_io's own gets the group its
    // handles share their buffers through.
    keloff_io rec = *io;
    if (path_copy) rec.path = path_copy;
    int32_t code = file_io_share(rec);
    // Detection runs only for an unknown format, and on the shared record. The detected format
    // also goes to the status, so a caller learns it even if the open then fails.
    if (code == KELOFF_OK && format == KELOFF_FORMAT_UNKNOWN)
        format = st->format = detect_io(&rec, ext, &code);
    const Adapter *a = code == KELOFF_OK ? adapter_of(format) : nullptr;
    if (code == KELOFF_OK && !a) code = KELOFF_E_FORMAT;
    keloff_file *f = a ? alloc_zeroed<keloff_file>() : nullptr;
    if (a && !f) code = KELOFF_E_NOMEM;
    // Three failures meet here: no usable record or format, no adapter for the format, and no
    // memory for the file object. memory_or has to look at the record before it is unshared.
    if (!f) {
        kl::free(path_copy);
        st->code = memory_or(rec, code);
        file_io_unshare(rec);
        return nullptr;
    }
    set_head(f, kTag);
    f->adapter = a;
    f->io = rec;
    f->path = path_copy;
    f->format = format;
    if (options) f->options = *options;
    f->info.format = format;
    // Set before the adapter runs, so a family that finds no duration leaves it at -1.
    f->info.duration = -1;
    // Modes are advertised only when there is a seek hook, which keeps the info in line with what
    // keloff_seek accepts.
    f->info.seek_modes = a->seek ? a->seek_modes : 0;
    f->info.key_index = a->key_index;
    code = a->open(*f);
    if (code != KELOFF_OK) {
        // Both codes are copied out first because release frees the object they are read from.
        st->code = memory_or(f->io, code);
        st->family_code = f->family_code;
        release(f);
        return nullptr;
    }
    // Numbering and profile lookup happen once the adapter has filled the streams. describe_config
    // resets profile and level, so values an adapter put there during open do not last.
    for (uint32_t i = 0; i < f->info.stream_count; ++i) {
        f->streams[i].index = i;
        describe_config(f->streams[i]);
    }
    return f;
}

// The short form for callers without options; the family's own code is dropped with the local
// status.
keloff_file *open_with(const keloff_io *io, char *path_copy, int32_t format, const char *ext, int32_t *err) {
    keloff_open_status st;
    keloff_file *f = open_with(io, path_copy, format, ext, nullptr, &st);
    if (err) *err = st.code;
    return f;
}

// Demands all seven callbacks up front, so that adapters can call them without checking.
bool io_ok(const keloff_io *io) {
    return io && io->open && io->read && io->getpos && io->setpos && io->skip && io->getsize && io->close;
}

// Accepts a null file, which lets callers test the handle and the stream number in one step.
bool stream_ok(const keloff_file *f, uint32_t stream) { return f && stream < f->info.stream_count; }

}  // namespace

}  // namespace kl::front

using namespace kl::front;

extern "C" {

KELOFF_API const char *keloff_version(void) { return "0.3.0"; }

KELOFF_API const char *keloff_strerror(int32_t code) {
    switch (code) {
    case KELOFF_OK: return "success";
    case KELOFF_END: return "the stream has no more frames";
    case KELOFF_E_ARG: return "a bad handle or argument";
    case KELOFF_E_NOMEM: return "out of memory";
    case KELOFF_E_IO: return "the file cannot be opened or read";
    case KELOFF_E_FORMAT: return "no family reads this file";
    case KELOFF_E_MALFORMED: return "the file is damaged or cut short";
    case KELOFF_E_SMALL_BUFFER: return "the frame does not fit the buffer";
    case KELOFF_E_UNSUPPORTED: return "not supported for this stream or format";
    case KELOFF_E_NOT_FOUND: return "no key frame to land on";
    default: return "unknown code";
    }
}

// Handles an unknown format, an operation outside the range and a code the family does not know in
// the same way, so the result is never null.
KELOFF_API const char *keloff_family_strerror(int32_t format, int32_t op, int32_t code) {
    const Adapter *a = adapter_of(format);
    const char *m = a && a->meaning && op >= KELOFF_OP_OPEN && op <= KELOFF_OP_INDEX ? a->meaning(op, code) : nullptr;
    return m ? m : "unknown code";
}

KELOFF_API const char *keloff_format_name(int32_t format) { return format_name(format); }
KELOFF_API const char *keloff_format_description(int32_t format) { return format_description(format); }
KELOFF_API int32_t keloff_format_named(const char *name) { return format_named(name); }
// Detection can name a format that has no adapter; this tells whether an open could go further.
KELOFF_API int32_t keloff_format_readable(int32_t format) { return adapter_of(format) != nullptr; }
KELOFF_API int32_t keloff_detect(const uint8_t *head, size_t size, const char *extension) {
    return detect(head, size, extension);
}
KELOFF_API int32_t keloff_detect_io(const keloff_io *io, const char *extension) {
    // Needs fewer callbacks than an open does; setpos is among them for the jump past a long ID3v2
    // tag.
    if (!io || !io->open || !io->read || !io->setpos || !io->close) return KELOFF_FORMAT_UNKNOWN;
    int32_t err = 0;
    // The error is dropped, so a file that cannot be opened and one that is not recognised both
    // come back as unknown.
    return detect_io(io, extension, &err);
}
KELOFF_API const char *keloff_codec_name(int32_t codec) { return codec_name(codec); }

KELOFF_API keloff_file *keloff_open(const char *path, int32_t *err) {
    if (!path) {
        if (err) *err = KELOFF_E_ARG;
        return nullptr;
    }
    size_t n = std::strlen(path);
    // The file object keeps its own copy, so the caller's string may go once this returns.
    // open_with owns the copy from the call on, which is why it is not freed here.
    char *copy = static_cast<char *>(kl::alloc(n + 1));
    if (!copy) {
        if (err) *err = KELOFF_E_NOMEM;
        return nullptr;
    }
    std::memcpy(copy, path, n + 1);
    keloff_io io;
    keloff_file_io(&io, copy);
    char ext[8];
    extension(copy, ext);
    return open_with(&io, copy, KELOFF_FORMAT_UNKNOWN, ext, err);
}

KELOFF_API keloff_file *keloff_open_io(const keloff_io *io, int32_t format, int32_t *err) {
    if (!io_ok(io) || format < 0 || format >= KELOFF_FORMAT_COUNT) {
        if (err) *err = KELOFF_E_ARG;
        return nullptr;
    }
    // Without an extension, detection has only the bytes to go by. KELOFF_FORMAT_UNKNOWN asks for
    // detection; another format skips it.
    return open_with(io, nullptr, format, nullptr, err);
}

KELOFF_API keloff_file *keloff_open_ex(const keloff_io *io, int32_t format, const char *extension,
                                       const keloff_options *options, keloff_open_status *status) {
    // Starts as an argument error, which is what the caller receives if the checks below keep
    // open_with from running.
    keloff_open_status st{KELOFF_E_ARG, format, 0};
    keloff_file *f = nullptr;
    if (io_ok(io) && format >= 0 && format < KELOFF_FORMAT_COUNT)
        f = open_with(io, nullptr, format, extension, options, &st);
    if (status) *status = st;
    return f;
}

KELOFF_API void keloff_close(keloff_file *handle) {
    keloff_file *f = file_of(handle);
    if (f) release(f);
}

// Gives 0 for a bad handle as well as for no error. Later calls reset the value, so it has to be
// fetched right after the failure.
KELOFF_API int32_t keloff_family_code(const keloff_file *handle) {
    const keloff_file *f = file_of(handle);
    return f ? f->family_code : 0;
}

KELOFF_API int32_t keloff_get_info(const keloff_file *handle, keloff_info *info) {
    const keloff_file *f = file_of(handle);
    if (!f || !info) return KELOFF_E_ARG;
    *info = f->info;
    return KELOFF_OK;
}

KELOFF_API int32_t keloff_stream_info(keloff_file *handle, uint32_t stream, keloff_stream *out) {
    keloff_file *f = file_of(handle);
    if (!stream_ok(f, stream) || !out) return KELOFF_E_ARG;
    *out = f->streams[stream];
    return KELOFF_OK;
}

KELOFF_API int32_t keloff_read(keloff_file *handle, uint32_t stream, uint8_t *buf, uint32_t capacity,
                               keloff_frame *frame) {
    keloff_file *f = file_of(handle);
    // A null buffer is allowed only with capacity 0, which serves as a question about the next
    // frame's size.
    if (!stream_ok(f, stream) || !frame || (!buf && capacity)) return KELOFF_E_ARG;
    *frame = keloff_frame{0, 0, 0, -1, 0};
    f->family_code = 0;
    file_io_lost_memory(f->io);  // forgets what an earlier call lost
    int32_t rc = memory_or(f->io, f->adapter->read(*f, stream, buf, capacity, *frame));
    // Families that do not flag a separate presentation time get the frame's time, so pts is
    // filled in either way.
    if (!(frame->flags & KELOFF_FRAME_PTS)) frame->pts = frame->time;
    // A family's "buffer" code also covers sizes in the file that contradict
    // each other (ASF fragments past their object): when the frame as sized
    // fits the buffer, the file is at fault, not the caller.
    if (rc == KELOFF_E_SMALL_BUFFER && buf && frame->size <= capacity) rc = KELOFF_E_MALFORMED;
    return rc;
}

KELOFF_API int32_t keloff_set_nal_form(keloff_file *handle, uint32_t stream, uint32_t form) {
    keloff_file *f = file_of(handle);
    if (!stream_ok(f, stream) || (form != KELOFF_NAL_START_CODES && form != KELOFF_NAL_LENGTH4)) return KELOFF_E_ARG;
    const int32_t codec = f->streams[stream].codec;
    // Only these two codecs come as NAL units, so the choice of form means nothing for the others.
    if (codec != KELOFF_CODEC_H264 && codec != KELOFF_CODEC_HEVC) return KELOFF_E_UNSUPPORTED;
    f->family_code = 0;
    // Asking for the form already in use succeeds even for a family without the hook.
    if (f->state[stream].nal_form == form) return KELOFF_OK;
    // Start codes are the form of every family without the hook.
    if (!f->adapter->set_nal_form) return KELOFF_E_UNSUPPORTED;
    file_io_lost_memory(f->io);
    return memory_or(f->io, f->adapter->set_nal_form(*f, stream, form));
}

KELOFF_API int32_t keloff_seek(keloff_file *handle, uint32_t stream, int64_t time, int32_t mode, int64_t *reached) {
    keloff_file *f = file_of(handle);
    if (!stream_ok(f, stream) || !reached || mode < KELOFF_SEEK_AT_OR_BEFORE || mode > KELOFF_SEEK_NEAREST)
        return KELOFF_E_ARG;
    if (!f->adapter->seek) return KELOFF_E_UNSUPPORTED;
    // Times before the start count as the start, so adapters never receive a negative time from
    // here.
    if (time < 0) time = 0;
    f->family_code = 0;
    file_io_lost_memory(f->io);
    return memory_or(f->io, f->adapter->seek(*f, stream, time, mode, *reached));
}

KELOFF_API int32_t keloff_index(keloff_file *handle, uint32_t stream, keloff_idx *buf, uint32_t capacity,
                                uint32_t *count) {
    keloff_file *f = file_of(handle);
    if (!stream_ok(f, stream) || !count) return KELOFF_E_ARG;
    *count = 0;
    f->family_code = 0;
    if (!f->adapter->index) return KELOFF_E_UNSUPPORTED;
    file_io_lost_memory(f->io);
    // A null buffer is passed on with capacity 0 whatever the caller said, so an adapter has no
    // room to write entries into it.
    return memory_or(f->io, f->adapter->index(*f, stream, buf, buf ? capacity : 0, *count));
}

KELOFF_API const keloff_tags *keloff_tags_of(const keloff_file *handle) {
    const keloff_file *f = file_of(handle);
    return f ? f->tags : nullptr;
}

KELOFF_API const char *keloff_tag_name(const keloff_file *handle, uint32_t slot) {
    const keloff_file *f = file_of(handle);
    if (!f || slot >= KELOFF_TAG_TEXTS || !f->adapter->tag_names) return nullptr;
    return f->adapter->tag_names[slot];
}

KELOFF_API const char *keloff_tag_number_name(const keloff_file *handle, uint32_t slot) {
    static const char *const kShared[KELOFF_TAG_NUMBERS] = {"year", "track", "track_total", "disc", "compilation"};
    const keloff_file *f = file_of(handle);
    if (!f || slot >= KELOFF_TAG_NUMBERS) return nullptr;
    // The parentheses choose the table first and index it second. A family's own table therefore
    // needs an entry for each of the KELOFF_TAG_NUMBERS slots.
    return (f->adapter->number_names ? f->adapter->number_names : kShared)[slot];
}

KELOFF_API int32_t keloff_property_at(const keloff_file *handle, uint32_t i, keloff_property *out) {
    const keloff_file *f = file_of(handle);
    if (!f || !out || i >= f->info.property_count) return KELOFF_E_ARG;
    *out = f->properties[i];
    return KELOFF_OK;
}

KELOFF_API int32_t keloff_region_at(const keloff_file *handle, uint32_t i, keloff_region *out) {
    const keloff_file *f = file_of(handle);
    if (!f || !out || i >= f->info.region_count) return KELOFF_E_ARG;
    *out = f->regions[i];
    return KELOFF_OK;
}
}
