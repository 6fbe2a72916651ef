// Track records: the box handlers that fill the track under construction,
// the codec configuration conversions, and commit / release / copy.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "core/nal.h"
#include "formats/mp4/context.h"

namespace kl::mp4 {

namespace {

constexpr uint32_t kVide = fcc("vide"), kSoun = fcc("soun"), kText = fcc("text"), kSbtl = fcc("sbtl");

bool is_media_handler(uint32_t h) { return h == kVide || h == kSoun || h == kText || h == kSbtl; }

// Position, or -1.
int64_t here(File &f) { return f.pos(); }

// Bytes from the current position to the box end (0 when past it).
uint64_t left_in(File &f, const Box &b) {
    int64_t p = here(f);
    return p < 0 || uint64_t(p) >= b.limit ? 0 : b.limit - uint64_t(p);
}

void set_config(Track &t, uint8_t *bytes, uint32_t len) {
    kl::free(t.config);
    t.config = bytes;
    t.config_len = bytes ? len : 0;
}

// Peeks the next child of a sample entry; a child whose type is not in
// `keep` is stepped over (to the entry's end when it claims to run past it).
int32_t skip_unkept_child(File &f, const Box &entry, std::initializer_list<const char *> keep) {
    int64_t pos = here(f);
    if (pos < 0) return -1;
    if (uint64_t(pos) + 8 > entry.end) return 0;
    Box child;
    Status st = read_element(f, Form::iso, uint64_t(pos), entry.end, &child);
    if (st == Status::end) return -1;
    for (const char *k : keep)
        if (child.id == load_u32le(reinterpret_cast<const uint8_t *>(k))) return f.setpos(pos) ? 0 : -1;
    uint64_t end = st != Status::ok || child.overruns(entry.end) ? entry.end : child.end;
    return f.setpos(int64_t(end)) ? 0 : -1;
}

// Parameter sets in start-code form become the track's configuration: 0
// done or malformed (no configuration); no memory fails create.
int32_t config_from(Ctx &c, Track &t, Status st, uint8_t *out, std::size_t size, uint32_t nal) {
    if (st == Status::nomem) return no_memory(c);
    if (st != Status::ok) return 0;
    set_config(t, out, uint32_t(size));
    t.nal_length_size = nal;
    t.handler = kVide;
    return 0;
}

int32_t hevc_config(Ctx &c, File &f, const Box &b, uint32_t skip) {
    Track *t = c.building;
    if (!t) return 0;
    uint32_t n;
    Owned<uint8_t> p(read_payload(c, f, b, &n));
    if (!p) return -1;
    uint8_t *out = nullptr;
    std::size_t size = 0;
    uint32_t nal = 0;
    if (n < skip) return 0;  // malformed: no configuration
    Status st = nal::hevc_config_alloc(p.get() + skip, n - skip, nal::HevcRules{}, &out, &size, &nal);
    return config_from(c, *t, st, out, size, nal);
}

// Reads a table box's count and where its entries start; unless the table
// holds no entries (`bounded` false), the count is bounded by what the box
// holds, so entries are never read from beyond it.
int32_t table_box(File &f, const Box &b, Table &t, uint32_t entry_size, bool bounded = true) {
    uint8_t p[4];
    if (!f.read_exact(p, 4)) return -1;
    t.count = load_u32be(p);
    int64_t pos = here(f);
    if (pos < 0) return -1;
    t.pos = uint64_t(pos);
    t.entry_size = entry_size;
    uint64_t room = left_in(f, b) / entry_size;
    if (bounded && t.count > room) t.count = uint32_t(room);
    return 0;
}

}  // namespace

int32_t can_append(const Ctx &c, uint32_t handler) {
    if (handler == fcc("url ") || handler == fcc("alis")) return c.track_count <= 31 ? 0 : -1;
    if (c.track_count > 31) return -1;
    if (handler == kVide) return c.video_count < kMaxPerKind ? 0 : -1;
    if (handler == kSoun) return c.audio_count < kMaxPerKind ? 0 : -1;
    if (handler == kText || handler == kSbtl) return c.text_count < kMaxPerKind ? 0 : -1;
    return -1;
}

namespace {

bool valid(const Ctx &c, const Track &t) {
    if ((t.stco.entry_size != 4 && t.stco.entry_size != 8) || t.stco.entry_size != t.stco_entry_size) return false;
    if (t.stsc.pos == 0 || t.stco.pos == 0 || t.stts.pos == 0 || t.stsz.pos == 0) return false;
    if (!is_media_handler(t.handler) || t.timescale < 1) return false;
    if (t.sync_count && !t.sync) return false;
    if (c.fragmented || c.has_mvex) return true;  // empty tables: the samples may be in fragments
    return t.stsz.count && t.stsc.count && t.stts.count && t.stco.count;
}

void adjust_codec(Track &t) {
    if (!t.has_dcr) return;
    uint32_t oti = t.dcr.object_type;
    if (t.handler == kVide) {
        if (oti == 0x20) t.codec = fcc("m4s2");
        if (oti == 0x21) t.codec = fcc("avc1");
    } else if (t.handler == kSoun) {
        if (oti == 0x40 || oti == 0x66 || oti == 0x67 || oti == 0x68) t.codec = kCodecAac;
        if (oti == 0x69 || oti == 0x6B) t.codec = kCodecMp3;
        if (oti == 0xE1) t.codec = fcc("sqcp");
    }
}

}  // namespace

void release(Track &t) {
    kl::free(t.config);
    kl::free(t.sync);
    kl::free(t.tfra);
    kl::free(t.sidx);
    std::memset(static_cast<void *>(&t), 0, sizeof t);
}

bool copy_track(Track &dst, const Track &src) {
    std::memcpy(static_cast<void *>(&dst), &src, sizeof dst);
    dst.config = nullptr;
    dst.sync = nullptr;
    dst.tfra = nullptr;
    dst.sidx = nullptr;
    if (!copy_tables(dst, src)) return release(dst), false;
    if (src.config) {
        dst.config = static_cast<uint8_t *>(kl::alloc(src.config_len ? src.config_len : 1));
        if (!dst.config) return release(dst), false;
        std::memcpy(dst.config, src.config, src.config_len);
    }
    if (src.sync) {
        dst.sync = kl::alloc_array<uint32_t>(src.sync_count ? src.sync_count : 1);
        if (!dst.sync) return release(dst), false;
        std::memcpy(dst.sync, src.sync, size_t(src.sync_count) * 4);
    }
    return true;
}

namespace {

// Room for one more track record: the block doubles (from 2, up to the
// limit), its records moved over.
bool track_room(Ctx &c) {
    if (c.track_count < c.track_capacity) return true;
    if (c.track_capacity >= kMaxTracks) return false;
    const uint32_t cap = c.track_capacity ? (2 * c.track_capacity < kMaxTracks ? 2 * c.track_capacity : kMaxTracks) : 2;
    auto *p = static_cast<Track *>(kl::alloc(sizeof(Track) * cap));
    if (!p) return false;
    if (c.track_count) std::memcpy(static_cast<void *>(p), c.tracks, sizeof(Track) * c.track_count);
    kl::free(c.tracks);
    c.tracks = p;
    c.track_capacity = cap;
    return true;
}

}  // namespace

void commit(Ctx &c) {
    Track *t = c.building;
    if (!t) return;
    c.building = nullptr;
    if (can_append(c, t->handler) == 0 && valid(c, *t)) {
        if (!track_room(c)) {
            release(*t);
            kl::free(t);
            fail(c, Status::nomem);
            return;
        }
        adjust_codec(*t);
        t->stsc.entry_size = 12;
        t->stts.entry_size = 8;
        t->stsz.entry_size = 4;
        if (t->handler == kVide) ++c.video_count;
        else if (t->handler == kSoun) ++c.audio_count;
        else ++c.text_count;
        t->index = c.track_count;
        std::memcpy(static_cast<void *>(&c.tracks[c.track_count++]), t, sizeof *t);
        kl::free(t);  // its buffers now belong to the copy
        return;
    }
    release(*t);
    kl::free(t);
}

// A file whose brands do not say it is fragmented but whose "moov" has a
// movie-extends box: when every track's tables are empty and fragments
// follow, its samples are in the fragments and it is read as a fragmented
// file. Otherwise it is an ordinary file, and the empty tracks that were
// kept for the case go as they would have.
//
// A file whose brands say fragmented ("dash", "piff") but that holds no
// fragment is read as an ordinary file when its tables hold samples (a
// plain file given the brand, a protected plain file).
void settle_fragments(Ctx &c) {
    bool all_empty = c.track_count > 0;
    for (uint32_t i = 0; i < c.track_count; ++i)
        if (c.tracks[i].stsz.count) all_empty = false;
    if (c.fragmented && c.first_moof == 0 && !all_empty && c.track_count) {
        c.fragmented = 0;
        c.fragment_kind = kFragmentNone;
    } else {
        if (c.fragmented || !c.has_mvex) return;
        if (all_empty && c.first_moof) {
            c.fragmented = 1;
            c.fragment_kind = kFragmentDash;  // the standard fragment boxes
            return;
        }
        if (c.first_moof) {
            // Samples in the tables and fragments after them (fragmenting
            // without an empty "moov", crash-safe recorders): every track
            // stays, each reads its tables, then the fragments.
            c.mixed = true;
            return;
        }
    }
    c.has_mvex = false;
    uint32_t kept = 0;
    c.video_count = c.audio_count = c.text_count = 0;
    for (uint32_t i = 0; i < c.track_count; ++i) {
        Track &t = c.tracks[i];
        if (!valid(c, t)) {
            release(t);
            continue;
        }
        if (t.handler == kVide) ++c.video_count;
        else if (t.handler == kSoun) ++c.audio_count;
        else ++c.text_count;
        if (kept != i) std::memcpy(static_cast<void *>(&c.tracks[kept]), &t, sizeof t);
        c.tracks[kept].index = kept;
        ++kept;
    }
    c.track_count = kept;  // those after it moved away or released: records past the count are not read
}

// ---- track and media headers ----------------------------------------------

int32_t on_trak(Ctx &c, File &f, const Box &b) {
    commit(c);
    if (c.track_count > 31) return f.setpos(int64_t(b.end)) ? 0 : -1;
    c.trak_end = b.end;
    c.building = alloc_zeroed<Track>();
    return c.building ? 0 : no_memory(c);
}

int32_t on_tkhd(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[92];
    uint32_t n = b.version == 1 ? 92 : 80;
    if (!f.read_exact(p, int32_t(n))) return -1;
    Cursor r(p, n);
    r.skip(b.version == 1 ? 16 : 8);
    t->track_id = r.u32be();
    r.skip(4);
    uint64_t duration = versioned_duration(r, b.version);
    r.skip(16);  // reserved, layer, alternate group, volume, reserved
    r.bytes(t->matrix, 36);
    t->timescale = c.movie_timescale ? c.movie_timescale : 1;
    t->duration = conv_time(duration, t->timescale);
    return 0;
}

int32_t on_mdhd(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[32];
    uint32_t n = b.version == 1 ? 32 : 20;
    if (!f.read_exact(p, int32_t(n))) return -1;
    Cursor r(p, n);
    r.skip(b.version == 1 ? 16 : 8);
    uint32_t ts = r.u32be();
    uint64_t duration = versioned_duration(r, b.version);
    t->timescale = ts ? ts : 1;
    t->duration = conv_time(duration, t->timescale);
    t->language = r.u16be();
    return 0;
}

int32_t on_hdlr(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[20];
    if (!f.read_exact(p, 20)) return -1;
    uint32_t type = load_u32le(p + 4);
    if (can_append(c, type) != 0) {
        if (t->handler == kText || t->handler == kSoun || t->handler == kVide || t->handler == kSbtl) return 0;
        c.building = nullptr;
        release(*t);
        kl::free(t);
        return f.setpos(int64_t(c.trak_end)) ? 0 : -1;
    }
    if (t->handler != kText && t->handler != kSoun && t->handler != kVide) t->handler = type;
    uint64_t n = b.payload > 20 ? b.payload - 20 : 0;
    if (n > 255) n = 255;
    if (!f.read_exact(t->name, int32_t(n))) return -1;
    t->name[n] = 0;
    return 0;
}

int32_t on_stbl(Ctx &c, File &, const Box &b) {
    if (!c.building) return 0;
    c.building->stbl_start = b.start;
    c.building->stbl_size = b.size;
    return 0;
}

// ---- sample descriptions ---------------------------------------------------

int32_t on_stsd(Ctx &c, File &f, const Box &) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[4];
    if (!f.read_exact(p, 4)) return -1;
    uint32_t count = load_u32be(p);
    t->entry_capacity = count < kMaxSampleEntries ? count : kMaxSampleEntries;
    t->entries_read = 0;
    return 0;
}

