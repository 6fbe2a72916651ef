/*
 * Collects tag texts, numbers and pictures into one record and supplies the small parsers that tag
 * readers need. Text and picture bytes are either copies owned by the record or pointers borrowed
 * from the caller, and a bit per slot in borrowed_texts and owned_pictures tells which. Those bits
 * decide what is freed, so they must change together with the pointers. init has to run before the
 * other Tags methods, and release frees the owned bytes and leaves the record ready for use again.
 * A failed allocation also sets nomem, which stays set until the next init.
 */
#include "core/tags.h"

#include <cstring>

#include "core/alloc.h"
#include "core/text.h"

namespace kl {

namespace {

// The position in this list is the genre number, so an entry inserted or removed in the middle
// would rename all genres after it.
const char *const kGenres[kGenreCount] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop", "Vocal",
    "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel",
    "Noise", "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk",
    "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi",
    "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk",
    "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival", "Celtic", "Bluegrass",
    "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock",
    "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music",
    "Sonata", "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo",
    "A capella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie",
    "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal", "Black Metal",
    "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop",
    "Synthpop",
};

}  // namespace

const char *genre_name(uint32_t index) { return index < kGenreCount ? kGenres[index] : nullptr; }

// The strict test: JPEG needs a known marker byte after FF D8 FF, and BMP needs its zero reserved
// bytes and a plane count of 1, so text that merely starts with BM does not pass. Each length test
// covers the highest index read.
uint32_t image_format(const uint8_t *p, size_t n) {
    if (n >= 4 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
        uint8_t m = p[3];
        if (m == 0xC0 || m == 0xC2 || m == 0xC4 || m == 0xDA || m == 0xDB || m == 0xDD || (m >= 0xE0 && m <= 0xEF) ||
            m == 0xFE)
            return KELOFF_IMAGE_JPEG;
    }
    if (n >= 28 && p[0] == 'B' && p[1] == 'M' && p[6] == 0 && p[7] == 0 && p[26] == 1 && p[27] == 0)
        return KELOFF_IMAGE_BMP;
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 8 && std::memcmp(p, png, 8) == 0) return KELOFF_IMAGE_PNG;
    return KELOFF_IMAGE_OTHER;
}

// The strict test runs first; the looser one then accepts short signatures, such as FF D8 alone
// for JPEG.
uint32_t image_format(const uint8_t *p, size_t n, ImageTest test) {
    const uint32_t f = image_format(p, n);
    if (f != KELOFF_IMAGE_OTHER || test == ImageTest::strict) return f;
    if (n >= 3 && std::memcmp(p, "GIF", 3) == 0) return KELOFF_IMAGE_GIF;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xD8) return KELOFF_IMAGE_JPEG;
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') return KELOFF_IMAGE_BMP;
    return KELOFF_IMAGE_OTHER;
}

// For "12/30" the result is 12 and *used is 2. No digits, or a value over INT32_MAX, gives -1;
// *used still counts the digits, so the caller can step over them.
int32_t leading_number(const uint8_t *p, size_t n, size_t *used) {
    int64_t v = 0;
    size_t i = 0;
    bool over = false;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        if (!over) v = v * 10 + (p[i] - '0');
        // v stops growing once it has passed INT32_MAX, so a long run of digits cannot overflow
        // the 64-bit value.
        over |= v > INT32_MAX;  // the digits are still counted
    }
    if (used) *used = i;
    return i && !over ? int32_t(v) : -1;
}

// Seven bits count in each byte, and a set top bit is dropped, not refused. The bytes 00 00 02 01
// give 2 * 128 + 1 = 257.
uint32_t synchsafe32(const uint8_t *p) {
    return uint32_t(p[0] & 0x7F) << 21 | uint32_t(p[1] & 0x7F) << 14 | uint32_t(p[2] & 0x7F) << 7 | (p[3] & 0x7F);
}

bool id3v2_header(const uint8_t *p, size_t n, Id3v2Header *h) {
    if (n < kId3v2HeaderSize || std::memcmp(p, "ID3", 3) != 0) return false;
    *h = {p[3], p[4], p[5], synchsafe32(p + 6)};
    return true;
}

// t.bytes must be null or owned, as it is freed here. That happens after the copy, so a failure
// keeps the old text and p may point into it.
Status copy_text(keloff_text &t, uint32_t code, const uint8_t *p, size_t n) {
    if (n > kTextMax) return Status::malformed;
    auto *copy = static_cast<uint8_t *>(kl::alloc(n + 2));
    if (!copy) return Status::nomem;
    if (n) std::memcpy(copy, p, n);
    // Two zero bytes end the text for 16-bit units as well as for bytes; the stored size leaves
    // them out.
    copy[n] = copy[n + 1] = 0;
    kl::free(const_cast<uint8_t *>(t.bytes));
    t = {code, uint32_t(n), copy, 0};
    return Status::ok;
}

