// Seeking through the Cues (checked at the first seek), the crawl over the
// clusters when there are none, and the key-frame index table.
#include <cstring>

#include "core/alloc.h"
#include "core/bsearch.h"
#include "core/checked.h"
#include "formats/mkv/context.h"

namespace kl::mkv {

namespace {

// Is there a Cluster at segment base + pos.
Status cluster_at(const File &f, const FileCtx &c, uint64_t base, uint64_t pos, bool *yes) {
    uint64_t at;
    *yes = false;
    if (!add(base, pos, &at) || at >= uint64_t(c.file_size)) return Status::ok;
    Header h;
    Status s = read_header(f, at, &h);
    if (s == Status::io) return s;
    *yes = s == Status::ok && h.id == kCluster;
    return Status::ok;
}

// Cue points 0, 1 and count / 2 must each lead to a Cluster.
Status check_with(const File &f, const FileCtx &c, uint64_t base, bool *good) {
    uint32_t probes[3] = {0, 1, c.cue_count / 2};
    *good = true;
    for (uint32_t i = 0; i < 3; ++i) {
        if (probes[i] >= c.cue_count || (i == 2 && probes[i] <= 1)) continue;
        bool yes;
        Status s = cluster_at(f, c, base, c.cuepoints[probes[i]].cluster_pos, &yes);
        if (s != Status::ok) return s;
        if (!yes) {
            *good = false;
            return Status::ok;
        }
    }
    return Status::ok;
}

void reset_position(Stream &s) {
    s.key = -1;
    s.has_pending = s.pending_empty = false;
    s.lace_count = s.lace_next = 0;
    s.lace_off = 0;
    s.frame_counter = 0;
}

Status to_start(Stream &s, uint64_t *time_out) {
    FileCtx &c = *s.file;
    Status st = parse_cluster(s, c.first_cluster.start, &s.cluster);
    if (st != Status::ok) return st;
    rewind(s);
    *time_out = 0;
    return Status::ok;
}

Status build_track_cues(Stream &s) {
    FileCtx &c = *s.file;
    if (s.cues_built) return Status::ok;
    uint32_t n = 0;
    for (uint32_t i = 0; i < c.cue_count; ++i)
        if (c.cuepoints[i].track == s.track->number) ++n;
    if (n) {
        s.cues = alloc_array<smkvd_cue_entry>(n);
        if (!s.cues) return Status::nomem;
        uint32_t k = 0;
        for (uint32_t i = 0; i < c.cue_count; ++i)
            if (c.cuepoints[i].track == s.track->number) s.cues[k++] = {c.cuepoints[i].time, c.cuepoints[i].cluster_pos};
    }
    s.cue_count = n;
    s.use_global_cues = n == 0;
    s.cues_built = true;
    return Status::ok;
}

// While alive, the stream's block walk stays in its cluster with no seek
// pending; the cluster and both flags come back as they were.
struct ClusterLook {
    Stream &s;
    Cluster cluster;
    bool stay, pending;
    explicit ClusterLook(Stream &st)
        : s(st), cluster(st.cluster), stay(st.stay_in_cluster), pending(st.seek_pending) {
        s.stay_in_cluster = true;
        s.seek_pending = false;
    }
    ~ClusterLook() {
        s.cluster = cluster;
        s.stay_in_cluster = stay;
        s.seek_pending = pending;
    }
    ClusterLook(const ClusterLook &) = delete;
    ClusterLook &operator=(const ClusterLook &) = delete;
};

// Whether the cue's frame (the block of this track at the cue's time in
// the cue's cluster) is a key frame. Cue points may name any frame; one
// whose block is not found, or whose cluster does not read, counts as a
// key frame (the seek then reports what it meets).
Status cue_is_key(Stream &s, uint64_t cpos, uint64_t time, bool *key) {
    FileCtx &c = *s.file;
    *key = true;
    uint64_t at;
    if (!add(c.segment_base, cpos, &at)) return Status::ok;
    Status st;
    {
        ClusterLook look(s);
        st = parse_cluster(s, at, &s.cluster);
        while (st == Status::ok) {
            Block b;
            bool stopped;
            st = next_block(s, &b, true, &stopped);
            if (st != Status::ok) break;
            if (b.track != s.track->number || uint64_t(b.ts) != time) continue;
            // A SimpleBlock flagged a key frame is one; without the flag the
            // content decides (a muxer may leave the flag off).
            if (!b.simple || !(b.flags & 0x80)) st = frame_is_key(s, b, key);
            break;
        }
    }
    s.fault = Fault::none;
    return st == Status::io || st == Status::nomem ? st : Status::ok;
}

// A video stream's cue list may name frames that are not key frames: from
// cue idx on (backwards, or forwards for `forward`) to the first cue whose
// frame is one, within the limit of rejected frames. -1: none before; count:
// none after.
Status key_cue(Stream &s, int32_t idx, bool forward, int32_t *out) {
    *out = idx;
    if (s.type != SMKVD_TRACK_VIDEO || s.use_global_cues) return Status::ok;
    for (uint32_t rejected = 0; idx >= 0 && uint32_t(idx) < s.cue_count; idx += forward ? 1 : -1) {
        bool key;
        Status st = cue_is_key(s, s.cues[idx].cluster_pos, cue_time(*s.file, s.cues[idx].time), &key);
        if (st != Status::ok) return st;
        if (key || ++rejected > kMaxRejected) break;
    }
    *out = idx;
    return Status::ok;
}

}  // namespace

uint64_t cue_time(const FileCtx &c, uint64_t t) {
    return uint64_t(mul_div(t > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(t), c.timecode_scale, 100));
}

int32_t search_global(const FileCtx &c, uint64_t time) {
    std::ptrdiff_t i = last_at_or_before(c.cue_count, [&](std::size_t k) {
        uint64_t t = cue_time(c, c.cuepoints[k].time);
        return t <= time ? (t < time ? -1 : 0) : 1;
    });
    return int32_t(i);
}

int32_t search_track(const FileCtx &c, uint64_t time, const smkvd_cue_entry *list, uint32_t count, int32_t mode) {
    if (!list) return -1;
    std::ptrdiff_t i = last_at_or_before(count, [&](std::size_t k) {
        uint64_t t = cue_time(c, list[k].time);
        return t <= time ? (t < time ? -1 : 0) : 1;
    });
    if (mode == KELOFF_SEEK_NEAREST && std::size_t(i + 1) < count) {
        uint64_t after = cue_time(c, list[i + 1].time);
        if (i < 0 || after - time < time - cue_time(c, list[i].time)) ++i;
    }
    return int32_t(i);
}

// Whether the Cues lead to Clusters (judged once). A handle that cannot be
// opened or a read that fails judges nothing: the caller sees the failure,
// and the next call looks again.
Status cues_usable(FileCtx &c, bool *usable) {
    *usable = false;
    if (!c.has_cues || c.cue_count == 0) return Status::ok;
    *usable = true;
    if (c.cues_checked) return Status::ok;
    File f;
    if (!f.open(&c.io, KELOFF_OPEN_HEADER)) return Status::io;
    bool good = false;
    Status s = check_with(f, c, c.segment_base, &good);
    if (s == Status::ok && !good) {
        // Positions counted from elsewhere than the Segment's data: try the
        // base that puts the first cue point on the first Cluster.
        uint64_t p0 = c.cuepoints[0].cluster_pos;
        if (p0 < c.first_cluster.start && c.first_cluster.start - p0 != c.segment_base) {
            uint64_t base = c.first_cluster.start - p0;
            s = check_with(f, c, base, &good);
            if (s == Status::ok && good) c.segment_base = base;
        }
    }
    f.close();
    if (s != Status::ok) return s;
    c.cues_checked = true;
    if (!good) {
        free_cues(c);
        *usable = false;
    }
    return Status::ok;
}

Status seek(Stream &s, const uint64_t *time_in, uint64_t *time_out, int32_t mode) {
    FileCtx &c = *s.file;
    s.prev_ts = 0;
    s.fault = Fault::none;
    if ((mode == KELOFF_SEEK_AT_OR_BEFORE || mode == KELOFF_SEEK_NEAREST) && *time_in == 0) return to_start(s, time_out);
    bool usable = false;
    Status st = cues_usable(c, &usable);
    if (st != Status::ok) return st;
    if (!usable) {
        if (mode == KELOFF_SEEK_PREVIOUS) {
            s.fault = Fault::no_cues;
            return Status::malformed;
        }
        return seek_crawl(s, time_in, time_out, mode == KELOFF_SEEK_NEXT);
    }
    st = build_track_cues(s);
    if (st != Status::ok) return st;
    uint64_t target = time_in ? *time_in : uint64_t(s.end < 0 ? 0 : s.end);
    int32_t idx;
    uint32_t count = s.use_global_cues ? c.cue_count : s.cue_count;
    if (mode == KELOFF_SEEK_PREVIOUS) {
        idx = c.current_cue > 0 ? c.current_cue - 1 : 0;
        if (uint32_t(idx) >= count) idx = int32_t(count) - 1;
        int32_t key = idx;
        if (idx >= 0) {
            st = key_cue(s, idx, false, &key);
            if (st != Status::ok) return st;
        }
        if (key >= 0) idx = key;  // none before: the cue as it was
    } else {
        idx = s.use_global_cues ? search_global(c, target) : search_track(c, target, s.cues, s.cue_count, mode);
        if (mode == KELOFF_SEEK_NEXT) ++idx;
        if (idx >= 0 && uint32_t(idx) < count) {
            st = key_cue(s, idx, mode == KELOFF_SEEK_NEXT, &idx);
            if (st != Status::ok) return st;
        }
        if (mode == KELOFF_SEEK_NEXT) {
            if (uint32_t(idx) >= count) {
                // Past the last cue: the stream is left at its end.
                s.cluster.end = s.cluster.next_block = c.segment_end;
                s.cluster.unknown = false;
                reset_position(s);
                *time_out = 0;
                return Status::end;
            }
        } else if (idx < 0) {
            return to_start(s, time_out);
        }
    }
    c.current_cue = idx;
    uint64_t t = s.use_global_cues ? c.cuepoints[idx].time : s.cues[idx].time;
    uint64_t cpos = s.use_global_cues ? c.cuepoints[idx].cluster_pos : s.cues[idx].cluster_pos;
    uint64_t at;
    if (!add(c.segment_base, cpos, &at)) {
        s.fault = Fault::not_cluster;
        return Status::malformed;
    }
    Cluster cl;
    st = parse_cluster(s, at, &cl);
    if (st != Status::ok) {
        if (st == Status::malformed || mode == KELOFF_SEEK_AT_OR_BEFORE || mode == KELOFF_SEEK_NEAREST)
            s.fault = Fault::not_cluster;
        return is_hard_failure(st) ? st : Status::malformed;
    }
    s.cluster = cl;
    uint64_t ct = cue_time(c, t);
    *time_out = ct;
    s.base_time = int64_t(ct);
    reset_position(s);
    s.seek_pending = s.need_key = true;
    return Status::ok;
}

smkvds_cluster_node *find_cluster(smkvds_cluster_node *head, int64_t time_ns) {
    // A caller's list has no count beside it: walked, bounded by its length.
    smkvds_cluster_node *best = head;
    for (smkvds_cluster_node *n = head; n; n = n->next) {
        if (n->start > time_ns) break;
        best = n;
    }
    return best;
}

namespace {

// The time (ns) of the first block of s.cluster, whatever its track, with
// the cluster's end found first; s.cluster is left as it was.
Status cluster_start(Stream &s, int64_t *ns) {
    Status st = cluster_find_end(s, s.cluster);
    if (st != Status::ok) return st;
    Block b;
    Status bs;
    {
        ClusterLook look(s);
        bool stopped;
        bs = next_block(s, &b, true, &stopped);
    }
    if (bs == Status::io || bs == Status::nomem) return bs;
    int64_t t = bs == Status::ok ? b.ts : block_time(s, s.cluster, 0);
    *ns = t > INT64_MAX / 100 ? INT64_MAX : t * 100;
    return Status::ok;
}

// A place in the cluster chain: listed node `node` and the `step`-th
// cluster after it (the list keeps every `stride`-th cluster of the chain).
struct ChainPos {
    uint32_t node;
    uint64_t step;
};

// Moves s.cluster to the cluster after the one at *p: from the list when
// that one is listed, else by the chain. end: none follows.
Status chain_next(Stream &s, ChainPos *p) {
    if (p->step + 1 >= s.cluster_stride) {
        if (p->node + 1 >= s.cluster_count) return Status::end;
        ++p->node;
        p->step = 0;
        s.cluster = s.cluster_recs[p->node].rec;
        return Status::ok;
    }
    Status st = next_cluster(s);
    if (st != Status::ok) return st;
    st = cluster_find_end(s, s.cluster);
    if (st != Status::ok) return st;
    ++p->step;
    return Status::ok;
}

// Scans this track's blocks in s.cluster. Backwards: the last acceptable
// block at or before the target, up to the first block after it; forwards:
// the first acceptable block after it (*found, the block and its cluster).
// *rejected counts this cluster's rejected video blocks; with `before` more
// the crawl gives up past the limit.
Status scan_cluster(Stream &s, uint64_t target, bool forward, uint32_t before, uint32_t *rejected, bool *found,
                    Block *pick, Cluster *pick_cl) {
    *rejected = 0;
    *found = false;
    for (;;) {
        Block b;
        bool stopped;
        Status st = next_block(s, &b, true, &stopped);
        if (st == Status::end) return Status::ok;
        if (st != Status::ok) return st;
        if (b.track != s.track->number) continue;
        bool after = b.ts > int64_t(target);
        if (!forward && after) return Status::ok;
        if (forward && !after) continue;
        bool key = true;
        st = block_is_key(s, b, &key);
        if (st != Status::ok) return st;
        if (!key) {
            if (++*rejected + uint64_t(before) > kMaxRejected) {
                s.fault = Fault::giveup;
                return Status::malformed;
            }
            continue;
        }
        *pick = b;
        *pick_cl = s.cluster;
        *found = true;
        if (forward) return Status::ok;
    }
}

// Backwards over a run of clusters scanned in file order: the last one with
// an acceptable block wins, and the rejected blocks count as they would
// scanned nearest first (the winner's own, and those of the clusters after
// it).
struct Run {
    bool found = false;
    uint32_t rejected = 0;
    Block pick{};
    Cluster pick_cl{};
};

Status scan_into(Stream &s, uint64_t target, uint32_t before, Run *run) {
    uint32_t r;
    bool f;
    Block b;
    Cluster cl;
    Status st = scan_cluster(s, target, false, before, &r, &f, &b, &cl);
    if (st != Status::ok) return st;
    if (f) {
        run->found = true;
        run->pick = b;
        run->pick_cl = cl;
        run->rejected = r;
    } else {
        run->rejected += r;
    }
    return Status::ok;
}

}  // namespace

// The list holds every cluster up to max_nodes of them; past that it keeps
// every stride-th cluster of the chain (the stride doubling, every other
// node dropped, each time the list fills), and the crawl walks the chain
// between two listed clusters.
Status make_cluster_list(Stream &s, uint32_t max_nodes) {
    if (s.clusters_built) return Status::ok;
    FileCtx &c = *s.file;
    max_nodes = max_nodes < 2 ? 2 : max_nodes & ~1u;  // even: halving keeps the first of each pair
    Cluster saved = s.cluster;
    uint32_t cap = 0, n = 0;
    uint64_t stride = 1, index = 0;  // index: the cluster's place in the chain
    smkvds_cluster_node *nodes = nullptr;
    ListedCluster *recs = nullptr;
    Status st = parse_cluster(s, c.first_cluster.start, &s.cluster);
    while (st == Status::ok) {
        if (index % stride == 0 && n == max_nodes) {
            for (uint32_t i = 0; 2 * i < n; ++i) {
                nodes[i] = nodes[2 * i];
                recs[i].rec = recs[2 * i].rec;
                recs[i].reach = i && recs[i - 1].reach > nodes[i].start ? recs[i - 1].reach : nodes[i].start;
            }
            n = (n + 1) / 2;
            stride *= 2;
        }
        if (index % stride == 0) {
            if (n == cap) {
                uint32_t ncap = cap ? (cap > max_nodes / 2 ? max_nodes : cap * 2) : (max_nodes < 64 ? max_nodes : 64);
                smkvds_cluster_node *nn = alloc_array<smkvds_cluster_node>(ncap);
                ListedCluster *nr = alloc_array<ListedCluster>(ncap);
                if (!nn || !nr) {
                    kl::free(nn);
                    kl::free(nr);
                    st = Status::nomem;
                    break;
                }
                if (n) {
                    std::memcpy(nn, nodes, sizeof *nodes * n);
                    std::memcpy(nr, recs, sizeof *recs * n);
                }
                kl::free(nodes);
                kl::free(recs);
                nodes = nn;
                recs = nr;
                cap = ncap;
            }
            int64_t start;
            st = cluster_start(s, &start);
            if (st != Status::ok) break;
            const Cluster &cl = s.cluster;
            recs[n].rec = cl;
            recs[n].reach = n && recs[n - 1].reach > start ? recs[n - 1].reach : start;
            nodes[n].pos = cl.pos;
            // A cluster whose end lies before its start (a damaged size
            // walked back from) has no length.
            const uint64_t length = cl.end > cl.pos ? cl.end - cl.pos : 0;
            nodes[n].size = uint32_t(length > UINT32_MAX ? UINT32_MAX : length);
            nodes[n].start = start;
            ++n;
        } else {
            st = cluster_find_end(s, s.cluster);
            if (st != Status::ok) break;
        }
        ++index;
        st = next_cluster(s);
    }
    s.cluster = saved;
    if (st != Status::end && st != Status::ok) {
        kl::free(nodes);
        kl::free(recs);
        return st;
    }
    for (uint32_t i = 0; i < n; ++i) {
        nodes[i].prev = i ? &nodes[i - 1] : nullptr;
        nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
    }
    s.clusters = nodes;
    s.cluster_recs = recs;
    s.cluster_count = n;
    s.cluster_stride = stride;
    s.clusters_built = true;
    return Status::ok;
}

namespace {

// The crawl from the list: the cluster to start from is the last one whose
// first block is at or before the target (the first cluster when none is).
// Backwards, when it has no acceptable block, the clusters before it are
// tried in turn, nearest first; forwards the clusters after it.
Status crawl(Stream &s, uint64_t target, bool forward, bool *found, Block *pick, Cluster *pick_cl) {
    int64_t target_ns = target > uint64_t(INT64_MAX / 100) ? INT64_MAX : int64_t(target) * 100;
    // The node before the first one whose time is past the target.
    std::ptrdiff_t i = last_at_or_before(s.cluster_count, [&](std::size_t k) {
        int64_t t = s.cluster_recs[k].reach;
        return t <= target_ns ? (t < target_ns ? -1 : 0) : 1;
    });
    ChainPos p{uint32_t(i < 0 ? 0 : i), 0};
    s.cluster = s.cluster_recs[p.node].rec;
    // Between listed clusters: on to the last cluster whose first block is
    // at or before the target. Backwards each cluster passed is scanned on
    // the way.
    Run run;
    Cluster rec = s.cluster;
    for (;;) {
        if (!forward) {
            Status st = scan_into(s, target, 0, &run);
            if (st != Status::ok) return st;
        }
        s.cluster = rec;
        ChainPos q = p;
        if (q.step + 1 >= s.cluster_stride) break;  // the next one is listed: after the target
        Status st = chain_next(s, &q);
        if (st == Status::end) break;
        if (st != Status::ok) return st;
        int64_t start;
        st = cluster_start(s, &start);
        if (st != Status::ok) return st;
        if (start > target_ns) break;
        p = q;
        rec = s.cluster;
    }
    s.cluster = rec;
    uint32_t rejected = 0;
    if (!forward) {
        // The runs before, each from its listed cluster to the next one.
        for (uint32_t node = p.node;;) {
            if (run.rejected > kMaxRejected - rejected) {
                s.fault = Fault::giveup;
                return Status::malformed;
            }
            rejected += run.rejected;
            if (run.found || node == 0) {
                *found = run.found;
                *pick = run.pick;
                *pick_cl = run.pick_cl;
                return Status::ok;
            }
            run = Run{};
            p = {--node, 0};
            s.cluster = s.cluster_recs[node].rec;
            for (;;) {
                rec = s.cluster;
                Status st = scan_into(s, target, rejected, &run);
                if (st != Status::ok) return st;
                s.cluster = rec;
                st = chain_next(s, &p);
                if (st == Status::end || p.node != node) break;
                if (st != Status::ok) return st;
            }
        }
    }
    // Forwards from the cluster found, through the clusters after it.
    for (;;) {
        uint32_t r;
        Status st = scan_cluster(s, target, true, rejected, &r, found, pick, pick_cl);
        if (st != Status::ok || *found) return st;
        rejected += r;
        s.cluster = rec;
        st = chain_next(s, &p);
        if (st == Status::end) return Status::ok;
        if (st != Status::ok) return st;
        rec = s.cluster;
    }
}

}  // namespace

Status seek_crawl(Stream &s, const uint64_t *time_in, uint64_t *time_out, bool forward) {
    s.fault = Fault::none;
    uint64_t target = time_in ? *time_in : uint64_t(forward && s.end > 0 ? s.end : 0);
    Status st = make_cluster_list(s);
    if (st != Status::ok) return st;
    if (s.cluster_count == 0) {
        s.fault = Fault::not_cluster;
        return Status::malformed;
    }
    Cluster saved = s.cluster;
    bool found = false;
    Block pick{};
    Cluster pick_cl{};
    s.seek_pending = false;
    s.stay_in_cluster = true;
    st = crawl(s, target, forward, &found, &pick, &pick_cl);
    s.stay_in_cluster = false;
    if (st != Status::ok) {
        s.cluster = saved;
        return st;
    }
    if (!found) {
        s.cluster = saved;
        if (forward) {
            s.cluster.end = s.cluster.next_block = s.file->segment_end;
            s.cluster.unknown = false;
            reset_position(s);
            *time_out = 0;
            return Status::end;
        }
        s.fault = Fault::not_cluster;
        return Status::malformed;
    }
    s.cluster = pick_cl;
    s.cluster.next_block = pick.elem;
    reset_position(s);
    s.need_key = false;
    s.base_time = pick.ts;
    *time_out = uint64_t(pick.ts);
    return Status::ok;
}

Status index_table(Stream &s, keloff_idx *table, uint32_t cap, uint32_t *bytes, uint32_t *count) {
    s.fault = Fault::none;
    bool usable = false;
    Status st = s.type == SMKVD_TRACK_VIDEO ? cues_usable(*s.file, &usable) : Status::ok;
    if (st != Status::ok) return st;
    if (!usable) {
        s.fault = Fault::no_cues;
        return Status::malformed;
    }
    st = build_track_cues(s);
    if (st != Status::ok) return st;
    if (s.cue_count == 0) {
        s.fault = Fault::no_cues;
        return Status::malformed;
    }
    uint64_t need = uint64_t(s.cue_count) * sizeof(keloff_idx);
    if (need > UINT32_MAX) need = UINT32_MAX;
    if (count) *count = s.cue_count;
    if (bytes) *bytes = uint32_t(need);
    if (!table) return Status::ok;
    if (need > cap) {
        s.fault = Fault::buffer;
        return Status::malformed;
    }
    for (uint32_t i = 0; i < s.cue_count; ++i) {
        table[i].frame = 0;
        table[i].time = int64_t(cue_time(*s.file, s.cues[i].time));
    }
    return Status::ok;
}

}  // namespace kl::mkv
