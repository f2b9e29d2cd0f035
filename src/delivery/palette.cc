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

// The colour cube is cut into 64 x 64 x 64 cells of 4 x 4 x 4 colours. A cell lists, in
// ascending index order, the entries that may be the answer for some colour in it; an entry is
// left out only when it can never be (below), so a search over the list with a strict "less
// than" gives the brute-force answer, ties included.
constexpr int kCellBits = 2;
constexpr int kCellSpan = 1 << kCellBits;
constexpr int kAxisBits = 8 - kCellBits;
// The lists are found first for cells twice as wide, then for each of their eight parts among
// the wide cell's list only: an answer anywhere in a part is an answer in the wide cell.
constexpr int kWideSpan = 2 * kCellSpan;

size_t cellOf(int r, int g, int b) {
  return static_cast<size_t>(((r >> kCellBits) << (2 * kAxisBits)) |
                             ((g >> kCellBits) << kAxisBits) | (b >> kCellBits));
}

// A cell is 16 bits. 97 % of cells have one or two candidates: the low byte is the first, the
// high byte the second (the first again when alone), first <= second, compared without a branch.
// A longer list is marked by a low byte above the high byte: (low - 128) x 128 + high numbers it
// in longLists, which gives where it starts in the pool (its count, then the candidates).
struct nearestGrid {
  std::vector<uint16_t> cells;
  std::vector<uint16_t> longLists;
  std::vector<uint8_t> pool;
};
constexpr size_t kMaxLongLists = 128 * 128;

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

// The candidates of one box among `from` (ascending). First a coarse cut: an entry whose
// nearest approach to the box is farther than the farthest reach of some other entry loses
// everywhere. Then the survivors that another survivor dominates are dropped.
void boxCandidates(const plan9Colors& pal, const box& bx, const std::vector<uint8_t>& from,
                   std::vector<uint8_t>& kept) {
  std::array<int, 256> nearest{};
  int reach = INT32_MAX;
  for (uint8_t i : from) {
    int lo = 0, hi = 0;
    for (int a = 0; a < 3; a++) {
      const int v = channel(pal[i], a);
      lo += v < bx.lo[a] ? sq(bx.lo[a] - v) : v > bx.hi[a] ? sq(v - bx.hi[a]) : 0;
      hi += std::max(sq(v - bx.lo[a]), sq(bx.hi[a] - v));
    }
    nearest[i] = lo;
    reach = std::min(reach, hi);
  }
  std::vector<uint8_t> coarse;
  for (uint8_t i : from) {
    if (nearest[i] <= reach) coarse.push_back(i);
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

box cube(int r, int g, int b, int span) {
  return box{{r, g, b}, {r + span - 1, g + span - 1, b + span - 1}};
}

void storeCell(nearestGrid& grid, int r, int g, int b, const std::vector<uint8_t>& kept) {
  uint16_t& cell = grid.cells[cellOf(r, g, b)];
  if (kept.size() <= 2) {
    cell = static_cast<uint16_t>(kept.front() | (kept.back() << 8));
    return;
  }
  const size_t id = grid.longLists.size();
  if (id >= kMaxLongLists || grid.pool.size() > 0xFFFF) {
    throw std::logic_error("palette grid overflow");
  }
  cell = static_cast<uint16_t>((128 + (id >> 7)) | ((id & 127) << 8));
  grid.longLists.push_back(static_cast<uint16_t>(grid.pool.size()));
  grid.pool.push_back(static_cast<uint8_t>(kept.size()));
  grid.pool.insert(grid.pool.end(), kept.begin(), kept.end());
}

nearestGrid buildGrid() {
  const auto& pal = plan9Palette();
  nearestGrid grid;
  grid.cells.resize(size_t{1} << (3 * kAxisBits));
  std::vector<uint8_t> all(256), wide, kept;
  for (size_t i = 0; i < all.size(); i++) all[i] = static_cast<uint8_t>(i);
  for (int r = 0; r < 256; r += kWideSpan) {
    for (int g = 0; g < 256; g += kWideSpan) {
      for (int b = 0; b < 256; b += kWideSpan) {
        boxCandidates(pal, cube(r, g, b, kWideSpan), all, wide);
        for (int part = 0; part < 8; part++) {
          const int pr = r + (part & 1) * kCellSpan, pg = g + ((part >> 1) & 1) * kCellSpan,
                    pb = b + (part >> 2) * kCellSpan;
          boxCandidates(pal, cube(pr, pg, pb, kCellSpan), wide, kept);
          storeCell(grid, pr, pg, pb, kept);
        }
      }
    }
  }
  grid.longLists.shrink_to_fit();
  grid.pool.shrink_to_fit();
  return grid;
}

const nearestGrid& grid() {
  static const nearestGrid g = buildGrid();
  return g;
}

__attribute__((always_inline)) inline uint8_t lookup(const nearestGrid& grid,
                                                     const plan9Colors& pal, int r, int g, int b) {
  const uint16_t cell = grid.cells[cellOf(r, g, b)];
  const auto first = static_cast<uint8_t>(cell), second = static_cast<uint8_t>(cell >> 8);
  if (first <= second) [[likely]] {
    // On equal distances the first, lower index stays.
    return distance(pal[second], r, g, b) < distance(pal[first], r, g, b) ? second : first;
  }
  const size_t id = (static_cast<size_t>(first - 128) << 7) | second;
  const uint8_t* list = grid.pool.data() + grid.longLists[id];
  const int count = list[0];
  uint8_t best = list[1];
  int bestDist = distance(pal[best], r, g, b);
  for (int k = 2; k <= count; k++) {
    const int d = distance(pal[list[k]], r, g, b);
    best = d < bestDist ? list[k] : best;
    bestDist = std::min(d, bestDist);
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
  return g.cells.size() * sizeof(uint16_t) + g.longLists.size() * sizeof(uint16_t) + g.pool.size() +
         sizeof(plan9Colors);
}

}  // namespace quillfen
