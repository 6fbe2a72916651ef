// ID3v2 tags (versions 2 to 4) into the tag builder: the one reader of their
// frames, for tags embedded in MP4 boxes and tags in front of AAC and FLAC
// files alike.
//
// Frames read: TIT2 title, TPE1 artist, TPE2 album artist, TALB album,
// TCOM composer, TCON genre (a "(n)" reference names the ID3v1 genre n),
// TDAT date; TYER year (or the year TDRC starts with), TRCK track (and "/total"), TPOS disc, TCMP
// compilation as numbers (from 8-bit and UTF-8 texts only); APIC pictures.
// Version 2's three-letter ids map onto these. Trailing terminators are not
// part of a text; texts keep the tag's own code (8-bit, UTF-16 with its byte
// order mark, UTF-16BE, UTF-8).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ring.h"
#include "core/status.h"
#include "core/tags.h"

namespace kl {

struct Id3v2Rules {
    // replace: the tag's texts, genre and pictures are added over what the
    // block holds (the date and the numbers keep the first value found);
    // first: nothing the block already holds changes (a family whose own
    // tags come first).
    Keep keep = Keep::replace;
    // false: pictures point into `data`, which must outlive the block.
    bool copy_pictures = false;
};

// The frames of the tag at data[0..size) (its header first). A tag that is
// not version 2, 3 or 4, or bytes that are no tag, set nothing. Allocation
// failures are remembered by the block (Tags::status()).
void id3v2_frames(Tags &t, const uint8_t *data, size_t size, const Id3v2Rules &rules = {});

// The whole ID3v2 tag (header, frames, footer) at the reader's position,
// when one starts there that the file holds whole: *bytes (the caller frees
// it with kl::free) and *size, the reader after the tag. Without such a tag
// *bytes is null and the reader has not moved. file_size (0 when unknown:
// no tag is taken) bounds the allocation. nomem; io when a callback failed.
Status id3v2_take(Ring &r, int64_t file_size, uint8_t **bytes, uint32_t *size);

}  // namespace kl
