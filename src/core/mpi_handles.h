#pragma once

// Owners of the MPI objects that the program creates: communicators split off the run's
// communicator and derived datatypes. Move-only, so each is freed exactly once, also when an
// exception passes between its creation and its end. Once MPI is finalised they free nothing:
// the library has released everything then.

#ifdef USE_MPI
#include <mpi.h>

namespace zantho {

template <typename Kind>
class mpi_handle {
 public:
  using handle = typename Kind::handle;

  mpi_handle() = default;
  // Adopts a handle; the null handle stays "none".
  explicit mpi_handle(handle adopted) : h(adopted) {}
  mpi_handle(const mpi_handle&) = delete;
  mpi_handle& operator=(const mpi_handle&) = delete;
  mpi_handle(mpi_handle&& other) noexcept : h(other.h) { other.h = Kind::null(); }
  mpi_handle& operator=(mpi_handle&& other) noexcept {
    if (this != &other) {
      reset();
      h = other.h;
      other.h = Kind::null();
    }
    return *this;
  }
  ~mpi_handle() { reset(); }

  operator handle() const { return h; }
  // Frees now; the owner holds nothing afterwards.
  void reset() noexcept {
    if (h == Kind::null()) return;
    int finalized = 0;
    MPI_Finalized(&finalized);
    if (!finalized) Kind::free(&h);
    h = Kind::null();
  }

 private:
  handle h = Kind::null();
};

struct mpi_comm_kind {
  using handle = MPI_Comm;
  static MPI_Comm null() { return MPI_COMM_NULL; }
  static void free(MPI_Comm* c) { MPI_Comm_free(c); }
};
struct mpi_datatype_kind {
  using handle = MPI_Datatype;
  static MPI_Datatype null() { return MPI_DATATYPE_NULL; }
  static void free(MPI_Datatype* t) { MPI_Type_free(t); }
};

using unique_comm = mpi_handle<mpi_comm_kind>;
using unique_datatype = mpi_handle<mpi_datatype_kind>;

// A datatype that a type constructor has just built, committed and owned.
inline unique_datatype committed(MPI_Datatype built) {
  MPI_Type_commit(&built);
  return unique_datatype(built);
}

}  // namespace zantho
#endif