void free_text(keloff_text &t) {
    kl::free(const_cast<uint8_t *>(t.bytes));
    t = {};
}

// Frees nothing, so on a record that still owns bytes it would lose them; release frees first and
// then calls it. A number of -1 means not set.
void Tags::init() {
    std::memset(static_cast<keloff_tags *>(this), 0, sizeof(keloff_tags));
    for (int32_t &n : number) n = -1;
    owned_pictures = 0;
    borrowed_texts = 0;
    nomem = false;
}

void Tags::release() {
    for (unsigned i = 0; i < KELOFF_TAG_TEXTS; ++i)
        if (!(borrowed_texts >> i & 1)) kl::free(const_cast<uint8_t *>(text[i].bytes));
    clear_pictures();
    init();
}

// With Keep::first a slot already set is left alone and ok is returned. An empty text counts as
// set too, since its copy is not null.
Status Tags::set_text(TextSlot s, uint32_t code, const uint8_t *p, size_t n, Keep keep) {
    keloff_text &t = text_at(s);
    if (keep == Keep::first && t.bytes) return Status::ok;
    const uint16_t bit = uint16_t(1u << unsigned(s));
    if (borrowed_texts & bit) {  // never free what is not ours
        // copy_text frees what it replaces, so the copy goes into an empty text first. If that
        // fails, the slot keeps its borrowed bytes and its bit.
        keloff_text fresh{};
        Status st = copy_text(fresh, code, p, n);
        if (st != Status::ok) {
            nomem |= st == Status::nomem;
            return st;
        }
        t = fresh;
        borrowed_texts = uint16_t(borrowed_texts & ~bit);
        return Status::ok;
    }
    Status st = copy_text(t, code, p, n);
    nomem |= st == Status::nomem;
    return st;
}

// The bytes are not copied, so they must outlive their use in the record. An owned text in the
// slot is freed first, so p must not point into it.
void Tags::borrow_text(TextSlot s, uint32_t code, const uint8_t *p, uint32_t n, Keep keep) {
    keloff_text &t = text_at(s);
    if (keep == Keep::first && t.bytes) return;
    const uint16_t bit = uint16_t(1u << unsigned(s));
    if (!(borrowed_texts & bit)) kl::free(const_cast<uint8_t *>(t.bytes));
    t = {code, n, p, 0};
    borrowed_texts = uint16_t(borrowed_texts | bit);
}

Status Tags::set_genre(uint32_t index, Keep keep) {
    const char *name = genre_name(index);
    // An unknown genre number is no error; the slot stays as it is.
    if (!name) return Status::ok;
    return set_text(TextSlot::genre, KELOFF_TEXT_8BIT, reinterpret_cast<const uint8_t *>(name), std::strlen(name),
                    keep);
}

void Tags::set_number(NumberSlot s, int32_t value, Keep keep) {
    int32_t &n = number[unsigned(s)];
    // A stored 0 counts as set; -1 alone marks a free slot.
    if (keep == Keep::first && n != -1) return;
    n = value;
}

Status Tags::add_picture(const uint8_t *p, size_t n, bool copy, ImageTest test) {
    // A picture beyond the capacity is dropped and ok returned, so the rest of the tag can still
    // be read.
    if (pictures_full()) return Status::ok;
    if (n > UINT32_MAX) return Status::malformed;
    const uint8_t *bytes = p;
    if (copy) {
        // At least one byte is requested, so a null result means out of memory even for an empty
        // picture.
        auto *c = static_cast<uint8_t *>(kl::alloc(n ? n : 1));
        if (!c) {
            nomem = true;
            return Status::nomem;
        }
        if (n) std::memcpy(c, p, n);
        bytes = c;
        // The bit is that of the slot about to be filled, so it has to be set before picture_count
        // goes up.
        owned_pictures = uint16_t(owned_pictures | 1u << picture_count);
    }
    picture[picture_count++] = {bytes, uint32_t(n), image_format(bytes, n, test)};
    return Status::ok;
}

// Frees the copies by their bits before the pointers are wiped; borrowed pictures are just
// forgotten.
void Tags::clear_pictures() {
    for (uint32_t i = 0; i < picture_count && i < KELOFF_TAG_PICTURES; ++i)
        if (owned_pictures >> i & 1) kl::free(const_cast<uint8_t *>(picture[i].bytes));
    std::memset(picture, 0, sizeof picture);
    picture_count = 0;
    owned_pictures = 0;
}

bool Tags::any() const {
    if (picture_count) return true;
    for (const keloff_text &t : text)
        if (t.bytes) return true;
    for (int32_t n : number)
        if (n != -1) return true;
    return false;
}

}  // namespace kl
