// UTF-8 and UTF-16 (either byte order) text: one code point at a time,
// whole conversions with the size first, a validity check, and the byte
// order mark.
//
// Invalid input is never refused: each ill-formed sequence becomes one
// U+FFFD REPLACEMENT CHARACTER and the conversion goes on. In UTF-8 an
// ill-formed sequence is the longest prefix of a well-formed one (a lone
// continuation byte, an overlong form, an encoded surrogate, a value past
// U+10FFFF and a sequence cut by the end each give one U+FFFD for the bytes
// that could have started it). In UTF-16 an unpaired surrogate and a last odd
// byte each give one U+FFFD. U+0000 is an ordinary code point here: callers
// that stop at a terminator trim before converting.
//
// Conversions never write past the capacity they are given and never write
// part of a code point; text_size() gives the exact size of the whole
// conversion, so a caller allocates once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

namespace kl {

enum class TextForm : uint8_t { utf8, utf16le, utf16be };

constexpr uint32_t kReplacementChar = 0xFFFD;
// Longest text the library hands out (its length is a u32, and two zero
// bytes follow it).
constexpr size_t kTextMax = 0x7FFFFFF0;

struct CodePoint {
    uint32_t value;  // kReplacementChar when !valid
    uint32_t size;   // input bytes taken, at least 1 while input remains
    bool valid;
};

// The code point at the start of p (n > 0 bytes).
CodePoint next_code_point(TextForm form, const uint8_t *p, size_t n);

// The encoded size of a code point (1..4 bytes in UTF-8, 2 or 4 in UTF-16);
// values that are not scalar values are encoded as U+FFFD.
uint32_t encoded_size(TextForm form, uint32_t cp);
// Writes the code point at out (room for encoded_size bytes); its size.
uint32_t encode(TextForm form, uint32_t cp, uint8_t *out);

// True when all n bytes are well-formed UTF-8.
bool utf8_valid(const uint8_t *p, size_t n);

// The byte order mark at the start of p, if any: its form and size
// (3 for UTF-8, 2 for UTF-16). UTF-32 marks are not recognised; FF FE
// reads as UTF-16LE.
struct Bom {
    bool found;
    TextForm form;
    uint32_t size;
};
Bom detect_bom(const uint8_t *p, size_t n);

// Bytes that text_convert writes for all of src: false when that exceeds
// kTextMax.
bool text_size(TextForm from, const uint8_t *src, size_t n, TextForm to, size_t *size);

// Converts src into dst (at most cap bytes, whole code points only) and
// returns the bytes written; *taken (when given) is the input consumed.
size_t text_convert(TextForm from, const uint8_t *src, size_t n, TextForm to, uint8_t *dst, size_t cap,
                    size_t *taken = nullptr);

// A heap copy (core/alloc.h) of the conversion followed by two zero bytes
// (not counted in *length), so that every form is terminated. Status::nomem
// when the allocation fails, Status::malformed when the result would pass
// kTextMax; *out is untouched then. The caller frees *out with kl::free.
Status text_convert_alloc(TextForm from, const uint8_t *src, size_t n, TextForm to, uint8_t **out,
                          uint32_t *length);

// The form of a text code (KELOFF_TEXT_UTF8 / _UTF16LE / _UTF16BE); false
// for 8-bit text, whose code page is not known.
bool text_form_of_code(uint32_t code, TextForm *form);

}  // namespace kl
