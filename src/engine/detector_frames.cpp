/*
 * Checks frame geometry before the projections index with it, and throws at the first
 * disagreement. One check walks the detectors first, then the scan positions of every object,
 * comparing each position's detector with its probe; the other walks the bad pixels stored with
 * the measured patterns.
 */
#include "engine/detector_frames.h"

#include <string>

#include "core/checked_size.h"
#include "core/zantho_exception.h"

namespace zantho {
namespace {

std::string frame_text(index_t rows, index_t cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

std::string pixel_text(const pixel& p) { return "(" + std::to_string(p.row) + ", " + std::to_string(p.col) + ")"; }

bool inside(const pixel& p, index_t rows, index_t cols) { return p.row < rows && p.col < cols; }

void check_detector(const detector& d, std::size_t index) {
  for (std::size_t m = 0; m < d.modules.size(); ++m) {
    const module& mod = d.modules[m];
    // Rows and columns are tested separately against the frame's own extents, so a module that
    // overruns in either direction is refused.
    if (!window_inside(mod.position.row, mod.nrows, d.nrows) || !window_inside(mod.position.col, mod.ncols, d.ncols))
      throw zantho_exception("detector module outside the detector frame: detector " + std::to_string(index) +
                             ", module " + std::to_string(m));
  }
  for (const pixel& p : d.bad_pixels)
    if (!inside(p, d.nrows, d.ncols))
      throw zantho_exception("detector bad pixel outside the detector frame: detector " + std::to_string(index) +
                             ", pixel " + pixel_text(p));
}

}  // namespace

void check_detector_frames(const detector_list& detectors) {
  for (std::size_t d = 0; d < detectors.size(); ++d) check_detector(detectors[d], d);
  const overlap_info& info = get_overlap_info();
  for (const overlap_group& group : info.groups) {
    for (const overlap_element& e : group.elements) {
      // Both index tests must precede the look-ups below, which read detectors and info.pinfos
      // without a check of their own.
      if (e.detector >= detectors.size())
        throw zantho_exception("scan position refers to missing detector " + std::to_string(e.detector));
      if (e.probe >= info.pinfos.size())
        throw zantho_exception("scan position refers to missing probe " + std::to_string(e.probe));
      const detector& d = detectors[e.detector];
      const probe_info& p = info.pinfos[e.probe];
      // The extents are compared one by one, not as a product: a 256x512 detector with a 512x256
      // probe has equal element counts but still throws.
      if (d.nrows != p.nrows || d.ncols != p.ncols)
        throw zantho_exception("detector size differs from probe size: detector " + std::to_string(e.detector) +
                               " is " + frame_text(d.nrows, d.ncols) + ", probe " + std::to_string(e.probe) + " is " +
                               frame_text(p.nrows, p.ncols));
    }
  }
}

void check_pattern_bad_pixels(const measurement_vector& measurements) {
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const diffpat* dp = measurements[i];
    // Null entries are skipped but still counted, so the number in the message is the index into
    // measurements.
    if (!dp) continue;
    for (const pixel& p : dp->bad_pixels)
      if (!inside(p, dp->nrows, dp->ncols))
        throw zantho_exception("pattern bad pixel outside the pattern: pattern " + std::to_string(i) + ", pixel " +
                               pixel_text(p));
  }
}

}  // namespace zantho
