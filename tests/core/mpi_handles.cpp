// Owners of split communicators and derived datatypes: each object is freed once, by its last
// owner, also when an exception leaves between its creation and its end. The library reports
// every free through an attribute's delete callback.
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "core/mpi_handles.h"
#include "core/mpi_iter.h"

#ifdef USE_MPI
using namespace zantho;

namespace {

int frees = 0;

int count_free_of_comm(MPI_Comm, int, void*, void*) {
  ++frees;
  return MPI_SUCCESS;
}
int count_free_of_type(MPI_Datatype, int, void*, void*) {
  ++frees;
  return MPI_SUCCESS;
}

// A communicator of all processes that counts its free.
unique_comm counted_comm() {
  static int key = [] {
    int k = MPI_KEYVAL_INVALID;
    MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, count_free_of_comm, &k, nullptr);
    return k;
  }();
  MPI_Comm comm = MPI_COMM_NULL;
  MPI_Comm_split(mpi_iter::mpi_com(), 0, mpi_iter::rank(), &comm);
  MPI_Comm_set_attr(comm, key, nullptr);
  return unique_comm(comm);
}

// A committed row type of three reals that counts its free.
unique_datatype counted_type() {
  static int key = [] {
    int k = MPI_KEYVAL_INVALID;
    MPI_Type_create_keyval(MPI_TYPE_NULL_COPY_FN, count_free_of_type, &k, nullptr);
    return k;
  }();
  MPI_Datatype row;
  MPI_Type_contiguous(3, mpi_fp_type(), &row);
  unique_datatype type = committed(row);
  MPI_Type_set_attr(type, key, nullptr);
  return type;
}

}  // namespace

TEST(mpi_handles, the_last_owner_frees_once) {
  frees = 0;
  {
    unique_comm first = counted_comm();
    unique_comm second(std::move(first));
    EXPECT_EQ(MPI_Comm(first), MPI_COMM_NULL);
    int size = 0;
    MPI_Comm_size(second, &size);
    EXPECT_EQ(size, mpi_iter::size());
    unique_datatype type = counted_type();
    unique_datatype other;
    other = std::move(type);
    EXPECT_EQ(MPI_Datatype(type), MPI_DATATYPE_NULL);
    EXPECT_EQ(frees, 0);
  }
  EXPECT_EQ(frees, 2);
}

TEST(mpi_handles, a_failure_between_creation_and_end_frees_once) {
  frees = 0;
  try {
    const unique_comm comm = counted_comm();
    const unique_datatype type = counted_type();
    throw std::runtime_error("failure while both are held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(frees, 2);
}
#endif