// The common start of a sample entry: the track's kind and codec, then the
// fixed fields, read even beyond the kept entries so the walk goes on at
// the entry's children, and kept while the capacity lasts.
int32_t sample_entry(Track &t, File &f, const Box &b, uint32_t handler, uint32_t encrypted_type,
                     EntryKind kind, uint8_t *p, uint32_t n) {
    t.handler = handler;
    if (b.id == encrypted_type) t.encrypted = 1;
    t.codec = b.id;
    if (!f.read_exact(p, int32_t(n))) return -1;
    if (t.entries_read < t.entry_capacity) {
        SampleEntry &e = t.entries[t.entries_read++];
        e.kind = kind;
        std::memset(e.bytes, 0, sizeof e.bytes);
        std::memcpy(e.bytes, p, n);
    }
    return 0;
}

int32_t on_visual(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[kVisualEntryBytes];
    if (sample_entry(*t, f, b, kVide, fcc("encv"), EntryKind::visual, p, kVisualEntryBytes) != 0) return -1;
    return skip_unkept_child(f, b, {"uuid", "hvcC", "dvc1", "avcC", "colr", "pasp", "esds", "fiel", "mjht", "mjpt"});
}

// QuickTime sound descriptions (version 1 and 2) carry their "esds" inside
// a "wave" box, which the walk would step over: its "esds" is read here.
int32_t read_wave(Ctx &c, File &f, const Box &entry) {
    int64_t pos = here(f);
    if (pos < 0) return -1;
    if (uint64_t(pos) + 8 > entry.end) return 0;
    Box wave;
    Status st = read_element(f, Form::iso, uint64_t(pos), entry.end, &wave);
    if (st == Status::end) return -1;
    if (st != Status::ok || wave.id != fcc("wave") || wave.overruns(entry.end)) return f.setpos(pos) ? 0 : -1;
    // Each child is at least a header long, so the look ends.
    for (uint64_t at = wave.data(); at + 12 <= wave.end;) {
        Box child;
        if (!f.setpos(int64_t(at))) return -1;
        st = read_element(f, Form::iso, at, wave.end, &child);
        if (st == Status::end) return -1;
        if (st != Status::ok || child.overruns(wave.end)) break;
        if (child.id == fcc("esds")) {
            if (read_full_box(f, &child) != Status::ok) break;
            if (child.limit > entry.limit) child.limit = entry.limit;
            if (on_esds(c, f, child) != 0) return -1;
            break;
        }
        at = child.end;
    }
    return f.setpos(int64_t(wave.end)) ? 0 : -1;
}

