#include "delivery/palette.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace quillfen {

namespace {

plan9Colors buildPlan9() {
  plan9Colors p{};
  for (int r = 0; r < 4; r++) {
    for (int v = 0; v < 4; v++) {
      for (int g = 0; g < 4; g++) {
        for (int b = 0; b < 4; b++) {
          const int d = std::max({r, g, b});
          paletteColor c;
          if (d == 0) {
            c.r = c.g = c.b = static_cast<uint8_t>(17 * v);
          } else {
            const int n = 17 * (4 * d + v);
            c.r = static_cast<uint8_t>(r * n / d);
            c.g = static_cast<uint8_t>(g * n / d);
            c.b = static_cast<uint8_t>(b * n / d);
          }
          // v - r may be negative: the index within the row is the non-negative residue.
          const int col = ((v - r + 4 * g + b) % 16 + 16) % 16;
          p[static_cast<size_t>(16 * (4 * r + v) + col)] = c;
        }
      }
    }
  }
  return p;
}

int sq(int x) {
  return x * x;
}

int distance(const paletteColor& c, int r, int g, int b) {
  return sq(r - c.r) + sq(g - c.g) + sq(b - c.b);
}

// The colour cube is cut into 32 x 32 x 32 cells of 8 x 8 x 8 colours. A cell lists, in
// ascending index order, the entries that may be the answer for some colour in it; an entry is
// left out only when it can never be (below), so a search over the list with a strict "less
// than" gives the brute-force answer, ties included.
constexpr int kCellBits = 3;
constexpr int kCellsPerAxis = 256 >> kCellBits;
constexpr int kCellSpan = 1 << kCellBits;
static_assert(kCellsPerAxis == 32, "the cell index packs 5 bits per axis");

size_t cellOf(int r, int g, int b) {
  return static_cast<size_t>(((r >> kCellBits) << 10) | ((g >> kCellBits) << 5) | (b >> kCellBits));
}

// Per cell: most cells (85 %) have one or two candidates; they sit in the cell itself, bits 0-7
// the first and bits 8-15 the second (the first again when alone), and are compared without a
// branch. A cell with more sets bit 31; bits 16-30 then give where its list starts in the pool:
// the count, then the candidates.
constexpr uint32_t kLongList = 1u << 31;
struct nearestGrid {
  std::vector<uint32_t> cells;
  std::vector<uint8_t> pool;
};

struct box {
  int lo[3], hi[3];
};

int channel(const paletteColor& c, int axis) {
  return axis == 0 ? c.r : axis == 1 ? c.g : c.b;
}

// Whether q beats p at every colour of the box (or ties there and has the lower index), so that
// p is never the answer in it. d(x,p) - d(x,q) = |p|^2 - |q|^2 - 2 x.(p - q) is linear in x: its
// least value over the box is found axis by axis at one end.
bool dominates(const paletteColor& q, size_t qi, const paletteColor& p, size_t pi, const box& bx) {
  int64_t least = 0;
  for (int a = 0; a < 3; a++) {
    const int pv = channel(p, a), qv = channel(q, a);
    const int64_t coef = -2 * (pv - qv);
    least += sq(pv) - sq(qv) + std::min(coef * bx.lo[a], coef * bx.hi[a]);
  }
  return least > 0 || (least == 0 && qi < pi);
}

// The candidates of one cell. First a coarse cut: an entry whose nearest approach to the box is
// farther than the farthest reach of some other entry loses everywhere. Then the survivors that
// another survivor dominates are dropped.
void cellCandidates(const plan9Colors& pal, const box& bx, std::vector<uint8_t>& coarse,
                    std::vector<uint8_t>& kept) {
  std::array<int, 256> nearest{};
  int reach = INT32_MAX;
  for (size_t i = 0; i < pal.size(); i++) {
    int lo = 0, hi = 0;
    for (int a = 0; a < 3; a++) {
      const int v = channel(pal[i], a);
      lo += v < bx.lo[a] ? sq(bx.lo[a] - v) : v > bx.hi[a] ? sq(v - bx.hi[a]) : 0;
      hi += std::max(sq(v - bx.lo[a]), sq(bx.hi[a] - v));
    }
    nearest[i] = lo;
    reach = std::min(reach, hi);
  }
  coarse.clear();
  for (size_t i = 0; i < pal.size(); i++) {
    if (nearest[i] <= reach) coarse.push_back(static_cast<uint8_t>(i));
  }
  kept.clear();
  for (uint8_t p : coarse) {
    bool beaten = false;
    for (uint8_t q : coarse) {
      if (q != p && dominates(pal[q], q, pal[p], p, bx)) {
        beaten = true;
        break;
      }
    }
    if (!beaten) kept.push_back(p);
  }
}

nearestGrid buildGrid() {
  const auto& pal = plan9Palette();
  nearestGrid grid;
  grid.cells.resize(static_cast<size_t>(kCellsPerAxis) * kCellsPerAxis * kCellsPerAxis);
  std::vector<uint8_t> coarse, kept;
  for (int cr = 0; cr < 256; cr += kCellSpan) {
    for (int cg = 0; cg < 256; cg += kCellSpan) {
      for (int cb = 0; cb < 256; cb += kCellSpan) {
        const box bx{{cr, cg, cb}, {cr + kCellSpan - 1, cg + kCellSpan - 1, cb + kCellSpan - 1}};
        cellCandidates(pal, bx, coarse, kept);
        uint32_t& cell = grid.cells[cellOf(cr, cg, cb)];
        if (kept.size() <= 2) {
          cell = kept.front() | (static_cast<uint32_t>(kept.back()) << 8);
        } else {
          if (grid.pool.size() >= (1u << 15)) throw std::logic_error("palette pool overflow");
          cell = kLongList | (static_cast<uint32_t>(grid.pool.size()) << 16);
          grid.pool.push_back(static_cast<uint8_t>(kept.size()));
          grid.pool.insert(grid.pool.end(), kept.begin(), kept.end());
        }
      }
    }
  }
  grid.pool.shrink_to_fit();
  return grid;
}

const nearestGrid& grid() {
  static const nearestGrid g = buildGrid();
  return g;
}

__attribute__((always_inline)) inline uint8_t lookup(const nearestGrid& grid,
                                                     const plan9Colors& pal, int r, int g, int b) {
  const uint32_t cell = grid.cells[cellOf(r, g, b)];
  if (!(cell & kLongList)) [[likely]] {
    const auto first = static_cast<uint8_t>(cell), second = static_cast<uint8_t>(cell >> 8);
    // On equal distances the first, lower index stays.
    return distance(pal[second], r, g, b) < distance(pal[first], r, g, b) ? second : first;
  }
  const uint8_t* list = grid.pool.data() + ((cell >> 16) & 0x7FFF);
  const int count = list[0];
  uint8_t best = list[1];
  int bestDist = distance(pal[best], r, g, b);
  for (int k = 2; k <= count; k++) {
    const int d = distance(pal[list[k]], r, g, b);
    if (d < bestDist) {
      bestDist = d;
      best = list[k];
    }
  }
  return best;
}

}  // namespace

