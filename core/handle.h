// The one tag check every entry point runs before anything else. A context
// begins with its 32-bit tag; file contexts hold their own address in the
// next word and hand that out as the handle.
#pragma once

#include <cstdint>
#include <cstring>

namespace kl {

// Common head of a context whose tag is word 0.
struct ContextHead {
    uint32_t tag;
    void *self;
};

// The context behind `handle` when its word-0 tag is `tag` (and, for file
// contexts, its self word points back at it); null otherwise.
template <class Ctx>
Ctx *context_of(void *handle, uint32_t tag) {
    if (!handle) return nullptr;
    ContextHead h;
    std::memcpy(&h, handle, sizeof h);
    if (h.tag != tag || h.self != handle) return nullptr;
    return static_cast<Ctx *>(handle);
}

// For contexts tagged in word 1 (no self pointer): the tag follows one word.
template <class Ctx>
Ctx *context_of_word1(void *handle, uint32_t tag) {
    if (!handle) return nullptr;
    uint32_t t;
    std::memcpy(&t, static_cast<const unsigned char *>(handle) + sizeof(void *), sizeof t);
    return t == tag ? static_cast<Ctx *>(handle) : nullptr;
}

// Writes the head of a new context; clear_head() before freeing it so a
// stale handle no longer matches.
template <class Ctx>
void set_head(Ctx *c, uint32_t tag) {
    c->head.tag = tag;
    c->head.self = c;
}
template <class Ctx>
void clear_head(Ctx *c) {
    c->head.tag = 0;
    c->head.self = nullptr;
}

}  // namespace kl
