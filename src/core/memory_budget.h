#pragma once

// Sizes that input data declares, added up before anything is allocated from them: a sum that
// the processes of the run could not hold even with nothing else to hold is refused. Every
// process is taken to have machine_memory(), so the test is a necessary condition: it never
// refuses what processes on machines like this one could hold.

#include <cstdint>
#include <string>

#include "core/overlap_info.h"

namespace zantho {

class memory_budget {
 public:
  // For data that `holders` processes divide between them (1: data that every process holds
  // whole).
  explicit memory_budget(int holders);

  // Adds bytes; when the sum exceeds the memory of the holders, throws "<describe()> need more
  // than the <memory> bytes of memory (physical and swap) of <holders> process(es)".
  template <typename Describe>
  void add(long double bytes, Describe&& describe) {
    used += bytes;
    if (used > static_cast<long double>(memory)) refuse(describe());
  }

  // A probe's or an object's complex frames, every mode (and slice) of the record; `source()`
  // names where the record came from: "<source> gives a probe of <rows> x <cols> pixels and
  // 2 modes: the probes up to it need ...", "<source> gives an object of <rows> x <cols> pixels,
  // 1 mode and 3 slices: the objects up to it need ...".
  template <typename Source>
  void add_probe(const probe_info& probe, Source&& source) {
    add(frames_bytes(probe.nrows, probe.ncols, probe.nmodes), [&] { return source() + probe_text(probe); });
  }
  template <typename Source>
  void add_object(const overlap_group& object, Source&& source) {
    add(frames_bytes(object.nrows, object.ncols, std::uint64_t(object.nmodes) * object.nslices),
        [&] { return source() + object_text(object); });
  }

  // The memory of the holders together, in bytes.
  std::uint64_t size() const { return memory; }

 private:
  [[noreturn]] void refuse(const std::string& what) const;
  static long double frames_bytes(index_t rows, index_t cols, std::uint64_t frames);
  static std::string probe_text(const probe_info& probe);
  static std::string object_text(const overlap_group& object);

  int holders;
  std::uint64_t memory;  // holders x machine_memory(), at most the largest std::uint64_t
  long double used = 0;
};

}  // namespace zantho
