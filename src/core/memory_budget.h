#pragma once

// Sizes that input data declares, added up before anything is allocated from them: a sum that
// the processes of the run could not hold even with nothing else to hold is refused. Every
// process is taken to have machine_memory(), so the test is a necessary condition: it never
// refuses what processes on machines like this one could hold.

#include <cstdint>
#include <string>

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

  // The memory of the holders together, in bytes.
  std::uint64_t size() const { return memory; }

 private:
  [[noreturn]] void refuse(const std::string& what) const;

  int holders;
  std::uint64_t memory;  // holders x machine_memory(), at most the largest std::uint64_t
  long double used = 0;
};

}  // namespace zantho