int32_t on_audio(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[kAudioEntryBytes];
    if (sample_entry(*t, f, b, kSoun, fcc("enca"), EntryKind::audio, p, kAudioEntryBytes) != 0) return -1;
    // QuickTime's sound descriptions of version 1 and 2 carry 16 and 36
    // more bytes before their children: in files of the "qt" brand and in
    // files with no "ftyp" at all (QuickTime's own before the brands, and
    // cameras that still write them so).
    if (c.brand_qt || !c.ftyp_seen) {
        uint16_t version = load_u16be(p + 8);
        uint32_t extra = version == 1 ? 16 : version == 2 ? 40 : 0;
        uint8_t drop[40];
        if (extra && !f.read_exact(drop, int32_t(extra))) return -1;
    }
    int32_t rc = read_wave(c, f, b);
    if (rc != 0) return rc;
    return skip_unkept_child(f, b, {"dac3", "dec3", "wfex", "uuid", "esds"});
}

int32_t on_tx3g(Ctx &c, File &f, const Box &b) {
    if (c.building) {
        c.building->codec = fcc("tx3g");
        c.building->handler = kText;
    }
    return f.setpos(int64_t(b.end)) ? 0 : -1;
}

int32_t on_frma(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t || (t->codec != fcc("encv") && t->codec != fcc("enca"))) return f.setpos(int64_t(b.end)) ? 0 : -1;
    uint8_t p[4];
    if (!f.read_exact(p, 4)) return -1;
    t->codec = load_u32le(p);
    return 0;
}

