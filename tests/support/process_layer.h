#pragma once

namespace zantho_test {

// Starts the process layer once for a single-process test program (one rank of one), so that
// code asking for its rank can run in process; it is finalised when the program exits.
void start_process_layer();

}  // namespace zantho_test
