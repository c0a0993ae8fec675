#pragma once

// The transfer of the measured patterns from the peer: every pattern reaches the process and
// the thread whose thread division holds its scan position. Rank 0 reads every pattern; a
// pattern of another process is read on that process's request and sent to it.

#include <vector>

#include "core/overlap_info.h"
#include "exchange/zantho_io.h"

namespace zantho {

class region_relay;
class tcp_io;

// What the threads of the transfer region share.
struct measurement_transfer {
  measurement_vector& measurements;
  const detector_list& detectors;
  const gaps_list& gaps;
  iteration_vector& iterates;
  overlap_info& info;
  const tcp_io& io;
  const std::vector<zantho_io::mgroup_offset_t>& offsets;
};

// Runs the transfer region (default team) on every process; a thread's first failure is kept
// in `relay`. Afterwards this process's slots of the measurement and iteration vectors are
// filled and each of its positions carries its flat index in the low 32 bits of idx.
void transfer_measurements(measurement_transfer& shared, region_relay& relay);

}  // namespace zantho
