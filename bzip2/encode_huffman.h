// Code lengths for the bzip2 encoder's coding tables.
#pragma once

#include <cstdint>

namespace bzip2 {

// The longest code the encoder gives. Decoders accept up to 20 bits; bzip2's own encoder
// never exceeds 17, and older decoders expect no more.
constexpr unsigned MAX_CODE_LENGTH = 17;
// The largest alphabet of a block: 256 byte values, two run symbols, minus one (the first
// value never needs a symbol), plus the end of block.
constexpr unsigned MAX_ALPHABET = 258;

// Optimal prefix code lengths of at most `limit` bits for `count` (2..MAX_ALPHABET)
// symbols of the given frequencies, by package-merge. Every symbol gets a length, those of
// frequency 0 included (bzip2 codes every symbol of the alphabet), and the code is
// complete. `limit` must allow it: count <= 2^limit.
void limitedCodeLengths(const uint32_t* frequencies, unsigned count, unsigned limit,
                        uint8_t* lengths);

// Canonical codes for `lengths` as bzip2 decoders assign them: by length, then by symbol.
void canonicalCodes(const uint8_t* lengths, unsigned count, uint32_t* codes);

}  // namespace bzip2
