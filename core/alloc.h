// Every allocation of the library goes through here, so that tests can make
// the k-th allocation fail and count what is still live. No allocating STL
// container is used inside the library: a failed allocation is a return code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace kl {

// Test-only replacement of the allocator. Null in production; the library
// never sets it. Not exported from the shared object.
struct AllocHook {
    void *(*alloc)(std::size_t size, void *user);
    void (*free)(void *block, void *user);
    void *user;
};
extern AllocHook *g_alloc_hook;

void *alloc(std::size_t size);
void *calloc(std::size_t count, std::size_t size);  // zeroed; null on overflow
void free(void *block);

// A zeroed object of trivial type T, or null.
template <class T>
T *alloc_zeroed() {
    return static_cast<T *>(kl::calloc(1, sizeof(T)));
}

// Zeroed array of n T, or null (also when n * sizeof(T) overflows).
template <class T>
T *alloc_array(std::size_t n) {
    return static_cast<T *>(kl::calloc(n, sizeof(T)));
}

// Owner of one block for temporaries: frees it when it goes out of scope
// unless released.
template <class T>
class Owned {
public:
    Owned() = default;
    explicit Owned(T *p) : p_(p) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Owned &operator=(Owned &&o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Owned() { kl::free(p_); }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T &operator[](std::size_t i) const { return p_[i]; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(T *p = nullptr) {
        kl::free(p_);
        p_ = p;
    }

private:
    T *p_ = nullptr;
};

}  // namespace kl
