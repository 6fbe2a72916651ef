// Seeking a stream by time: through the key-frame index onMetaData may
// carry (filepositions, times), else by estimating a position from the
// stream's duration and crawling tag headers from a resynchronised tag.
// Every search has a fixed bound on the tags and bytes it looks at.
#include <cstring>

#include "core/bsearch.h"
#include "core/checked.h"
#include "formats/flv/context.h"

namespace kl::flv {

namespace {

constexpr int64_t kBack = 32768;            // first step back from an estimate
constexpr int64_t kBackNear = 4096;         // first window behind a tag close to the target
constexpr int64_t kOvershoot = 1000000;     // 0.1 s past the target ends a forward crawl
constexpr int32_t kMaxSteps = 30720;        // tags of the stream's own type per crawl
constexpr int64_t kNearIndex = 2048;        // bytes before an index position to resynchronise from
constexpr int64_t kIndexSlack = kMsTo100ns; // 1 ms between an index time and its tag

// a + b within int64_t (file times are far from the edges; targets and
// index times may not be).
int64_t plus(int64_t a, int64_t b) {
    int64_t r;
    return kl::add(a, b, &r) ? r : (b > 0 ? INT64_MAX : INT64_MIN);
}

// Entry i of the key-frame list, copied out: records start 12 bytes into a
// block on 32-bit targets, short of a KeyEntry's 8-byte alignment.
bool entry(Stream &s, uint32_t i, KeyEntry *out) {
    const void *r = sflvd_mblk_elem_nth(&s.keyframes, i);
    if (!r) return false;
    std::memcpy(out, r, sizeof *out);
    return true;
}

uint64_t key_of(const void *r) {
    KeyEntry e;
    std::memcpy(&e, r, sizeof e);
    return uint64_t(e.time);
}

// A tag of the stream that seeking may land on: every audio tag, video key
// frames that hold a picture (two body bytes read: a sequence header or
// end is a key frame by its type but no picture).
Status is_target(Stream &s, const sflvd_tag &t, bool *yes) {
    *yes = false;
    if (t.type != s.rec.tag_type || t.data_size == 0) return Status::ok;
    if (t.type == kAudio) {
        *yes = true;
        return Status::ok;
    }
    uint8_t b[2] = {0, 0};
    if (!s.file.setpos(int64_t(t.position) + kHeaderSize)) return Status::io;
    if (s.file.read(b, t.data_size < 2 ? 1 : 2) < 1) return short_read(s.file);
    *yes = is_video_key(b[0]);
    if (b[0] & 0x80)
        *yes = *yes && ((b[0] & 0x0F) == 1 || (b[0] & 0x0F) == 3);
    else if ((b[0] & 0x0F) == 7 || (b[0] & 0x0F) == 12)
        *yes = *yes && b[1] == 1;
    return Status::ok;
}

// Puts the stream on the tag at `pos`; time_out = the timestamp of the
// frame the next read delivers (the tag itself when it is the stream's).
Status land(Stream &s, int64_t pos, uint64_t *time_out) {
    s.has_cur = s.has_next = false;
    s.advance = 1;
    s.pos = -1;
    if (!s.file.setpos(pos)) return Status::io;
    s.pos = pos;
    sflvd_tag t;
    Status st = next_tag(s.file, pos, s.rec.tag_type, 0, int64_t(s.rec.end_pos), &t);
    s.pos = -1;
    if (st == Status::ok) {
        s.next = t;
        s.has_next = true;
        s.pos = int64_t(t.position) + kHeaderSize;
        *time_out = t.timestamp;
    } else if (st == Status::io) {
        return st;
    } else {
        *time_out = 0;
        if (!s.file.setpos(pos)) return Status::io;
        s.pos = pos;
        s.resume = pos;
    }
    return Status::ok;
}

// The last target tag before `limit` (and, when `until` >= 0, at or before
// that time), searched in windows that double backwards from `limit`, each
// resynchronised and walked forward. No PreviousTagSize is trusted.
Status last_before(Stream &s, int64_t limit, int64_t until, sflvd_tag *found) {
    int64_t floor = int64_t(s.rec.read_start);
    int64_t span = kBackNear;
    int32_t steps = 0;
    for (int64_t from = limit - span;; from = limit - span) {
        if (from < floor) from = floor;
        sflvd_tag t;
        Status st = from == floor ? read_tag_at(s.file, from, &t) : scan_tag(s.file, from, limit, &t);
        if (st == Status::io) return st;
        bool have = false;
        while (st == Status::ok && int64_t(t.position) < limit) {
            if (t.type == s.rec.tag_type) {
                if (until >= 0 && int64_t(t.timestamp) > until) break;
                if (++steps > kMaxSteps) return Status::malformed;
                bool yes;
                Status k = is_target(s, t, &yes);
                if (k == Status::io) return k;
                if (yes) {
                    *found = t;
                    have = true;
                }
            }
            st = read_tag_at(s.file, after(t), &t);
            if (st == Status::io) return st;
        }
        if (have) return Status::ok;
        if (from == floor) return Status::end;
        span *= 2;
    }
}

// The first target tag at or after `pos` with a timestamp after `after_time`
// (-1: any).
Status first_from(Stream &s, int64_t pos, int64_t after_time, sflvd_tag *found) {
    int32_t steps = 0;
    int64_t end = int64_t(s.rec.end_pos);
    for (;;) {
        sflvd_tag t;
        Status st = next_tag(s.file, pos, s.rec.tag_type, 0, end, &t);
        if (st != Status::ok) return st;
        if (++steps > kMaxSteps) return Status::malformed;
        if (int64_t(t.timestamp) > after_time) {
            bool yes;
            st = is_target(s, t, &yes);
            if (st != Status::ok) return st;
            if (yes) {
                *found = t;
                return Status::ok;
            }
        }
        pos = after(t);
    }
}

// From `lo` (before T) and `hi` (at or after it, later in the file): a
// position between them by time, aimed a little before T, resynchronised;
// the tag found replaces the bound on its side of T. Ends within kNear of
// T, when a step makes no progress, or after kNarrowSteps steps; *lo is the
// result.
constexpr int64_t kNear = 10000000;  // 1 s before T is close enough to crawl from
constexpr int kNarrowSteps = 24;

Status narrow(Stream &s, int64_t target, sflvd_tag *lo, sflvd_tag hi) {
    for (int i = 0; i < kNarrowSteps; ++i) {
        int64_t lt = int64_t(lo->timestamp), ht = int64_t(hi.timestamp);
        int64_t lp = int64_t(lo->position), hp = int64_t(hi.position);
        if (target - lt <= kNear || ht <= lt || hp <= lp) break;
        int64_t aim = target - kNear / 2 > lt ? target - kNear / 2 : lt;
        int64_t p = plus(lp, kl::mul_div(aim - lt, hp - lp, ht - lt));
        if (p <= int64_t(after(*lo)) - int64_t(kTrailerSize) || p >= hp) break;
        sflvd_tag m;
        Status st = scan_tag(s.file, p, hp, &m);
        if (st == Status::io) return st;
        if (st != Status::ok || int64_t(m.position) <= lp || int64_t(m.position) >= hp) break;
        if (int64_t(m.timestamp) < target)
            *lo = m;
        else
            hi = m;
    }
    return Status::ok;
}

// A tag near the estimated position of `target`, whose time is below it
// where possible. The estimate is linear in the duration, which may be off
// (a caller's or onMetaData's, or a rate that changes): when stepping back
// from a late estimate ends far before T, the tags found on either side of
// T narrow the place by their times, a bounded number of times.
Status probe(Stream &s, int64_t target, sflvd_tag *t) {
    const sflvd_stream &r = s.rec;
    int64_t start = int64_t(r.read_start), end = int64_t(r.end_pos);
    int64_t dur = r.duration > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(r.duration);
    if (target < 0) target = 0;
    int64_t est;
    if (dur >= kMsTo100ns)
        est = plus(int64_t(r.media_start), kl::mul_div(target / kMsTo100ns, int64_t(r.media_size), dur / kMsTo100ns));
    else
        est = plus(int64_t(r.media_start), kl::mul_div(target, int64_t(r.media_size), dur));
    if (est > end) est = end;
    if (est < start) est = start;
    int64_t back = kBack;
    sflvd_tag hi{};  // the nearest tag found at or after T
    bool have_hi = false;
    for (;;) {
        int64_t p = back >= est - start ? start : est - back;
        if (p >= end) p = end - end / 10;
        if (p < start) p = start;
        Status st = p == start ? read_tag_at(s.file, p, t) : scan_tag(s.file, p, end, t);
        if (st == Status::io) return st;
        if (st == Status::ok && (int64_t(t->timestamp) < target || p == start)) {
            if (int64_t(t->timestamp) >= target || target - int64_t(t->timestamp) <= kNear) return Status::ok;
            if (!have_hi) {
                // An early estimate: forward in doubling steps from it for
                // a tag at or after T, the tags passed moving the lower
                // bound; a step past the last tag halves the distance.
                int64_t q = est > int64_t(t->position) ? est : int64_t(t->position) + 1;
                int64_t limit = end, step = kBack;
                for (int n = 0; n < kNarrowSteps && !have_hi; ++n) {
                    int64_t lp = int64_t(t->position);
                    if (q >= limit) q = lp + (limit - lp) / 2;
                    if (q <= lp) break;
                    sflvd_tag m;
                    st = scan_tag(s.file, q, end, &m);
                    if (st == Status::io) return st;
                    if (st != Status::ok) {
                        limit = q;  // no tag after q
                        continue;
                    }
                    if (int64_t(m.position) <= lp) break;
                    if (int64_t(m.timestamp) >= target) {
                        hi = m;
                        have_hi = true;
                    } else {
                        *t = m;
                        if (target - int64_t(m.timestamp) <= kNear) return Status::ok;
                        q = plus(int64_t(m.position), step);
                        step = step < end / 2 ? step * 2 : step;
                    }
                }
                if (!have_hi) return Status::ok;
            }
            return narrow(s, target, t, hi);
        }
        if (p == start) return st;
        if (st == Status::ok) {
            hi = *t;
            have_hi = true;
        }
        back *= 2;  // the estimate was late: look further back, doubling
    }
}

// The crawl seek: mode 0 the last target at or before T, mode 1 the first
// key frame after T.
Status crawl(Stream &s, int64_t target, int32_t mode, sflvd_tag *found) {
    // A target past the duration is searched from near the end: the
    // duration of onMetaData may be short of the file's, and the tags' own
    // times decide.
    if (s.rec.duration == 0) return Status::malformed;
    sflvd_tag t;
    Status st = probe(s, target, &t);
    if (st != Status::ok) return st;
    if (mode == 1) return first_from(s, int64_t(t.position), target, found);
    // Forward from the probe: the last target at or before T, until T is
    // passed by more than 0.1 s.
    int32_t steps = 0;
    bool have = false;
    int64_t pos = int64_t(t.position);
    for (;;) {
        st = next_tag(s.file, pos, s.rec.tag_type, 0, int64_t(s.rec.end_pos), &t);
        if (st == Status::io) return st;
        if (st != Status::ok || int64_t(t.timestamp) > plus(target, kOvershoot)) break;
        if (++steps > kMaxSteps) return Status::malformed;
        if (int64_t(t.timestamp) <= target) {
            bool yes;
            Status k = is_target(s, t, &yes);
            if (k == Status::io) return k;
            if (yes) {
                *found = t;
                have = true;
            }
        }
        pos = after(t);
    }
    if (have) return Status::ok;
    // Nothing at or before T ahead of the probe: look behind it.
    return last_before(s, int64_t(t.position), target, found);
}

int32_t seek_code(Status st) {
    switch (st) {
    case Status::ok: return SFLVD_OK;
    case Status::io: return SFLVD_ERR_OPEN;
    case Status::end: return SFLVD_END;
    default: return SFLVD_ERR_FORMAT;
    }
}

// The index entry's tag: taken as it stands when a header is there, else
// searched close to it.
Status index_tag(Stream &s, const KeyEntry &e, sflvd_tag *found) {
    sflvd_tag t;
    Status st = read_tag_at(s.file, e.position, &t);
    if (st == Status::io) return st;
    if (st == Status::ok && (t.type == kAudio || t.type == kVideo) && t.stream_id == 0) {
        *found = t;
        return Status::ok;
    }
    st = scan_tag(s.file, e.position > kNearIndex ? e.position - kNearIndex : 0, int64_t(s.rec.end_pos), &t);
    int32_t steps = 0;
    while (st == Status::ok && ++steps < kMaxSteps) {
        if (int64_t(t.timestamp) > plus(e.time, kIndexSlack)) break;
        if (t.type == s.rec.tag_type && int64_t(t.timestamp) >= plus(e.time, -kIndexSlack)) {
            bool yes;
            Status k = is_target(s, t, &yes);
            if (k == Status::io) return k;
            if (yes) {
                *found = t;
                return Status::ok;
            }
        }
        st = read_tag_at(s.file, after(t), &t);
    }
    if (st == Status::io) return st;
    return crawl(s, e.time, 0, found);
}

// Through the index: dir 0 the last key frame at or before T, dir 1 the
// first after it. The entries' times are the writer's; the tags' own times
// decide, so a few neighbouring entries are tried before the crawl.
Status index_pick(Stream &s, int64_t target, int dir, sflvd_tag *found) {
    constexpr int kTries = 4;
    uint32_t n = sflvd_mblk_elem_cnt(&s.keyframes);
    std::ptrdiff_t i = kl::last_at_or_before(n, [&](std::size_t k) -> int32_t {
        KeyEntry e;
        return entry(s, uint32_t(k), &e) && e.time > target ? 1 : 0;
    });
    if (dir == 0) {
        for (std::ptrdiff_t k = i, tries = 0; k >= 0 && tries < kTries; --k, ++tries) {
            KeyEntry e;
            if (!entry(s, uint32_t(k), &e)) break;
            Status st = index_tag(s, e, found);
            if (st == Status::io) return st;
            if (st == Status::ok && int64_t(found->timestamp) <= target) return Status::ok;
        }
        return crawl(s, target, 0, found);
    }
    // From the entry at or before T: its tag may already lie after T.
    uint32_t k = i < 0 ? 0 : uint32_t(i);
    for (int tries = 0; k < n && tries < kTries; ++k, ++tries) {
        KeyEntry e;
        if (!entry(s, k, &e)) break;
        Status st = index_tag(s, e, found);
        if (st == Status::io) return st;
        if (st == Status::ok && int64_t(found->timestamp) > target) return Status::ok;
    }
    if (k >= n) return Status::end;
    return crawl(s, target, 1, found);
}

}  // namespace

Status build_index(Stream &s) {
    const sflvd_metadata &m = s.owner->meta;
    if (!m.filepositions || !m.times || m.keyframe_count == 0) return Status::ok;
    // The index lists the video key frames; every audio tag is a place to
    // start, and the crawl finds the exact one, where the index would land
    // an audio stream on whatever audio follows a video key frame.
    if (s.rec.tag_type != kVideo) return Status::ok;
    uint8_t b;
    int64_t p0 = to_i64(m.filepositions[0]);
    if (p0 < 0 || uint64_t(p0) >= s.rec.end_pos) return Status::ok;
    if (!s.file.setpos(p0)) return Status::io;
    if (!s.file.read_exact(&b, 1)) return short_read(s.file, Status::ok);
    if (b != kAudio && b != kVideo && b != kScript) return Status::ok;
    int64_t last = 0;
    for (uint32_t i = 0; i < m.keyframe_count; ++i) {
        KeyEntry e{to_i64(m.times[i] * 10000000.0), to_i64(m.filepositions[i])};
        // Entries out of time order, or outside the file, cannot be searched.
        if (e.time < last || e.position < 0 || uint64_t(e.position) >= s.rec.end_pos) continue;
        if (sflvd_mblk_elem_add(&s.keyframes, &e) != 0) return Status::nomem;
        last = e.time;
    }
    int32_t rc = sflvd_mblk_upd_meta(&s.keyframes, key_of);
    return rc == -5 ? Status::nomem : Status::ok;
}

int32_t seek(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    if (mode < 0 || mode > 3) return SFLVD_ERR_HANDLE;
    // Where the stream stands now, for the moves without a time.
    int64_t here = s.has_cur ? int64_t(s.cur.position) : s.has_next ? int64_t(s.next.position) : s.resume;
    // A seek that fails leaves reading where it was: at the current tag
    // when it is still to be delivered, else after it. The searches move
    // the handle.
    s.resume = s.has_cur && s.advance ? after(s.cur) : here;
    s.has_cur = s.has_next = false;
    s.advance = 1;
    s.pos = -1;
    sflvd_tag t;
    Status st;
    if (!time_in) {
        if (mode != 1 && mode != 2) return SFLVD_ERR_HANDLE;
        if (mode == 1) {
            sflvd_tag c;
            st = read_tag_at(s.file, here, &c);
            if (st == Status::ok) st = first_from(s, after(c), -1, &t);
        } else {
            st = last_before(s, here, -1, &t);
        }
        if (st != Status::ok) return st == Status::io ? SFLVD_ERR_OPEN : SFLVD_END;
        st = land(s, int64_t(t.position), time_out);
        return seek_code(st);
    }
    int64_t target = *time_in > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(*time_in);
    if (target == 0) {
        st = land(s, int64_t(s.rec.read_start), time_out);
        return st == Status::ok ? SFLVD_OK : SFLVD_ERR_OPEN;
    }
    if (sflvd_mblk_elem_cnt(&s.keyframes) > 0) {
        if (mode == 3) {
            sflvd_tag a, b;
            Status sa = index_pick(s, target, 0, &a);
            if (sa == Status::io) return SFLVD_ERR_OPEN;
            Status sb = index_pick(s, target, 1, &b);
            if (sb == Status::io) return SFLVD_ERR_OPEN;
            if (sa != Status::ok && sb != Status::ok) return SFLVD_ERR_FORMAT;
            // Ties go to the earlier key frame.
            bool later = sb == Status::ok &&
                         (sa != Status::ok || int64_t(b.timestamp) - target < target - int64_t(a.timestamp));
            t = later ? b : a;
        } else {
            st = index_pick(s, target, mode == 1 ? 1 : 0, &t);
            if (st == Status::io) return SFLVD_ERR_OPEN;
            if (st == Status::end && mode == 1) return SFLVD_END;
            if (st != Status::ok) return SFLVD_ERR_FORMAT;
        }
        return seek_code(land(s, int64_t(t.position), time_out));
    }
    if (mode == 3) {
        sflvd_tag a, b;
        Status sa = crawl(s, target, 0, &a);
        if (sa == Status::io) return SFLVD_ERR_OPEN;
        Status sb = crawl(s, target, 1, &b);
        if (sb == Status::io) return SFLVD_ERR_OPEN;
        if (sa != Status::ok && sb != Status::ok) return SFLVD_ERR_FORMAT;
        // Ties go to the later key frame.
        bool later = sb == Status::ok &&
                     (sa != Status::ok || int64_t(b.timestamp) - target <= target - int64_t(a.timestamp));
        t = later ? b : a;
    } else {
        st = crawl(s, target, mode == 1 ? 1 : 0, &t);
        if (st == Status::io) return SFLVD_ERR_OPEN;
        if (st == Status::end && mode == 1) return SFLVD_END;
        if (st != Status::ok) return SFLVD_ERR_FORMAT;
    }
    return seek_code(land(s, int64_t(t.position), time_out));
}

int32_t idx_table(Stream &s, keloff_idx *table, uint32_t cap, uint32_t *bytes, uint32_t *count) {
    uint32_t n = sflvd_mblk_elem_cnt(&s.keyframes);
    if (s.rec.tag_type != kVideo || n == 0) return SFLVD_ERR_NO_INDEX;
    uint64_t need = uint64_t(n) * sizeof(keloff_idx);
    if (need > 0xFFFFFFFFu) return SFLVD_ERR_BUFFER;
    if (bytes) *bytes = uint32_t(need);
    if (count) *count = n;
    if (!table) return SFLVD_OK;
    if (cap < need) return SFLVD_ERR_BUFFER;
    sflvd_mblk_iter it;
    uint32_t i = 0;
    for (void *r = sflvd_mblk_elem_first(&s.keyframes, &it); r && i < n; r = sflvd_mblk_elem_next(&s.keyframes, &it)) {
        KeyEntry e;
        std::memcpy(&e, r, sizeof e);
        table[i].frame = 0;
        table[i].time = e.time;
        ++i;
    }
    return i == n ? SFLVD_OK : SFLVD_ERR_HANDLE;
}

}  // namespace kl::flv
