// The ready-made I/O record over a file by path: each open gets its own
// descriptor with a user-space read buffer, so the library's small reads
// cost one system call per refill, not one each.
//
// Read-ahead follows what the handle does. A jump (a setpos outside the
// bytes held, or forward over some of them) ends a run of bytes taken in
// order; the refill after it reads about as much as that run took (the
// chunks of one track are about the same size), at least 4 KiB, and each
// refill that follows on in order reads twice as much as the one before, up
// to the whole buffer. A stream that hops from chunk to chunk of its track,
// the other tracks' chunks between, so reads about its own chunks instead of
// a full buffer through the others' after every hop, while a long run in
// order still costs a call per 64 KiB. Gaps under 4 KiB are read through (a
// system call costs about as much as copying a few KiB). Reads as large as
// the buffer go straight to the caller's memory. Reading handles read at
// their position (pread) and never move the descriptor's offset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/alloc.h"
#include "keloff.h"

namespace kl::front {

namespace {

constexpr int32_t kBufferSize = 64 * 1024;
constexpr int32_t kLeast = 4 * 1024;  // the least a refill reads

// buffer[0..fill) holds the file bytes at [base, base + fill); the logical
// position is base + at. A refill reads at least `ahead` bytes; the run of
// bytes taken in order began at run_start. Writing handles keep no read
// buffer and use the descriptor's offset (base is their position).
struct Handle {  // zeroed at open
    int fd;
    bool writing;
    int64_t base;
    int32_t fill;
    int32_t at;
    int32_t ahead;
    int64_t run_start;
    unsigned char buffer[kBufferSize];
};

Handle *of(keloff_fh fh) { return reinterpret_cast<Handle *>(fh); }

int64_t logical(const Handle *h) { return h->base + h->at; }

// A jump (a move outside the bytes held, or forward over some of them) ends
// the run of bytes read in order that began at run_start. Its length tells
// how much the next refill may read: as much and a sixteenth more (the
// chunks of a track are about the same size), at least kLeast (a system call
// costs about as much as copying a few KiB, so smaller gaps are read
// through).
void end_run(Handle *h, int64_t next) {
    int64_t span = logical(h) - h->run_start;  // both within [0, 2^63)
    if (span > kBufferSize) span = kBufferSize;
    span += span / 16;
    h->ahead = span <= kLeast ? kLeast : span < kBufferSize ? int32_t(span) : kBufferSize;
    h->run_start = next;
}

ssize_t sys_read(int fd, void *dst, size_t n, int64_t at) {
    for (;;) {
        ssize_t r = ::pread(fd, dst, n, off_t(at));
        if (r >= 0 || errno != EINTR) return r;
    }
}

keloff_fh f_open(const keloff_io *io, int32_t mode, uintptr_t) {
    if (!io || !io->path) return 0;
    bool writing = mode == KELOFF_OPEN_WRITE;
    int fd = writing ? ::open(io->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                     : ::open(io->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // directories and devices are not files
        ::close(fd);
        return 0;
    }
    Handle *h = kl::alloc_zeroed<Handle>();
    if (!h) {
        ::close(fd);
        return 0;
    }
    h->fd = fd;
    h->writing = writing;
    h->ahead = kLeast;
    return reinterpret_cast<keloff_fh>(h);
}

void f_close(keloff_fh fh) {
    Handle *h = of(fh);
    if (!h) return;
    ::close(h->fd);
    kl::free(h);
}

int32_t f_read(keloff_fh fh, void *dst, int32_t count) {
    Handle *h = of(fh);
    if (!h || !dst || count < 0 || h->writing) return -1;
    auto *out = static_cast<unsigned char *>(dst);
    int32_t done = 0;
    while (done < count) {
        if (h->at == h->fill) {
            int32_t need = count - done;
            // Large reads bypass the buffer; small ones refill it.
            if (need >= kBufferSize) {
                int64_t pos = logical(h);
                ssize_t r = sys_read(h->fd, out + done, size_t(need), pos);
                if (r < 0) return done ? done : -1;
                if (r == 0) break;
                h->base = pos + r;
                h->fill = h->at = 0;
                done += int32_t(r);
                continue;
            }
            // The bytes held stay until new ones replace them: at the end of
            // the file they are kept, so a step back into them costs no call.
            int32_t want = need > h->ahead ? need : h->ahead;
            ssize_t r = sys_read(h->fd, h->buffer, size_t(want), h->base + h->fill);
            if (r < 0) return done ? done : -1;
            if (r == 0) break;
            h->base += h->fill;
            h->at = 0;
            h->fill = int32_t(r);
            h->ahead = want < kBufferSize / 2 ? want * 2 : kBufferSize;
        }
        int32_t take = h->fill - h->at;
        if (take > count - done) take = count - done;
        std::memcpy(out + done, h->buffer + h->at, size_t(take));
        h->at += take;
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
    h->base += done;
    return done ? done : (count ? -1 : 0);
}

int32_t f_getpos(keloff_fh fh, int64_t *pos) {
    Handle *h = of(fh);
    if (!h || !pos) return -1;
    *pos = logical(h);
    return 0;
}

int32_t f_setpos(keloff_fh fh, const int64_t *pos) {
    Handle *h = of(fh);
    if (!h || !pos || *pos < 0) return -1;
    if (h->writing) {
        if (lseek(h->fd, *pos, SEEK_SET) < 0) return -1;
        h->base = *pos;
        return 0;
    }
    const bool inside = *pos >= h->base && *pos <= h->base + h->fill;
    if (!inside || *pos > logical(h)) end_run(h, *pos);
    if (inside) {
        h->at = int32_t(*pos - h->base);
        return 0;
    }
    h->base = *pos;
    h->fill = h->at = 0;
    return 0;
}

int32_t f_skip(keloff_fh fh, const int64_t *count) {
    Handle *h = of(fh);
    if (!h || !count) return -1;
    int64_t target;
    if (__builtin_add_overflow(logical(h), *count, &target)) return -1;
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

}  // namespace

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
