// Cue lists: growth, the sort by start time, display-change lists and seek.
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "formats/sub/context.h"

namespace kl::subt {

// Stores the cues of each stream, puts them in time order, turns them into display changes and
// finds entries by time. A new stream is registered in the context, which owns it from then on.
// Appending tracks the longest text and whether the order was broken, which decides if a sort is
// needed. finish_display_list belongs after the last append, and seek relies on entries sorted by
// start.
Stream *new_stream(Ctx &c, uint32_t format, uint32_t class_id) {
    if (c.stream_count >= SSUB_MAX_STREAMS) return nullptr;
    Stream *s = kl::alloc_zeroed<Stream>();
    if (!s) return nullptr;
    s->cues = kl::alloc_array<Cue>(kCueGrowth);
    if (!s->cues) {
        kl::free(s);
        return nullptr;
    }
    kl::set_head(s, SSUBS_TAG);
    s->file = &c;
    s->cap = kCueGrowth;
    s->current = -1;
    s->format = format;
    s->class_id = class_id;
    c.streams[c.stream_count++] = s;
    return s;
}

namespace {

// Grows in steps of kCueGrowth: wanting 2049 with 2048 gives 4096. The old array is released only
// after the copy, so a failure leaves the list usable.
Status reserve(Stream &s, uint32_t want) {
    if (want <= s.cap) return Status::ok;
    uint32_t cap = s.cap;
    while (cap < want)
        if (!add(cap, kCueGrowth, &cap)) return Status::nomem;
    if (cap > UINT32_MAX / sizeof(Cue)) return Status::nomem;
    Cue *grown = kl::alloc_array<Cue>(cap);
    if (!grown) return Status::nomem;
    if (s.count) std::memcpy(grown, s.cues, sizeof(Cue) * s.count);
    kl::free(s.cues);
    s.cues = grown;
    s.cap = cap;
    return Status::ok;
}

// Start time, then file position: equal starts keep their file order.
bool before(const Cue &a, const Cue &b) { return a.start < b.start || (a.start == b.start && a.pos < b.pos); }

// Restores the max-heap below root within the first n entries; those from n on are already in
// final order.
void sift_down(Cue *a, uint32_t root, uint32_t n) {
    for (;;) {
        uint32_t child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && before(a[child], a[child + 1])) ++child;
        if (!before(a[root], a[child])) return;
        Cue t = a[root];
        a[root] = a[child];
        a[child] = t;
        root = child;
    }
}

}  // namespace

Status append(Stream &s, const Cue &cue) {
    if (s.count == UINT32_MAX) return Status::nomem;
    Status st = reserve(s, s.count + 1);
    if (st != Status::ok) return st;
    // Comparing neighbours is enough, as any unsorted list has an adjacent pair in the wrong
    // order.
    if (s.count && before(cue, s.cues[s.count - 1])) s.sorted_out_of_order = true;
    s.cues[s.count++] = cue;
    if (cue.len > s.max_raw) s.max_raw = cue.len;
    return Status::ok;
}

void sort_by_start(Stream &s) {
    if (!s.sorted_out_of_order || s.count < 2) return;
    Cue *a = s.cues;
    uint32_t n = s.count;
    // Heapsort, in place: the heap is built from the last parent up, then the largest entry moves
    // to the end each round.
    for (uint32_t i = n / 2; i > 0; --i) sift_down(a, i - 1, n);
    for (uint32_t end = n - 1; end > 0; --end) {
        Cue t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift_down(a, 0, end);
    }
    s.sorted_out_of_order = false;
}

Status finish_display_list(Stream &s) {
    if (s.count == 0) return Status::ok;
    sort_by_start(s);
    // Count the empty entries first, then spread the cues from the back.
    uint32_t gaps = 0;
    uint64_t prev_end = 0;
    for (uint32_t i = 0; i < s.count; ++i) {
        // Cues 10-20 and 30-40 leave gaps at 0 and 20, so with the closing entry the total is 5:
        // starts 0, 10, 20, 30, 40.
        if (prev_end < s.cues[i].start) ++gaps;
        prev_end = s.cues[i].end;
    }
    uint32_t total;
    if (!add(s.count, gaps, &total) || !add(total, 1u, &total)) return Status::nomem;
    Status st = reserve(s, total);
    if (st != Status::ok) return st;
    uint32_t out = total;
    Cue *a = s.cues;
    a[--out] = Cue{a[s.count - 1].end, 0, 0, a[s.count - 1].end};
    // Going backwards, out never drops below i, so the cues still to be read are not overwritten.
    for (uint32_t k = s.count; k > 0; --k) {
        const uint32_t i = k - 1;
        Cue cue = a[i];
        uint64_t before_end = i ? a[i - 1].end : 0;
        a[--out] = cue;
        if (before_end < cue.start) a[--out] = Cue{before_end, 0, 0, cue.start};
    }
    s.count = total;
    return Status::ok;
}

void seek(Stream &s, uint64_t *time) {
    uint64_t t = *time;
    if (s.count == 0) {
        s.current = -1;
        *time = 0;
        return;
    }
    if (t == 0) {
        s.current = s.cues[0].start == 0 ? 0 : -1;
        return;
    }
    // First entry starting at or after a time (equal starts: the first one).
    auto first_from = [&](uint64_t at) {
        // Finds the last entry before the time and steps one on: for starts 0, 10, 10, 20 and time
        // 10 that is index 1.
        return uint32_t(last_at_or_before(s.count, [&](std::size_t k) { return s.cues[k].start >= at ? 1 : 0; }) + 1);
    };
    uint32_t j = first_from(t);
    if (j < s.count && s.cues[j].start == t) {
        s.current = int32_t(j);
        return;
    }
    // Without an exact hit the previous start is taken, at its first entry: with those starts, 15
    // gives index 1 and time 10. A time before the first entry moves forward to it.
    uint32_t i = j == 0 ? 0 : first_from(s.cues[j - 1].start);
    s.current = int32_t(i);
    *time = s.cues[i].start;
}

}  // namespace kl::subt