int32_t on_schm(Ctx &c, File &f, const Box &) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[8];
    if (!f.read_exact(p, 8)) return -1;
    t->scheme = load_u32le(p);
    t->scheme_version = load_u32be(p + 4);
    return 0;
}

// The edit list: the initial empty edits (media time -1) delay the
// presentation, the first edit with media makes it start at that media
// time. Only the entries up to that one are read (at most 64).
int32_t on_elst(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t || t->has_edits) return 0;
    uint32_t count;
    if (!f.read_u32be(&count)) return -1;
    const uint32_t each = b.version == 1 ? 20 : 12;
    int64_t pos = f.pos();
    if (pos < 0) return fail(c, Status::io);
    const uint64_t left = uint64_t(pos) < b.limit ? b.limit - uint64_t(pos) : 0;
    if (uint64_t(count) * each > left) count = uint32_t(left / each);  // the entries in the box
    uint64_t delay = 0;
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        uint8_t e[20];
        if (!f.read_exact(e, int32_t(each))) return -1;
        Cursor r(e, each);
        const uint64_t segment = versioned(r, b.version);
        const int64_t media = b.version == 1 ? int64_t(r.u64be()) : int64_t(int32_t(r.u32be()));
        if (media == -1) {
            delay = sat_add(delay, segment);
            continue;
        }
        if (media < 0) break;  // no other negative time is defined
        t->has_edits = true;
        t->edit_media_time = media;
        t->edit_delay = conv_time(delay, c.movie_timescale);
        break;
    }
    return 0;
}