const plan9Colors& plan9Palette() {
  static const plan9Colors p = buildPlan9();
  return p;
}

uint8_t plan9Index(uint8_t r, uint8_t g, uint8_t b) {
  return lookup(grid(), plan9Palette(), r, g, b);
}

void plan9Map(const uint8_t* rgb, size_t n, uint8_t* out) {
  const nearestGrid& g = grid();
  const plan9Colors& pal = plan9Palette();
  for (size_t i = 0; i < n; i++, rgb += 3) out[i] = lookup(g, pal, rgb[0], rgb[1], rgb[2]);
}

uint8_t plan9IndexBrute(uint8_t r, uint8_t g, uint8_t b) {
  // Literally: 16-bit components (8-bit x 0x101), opaque alpha on both sides.
  auto wide = [](uint8_t v) { return static_cast<int64_t>(v) * 0x101; };
  auto sqd = [](int64_t x, int64_t y) { return static_cast<uint64_t>((x - y) * (x - y)); };
  const auto& pal = plan9Palette();
  size_t best = 0;
  uint64_t bestSum = UINT64_MAX;
  for (size_t i = 0; i < pal.size(); i++) {
    const auto& c = pal[i];
    const uint64_t sum = sqd(wide(r), wide(c.r)) + sqd(wide(g), wide(c.g)) +
                         sqd(wide(b), wide(c.b)) + sqd(0xFFFF, 0xFFFF);
    if (sum < bestSum) {
      bestSum = sum;
      best = i;
    }
  }
  return static_cast<uint8_t>(best);
}

size_t plan9TableBytes() {
  const nearestGrid& g = grid();
  return g.cells.size() * sizeof(uint32_t) + g.pool.size() + sizeof(plan9Colors);
}

}  // namespace quillfen
