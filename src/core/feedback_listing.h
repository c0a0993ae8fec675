#pragma once

// The listing of a phase's error records at the end of the phase (rank 0, thread 0, debug
// bit 13, and only when feedback is enabled): a heading line, then one line per record,
// "<i>: id=<iteration>, value=<value>".

#include "core/overlap_info.h"

namespace zantho {

void print_feedback_listing(const char* heading, const feedback_list& records);

}  // namespace zantho
