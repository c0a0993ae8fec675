/*
 * Initialises the process layer inside a function-local static, so repeated calls start it once,
 * and leaves the finalisation to an exit handler.
 */
#include "support/process_layer.h"

#include <cstdlib>

#include "core/mpi_iter.h"

namespace zantho_test {

void start_process_layer() {
  static const bool started = [] {
    static int argc = 1;
    static char name[] = "test";
    static char* args[] = {name, nullptr};
    static char** argv = args;
    zantho::mpi_iter::init(&argc, &argv);
    std::atexit([] { zantho::mpi_iter::finalize(); });
    return true;
  }();
  (void)started;
}

}  // namespace zantho_test
