// The ready-made I/O record over a file by path. Each open gets its own
// descriptor; reads go through user-space buffers of 64 KiB, so the
// library's small reads cost one system call per refill, not one each.
//
// Shared buffers. The handles one file of the door opens (keloff_open, or
// keloff_open_io / keloff_open_ex given this record) form a group: the door
// puts the group in slot 16 of its own copy of the record (front/api.cpp),
// and every handle opened through a record with that slot set joins it. A
// read looks in every buffer of the group, so the bytes one stream's refill
// brought in serve every other stream: the streams of an interleaved file,
// each on its own handle and hopping over the others' chunks, read the file
// about once between them, where each reading its own buffer through the
// others' chunks read it about twice. The group holds at most kMaxBuffers
// buffers and never more than it has handles open (so never more memory
// than a buffer per handle); the first comes with the group, the others
// when a refill finds none it may replace. The group is reference-counted:
// the door holds one reference, each open handle another, and whichever
// goes last frees it. A record without the slot (a family's own caller of
// keloff_file_io) gives each handle a group of its own with one buffer; so
// does a handle whose descriptor is another file than the group's (a
// side-car file, a file replaced since), checked by device and inode.
//
// Which buffer a refill replaces: an empty one; else the one the handle
// read from last, when no other handle last read from it (as a buffer of its
// own would be); else the least recently read of those no handle last read
// from; else a new one while the group may grow; else the least recently
// read. So a stream trailing another through the same bytes still finds
// them, and a handle that reads alone (a table, a seek) keeps to one buffer.
//
// How much a refill reads. A refill starting where a buffer of the group
// ends continues that buffer's run, whichever handle asks: the run's first
// refill came after a jump, the next two read as much again, and from then
// on each reads twice as much as the one before, up to a whole buffer; so
// the file read front to back by streams that leapfrog each other is one run
// at a system call per 64 KiB. A refill starting a little past (under 4 KiB)
// the end of a buffer another handle last read from starts at that end
// instead (the trailing handle reads those bytes next). A refill stops where
// bytes the group holds begin (when what the caller asked for comes first),
// and the run goes on past them at its pace: no byte is read twice while its
// buffer stays. Any other refill follows the handle's own history: a jump (a
// setpos outside the bytes it read last, or forward over some of them) ends
// its run of bytes taken in order, and the refill after it reads about as
// much as that run took (the chunks of one track are about the same size)
// and a sixteenth more, at least 4 KiB (a system call costs about as much as
// copying a few KiB, so smaller gaps are read through; 1 KiB for handles
// opened to read headers and tables, whose walks jump over the media between
// boxes of a few hundred bytes); each refill that
// follows on in order doubles. Reads as large as a buffer go straight to the
// caller's memory. Reading handles read at their own position (pread) and
// never move the descriptor's offset; writing handles keep no buffer, write
// through the descriptor and join no group.
//
// No locks: a keloff_file is used by one thread at a time and every
// callback runs on the caller's thread inside the library's entry points, so
// no two handles of a group are ever in a callback at once. Handles of
// different groups share nothing.
//
// A read that fails returns -1 with the handle's position where the read
// began, never a short count (which would read as the end of the file). So
// does a read whose refill needs a new buffer that cannot be allocated, and
// an open whose handle cannot be: the group remembers it, and the door
// reports KELOFF_E_NOMEM for the call instead of the family's I/O failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/alloc.h"
#include "keloff.h"

