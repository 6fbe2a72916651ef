// The tag builder every family fills its tag block (keloff_tags) through:
// text slots, numbers, pictures, genre names, leading numbers and the ID3v2
// header, with the ownership of the bytes kept beside the block.
//
// Text rule: a text set through set_text is a heap copy (core/alloc.h) of
// exactly the bytes given, followed by two zero bytes that its length does
// not count: the length is the text's own byte count whatever its code, and
// every form (8-bit, UTF-8, UTF-16) is still terminated for callers that
// read up to a terminator. The builder neither strips nor adds anything
// else; a family that must drop stored terminators or a byte order mark
// trims before it sets.
//
// Number rule: a number is the leading decimal digits of a text; none, or
// a value past INT32_MAX, gives -1 (unknown), never a clipped value.
//
// Pictures: at most KELOFF_TAG_PICTURES; later ones are not stored. Each
// is either a copy owned by the block or borrowed (pointing into bytes the
// family keeps alive as long as the block).
//
// Allocation failure is reported as Status::nomem, leaves the slot as it
// was and is remembered (Tags::status()); what the family does with it is
// its own rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "keloff_core.h"

namespace kl {

// The text slots, one numbering for every family. Slot 5 holds the author
// (FLAC, AVI-style families) or original lyricist (ASF) and is unused by
// MP4; slot 7 holds the writer (MP4, Matroska, ASF) or the lyricist (FLAC).
enum class TextSlot : uint8_t { title, artist, album, genre, album_artist, author, composer, writer, date };
enum class NumberSlot : uint8_t { year, track, track_total, disc, compilation };

// What a set does when its slot already holds a value.
enum class Keep : uint8_t {
    replace,  // the new value replaces it
    first,    // the first value found stays (a number: while it is -1)
};

// How the image format of a picture is found.
enum class ImageTest : uint8_t {
    strict,         // image_format() below: JPEG, BMP and PNG by their full signatures
    leading_bytes,  // the same, then "GIF", FF D8 and "BM" by their first bytes alone
};

constexpr uint32_t kGenreCount = 148;

// The ID3v1 genre list with its Winamp extensions as stored (0 "Blues" to
// 147 "Synthpop"); null beyond it.
const char *genre_name(uint32_t index);

// KELOFF_IMAGE_JPEG / _BMP / _PNG by the leading bytes, else _OTHER.
uint32_t image_format(const uint8_t *p, size_t n);
uint32_t image_format(const uint8_t *p, size_t n, ImageTest test);

// The leading decimal digits of p[0..n) as a number, or -1 (no digit, or
// a value past INT32_MAX). *used (when given) is the count of digits.
int32_t leading_number(const uint8_t *p, size_t n, size_t *used = nullptr);

// ---- ID3v2 ----------------------------------------------------------------

constexpr uint32_t kId3v2HeaderSize = 10;

// A 28-bit synchsafe value: four bytes of 7 bits, most significant first
// (the top bit of each byte is ignored).
uint32_t synchsafe32(const uint8_t *p);

struct Id3v2Header {
    uint8_t version;   // major version (2, 3, 4 in use)
    uint8_t revision;
    uint8_t flags;
    uint32_t size;     // bytes after the 10-byte header (synchsafe)
};

// The header at p when p starts with "ID3" and holds 10 bytes; false otherwise.
// Versions are not judged here: each reader accepts its own.
bool id3v2_header(const uint8_t *p, size_t n, Id3v2Header *h);

// ---- texts outside a tag block ---------------------------------------------

// t becomes a copy of p[0..n) by the text rule above (the old bytes freed).
// Status::nomem, or Status::malformed when n passes the longest text; t is
// unchanged then.
Status copy_text(keloff_text &t, uint32_t code, const uint8_t *p, size_t n);
void free_text(keloff_text &t);

// ---- the block ---------------------------------------------------------------

// The tag block with the ownership of its bytes. A zeroed Tags is empty
// with its numbers at 0: call init() (numbers -1) before filling. It is
// the keloff_tags the information records point to.
struct Tags : keloff_tags {
    uint16_t owned_pictures;  // bit i: picture i is a copy owned here
    uint16_t borrowed_texts;  // bit i: text i points into bytes owned elsewhere
    bool nomem;               // an allocation failed since init(): a slot was left as it was

    // Status::nomem once any set or add failed for memory, else Status::ok:
    // a family that fills many slots checks once at the end.
    Status status() const { return nomem ? Status::nomem : Status::ok; }

    void init();     // frees nothing: for a zeroed or released block
    void release();  // frees what is owned and leaves the block as init() does

    keloff_text &text_at(TextSlot s) { return text[unsigned(s)]; }
    const keloff_text &text_at(TextSlot s) const { return text[unsigned(s)]; }
    bool has_text(TextSlot s) const { return text_at(s).bytes != nullptr; }
    Status set_text(TextSlot s, uint32_t code, const uint8_t *p, size_t n, Keep keep = Keep::replace);
    // Points the slot at bytes the family owns (no copy, no terminator added).
    void borrow_text(TextSlot s, uint32_t code, const uint8_t *p, uint32_t n, Keep keep = Keep::replace);
    // The name of ID3v1 genre `index` (8-bit text); an index past the list
    // leaves the genre as it is.
    Status set_genre(uint32_t index, Keep keep = Keep::replace);

    int32_t number_at(NumberSlot s) const { return number[unsigned(s)]; }
    void set_number(NumberSlot s, int32_t value, Keep keep = Keep::replace);
    // The leading number of a text (-1 when it has none, see above).
    void set_number_text(NumberSlot s, const uint8_t *p, size_t n, Keep keep = Keep::replace) {
        set_number(s, leading_number(p, n), keep);
    }

    bool pictures_full() const { return picture_count >= KELOFF_TAG_PICTURES; }
    // Adds a picture of n bytes (copied when `copy`, else borrowed). A full
    // list stores nothing and returns Status::ok.
    Status add_picture(const uint8_t *p, size_t n, bool copy, ImageTest test = ImageTest::strict);
    // Drops every picture (the owned ones freed).
    void clear_pictures();

    // True when any text, number or picture is set.
    bool any() const;
};

}  // namespace kl
