// Test entry for programs that run under several processes: the process layer is started
// before the tests and finalised after them; every rank runs every test.
#include <gtest/gtest.h>

#include "core/mpi_iter.h"

int main(int argc, char** argv) {
  zantho::mpi_iter::init(&argc, &argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  zantho::mpi_iter::finalize();
  return failed;
}
