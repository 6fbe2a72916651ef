// The format-independent file and the adapter every family plugs in
// through. An adapter speaks its family's public entry points only; the
// front door never reaches into a family's internals.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/handle.h"
#include "keloff.h"

struct keloff_file;

namespace kl::front {

constexpr uint32_t kTag = 0x4E4F5246u;  // "FRON"
constexpr uint32_t kMaxStreams = 32;
constexpr uint32_t kMaxRegions = 16;
constexpr uint32_t kMaxProperties = 16;

// One family's way in. Each function returns a KELOFF_* code and, on a
// failure the family reported, leaves its own code in file.family_code.
struct Adapter {
    int32_t format;
    // Text slot names of the family's tag block (null: slot unused).
    const char *const *tag_names;
    // Number slot names (null: the shared ones).
    const char *const *number_names;
    // The meaning of the family's own code for an operation (KELOFF_OP_*).
    const char *(*meaning)(int32_t op, int32_t code);
    // Bit m: the family's seek tells mode m apart (0: it takes none).
    uint32_t seek_modes;
    // The family exports key-frame tables.
    bool key_index;
    // Creates the family's context over file.io and fills the file-level
    // fields: family, stream_count, streams[] (all but the stream state),
    // duration, regions, tags.
    int32_t (*open)(keloff_file &f);
    // Frees what open and the streams made (streams first).
    void (*close)(keloff_file &f);
    // The next frame; KELOFF_E_SMALL_BUFFER leaves it next (size set).
    int32_t (*read)(keloff_file &f, uint32_t stream, uint8_t *buf, uint32_t capacity, keloff_frame &out);
    // Null when the family cannot seek.
    int32_t (*seek)(keloff_file &f, uint32_t stream, int64_t time, int32_t mode, int64_t &reached);
    // Null when the family exports no key-frame table.
    int32_t (*index)(keloff_file &f, uint32_t stream, keloff_idx *buf, uint32_t capacity, uint32_t &count);
    // Hands the H.264/HEVC frames of a stream over in `form` (KELOFF_NAL_*)
    // from the next read on, seeks included, and records it in the stream's
    // state. A family whose stream handles are opened on first use opens it
    // here (or keeps the form for when it does). Called for H.264/HEVC
    // streams only, with a form other than the state's; KELOFF_E_UNSUPPORTED
    // leaves the form as it was. Null when the family hands frames over in
    // start-code form only.
    int32_t (*set_nal_form)(keloff_file &f, uint32_t stream, uint32_t form);
};

// What an adapter keeps per stream: the family's stream handle (families
// with a stream level), the next frame's number (for key flags) and a
// small pending buffer (QCP splits its multi-packet reads).
struct StreamState {
    void *handle;
    uint32_t next;        // frame number of the next frame
    const keloff_idx *sync;  // the key frames (by frame number, sorted), or null
    uint32_t sync_count;
    bool all_key;         // every frame is a key frame
    bool key_known;       // the key flag can be told at all
    uint32_t nal_form;    // KELOFF_NAL_*: how H.264/HEVC frames are handed over
};

const Adapter *adapter_of(int32_t format);

// Helpers the adapters share.
int32_t codec_of(int32_t format, uint32_t kind, uint32_t tag);
void describe_config(keloff_stream &s);  // profile and level from the configuration
// Closes every open family stream (with close_stream) and frees its key
// table, deletes the family's file context (with delete_file, when one was
// made) and frees the adapter's own state: the close of every adapter.
void close_family(keloff_file &f, void (*close_stream)(void *), void (*delete_file)(void *));
// Copies n configuration bytes into memory the file owns; false: no memory.
bool keep_config(keloff_file &f, keloff_stream &s, const uint8_t *p, uint32_t n);
// A family's configuration query for a stream: a null buf asks the size.
using ConfigQuery = int32_t (*)(void *family, uint32_t stream, uint8_t *buf, uint32_t *size);
// Stream s's configuration bytes as the family's query gives them, kept by
// the file: KELOFF_OK (also when there are none or the family refuses the
// bytes) or KELOFF_E_NOMEM. *family_rc, when given, receives the code of the
// query for the bytes, for adapters that tell its failures apart.
int32_t take_config(keloff_file &f, keloff_stream &s, ConfigQuery query, int32_t *family_rc = nullptr);
// Adds a property with a copy of value[0..n) (name: a literal); an empty
// value or a full list adds nothing. False: no memory.
bool add_property_n(keloff_file &f, const char *name, const char *value, size_t n,
                  uint32_t kind = KELOFF_PROPERTY_FILE);
bool add_property(keloff_file &f, const char *name, const char *value, uint32_t kind = KELOFF_PROPERTY_FILE);
// The same from a text entry (converted to UTF-8) or bytes (as hex).
bool add_text_property(keloff_file &f, const char *name, const keloff_text &t,
                       uint32_t kind = KELOFF_PROPERTY_FILE);
bool add_hex_property(keloff_file &f, const char *name, const uint8_t *p, size_t n);
void free_properties(keloff_file &f);
// Whether the file has a top-level ISO box of `type` (a bounded walk over
// the box headers, through a handle of its own); KELOFF_E_IO when it
// cannot be read.
int32_t has_top_level_box(const keloff_io *io, const char type[4], bool *found);
// A stream's bit rate from a header's bytes per second; 0 (unknown) when it
// does not fit 32 bits (a damaged header), never a wrapped small rate.
inline uint32_t bits_per_second(uint64_t bytes) { return bytes > UINT32_MAX / 8 ? 0 : uint32_t(bytes * 8); }
// The KELOFF_* code of a family failure, its code kept on the file.
inline int32_t family_fail(keloff_file &f, int32_t family_rc, int32_t code);

}  // namespace kl::front

struct keloff_file {
    kl::ContextHead head;
    const kl::front::Adapter *adapter;
    keloff_io io;        // the record the family reads through (a copy)
    char *path;          // keloff_open's copy of the path, owned
    int32_t format;
    int32_t family_code;
    keloff_options options;  // what the caller chose for the family's create
    void *family;        // the family's file context
    void *family_extra;  // an adapter's own state, owned by it
    keloff_info info;
    keloff_stream streams[kl::front::kMaxStreams];
    kl::front::StreamState state[kl::front::kMaxStreams];
    uint8_t *config[kl::front::kMaxStreams];  // owned copies behind streams[i].config
    keloff_region regions[kl::front::kMaxRegions];
    const keloff_tags *tags;
    keloff_property properties[kl::front::kMaxProperties];  // values owned
};

inline int32_t kl::front::family_fail(keloff_file &f, int32_t family_rc, int32_t code) {
    f.family_code = family_rc;
    return code;
}

namespace kl::front {

// Stream i's family handle, opened on first use through open(family, i,
// &err); a failed open is fail(err), the adapter's mapping of that code.
template <class Open, class Fail>
int32_t lazy_stream(keloff_file &f, uint32_t i, void **out, Open open, Fail fail) {
    if (!f.state[i].handle) {
        int32_t err = 0;
        void *h = open(f.family, i, &err);
        if (!h) return fail(err);
        f.state[i].handle = h;
    }
    *out = f.state[i].handle;
    return KELOFF_OK;
}

// Whether a key-frame table the family sized (count entries in bytes bytes)
// fits the caller's capacity entries.
inline bool index_fits(uint32_t capacity, uint32_t count, uint32_t bytes) {
    return capacity >= count && uint64_t(bytes) <= uint64_t(capacity) * sizeof(keloff_idx);
}

}  // namespace kl::front
