// The Plan 9 palette of the GIF frames and the mapping of colours onto it.
//
// Every colour maps to the entry nearest by the sum of squared differences of the 16-bit
// components (both sides opaque, 16-bit = 8-bit x 257, so the order is that of 8-bit squared
// distances), the lowest index on equal sums, with no dithering. plan9Index answers exactly what
// a search through all 256 entries answers, through a precomputed grid of candidate lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillfen {

struct paletteColor {
  uint8_t r = 0, g = 0, b = 0;
};

using plan9Colors = std::array<paletteColor, 256>;

// The 256 opaque colours, by the rule: for r, v, g, b each 0..3, d = max(r, g, b); grey 17v when
// d = 0, else each channel c x n / d with n = 17(4d + v); index 16(4r + v) + ((v - r + 4g + b)
// mod 16). Index 0 is black, 1 is (0, 0, 68), 4 is (0, 68, 0).
const plan9Colors& plan9Palette();

// The nearest entry of (r, g, b). Thread-safe; the first call in the process builds the grid
// (about 70 ms on the development host; 0.6 MB).
uint8_t plan9Index(uint8_t r, uint8_t g, uint8_t b);

// Maps n packed RGB pixels (3 bytes each) to palette indices.
void plan9Map(const uint8_t* rgb, size_t n, uint8_t* out);

// The same answer by trying all 256 entries: the reference for tests and benchmarks.
uint8_t plan9IndexBrute(uint8_t r, uint8_t g, uint8_t b);

// Bytes held by the grid and its candidate lists once built.
size_t plan9TableBytes();

}  // namespace quillfen