int32_t on_evrc(Ctx &c, File &, const Box &) {
    if (c.building) {
        c.building->handler = kSoun;
        c.building->codec = fcc("evrc");
    }
    return 0;
}

// ---- codec configuration ---------------------------------------------------

int32_t on_avcc(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint32_t n;
    Owned<uint8_t> p(read_payload(c, f, b, &n));
    if (!p) return -1;
    uint8_t *out = nullptr;
    std::size_t size = 0;
    uint32_t nal = 0;
    Status st = nal::avc_config_alloc(p.get(), n, nal::AvcRules{}, &out, &size, &nal);
    return config_from(c, *t, st, out, size, nal);
}

int32_t on_hvcc(Ctx &c, File &f, const Box &b) { return hevc_config(c, f, b, 21); }
int32_t on_smhc(Ctx &c, File &f, const Box &b) { return hevc_config(c, f, b, 0); }

int32_t on_raw_config(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint32_t n;
    uint8_t *p = read_payload(c, f, b, &n);
    if (!p) return -1;
    set_config(*t, p, n);
    return 0;
}

int32_t on_dvc1(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    if (b.payload == 0) return 0;
    return on_raw_config(c, f, b);
}

int32_t on_wfex(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t || b.payload < 18) return 0;
    uint32_t n;
    uint8_t *p = read_payload(c, f, b, &n);
    if (!p) return -1;
    if (n < 18) {
        kl::free(p);
        return 0;
    }
    t->codec = load_u16le(p);
    set_config(*t, p, n);
    return 0;
}

int32_t on_esds(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint32_t n;
    Owned<uint8_t> p(read_payload(c, f, b, &n));
    if (!p) return -1;
    Cursor r(p.get(), n);
    DecoderConfig dcr{};
    bool has_dcr = false;
    const uint8_t *dsi = nullptr;
    uint32_t dsi_len = 0;
    while (r.remaining() > 0) {
        uint8_t tag = r.u8();
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t v = r.u8();
            size = size << 7 | (v & 0x7F);
            if (v < 0x80) break;
        }
        if (!r.ok() || size > r.remaining()) return -1;  // malformed: nothing kept
        if (tag == 3) {
            r.skip(2);
            uint8_t flags = r.u8();
            if (flags & 0x80) r.skip(2);
            if (flags & 0x40) r.skip(r.u8());
            if (flags & 0x20) r.skip(2);
        } else if (tag == 4) {
            dcr.object_type = r.u8();
            uint8_t st = r.u8();
            dcr.stream_type = st >> 2;
            dcr.upstream = (st >> 1) & 1;
            dcr.buffer_size_db = r.u24be();
            dcr.max_bitrate = r.u32be();
            dcr.avg_bitrate = r.u32be();
            has_dcr = true;
        } else if (tag == 5) {
            dsi = r.here();
            dsi_len = size;
            r.skip(size);
        } else {
            break;
        }
        if (!r.ok()) return -1;
    }
    if (dsi && dsi_len >= 5 && dsi[dsi_len - 4] == 0 && dsi[dsi_len - 3] == 0 && dsi[dsi_len - 2] == 1 &&
        dsi[dsi_len - 1] <= 0x31) {
        // A start code at the very end (video object 00..1F, video object
        // layer 20..2F) with no header after it: short-header video.
        t->codec = fcc("h263");
        t->has_dcr = false;
        set_config(*t, nullptr, 0);
        return 0;
    }
    if (has_dcr) {
        t->dcr = dcr;
        t->has_dcr = true;
        t->max_sample_size = dcr.buffer_size_db;
    }
    if (dsi) {
        uint8_t *copy = static_cast<uint8_t *>(kl::alloc(dsi_len ? dsi_len : 1));
        if (!copy) return no_memory(c);
        std::memcpy(copy, dsi, dsi_len);
        set_config(*t, copy, dsi_len);
    }
    return 0;
}