namespace kl::front {

namespace {

constexpr int32_t kBufferSize = 64 * 1024;
constexpr int32_t kLeast = 4 * 1024;  // the least a refill reads
// ... for handles opened to read headers and tables (KELOFF_OPEN_HEADER):
// a walk from box to box over a fragmented file reads a few hundred bytes
// at each and jumps over the media between, so a refill of 4 KiB there
// reads mostly media no one asked for.
constexpr int32_t kLeastHeader = 1024;
constexpr int32_t kMaxBuffers = 16;   // buffers a shared group may hold

// bytes[0..fill) are the file's bytes at [base, base + fill). A refill that
// continues at base + fill reads `next` bytes; `used` is the group's tick of
// the last read from it.
struct Buffer {
    int64_t base;
    int32_t fill;
    int32_t next;
    int32_t age;      // refills of its run before it (a run starts at a jump)
    int32_t readers;  // handles whose last read was from it
    uint64_t used;
    unsigned char *bytes;  // kBufferSize of them
};

// The buffers of the handles of one file. Freed when the last reference
// goes: the door's (a shared group) and one per open handle.
struct Group {
    int32_t refs;
    int32_t handles;   // open handles
    int32_t limit;     // most buffers: 1 for a handle's own group
    int32_t count;     // buffers made; buffer[0] is `first`
    uint64_t tick;
    bool lost_memory;  // an allocation for the group failed (reported to the door)
    bool known;        // dev and ino say which file the bytes are from
    dev_t dev;
    ino_t ino;
    Buffer buffer[kMaxBuffers];  // side by side: a refill looks at all of them
    unsigned char first[kBufferSize];
};

// The logical position is pos; `cur` is the buffer read from last (another
// handle may since have refilled it: it is a hint, checked before use). The
// run of bytes taken in order began at run_start; a refill that is no
// continuation reads at least `ahead` bytes. Writing handles have no group
// and use the descriptor's offset (pos is their position).
struct Handle {  // zeroed at open
    int fd;
    bool writing;
    int64_t pos;
    int32_t ahead;
    int32_t least;  // kLeast, or kLeastHeader for a header handle
    int64_t run_start;
    Buffer *cur;
    Group *group;
};

Handle *of(keloff_fh fh) { return reinterpret_cast<Handle *>(fh); }

Group *group_new(int32_t limit) {
    Group *g = static_cast<Group *>(kl::alloc(sizeof(Group)));
    if (!g) return nullptr;
    std::memset(g, 0, offsetof(Group, first));
    g->limit = limit;
    g->count = 1;
    g->buffer[0].bytes = g->first;
    return g;
}

void group_drop(Group *g) {
    if (--g->refs > 0) return;
    for (int32_t i = 1; i < g->count; ++i) kl::free(g->buffer[i].bytes);
    kl::free(g);
}

void join(Group *g, Handle *h) {
    h->group = g;
    ++g->handles;
    ++g->refs;
}

// The buffer h reads from now (counted among its readers).
void read_from(Handle *h, Buffer *b) {
    if (h->cur == b) return;
    if (h->cur) --h->cur->readers;
    ++b->readers;
    h->cur = b;
}

void leave(Handle *h) {
    Group *g = h->group;
    if (h->cur) --h->cur->readers;
    --g->handles;
    group_drop(g);
}

bool holds(const Buffer *b, int64_t p) { return p >= b->base && p - b->base < b->fill; }

// Whether a handle other than h last read from b (so is reading through it,
// or trailing another through it).
bool others_read(const Buffer *b, const Handle *h) { return b->readers > (b == h->cur ? 1 : 0); }

// What a read that missed its handle's last buffer learns from one pass
// over the group's buffers, for the byte at p and `need` bytes from it.
struct Survey {
    Buffer *holder;          // holds p
    Buffer *exact;           // ends at p
    Buffer *gap;             // ends closest before p, less than kLeast before it
    Buffer *first;           // starts nearest at p + need or later
    Buffer *empty;           // holds nothing
};

Survey survey(Group *g, int64_t p, int32_t need) {
    Survey s{};
    int64_t gap_end = p - kLeast, first_base = INT64_MAX;
    for (int32_t i = 0; i < g->count; ++i) {
        Buffer *b = &g->buffer[i];
        const int64_t base = b->base, fill = b->fill;  // both at least 0
        if (uint64_t(p - base) < uint64_t(fill)) {
            s.holder = b;
            return s;
        }
        if (fill == 0) {
            s.empty = b;
            continue;
        }
        const int64_t end = base + fill;
        if (end <= p) {
            if (end == p) s.exact = b;
            else if (end > gap_end) gap_end = end, s.gap = b;
        } else if (base - p >= need && base < first_base) {
            first_base = base, s.first = b;
        }
    }
    return s;
}

// The buffer h's refill goes into (see the header comment); null when a
// new one was due and could not be had.
Buffer *victim(Group *g, const Handle *h, const Survey &s) {
    if (s.empty) return s.empty;
    if (h->cur && !others_read(h->cur, h)) return h->cur;
    Buffer *idle = nullptr, *oldest = nullptr;
    for (int32_t i = 0; i < g->count; ++i) {
        Buffer *b = &g->buffer[i];
        if (!oldest || b->used < oldest->used) oldest = b;
        if ((!idle || b->used < idle->used) && !others_read(b, h)) idle = b;
    }
    if (idle) return idle;
    if (g->count >= g->limit || g->count >= g->handles) return oldest;
    auto *bytes = static_cast<unsigned char *>(kl::alloc(kBufferSize));
    if (!bytes) {
        g->lost_memory = true;
        return nullptr;
    }
    Buffer *b = &g->buffer[g->count++];
    *b = Buffer{};
    b->bytes = bytes;
    return b;
}

// A jump (a move outside the bytes held, or forward over some of them) ends
// the run of bytes read in order that began at run_start. Its length tells
// how much the next refill may read: as much and a sixteenth more (the
// chunks of a track are about the same size), at least the handle's least
// (a system call costs about as much as copying a few KiB, so smaller gaps
// are read through; header handles read less, see kLeastHeader).
void end_run(Handle *h, int64_t next) {
    int64_t span = h->pos - h->run_start;  // both within [0, 2^63)
    if (span > kBufferSize) span = kBufferSize;
    span += span / 16;
    h->ahead = span <= h->least ? h->least : span < kBufferSize ? int32_t(span) : kBufferSize;
    h->run_start = next;
}

int32_t doubled(int32_t n) { return n < kBufferSize / 2 ? n * 2 : kBufferSize; }

ssize_t sys_read(int fd, void *dst, size_t n, int64_t at) {
    for (;;) {
        ssize_t r = ::pread(fd, dst, n, off_t(at));
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Reads bytes at h->pos into a buffer of the group (need: what the caller
// still wants, under a buffer's size; s: the group's buffers, none of which
// holds h->pos): 1 when the byte at h->pos is now held (in h->cur), 0 at the
// end of the file, -1 on failure.
int32_t refill(Handle *h, int32_t need, const Survey &s) {
    Group *g = h->group;
    const int64_t p = h->pos;
    // The run this refill continues: the buffer ending at p, else the one
    // ending just before it when another handle is reading in it.
    const Buffer *run = s.exact;
    if (!run && s.gap && int64_t(need) + (p - (s.gap->base + s.gap->fill)) <= kBufferSize &&
        others_read(s.gap, h))
        run = s.gap;
    int64_t start = run ? run->base + run->fill : p;
    const int32_t size = run ? run->next : h->ahead;
    int32_t want = int32_t(p - start) + need;
    if (want < size) want = size;
    // A run's first refill came after a jump: the two continuing it read as
    // much again, and only those after them double (streams reading a frame
    // or two after a seek are no run yet).
    int32_t age = run ? run->age + 1 : 0;
    int32_t pace = age >= 2 ? doubled(want) : want;
    Buffer *v = victim(g, h, s);
    if (!v) return -1;
    v->fill = 0;
    // Bytes the group holds already are not read again: the refill stops
    // where they begin, when what the caller asked for comes before them,
    // and the run goes on past them at this refill's pace.
    Buffer *stop = s.first != v ? s.first : nullptr;
    if (stop && stop->base - start < want) {
        want = int32_t(stop->base - start);
        if (stop->next < pace) stop->next = pace;
    }
    ssize_t r = sys_read(h->fd, v->bytes, size_t(want), start);
    if (r >= 0 && start < p && start + r <= p) {
        // The bytes before p came, p's did not (the end of the file, or a
        // read cut short): read at p itself, as after a jump.
        start = p;
        want = need > h->ahead ? need : h->ahead;
        age = 0;
        pace = want;
        r = sys_read(h->fd, v->bytes, size_t(want), start);
    }
    if (r < 0) return -1;
    if (r == 0) return 0;
    v->base = start;
    v->fill = int32_t(r);
    v->next = pace;
    v->age = age < 2 ? age : 2;
    v->used = ++g->tick;
    h->ahead = doubled(want);
    read_from(h, v);
    return 1;
}

keloff_fh f_open(const keloff_io *io, int32_t mode, uintptr_t) {
    if (!io || !io->path) return 0;
    const bool writing = mode == KELOFF_OPEN_WRITE;
    Group *shared = writing ? nullptr : reinterpret_cast<Group *>(io->user16);
    int fd = writing ? ::open(io->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                     : ::open(io->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // directories and devices are not files
        ::close(fd);
        return 0;
    }
    Group *g = shared;
    if (g && g->known && (g->dev != st.st_dev || g->ino != st.st_ino)) g = nullptr;  // another file
    Handle *h = kl::alloc_zeroed<Handle>();
    if (h && !writing && !g) {
        g = group_new(1);
        if (!g) {
            kl::free(h);
            h = nullptr;
        }
    }
    if (!h) {
        if (shared) shared->lost_memory = true;
        ::close(fd);
        return 0;
    }
    h->fd = fd;
    h->writing = writing;
    h->least = mode == KELOFF_OPEN_HEADER ? kLeastHeader : kLeast;
    h->ahead = h->least;
    if (g) {
        if (g == shared && !g->known) {
            g->known = true;
            g->dev = st.st_dev;
            g->ino = st.st_ino;
        }
        join(g, h);
    }
    return reinterpret_cast<keloff_fh>(h);
}

void f_close(keloff_fh fh) {
    Handle *h = of(fh);
    if (!h) return;
    if (h->group) leave(h);
    ::close(h->fd);
    kl::free(h);
}

int32_t f_read(keloff_fh fh, void *dst, int32_t count) {
    Handle *h = of(fh);
    if (!h || !dst || count < 0 || h->writing) return -1;
    auto *out = static_cast<unsigned char *>(dst);
    const int64_t began = h->pos;
    int32_t done = 0;
    while (done < count) {
        Buffer *b = h->cur;
        if (!b || !holds(b, h->pos)) {
            const int32_t need = count - done;
            const Survey s = survey(h->group, h->pos, need);
            b = s.holder;
            if (!b) {
                int32_t r;
                if (need >= kBufferSize) {  // large reads bypass the buffers
                    ssize_t got = sys_read(h->fd, out + done, size_t(need), h->pos);
                    r = got < 0 ? -1 : got == 0 ? 0 : 1;
                    if (got > 0) {
                        h->pos += got;
                        done += int32_t(got);
                    }
                } else {
                    r = refill(h, need, s);
                }
                if (r < 0) {
                    h->pos = began;
                    return -1;
                }
                if (r == 0) break;
                continue;
            }
        }
        const int32_t at = int32_t(h->pos - b->base);
        int32_t take = b->fill - at;
        if (take > count - done) take = count - done;
        std::memcpy(out + done, b->bytes + at, size_t(take));
        b->used = ++h->group->tick;
        read_from(h, b);
        h->pos += take;
        done += take;
    }
    return done;
}

int32_t f_write(keloff_fh fh, const void *src, int32_t count) {
    Handle *h = of(fh);
    if (!h || !src || count < 0 || !h->writing) return -1;
    const auto *in = static_cast<const unsigned char *>(src);
    int32_t done = 0;
    while (done < count) {
        ssize_t r = ::write(h->fd, in + done, size_t(count - done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += int32_t(r);
    }
    h->pos += done;
    return done ? done : (count ? -1 : 0);
}

int32_t f_getpos(keloff_fh fh, int64_t *pos) {
    Handle *h = of(fh);
    if (!h || !pos) return -1;
    *pos = h->pos;
    return 0;
}

int32_t f_setpos(keloff_fh fh, const int64_t *pos) {
    Handle *h = of(fh);
    if (!h || !pos || *pos < 0) return -1;
    if (h->writing) {
        if (lseek(h->fd, *pos, SEEK_SET) < 0) return -1;
        h->pos = *pos;
        return 0;
    }
    const Buffer *c = h->cur;
    const bool inside = c && *pos >= c->base && *pos - c->base <= c->fill;
    if (!inside || *pos > h->pos) end_run(h, *pos);
    h->pos = *pos;
    return 0;
}

int32_t f_skip(keloff_fh fh, const int64_t *count) {
    Handle *h = of(fh);
    if (!h || !count) return -1;
    int64_t target;
    if (__builtin_add_overflow(h->pos, *count, &target)) return -1;
    return f_setpos(fh, &target);
}

int32_t f_getsize(keloff_fh fh, int64_t *size) {
    Handle *h = of(fh);
    if (!h || !size) return -1;
    struct stat st;
    if (fstat(h->fd, &st) != 0) return -1;
    *size = st.st_size;
    return 0;
}

Group *group_of(const keloff_io &io) {
    return io.open == f_open ? reinterpret_cast<Group *>(io.user16) : nullptr;
}

}  // namespace

// The door's side (front/api.cpp): a record of keloff_file_io's gets a
// group of its own in slot 16 of the door's copy; any other record is left
// as it is. KELOFF_E_NOMEM when the group cannot be made.
int32_t file_io_share(keloff_io &io) {
    if (io.open != f_open) return KELOFF_OK;
    Group *g = group_new(kMaxBuffers);
    if (!g) return KELOFF_E_NOMEM;
    g->refs = 1;
    io.user16 = reinterpret_cast<uintptr_t>(g);
    return KELOFF_OK;
}

// Drops the door's reference (the last handle to close frees the group).
void file_io_unshare(keloff_io &io) {
    Group *g = group_of(io);
    if (!g) return;
    io.user16 = 0;
    group_drop(g);
}

// Whether an allocation for the group failed since the last call (a handle
// or buffer the family saw as a failed open or read); the flag is cleared.
bool file_io_lost_memory(keloff_io &io) {
    Group *g = group_of(io);
    if (!g || !g->lost_memory) return false;
    g->lost_memory = false;
    return true;
}

}  // namespace kl::front

using namespace kl::front;

extern "C" KELOFF_API int32_t keloff_file_io(keloff_io *io, const char *path) {
    if (!io || !path) return KELOFF_E_ARG;
    *io = keloff_io{};
    io->open = f_open;
    io->close = f_close;
    io->read = f_read;
    io->write = f_write;
    io->getpos = f_getpos;
    io->setpos = f_setpos;
    io->skip = f_skip;
    io->getsize = f_getsize;
    io->query = nullptr;
    io->path = path;
    return KELOFF_OK;
}
