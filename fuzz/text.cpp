// Bytes -> every conversion between UTF-8, UTF-16LE and UTF-16BE: the size
// query is exact, bounded conversions never pass their capacity, UTF-8
// output is always valid and converting it back is stable; the same bytes
// through the tag builder's texts, numbers and pictures.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/alloc.h"
#include "core/tags.h"
#include "core/text.h"

// Runs one input through two independent stages: first each ordered pair of text forms, then a tag
// block built from pieces of the same bytes. Broken expectations end in abort(), which the fuzzer
// records as a crash; calls whose results are dropped are run only for the faults they might raise
// themselves.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using kl::TextForm;
    const TextForm forms[] = {TextForm::utf8, TextForm::utf16le, TextForm::utf16be};
    for (TextForm from : forms)
        for (TextForm to : forms) {
            size_t need = 0;
            if (!kl::text_size(from, data, size, to, &need)) continue;
            // The extra last byte is a guard: a conversion that writes past need changes 0xA5.
            std::vector<uint8_t> out(need + 1, 0xA5);
            size_t taken = 0;
            if (kl::text_convert(from, data, size, to, out.data(), need, &taken) != need || taken != size) abort();
            if (out[need] != 0xA5) abort();
            // Half the exact size forces truncation: need 5 gives cap 2, with the guard at
            // part[2].
            const size_t cap = need / 2;
            std::vector<uint8_t> part(cap + 1, 0xA5);
            if (kl::text_convert(from, data, size, to, part.data(), cap) > cap || part[cap] != 0xA5) abort();
            if (to == TextForm::utf8) {
                if (!kl::utf8_valid(out.data(), need)) abort();
                uint8_t *again = nullptr;
                uint32_t len = 0;
                // The need test keeps memcmp from running on empty output, where again may hold no
                // bytes.
                if (kl::text_convert_alloc(TextForm::utf8, out.data(), need, TextForm::utf8, &again, &len) !=
                        kl::Status::ok ||
                    len != need || (need && std::memcmp(again, out.data(), need) != 0))
                    abort();
                kl::free(again);
            }
        }
    kl::detect_bom(data, size);
    kl::Tags t{};
    t.init();
    size_t used = 0;
    t.set_number(kl::NumberSlot::year, kl::leading_number(data, size, &used));
    if (used > size) abort();
    // Windows of up to 40 bytes start 7 apart, so they overlap: size 50 gives 40 bytes at 0 and 36
    // at 14. The modulo brings long inputs back to slots already visited, under either keep rule.
    for (size_t at = 0, slot = 0; at < size; at += 7, ++slot) {
        const size_t n = size - at < 40 ? size - at : 40;
        t.set_text(kl::TextSlot(slot % KELOFF_TAG_TEXTS), KELOFF_TEXT_UTF8, data + at, n,
                   slot & 1 ? kl::Keep::first : kl::Keep::replace);
        t.add_picture(data + at, n, slot & 2, kl::ImageTest(slot & 1));
    }
    // An ID3v2 header is ten bytes long, so shorter inputs skip the parser.
    if (size >= 10) {
        kl::Id3v2Header h;
        kl::id3v2_header(data, size, &h);
    }
    t.release();
    return 0;
}