int32_t on_svmi(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[6];
    if (!f.read_exact(p, 6)) return -1;
    t->composition = p[0];
    t->left_first = p[1];
    t->stereo_changes = load_u32be(p + 2);
    uint64_t changes = uint64_t(t->stereo_changes) * 5;
    if (changes > left_in(f, b) || !f.skip(int64_t(changes))) return -1;
    if (t->left_first > 1) return -1;
    if (!c.brand_ss01) return 0;
    uint8_t x, y;
    switch (t->composition) {
    case 0:
    case 5: x = 0x81, y = t->left_first ? 0x81 : 0x82; break;
    case 4:
    case 6: x = 0x82, y = t->left_first ? 0x01 : 0x02; break;
    default: return 0;
    }
    const uint8_t sei[14] = {0, 0, 0, 1, 0x06, 0x2D, 0x07, x, y, 0, 0, 0, 0x02, 0x80};
    std::memcpy(t->sei, sei, 14);
    t->sei_len = 14;
    return 0;
}

// ---- sample tables -----------------------------------------------------------

int32_t on_stts(Ctx &c, File &f, const Box &b) { return c.building ? table_box(f, b, c.building->stts, 8) : 0; }
int32_t on_stsc(Ctx &c, File &f, const Box &b) { return c.building ? table_box(f, b, c.building->stsc, 12) : 0; }
int32_t on_ctts(Ctx &c, File &f, const Box &b) {
    if (!c.building || c.building->ctts.pos) return 0;  // the first one counts
    return table_box(f, b, c.building->ctts, 8);
}

int32_t on_stco(Ctx &c, File &f, const Box &b) {
    if (!c.building) return 0;
    c.building->stco_entry_size = 4;
    return table_box(f, b, c.building->stco, 4);
}

int32_t on_co64(Ctx &c, File &f, const Box &b) {
    if (!c.building) return 0;
    c.building->stco_entry_size = 8;
    return table_box(f, b, c.building->stco, 8);
}

int32_t on_stsz(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    uint8_t p[4];
    if (!f.read_exact(p, 4)) return -1;
    t->constant_size = load_u32be(p);
    // With a constant size no entries follow and the count stands as given.
    return table_box(f, b, t->stsz, 4, t->constant_size == 0);
}

int32_t on_stss(Ctx &c, File &f, const Box &b) {
    Track *t = c.building;
    if (!t) return 0;
    if (t->sync) return -1;  // one per track
    uint8_t p[4];
    if (!f.read_exact(p, 4)) return -1;
    uint32_t count = load_u32be(p);
    if (count == 0) return 0;
    // Bounded by the box, so a huge count in a small file allocates nothing.
    if (count >= (1u << 30) || uint64_t(count) * 4 > left_in(f, b)) return -1;
    uint32_t *sync = alloc_array<uint32_t>(count);
    if (!sync) return no_memory(c);
    if (!f.read_exact(sync, int32_t(count * 4))) {
        kl::free(sync);
        return -1;
    }
    // Sample numbers are 1-based: an entry of 0 names no sample and is left out.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = load_u32be(reinterpret_cast<uint8_t *>(sync + i));
        if (n) sync[kept++] = n - 1;
    }
    if (kept == 0) {
        kl::free(sync);
        return 0;  // as a table of no entries
    }
    t->sync = sync;
    t->sync_count = kept;
    t->has_sync = true;
    return 0;
}

}  // namespace kl::mp4
