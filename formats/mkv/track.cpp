// TrackEntry elements -> track records; the CodecID table; the codec
// configuration bytes of each kind of track.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/cursor.h"
#include "core/fourcc.h"
#include "core/nal.h"
#include "formats/mkv/context.h"

namespace kl::mkv {

namespace {

// The test is a negated in-range test so that NaN, for which every comparison is false, also gives
// 0. Converting a double outside the int32_t range is undefined behaviour, so the check must stay
// ahead of the cast. In range, the fraction is cut: 44100.7 becomes 44100.
int32_t float_to_i32(double d) {
    if (!(d > -2147483648.0 && d < 2147483648.0)) return 0;
    return int32_t(d);
}

// The unsigned children of Video this reader keeps.
bool video_uint(uint32_t id) {
    // These IDs must match the cases in parse_video. An ID added only here is read and then
    // dropped; a case added only there is never reached.
    switch (id) {
    case 0xB0: case 0xBA: case 0x54AA: case 0x54BB: case 0x54CC: case 0x54DD: case 0x54B0: case 0x54BA: case 0x54B2:
        return true;
    default: return false;
    }
}

// Children of Video: the sizes and crops kept are unsigned numbers of at
// most 8 bytes; every other child (Colour, Projection and other masters,
// floats, binaries) is stepped over whatever its size. A child that runs
// past Video ends it.
Status parse_video(const Child &v, Video *out) {
    Children kids(v.data, v.size, v.pos);
    Child ch;
    while (kids.next(&ch) == Status::ok) {
        // The filter comes before child_uint so that a large master or binary is skipped instead
        // of failing the track. An empty child leaves its field as it was.
        if (ch.size == 0 || !video_uint(ch.id)) continue;
        uint64_t x = 0;
        // The malformed status travels through parse_entry to parse_tracks, which drops this one
        // track and goes on with the next.
        if (!child_uint(ch, &x)) return Status::malformed;
        uint32_t u = uint32_t(x);
        switch (ch.id) {
        case 0xB0: out->width = u; break;
        case 0xBA: out->height = u; break;
        case 0x54AA: out->crop_bottom = u; break;
        case 0x54BB: out->crop_top = u; break;
        case 0x54CC: out->crop_left = u; break;
        case 0x54DD: out->crop_right = u; break;
        case 0x54B0: out->display_width = u; break;
        case 0x54BA: out->display_height = u; break;
        case 0x54B2: out->display_unit = u; break;
        default: break;
        }
    }
    return Status::ok;
}

// Fills the rates, channel count and bit depth over the defaults parse_entry has set, so a child
// that is absent or empty keeps its default.
Status parse_audio(const Child &a, Audio *out) {
    Children kids(a.data, a.size, a.pos);
    Child ch;
    while (kids.next(&ch) == Status::ok) {
        if (ch.size == 0 || (ch.id != 0xB5 && ch.id != 0x78B5 && ch.id != 0x9F && ch.id != 0x6264)) continue;
        // The size is refused here for all four children because the calls below turn no failure
        // into a status.
        if (ch.size > 8) return Status::malformed;
        double d = 0;
        uint64_t x = 0;
        switch (ch.id) {
        case 0xB5:
            // 0xB5 sets both rates, so a track without 0x78B5 has equal ones; a 0x78B5 read after
            // it replaces out_rate alone. When be_float fails, both rates keep their values.
            if (be_float(ch.data, size_t(ch.size), &d)) out->rate = out->out_rate = float_to_i32(d);
            break;
        case 0x78B5:
            if (be_float(ch.data, size_t(ch.size), &d)) out->out_rate = float_to_i32(d);
            break;
        case 0x9F:
            child_uint(ch, &x);
            out->channels = uint32_t(x);
            break;
        case 0x6264:
            child_uint(ch, &x);
            out->bit_depth = uint32_t(x);
            break;
        default: break;
        }
    }
    return Status::ok;
}

// The first ContentEncoding; later ones are counted. Encryption, or a
// compression other than header stripping, drops the track.
Status parse_encodings(const Child &e, Encoding *out) {
    Children encs(e.data, e.size, e.pos);
    Child enc;
    while (encs.next(&enc) == Status::ok) {
        if (enc.id != 0x6240) continue;
        // count starts at 0 from the memset in parse_entry. The first encoding raises it to 1 and
        // is read; a second raises it to 2 and is skipped, and the test on count after the loop
        // then refuses the track.
        if (out->count++ > 0) continue;
        Children kids(enc.data, enc.size, enc.pos);
        Child ch;
        while (kids.next(&ch) == Status::ok) {
            uint64_t x = 0;
            switch (ch.id) {
            case 0x5031:
                if (!child_uint(ch, &x)) return Status::malformed;
                out->order = uint32_t(x);
                break;
            case 0x5033:
                if (!child_uint(ch, &x)) return Status::malformed;
                out->type = uint32_t(x);
                break;
            // The presence of the element is enough; its content is not read.
            case 0x5035: out->encrypted = true; break;
            case 0x5034: {
                out->compressed = true;
                Children comp(ch.data, ch.size, ch.pos);
                Child cc;
                while (comp.next(&cc) == Status::ok) {
                    if (cc.id == 0x4254) {
                        if (!child_uint(cc, &x)) return Status::malformed;
                        out->comp_algo = uint32_t(x);
                    } else if (cc.id == 0x4255 && cc.size > 0 && !out->settings) {
                        if (cc.size > 0xFFFF) return Status::malformed;
                        // The copy belongs to the track and is released by free_track, also when a
                        // later child fails. The condition on settings above lets only the first
                        // non-empty one in; a second allocation would leak the first.
                        out->settings = static_cast<uint8_t *>(kl::alloc(size_t(cc.size)));
                        if (!out->settings) return Status::nomem;
                        std::memcpy(out->settings, cc.data, size_t(cc.size));
                        out->settings_size = uint32_t(cc.size);
                    }
                }
                break;
            }
            default: break;
            }
        }
    }
    // These tests wait until the loop is over because the children they depend on can come in any
    // order.
    if (out->encrypted || out->type == 1) return Status::malformed;
    // comp_algo is 0 until a 0x4254 child sets it, so a compression that names no algorithm is
    // refused as well.
    if (out->compressed && out->comp_algo != 3) return Status::malformed;
    // A second encoding would have to be undone too; its frames cannot be
    // delivered as they are meant.
    if (out->count > 1) return Status::malformed;
    return Status::ok;
}

// Releases the two buffers a track owns. Zeroing the record afterwards leaves no stale pointers in
// a slot that parse_tracks may fill again with the next entry.
void free_track(Track &t) {
    kl::free(t.priv);
    kl::free(t.enc.settings);
    std::memset(&t, 0, sizeof t);
}

// Reads one entry into t. The record is cleared without freeing anything, so t must own no buffers
// on entry. On failure the buffers allocated so far stay in t, and the caller has to pass it to
// free_track.
Status parse_entry(const Child &entry, Track *t) {
    std::memset(t, 0, sizeof *t);
    t->pos = entry.pos;
    t->size = entry.size;
    // Defaults go in before the children are read, so an element in the file overrides them and an
    // absent one leaves them. flag_forced stays 0 from the memset.
    t->flag_enabled = t->flag_default = t->flag_lacing = 1;
    t->audio.channels = 1;  // the format's defaults
    t->audio.rate = t->audio.out_rate = 8000;
    std::strcpy(t->language, "eng");
    Children kids(entry.data, entry.size, entry.pos);
    Child ch;
    while (kids.next(&ch) == Status::ok) {
        // An empty child keeps the default. This also guarantees at least one byte for the data[0]
        // read and the private-data allocation below.
        if (ch.size == 0) continue;
        uint64_t x = 0;
        Status s = Status::ok;
        // A return in here leaves only the lambda, so failure is handed back as a bool, collected
        // in ok and turned into a status after the switch. The value is narrowed to the type of
        // the field it goes to.
        auto uint_field = [&](auto *field) {
            if (!child_uint(ch, &x)) return false;
            *field = static_cast<std::remove_reference_t<decltype(*field)>>(x);
            return true;
        };
        bool ok = true;
        switch (ch.id) {
        case 0xD7: ok = uint_field(&t->number); break;
        case 0x73C5: ok = uint_field(&t->uid); break;
        // Unlike the uint_field cases, an oversized value does not drop the track: above 8 bytes
        // the first byte is taken. Otherwise the low byte of the number is kept, so the bytes 00
        // 01 give 1.
        case 0x83: t->type = ch.size > 8 ? ch.data[0] : uint8_t(be_uint(ch.data, size_t(ch.size))); break;
        case 0xB9: ok = uint_field(&t->flag_enabled); break;
        case 0x88: ok = uint_field(&t->flag_default); break;
        case 0x55AA: ok = uint_field(&t->flag_forced); break;
        case 0x9C: ok = uint_field(&t->flag_lacing); break;
        case 0x6DE7: ok = uint_field(&t->min_cache); break;
        case 0x6DF8: ok = uint_field(&t->max_cache); break;
        case 0x23E383: ok = uint_field(&t->default_duration); break;
        case 0x55EE: ok = uint_field(&t->max_block_addition_id); break;
        case 0x7446: ok = uint_field(&t->attachment_link); break;
        case 0x6FAB: ok = uint_field(&t->overlay); break;
        case 0x56BB: ok = uint_field(&t->seek_preroll); break;
        case 0x56AA: ok = uint_field(&t->codec_delay); break;
        case 0x23314F: be_float(ch.data, size_t(ch.size), &t->track_timescale); break;
        case 0x536E: child_string(ch, t->name, kTextBytes); break;
        case 0x22B59C: child_string(ch, t->language, kTextBytes); break;
        case 0x258688: child_string(ch, t->codec_name, kTextBytes); break;
        case 0x86:
            // A CodecID that does not fit names no codec of the table.
            if (ch.size >= kTextBytes) return Status::malformed;
            child_string(ch, t->codec_id, kTextBytes);
            break;
        case 0x63A2:
            // Only the first private data is kept, since a second allocation would lose the first
            // pointer. An oversized one is skipped and the track goes on without it; the bound
            // also keeps the cast to priv_size lossless.
            if (t->priv || ch.size > 0x7FFFFFFF) break;
            t->priv = static_cast<uint8_t *>(kl::alloc(size_t(ch.size)));
            if (!t->priv) return Status::nomem;
            std::memcpy(t->priv, ch.data, size_t(ch.size));
            t->priv_size = uint32_t(ch.size);
            break;
        case 0xE0: s = parse_video(ch, &t->video); break;
        case 0xE1: s = parse_audio(ch, &t->audio); break;
        case 0x6D80: s = parse_encodings(ch, &t->enc); break;
        default: break;
        }
        if (!ok) return Status::malformed;
        if (s != Status::ok) return s;
    }
    // number is 0 when no 0xD7 child gave one or when it gave 0; either way the entry is refused.
    return t->number ? Status::ok : Status::malformed;
}

}  // namespace

// Reads the whole element into memory and appends each usable entry to c.tracks. A bad entry costs
// only itself; running out of slots or memory ends the parse, with the tracks already counted left
// in c.
Status parse_tracks(FileCtx &c, const File &f, const Elem &e) {
    uint8_t *b = nullptr;
    Status s = read_body(f, e, uint64_t(c.file_size), &b);
    // Ownership is taken before s is looked at, so the early return releases the body too. The
    // private data and encoding settings are copied out, so they outlive it.
    Owned<uint8_t> body(b);
    if (s != Status::ok) return s;
    Children kids(b, e.size, e.pos);
    Child ch;
    while (kids.next(&ch) == Status::ok) {
        if (ch.id != 0xAE) continue;
        // The last slot is never filled: if kTrackSlots were 8, seven tracks would be stored and
        // the next entry would give malformed.
        if (c.track_slots + 1 >= kTrackSlots) return Status::malformed;
        // track_slots moves on only after success, so a dropped entry's slot is used again by the
        // next one.
        Track &t = c.tracks[c.track_slots];
        Status r = parse_entry(ch, &t);
        if (r == Status::nomem) {
            // This track is not counted in track_slots yet, so its buffers must be released here.
            free_track(t);
            return r;
        }
        if (r != Status::ok) {
            free_track(t);  // the track is dropped; the others keep their order
            continue;
        }
        ++c.track_slots;
    }
    return Status::ok;
}

// The comparison runs over the length of id, not of the literal, so a shortened id matches:
// V_MPEG4/ISO/A counts as V_MPEG4/ISO/AVC. A longer id does not match, nor does an empty one.
// begins works the other way round and accepts anything after the prefix.
bool codec_is(const char *id, const char *literal) {
    size_t n = std::strlen(id);
    return n > 0 && std::strncmp(id, literal, n) == 0 && n <= std::strlen(literal);
}

namespace {

bool begins(const char *id, const char *prefix) { return std::strncmp(id, prefix, std::strlen(prefix)) == 0; }

// The first character lands in the lowest byte: RV40 gives 0x30345652. The casts through uint8_t
// keep a character of 0x80 or more from being sign-extended over the other bytes.
uint32_t four(const char *s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

struct CodecRow {
    const char *prefix;
    uint32_t tag;  // 0: see codec_tag_of
};

// The first row whose prefix fits decides, so order matters: V_ and A_ catch what the rows above
// them let through, and a V_ row placed after V_ would never be reached. Subtitles have no such
// catch-all; an unlisted one runs off the end and gets 0.
const CodecRow kCodecs[] = {
    {"V_MS/VFW/FOURCC", 0},
    {"V_REAL/RV", 0},
    {"V_MPEG1", 0},
    {"V_MPEG2", 0},
    {"V_THEORA", fcc("THEO")},
    {"V_SNOW", fcc("SNOW")},
    {"V_MPEG4/ISO/ASP", fcc("MP4V")},
    {"V_MPEG4/ISO/AVC", fcc("AVC1")},
    {"V_MPEGH/ISO/HEVC", fcc("hev1")},
    {"V_VP8", fcc("VP80")},
    {"V_VP9", fcc("VP90")},
    {"V_", 0},
    {"A_AC3", 0x2000},
    {"A_MPEG/L3", 0x55},
    {"A_MPEG/L2", 0x50},
    {"A_MPEG/L1", 0x50},
    {"A_AAC", 0xFF},
    {"A_DTS", 0x2001},
    {"A_PCM/INT/LIT", 1},
    {"A_PCM/FLOAT/IEEE", 3},
    {"A_TTA1", 0x77A1},
    {"A_WAVPACK4", 0x5756},
    {"A_VORBIS", 0x2674F},
    {"A_FLAC", 0xF1AC},
    {"A_REAL", 0},
    {"A_MS/ACM", 0},
    {"A_OPUS", fcc("Opus")},
    {"A_", 0},
    {"S_TEXT/ASCII", 0},
    {"S_TEXT/UTF8", fcc("SSRT")},
    {"S_TEXT/SSA", fcc("SSSA")},
    {"S_TEXT/ASS", fcc("SASS")},
};

}  // namespace

// Returns the fixed tag of the first matching row. A row with tag 0 also ends the search, and the
// tag then comes from the private data or the id itself, or is 0.
uint32_t codec_tag_of(const Track &t) {
    const char *id = t.codec_id;
    for (const CodecRow &r : kCodecs) {
        if (!begins(id, r.prefix)) continue;
        if (r.tag) return r.tag;
        // Bytes 16 to 19 of a BITMAPINFOHEADER are biCompression, hence the minimum of 20.
        if (begins(id, "V_MS/VFW/FOURCC")) return t.priv_size >= 20 ? load_u32le(t.priv + 16) : 0;
        // A WAVEFORMATEX begins with its 16-bit wFormatTag, so two bytes are enough.
        if (begins(id, "A_MS/ACM")) return t.priv_size >= 2 ? load_u16le(t.priv) : 0;
        if (begins(id, "V_REAL/RV")) {
            size_t n = std::strlen(id);
            // V_REAL/RV40 has exactly 11 characters; indices 9 and 10 hold the 4 and the 0, giving
            // the tag RV40.
            if (n < 11) return 0;
            char s[4] = {'R', 'V', id[9], id[10]};
            return four(s);
        }
        // The four characters after the slash are the tag: A_REAL/COOK gives COOK. A shorter id
        // would not have four to read.
        if (begins(id, "A_REAL/")) return std::strlen(id) >= 11 ? four(id + 7) : 0;
        return 0;
    }
    return 0;
}

// The low two bits of the configuration record's length byte hold the size minus one: 0xFF gives
// 4. That byte is number 4 in an avcC and number 21 in an hvcC. 0 means another codec or a record
// too short to tell.
uint32_t nal_length_size(const Track &t) {
    if (codec_is(t.codec_id, "V_MPEG4/ISO/AVC") && t.priv_size > 5) return (t.priv[4] & 3u) + 1;
    if (codec_is(t.codec_id, "V_MPEGH/ISO/HEVC") && t.priv_size >= 23) return (t.priv[21] & 3u) + 1;
    return 0;
}

// The position in the table is the result, so the order is fixed. Only exact rates match: 44100
// gives 4, 44099 gives -1, and convert then builds no configuration.
int32_t aac_frequency_index(int32_t rate) {
    static const int32_t kRates[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                       24000, 22050, 16000, 12000, 11025, 8000};
    for (int32_t i = 0; i < 12; ++i)
        if (kRates[i] == rate) return i;
    return -1;
}

namespace {

// Output of a conversion: bytes are counted always and written while they fit.
struct Out {
    // Null for a measuring pass, in which len still grows but nothing is written.
    uint8_t *buf;
    uint32_t cap;
    uint32_t len = 0;
    bool overflow = false;
    void put(const uint8_t *p, uint32_t n) {
        uint32_t end;
        if (!add(len, n, &end)) {
            overflow = true;
            return;
        }
        // A piece that does not fit is left out whole, yet len moves on, so it ends as the size
        // needed.
        if (buf && end <= cap) std::memcpy(buf + len, p, n);
        len = end;
    }
    void nal(const uint8_t *p, uint32_t n) {
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        put(kStart, 4);
        put(p, n);
    }
};

// avcC or hvcC parameter sets as start-code units, through the core's
// converter: every SPS and PPS of an avcC;
// every non-empty unit of every hvcC array, a record cut inside an array
// ending with what came before. A record that cannot be read gives length 0.
void nal_config(bool hevc, const uint8_t *rec, uint32_t n, Out &o) {
    nal::Output out;
    // The converter writes behind what o already holds. In a measuring pass it gets a null buffer
    // and a capacity of 0.
    out.out = o.buf ? o.buf + o.len : nullptr;
    out.cap = o.buf && o.cap > o.len ? o.cap - o.len : 0;
    Status s;
    if (hevc) {
        nal::HevcRules rules;
        rules.parameter_sets_only = false;
        rules.skip_empty = true;
        rules.cut_ends = true;
        // At least the lengthSizeMinusOne byte, the array count and one array header.
        if (n < 27 || rec[22] == 0) {
            // overflow serves here for an unreadable record as well; format_data reports length 0
            // for both.
            o.overflow = true;
            return;
        }
        // The converter is handed the record from its length-size byte on, so the size shrinks by
        // the same 21 bytes.
        s = nal::hevc_config(rec + 21, n - 21, rules, out);
    } else {
        nal::AvcRules rules;
        rules.pps_optional = true;  // a record that ends after its SPS still gives them
        if (n < 8) {
            o.overflow = true;
            return;
        }
        s = nal::avc_config(rec, n, rules, out);
    }
    // Comparing against the room left below UINT32_MAX keeps the addition after it from wrapping.
    if (s != Status::ok || out.size > UINT32_MAX - o.len) {
        o.overflow = true;
        return;
    }
    o.len += uint32_t(out.size);
}

// MPEG-1 Layer III frame length from the first frame of the track.
Status mp3_config(FileCtx &c, uint32_t track, uint8_t *buf) {
    // The frame is found with a copy of the stream, so the caller's reading position does not
    // move. The copied pointers are cleared and self is redirected, so the copy works on its own
    // window and handle and not on those of the original.
    Stream tmp = c.streams[track];
    tmp.open = false;
    tmp.win.buf = nullptr;
    tmp.cues = nullptr;
    tmp.clusters = nullptr;
    tmp.self = &tmp;
    std::memset(buf, 0, 12);  // the bytes no frame gives are 0, never what the buffer held
    if (!tmp.fh.open(&c.io, KELOFF_OPEN_HEADER)) return Status::io;
    tmp.win.buf = static_cast<uint8_t *>(kl::alloc(kWindowBytes));
    Status st = tmp.win.buf ? Status::ok : Status::nomem;
    uint8_t head[4] = {0, 0, 0, 0};
    // Each step runs only while st is ok instead of returning early, so every path after the open
    // reaches the release of the window and the close below.
    if (st == Status::ok) st = parse_cluster(tmp, c.first_cluster.start, &tmp.cluster);
    if (st == Status::ok) {
        tmp.seek_pending = tmp.need_key = tmp.has_pending = false;
        tmp.type = 0;  // no subtitle stop, no key-frame rule
        Block b;
        bool stopped = false;
        st = next_block(tmp, &b, false, &stopped);
        if (st == Status::ok) st = block_lacing(tmp, b);
        if (st == Status::ok) st = read_lace(tmp, b.data_pos, 0, head, 4);
    }
    kl::free(tmp.win.buf);
    tmp.fh.close();
    // A failed read or allocation is the caller's to see; a track without a
    // readable first frame keeps the length 12 and nothing more.
    if (st == Status::nomem || st == Status::io) return st;
    if (st != Status::ok) return Status::ok;
    static const uint32_t kBitrate[16] = {0,      32000,  40000,  48000,  56000,  64000,  80000,  96000,
                                          112000, 128000, 160000, 192000, 224000, 256000, 320000, 0};
    static const uint32_t kRate[4] = {44100, 48000, 32000, 0};
    buf[0] = 1;
    buf[1] = 0;
    std::memset(buf + 2, 0, 4);
    uint32_t rate = kRate[(head[2] >> 2) & 3];
    // Rate index 3 has no rate and would divide by zero; bytes 6 and 7 then stay 0.
    if (rate) {
        // With 0x90 as the third header byte, the bitrate is 128000 and the rate 44100: 144 *
        // 128000 / 44100 is 417, stored as A1 01. The padding bit, as in 0x92, makes it 418. The
        // largest product, 144 * 320000, fits in 32 bits.
        uint32_t len = 144 * kBitrate[head[2] >> 4] / rate + ((head[2] >> 1) & 1);
        buf[6] = uint8_t(len);
        buf[7] = uint8_t(len >> 8);
    }
    return Status::ok;
}

}  // namespace

namespace {

// The configuration bytes of a track other than MP3 into o; false when
// the track has none.
bool convert(const Track &t, Out &o) {
    const char *id = t.codec_id;
    switch (t.type) {
    case SMKVD_TRACK_AUDIO:
        if (codec_is(id, "A_MS/ACM")) {
            // The 18 bytes of the WAVEFORMATEX are skipped so that only the extra data after it is
            // given; anything shorter is passed on whole.
            if (t.priv_size < 18) o.put(t.priv, t.priv_size);
            else o.put(t.priv + 18, t.priv_size - 18);
        } else if (begins(id, "A_AAC") && t.priv_size < 2) {
            // No AudioSpecificConfig in the file: an AAC LC one from the
            // sampling frequency and channels.
            int32_t index = aac_frequency_index(t.audio.rate);
            if (index >= 0) {
                // Five bits of object type (2, AAC LC), four of frequency index and four of
                // channels, so the index straddles both bytes. 44100 Hz stereo has index 4 and
                // gives 12 10; 48000 Hz stereo has index 3 and gives 11 90.
                uint8_t asc[2] = {uint8_t(0x10 | (index >> 1)),
                                  uint8_t(((index & 1) << 7) | ((t.audio.channels & 15u) << 3))};
                o.put(asc, 2);
            }
        } else {
            o.put(t.priv, t.priv_size);
        }
        return true;
    case SMKVD_TRACK_SUBTITLE: {
        uint32_t tag = codec_tag_of(t);
        // Only the two SSA kinds have a configuration, their private data; other subtitles report
        // none.
        if (tag != fcc("SSSA") && tag != fcc("SASS")) return false;
        o.put(t.priv, t.priv_size);
        return true;
    }
    case SMKVD_TRACK_VIDEO:
        if (codec_is(id, "V_MPEG4/ISO/AVC")) {
            nal_config(false, t.priv, t.priv_size, o);
        } else if (codec_is(id, "V_MPEGH/ISO/HEVC")) {
            // Below 23 bytes the track counts as having no configuration. From 23 to 26 nal_config
            // refuses the record, which gives length 0 with *has still true.
            if (t.priv_size < 23) return false;
            nal_config(true, t.priv, t.priv_size, o);
        } else if (codec_is(id, "V_MS/VFW/FOURCC")) {
            // The bytes after the 40-byte BITMAPINFOHEADER, when there are any.
            if (t.priv_size <= 40) return false;
            o.put(t.priv + 40, t.priv_size - 40);
        } else {
            o.put(t.priv, t.priv_size);
        }
        return true;
    default: return false;
    }
}

}  // namespace

// Meant for two calls: with a null buf only the length needed comes back in *len; with a buffer,
// *len is its capacity going in and the length coming out. Having no configuration, or too small a
// buffer, is reported through *has and *fits with an ok status.
Status format_data(FileCtx &c, uint32_t track, uint8_t *buf, uint32_t *len, bool *has, bool *fits) {
    const Track &t = c.tracks[track];
    // The capacity has to be saved here, because *len is overwritten with the result before the
    // two are compared.
    uint32_t cap = buf ? *len : 0;
    *has = true;
    *fits = true;
    // MP3 is handled apart because its bytes come from the first frame and not from the private
    // data. The length is a constant 12, so asking for it reads nothing from the file.
    if (t.type == SMKVD_TRACK_AUDIO && codec_is(t.codec_id, "A_MPEG/L3")) {
        *len = 12;
        if (!buf) return Status::ok;
        if (cap < 12) {
            *fits = false;
            return Status::ok;
        }
        return mp3_config(c, track, buf);
    }
    // The first pass has no buffer and only measures, so buf is left untouched when the result
    // turns out not to fit.
    Out m{nullptr, 0};
    if (!convert(t, m)) {
        *has = false;
        return Status::ok;
    }
    uint32_t n = m.overflow ? 0 : m.len;
    *len = n;
    if (!buf) return Status::ok;
    // *len already holds the size needed, so the caller can come back with a larger buffer.
    if (n > cap) {
        *fits = false;
        return Status::ok;
    }
    Out o{buf, cap};
    // The result can be ignored: the same track returned true in the measuring pass, and n is
    // known to fit.
    if (n) convert(t, o);
    return Status::ok;
}

}  // namespace kl::mkv
