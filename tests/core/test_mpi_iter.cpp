/*
 * Checks that mpi_iter goes through its stages in order: rank, size and finalize abort before
 * init, a second init aborts, and so does rank after finalize.
 */
#include <gtest/gtest.h>

#include "core/mpi_iter.h"

using namespace zantho;

TEST(mpi_iter, accessors_before_the_start_fail) {
  EXPECT_DEATH(mpi_iter::rank(), "stage >= s_ini");
  EXPECT_DEATH(mpi_iter::size(), "stage >= s_ini");
  EXPECT_DEATH(mpi_iter::finalize(), "stage >= s_ini");
}

#ifndef USE_MPI
TEST(mpi_iter, without_mpi_one_process_of_rank_0) {
  int argc = 1;
  char name[] = "zantho";
  char* args[] = {name, nullptr};
  char** argv = args;
  // This init dies in the child process of the death test, so the stage here is still s_0 for the
  // real init.
  EXPECT_DEATH(mpi_iter::init(nullptr, &argv), "argc != nullptr");
  mpi_iter::init(&argc, &argv);
  EXPECT_EQ(mpi_iter::rank(), 0);
  EXPECT_EQ(mpi_iter::size(), 1);
  EXPECT_DEATH(mpi_iter::init(&argc, &argv), "stage == s_0");
  mpi_iter::finalize();
  EXPECT_TRUE(mpi_iter::finalized());
  EXPECT_DEATH(mpi_iter::rank(), "stage >= s_ini");
}
#endif
