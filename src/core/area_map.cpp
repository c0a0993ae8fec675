#include "core/area_map.h"

#include <algorithm>

#include "core/assertion.h"

namespace zantho {

area_map::area_map(index_t ncols, index_t nrows) : next(this), w(ncols), h(nrows) {}

area_map::area_map(index_t left, index_t top, index_t width, index_t height) : x(left), y(top), w(width), h(height) {}

void area_map::insert(index_t X, index_t Y, index_t W, index_t H) {
  if (covered) return;
  // Before the first module the whole detector is one gap area.
  if (bands.empty()) {
    auto whole = std::make_unique<area_map>(index_t(0), index_t(0), w, h);
    whole->next = next;
    next = whole.get();
    bands.emplace_back();
    bands.back().push_back(std::move(whole));
  }

  // Only the part of the module inside the detector counts.
  W = X < w ? std::min(W, w - X) : 0;
  H = Y < h ? std::min(H, h - Y) : 0;
  if (W == 0 || H == 0) return;

  if (X == 0 && Y == 0 && W == w && H == h) {
    // The modules cover the whole detector: no bands, no gap, whatever follows.
    covered = true;
    bands.clear();
    next = this;
    return;
  }

  auto above = std::upper_bound(bands.begin(), bands.end(), Y,
                                [](index_t row, const band_t& band) { return row < band.front()->y; });
  listidx_t i = static_cast<listidx_t>(above - bands.begin() - 1);
  while (vsplit(i, Y, H)) {
    hsplit(i, X, W);
    ++i;
  }
}

// Cuts every area of a band at `row` (strictly inside the band): the areas keep the rows above,
// the returned areas take the rows from `row` down. A piece cut from a gap is a gap, linked
// directly after the area it was cut from.
area_map::band_t area_map::split_band(band_t& band, index_t row) {
  band_t lower;
  lower.reserve(band.size());
  for (auto& area : band) {
    auto piece = std::make_unique<area_map>(area->x, row, area->w, area->y + area->h - row);
    area->h = row - area->y;
    if (area->next) {
      piece->next = area->next;
      area->next = piece.get();
    }
    lower.push_back(std::move(piece));
  }
  return lower;
}

// Makes band i cover exactly the rows from Y down to at most Y + H and advances Y and H past
// it; false when no band is left or no rows remain.
bool area_map::vsplit(listidx_t& i, index_t& Y, index_t& H) {
  if (i >= bands.size() || H == 0) return false;
  if (bands[i].front()->y < Y) {
    band_t lower = split_band(bands[i], Y);
    bands.insert(bands.begin() + i + 1, std::move(lower));
    ++i;
  }
  const index_t bottom = bands[i].front()->y + bands[i].front()->h;
  if (Y + H >= bottom) {
    H -= bottom - Y;
    Y = bottom;
  } else {
    band_t lower = split_band(bands[i], Y + H);
    bands.insert(bands.begin() + i + 1, std::move(lower));
    Y += H;
    H = 0;
  }
  return true;
}

// Marks columns [X, X + W) of band i valid. Columns that an earlier module already made valid
// stay valid.
void area_map::hsplit(listidx_t i, index_t X, index_t W) {
  band_t& band = bands[i];
  auto right = std::upper_bound(band.begin(), band.end(), X,
                                [](index_t col, const std::unique_ptr<area_map>& a) { return col < a->x; });
  if (right == band.begin()) return;
  std::size_t j = static_cast<std::size_t>(right - band.begin() - 1);
  while (W > 0 && j < band.size()) {
    area_map* area = band[j].get();
    const index_t area_end = area->x + area->w;
    if (!area->next) {
      if (area_end >= X + W) return;
      W -= area_end - X;
      X = area_end;
      ++j;
    } else if (area->x < X) {
      auto piece = std::make_unique<area_map>(X, area->y, area_end - X, area->h);
      area->w = X - area->x;
      piece->next = area->next;
      area->next = piece.get();
      band.insert(band.begin() + j + 1, std::move(piece));
      ++j;
    } else if (area->w > W) {
      band.insert(band.begin() + j, std::make_unique<area_map>(area->x, area->y, W, area->h));
      area->x += W;
      area->w -= W;
      return;
    } else {
      unlink_gap(area);
      X += area->w;
      W -= area->w;
      ++j;
    }
  }
}

void area_map::unlink_gap(area_map* area) {
  area_map* before = this;
  while (before->next != area) {
    before = before->next;
    ZANTHO_ASSERT(before != this);
  }
  before->next = area->next;
  area->next = nullptr;
}

bool area_map::is_gap(index_t row, index_t col) const {
  ZANTHO_ASSERT(row < h && col < w);
  if (bands.empty()) return false;
  auto band = std::upper_bound(bands.begin(), bands.end(), row,
                               [](index_t r, const band_t& b) { return r < b.front()->y; });
  ZANTHO_ASSERT(band != bands.begin());
  --band;
  auto area = std::upper_bound(band->begin(), band->end(), col,
                               [](index_t c, const std::unique_ptr<area_map>& a) { return c < a->x; });
  ZANTHO_ASSERT(area != band->begin());
  --area;
  const area_map& a = **area;
  ZANTHO_ASSERT(row >= a.y && row < a.y + a.h);
  ZANTHO_ASSERT(col >= a.x && col < a.x + a.w);
  return a.next != nullptr;
}

void area_map::print(std::ostream& os) const {
  os << "Area map:" << std::endl;
  os << "next = (" << next->x << "," << next->y << ")" << std::endl;
  for (const band_t& band : bands) {
    for (const auto& area : band) {
      os << " | " << area->x << "+" << area->w << "," << area->y << "+" << area->h;
      if (area->next) os << " (" << area->next->x << "," << area->next->y << ")";
    }
    os << std::endl;
  }
}

}  // namespace zantho
