// The EBML header, the Segment's top-level walk, SeekHead jumps, segment
// information, tags, attachments and chapters.
#include <cstring>

#include "core/alloc.h"
#include "core/checked.h"
#include "formats/mkv/context.h"

namespace kl::mkv {

namespace {

constexpr uint32_t kMaxSeekHeadDepth = 2;  // a SeekHead may name one more SeekHead
constexpr uint32_t kTagGrowth = 20;

Status parse_ebml_header(FileCtx &c, const File &f, const Elem &e) {
    Owned<uint8_t> body;
    uint8_t *b = nullptr;
    Status s = read_body(f, e, uint64_t(c.file_size), &b);
    // The block gets its owner before the status is looked at, so every return below frees it.
    body.reset(b);
    // An io status stays io only when the file itself reports a failure; a header that merely runs
    // past the file's end is malformed.
    if (s != Status::ok) return s == Status::nomem || f.failed() ? s : Status::malformed;
    Children kids(b, e.size, e.pos);
    Child ch;
    while ((s = kids.next(&ch)) == Status::ok) {
        // An empty child leaves the field at the value it already has.
        if (ch.size == 0) continue;
        uint64_t v = 0;
        uint32_t *field = nullptr;
        switch (ch.id) {
        case 0x4286: field = &c.ebml_version; break;
        case 0x42F7: field = &c.ebml_read_version; break;
        case 0x42F2: field = &c.max_id_length; break;
        case 0x42F3: field = &c.max_size_length; break;
        case 0x4287: field = &c.doctype_version; break;
        case 0x4285: field = &c.doctype_read_version; break;
        case 0x4282:
            // A longer DocType fails the header instead of being cut, unlike the strings in
            // parse_info.
            if (ch.size > 11) return Status::malformed;
            child_string(ch, c.doctype, sizeof c.doctype);
            continue;
        default: continue;
        }
        // Only the number fields get here, with field set; the DocType and other IDs have already
        // gone on to the next child.
        if (!child_uint(ch, &v)) return Status::malformed;
        *field = uint32_t(v);
    }
    return s == Status::end ? Status::ok : Status::malformed;
}

Status parse_info(FileCtx &c, const File &f, const Elem &e) {
    uint8_t *b = nullptr;
    Status s = read_body(f, e, uint64_t(c.file_size), &b);
    Owned<uint8_t> body(b);
    if (s != Status::ok) return s;
    Children kids(b, e.size, e.pos);
    Child ch;
    while ((s = kids.next(&ch)) == Status::ok) {
        if (ch.size == 0) continue;
        uint64_t v = 0;
        double d = 0;
        switch (ch.id) {
        // At most 16 bytes are taken; a shorter UID fills the front and leaves the remaining bytes
        // as they were.
        case 0x73A4: std::memcpy(c.segment_uid, ch.data, ch.size < 16 ? size_t(ch.size) : 16); break;
        case 0x3C83AB: std::memcpy(c.prev_uid, ch.data, ch.size < 16 ? size_t(ch.size) : 16); break;
        case 0x3E83BB: std::memcpy(c.next_uid, ch.data, ch.size < 16 ? size_t(ch.size) : 16); break;
        case 0x7384: child_string(ch, c.segment_filename, kTextBytes); break;
        case 0x3CB923: child_string(ch, c.prev_filename, kTextBytes); break;
        case 0x3EB923: child_string(ch, c.next_filename, kTextBytes); break;
        case 0x7BA9: child_string(ch, c.title, kTextBytes); break;
        case 0x4D80: child_string(ch, c.muxing_app, kTextBytes); break;
        case 0x5741: child_string(ch, c.writing_app, kTextBytes); break;
        case 0x2AD7B1:
            if (!child_uint(ch, &v)) return Status::malformed;
            c.timecode_scale = uint32_t(v);
            break;
        case 0x4461:
            if (!child_uint(ch, &v)) return Status::malformed;
            // The date is a signed count of nanoseconds from the start of 2001, so an 8-byte value
            // before then turns negative in this cast.
            c.date_utc = int64_t(v);
            break;
        case 0x4489:
            // The range is tested before the cast because converting a double that does not fit is
            // undefined. Sizes other than 4 and 8 leave the duration alone.
            if (be_float(ch.data, size_t(ch.size), &d)) {
                // Truncated toward zero; NaN, negative and huge values give 0.
                c.duration = d >= 1.0 && d < 18446744073709551616.0 ? uint64_t(d) : 0;
                // A Duration that could be read is thus at least one tick: 0.7 truncates to 0 and
                // is stored as 1.
                if (c.duration == 0) c.duration = 1;
            }
            break;
        default: break;
        }
    }
    if (s != Status::end) return Status::malformed;
    // Done after the loop, so it covers a scale that is absent, empty or given as 0. The default
    // is 1 ms per tick; with 0 every cue time and the duration would come out as 0.
    if (c.timecode_scale == 0) c.timecode_scale = 1000000;
    return Status::ok;
}

Status add_simple_tag(FileCtx &c, const Child &st) {
    // A full list moves to a block 20 entries larger. The old one is freed only after the copy, so
    // on nomem the list is still whole.
    if (c.simple_tag_count == c.simple_tag_cap) {
        uint32_t cap = c.simple_tag_cap + kTagGrowth;
        SimpleTag *n = alloc_array<SimpleTag>(cap);
        if (!n) return Status::nomem;
        if (c.simple_tags) std::memcpy(n, c.simple_tags, sizeof(SimpleTag) * c.simple_tag_count);
        kl::free(c.simple_tags);
        c.simple_tags = n;
        c.simple_tag_cap = cap;
    }
    SimpleTag &t = c.simple_tags[c.simple_tag_count];
    // A slot may hold text from an earlier Tags element that failed, since visit resets only the
    // count.
    std::memset(&t, 0, sizeof t);
    Children kids(st.data, st.size, st.pos);
    Child ch;
    Status s;
    // An invalid child ends this tag but keeps what was read before it. SimpleTags nested inside
    // are passed over.
    while ((s = kids.next(&ch)) == Status::ok) {
        if (ch.id == 0x45A3) child_string(ch, t.name, kTagNameBytes);
        if (ch.id == 0x4487) {
            child_string(ch, t.string, kTagStringBytes);
            // Measured after the cut, so the size matches the text stored, not the size in the
            // file.
            t.string_size = uint32_t(std::strlen(t.string));
        }
    }
    ++c.simple_tag_count;
    return Status::ok;
}

Status parse_tags(FileCtx &c, const File &f, const Elem &e) {
    uint8_t *b = nullptr;
    Status s = read_body(f, e, uint64_t(c.file_size), &b);
    Owned<uint8_t> body(b);
    if (s != Status::ok) return s;
    Children tags(b, e.size, e.pos);
    Child tag;
    while ((s = tags.next(&tag)) == Status::ok) {
        if (tag.id != 0x7373) continue;
        Children kids(tag.data, tag.size, tag.pos);
        Child ch;
        Status k;
        while ((k = kids.next(&ch)) == Status::ok) {
            // The SimpleTags of every Tag go into one flat list, so what a Tag applied to is no
            // longer known afterwards.
            if (ch.id != 0x67C8) continue;  // Targets: nothing kept
            Status a = add_simple_tag(c, ch);
            if (a != Status::ok) return a;
        }
        // Damage at this level fails the whole Tags element, and visit then empties the list.
        if (k != Status::end) return Status::malformed;
    }
    return s == Status::end ? Status::ok : Status::malformed;
}

// Attachments and Chapters: their children's headers are walked to see
// that they fit; nothing is stored and no data is read.
Status walk_headers(const File &f, const Elem &e, uint32_t depth) {
    uint64_t pos = e.pos, end = e.pos + e.size;
    while (pos < end) {
        Header h;
        Status s = read_header(f, pos, &h);
        if (s != Status::ok) return s == Status::io ? s : Status::malformed;
        uint64_t data = pos + h.len;
        // data > end is tested first, as end - data would wrap otherwise. With end 100 and data
        // 90, a size of 10 fits and 11 does not.
        if (h.unknown || data > end || h.size > end - data) return Status::malformed;
        // The recursion passes depth 1, so it goes one level down and no further.
        if (depth > 1 && (h.id == 0x61A7 || h.id == 0x45B9)) {  // AttachedFile, EditionEntry
            Status k = walk_headers(f, Elem{pos, data, h.size}, 1);
            if (k != Status::ok) return k;
        }
        pos = data + h.size;
    }
    return Status::ok;
}

using Parser = Status (*)(FileCtx &, const File &, const Elem &);

// Depth 2 checks the element's children and, for the two IDs named in walk_headers, their children
// too.
Status parse_attachments(FileCtx &, const File &f, const Elem &e) { return walk_headers(f, e, 2); }
Status parse_chapters(FileCtx &, const File &f, const Elem &e) { return walk_headers(f, e, 2); }

// Declared ahead because visit and parse_seekhead call each other.
Status parse_seekhead(FileCtx &c, const File &f, const Elem &e, uint32_t depth);

// The record, the flag and the parser of a top-level element kind that is
// read once; null for others.
struct Kind {
    Elem *elem;
    bool *flag;
    Parser parse;
};

Kind kind_of(FileCtx &c, uint32_t id) {
    switch (id) {
    case kInfo: return {&c.info_elem, &c.has_info, parse_info};
    case kTracks: return {&c.tracks_elem, &c.has_tracks, parse_tracks};
    case kCues: return {&c.cues_elem, &c.has_cues, parse_cues};
    case kTags: return {&c.tags_elem, &c.has_tags, parse_tags};
    case kAttachments: return {&c.attachments_elem, &c.has_attachments, parse_attachments};
    case kChapters: return {&c.chapters_elem, &c.has_chapters, parse_chapters};
    default: return {nullptr, nullptr, nullptr};
    }
}

// Records and parses a top-level element met at start, once per kind.
Status visit(FileCtx &c, const File &f, uint64_t start, const Header &h, uint32_t depth) {
    Elem e{start, start + h.len, h.size};
    if (h.id == kCluster) {
        // The first Cluster met is kept, whether the walk or a SeekHead entry led to it. Its data
        // is not read here.
        if (!c.has_cluster) {
            c.first_cluster = e;
            c.first_cluster_unknown = h.unknown;
            c.has_cluster = true;
        }
        return Status::ok;
    }
    if (h.id == kSeekHead) {
        // The walk parses a SeekHead at depth 1, one named by it is parsed at depth 2, and those
        // named there are skipped. This ends the recursion even when two SeekHeads name each
        // other.
        if (h.unknown || depth >= kMaxSeekHeadDepth) return Status::ok;
        return parse_seekhead(c, f, e, depth + 1);
    }
    Kind k = kind_of(c, h.id);
    // An element already parsed through a SeekHead is skipped when the walk reaches it. parse is
    // tested first because flag is null for other IDs.
    if (!k.parse || *k.flag) return Status::ok;
    // These parsers need the element's end, which an unknown size does not give.
    if (h.unknown) return Status::malformed;
    *k.elem = e;
    Status s = k.parse(c, f, e);
    if (s != Status::ok) {
        // What a failed parse left behind is dropped and the flag stays false, so another element
        // of the kind, or the same one met by the walk, can be parsed from a clean state.
        if (h.id == kTags) c.simple_tag_count = 0;
        if (h.id == kCues) free_cues(c);
        return s;
    }
    *k.flag = true;
    return Status::ok;
}

Status parse_seekhead(FileCtx &c, const File &f, const Elem &e, uint32_t depth) {
    uint8_t *b = nullptr;
    Status s = read_body(f, e, uint64_t(c.file_size), &b);
    Owned<uint8_t> body(b);
    if (s != Status::ok) return s;
    Children seeks(b, e.size, e.pos);
    Child seek;
    while ((s = seeks.next(&seek)) == Status::ok) {
        if (seek.id != kSeek) continue;
        Children kids(seek.data, seek.size, seek.pos);
        Child ch;
        // A Seek without an ID keeps 0, which matches no header, so it fails the ID comparison
        // below if it has a position.
        uint64_t id = 0, position = 0;
        bool have_pos = false;
        Status k;
        while ((k = kids.next(&ch)) == Status::ok) {
            // The ID is stored with its marker, so its bytes read as a plain number compare
            // directly with the constants: 1F 43 B6 75 is kCluster.
            if (ch.id == kSeekId && !child_uint(ch, &id)) return Status::malformed;
            if (ch.id == kSeekPosition) {
                if (!child_uint(ch, &position)) return Status::malformed;
                have_pos = true;
            }
        }
        // Once a Cluster is known, further entries for Clusters are passed over without reading
        // their target.
        if (id == kCluster && c.has_cluster) continue;
        if (!have_pos || (id == kSeekHead && depth >= kMaxSeekHeadDepth)) continue;
        uint64_t target;
        // Positions count from the Segment's data: with the base at 59, position 4096 means file
        // offset 4155.
        if (!add(position, c.segment_base, &target) || target >= c.segment_end) return Status::malformed;
        Header h;
        Status r = read_header(f, target, &h);
        if (r == Status::io) return r;
        // An entry that leads to a different element fails the SeekHead. Elements already parsed
        // through earlier entries stay recorded.
        if (r != Status::ok || h.id != id) return Status::malformed;
        Status v = visit(c, f, target, h, depth);
        if (v != Status::ok) return v;
    }
    // An invalid header among the Seeks just ends the list; the entries followed so far count.
    return Status::ok;
}

// Tags, Attachments and Chapters are not waited for: those after the point where these four are
// known are read only if a SeekHead names them.
bool all_known(const FileCtx &c) { return c.has_cluster && c.has_cues && c.has_tracks && c.has_info; }

constexpr uint32_t kTailChunk = 64 * 1024;  // the Segment's end is looked at in pieces of this
constexpr uint32_t kTailLimit = 1u << 20;   // and no further back than this

// Cues behind clusters of unknown size, which the walk cannot step over and
// no SeekHead names: the Segment's last bytes (at most kTailLimit) are
// searched backwards for a Cues element that ends within the Segment and
// starts with a CuePoint (or the CRC-32 or Void before one). None found is no error: seeks crawl instead.
Status cues_at_end(FileCtx &c, const File &f, uint64_t from) {
    Owned<uint8_t> buf(static_cast<uint8_t *>(kl::alloc(kTailChunk)));
    if (!buf) return Status::nomem;
    uint64_t end = c.segment_end, floor = end - from > kTailLimit ? end - kTailLimit : from;
    while (end > floor + 3) {
        // Each piece overlaps the next one back by the ID's last 3 bytes.
        uint64_t start = end - floor > kTailChunk ? end - kTailChunk : floor;
        // The loop condition leaves at least 4 bytes in a piece, so n - 3 below cannot wrap.
        uint32_t n = uint32_t(end - start);
        if (!f.setpos(int64_t(start)) || !f.read_exact(buf.get(), int32_t(n))) return Status::io;
        // Starts at n - 4, the last place with room for 4 bytes, and goes down, so the match
        // nearest the end is tried first.
        for (uint32_t i = n - 3; i-- > 0;) {
            const uint8_t *p = buf.get() + i;
            if (p[0] != 0x1C || p[1] != 0x53 || p[2] != 0xBB || p[3] != 0x6B) continue;
            uint64_t at = start + i;
            Header h;
            Status r = read_header(f, at, &h);
            if (r == Status::io) return r;
            // The four bytes may turn up by chance inside a cluster's data, so the size must be
            // known, not 0, and fit before the Segment's end.
            if (r != Status::ok || h.unknown || h.size == 0 || h.size > c.segment_end - at - h.len) continue;
            Header first;
            r = read_header(f, at + h.len, &first);
            if (r == Status::io) return r;
            if (r != Status::ok || (first.id != 0xBB && first.id != kCrc32 && first.id != kVoid)) continue;
            Status v = visit(c, f, at, h, 0);
            // A match that fails to parse as Cues has been freed by visit, and the search goes on
            // further back.
            if (is_hard_failure(v)) return v;
            if (c.has_cues) return Status::ok;
        }
        // With start at 1000 the next piece ends at 1003 and its last candidate is 999, so no
        // place is missed or tried twice.
        end = start + 3;
        if (start == floor) break;
    }
    return Status::ok;
}

Status walk_segment(FileCtx &c, const File &f) {
    uint64_t pos = c.segment_pos;
    while (pos < c.segment_end && !all_known(c)) {
        Header h;
        Status s = read_header(f, pos, &h);
        if (s == Status::io || s == Status::nomem) return s;
        if (s != Status::ok) break;  // a failed read ends the walk
        if (h.id == kSeekHead && !h.unknown) {
            // A failed parse clears has_seekhead again, so the next SeekHead then counts as first
            // and replaces the recorded element.
            bool first = !c.has_seekhead;
            c.has_seekhead = true;
            if (first) c.seekhead_elem = Elem{pos, pos + h.len, h.size};
            Status k = parse_seekhead(c, f, Elem{pos, pos + h.len, h.size}, 1);
            if (is_hard_failure(k)) return k;
            if (k != Status::ok) c.has_seekhead = false;  // not fatal: the walk finds the rest
        } else {
            Status v = visit(c, f, pos, h, 0);
            // Here a damaged element fails the file, while the same damage met through a SeekHead
            // entry only drops the SeekHead.
            if (v != Status::ok) return v;
        }
        // An element of unknown size cannot be stepped over: a live file's
        // first Cluster ends the walk; Cues written after such clusters
        // are looked for at the Segment's end.
        if (h.unknown) {
            if (!c.has_cues && h.id == kCluster) return cues_at_end(c, f, pos + h.len);
            break;
        }
        // Only headers are read on the way, so passing a Cluster costs one header read. A sum that
        // overflows ends the walk without an error.
        uint64_t next;
        if (!add(pos + h.len, h.size, &next)) break;
        pos = next;
    }
    return Status::ok;
}

}  // namespace

Status header_parse(FileCtx &c) {
    File f;
    if (!f.open(&c.io, KELOFF_OPEN_HEADER)) return Status::io;
    Status s = header_parse(c, f);
    f.close();
    return s;
}

Status header_parse(FileCtx &c, const File &f) {
    c.file_size = f.size();
    if (c.file_size < 0) return Status::io;
    Header h;
    Status s = read_header(f, 0, &h);
    if (s == Status::io) return s;
    if (s != Status::ok || h.id != kEbml || h.unknown || h.size > 0x7FFFFFFF) return Status::malformed;
    s = parse_ebml_header(c, f, Elem{0, h.len, h.size});
    if (s != Status::ok) return s;
    // Computed before h is reused for the Segment's header: a length of 5 and a size of 31 put the
    // Segment at 36.
    uint64_t seg = h.len + h.size;
    s = read_header(f, seg, &h);
    if (s == Status::io) return s;
    // The Segment must follow the EBML header directly; any other element between them is refused.
    if (s != Status::ok || h.id != kSegment) return Status::malformed;
    c.segment_pos = seg + h.len;
    // A Segment of unknown size (live recording), or one that claims more
    // than the file holds, ends with the file.
    uint64_t fsize = uint64_t(c.file_size);
    // h.size is compared with the file size first, so the sum cannot wrap. In a file of 1000 bytes
    // with the data at 50, sizes of 950 and 5000 both end at 1000.
    c.segment_end = h.unknown || h.size > fsize || c.segment_pos + h.size > fsize ? fsize : c.segment_pos + h.size;
    if (c.segment_end <= c.segment_pos) return Status::malformed;
    // Set before the walk, as SeekHead entries are resolved against it. cues_usable may later move
    // it, while segment_pos stays.
    c.segment_base = c.segment_pos;
    s = walk_segment(c, f);
    if (s != Status::ok) return s;
    // Cues are optional, since seeking can crawl over the clusters without them.
    return c.has_info && c.has_tracks && c.has_cluster ? Status::ok : Status::malformed;
}

}  // namespace kl::mkv
