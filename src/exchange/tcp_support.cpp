#include "exchange/tcp_support.h"

#include <cstring>

#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"

namespace zantho {

std::string system_text(int error) {
  char buf[256];
  return strerror_r(error, buf, sizeof buf);  // the GNU form returns the text
}

#ifdef USE_MPI
namespace {

// Elements per MPI call: well inside int, whatever the element size.
constexpr index_t piece_limit = index_t(1) << 30;

int type_size(MPI_Datatype type) {
  int size = 0;
  MPI_Type_size(type, &size);
  return size;
}

void broadcast_elements(void* values, index_t count, MPI_Datatype type) {
  char* p = static_cast<char*>(values);
  const index_t size = index_t(type_size(type));
  for_each_mpi_piece(
      count, [&](index_t first, int n) { MPI_Bcast(p + first * size, n, type, 0, mpi_iter::mpi_com()); },
      piece_limit);
}

}  // namespace

void send_elements(const void* values, index_t count, MPI_Datatype type, int destination, int tag) {
  const char* p = static_cast<const char*>(values);
  const index_t size = index_t(type_size(type));
  for_each_mpi_piece(
      count,
      [&](index_t first, int n) { MPI_Send(p + first * size, n, type, destination, tag, mpi_iter::mpi_com()); },
      piece_limit);
}

void receive_elements(void* values, index_t count, MPI_Datatype type, int source, int tag) {
  char* p = static_cast<char*>(values);
  const index_t size = index_t(type_size(type));
  for_each_mpi_piece(
      count,
      [&](index_t first, int n) {
        MPI_Recv(p + first * size, n, type, source, tag, mpi_iter::mpi_com(), MPI_STATUS_IGNORE);
      },
      piece_limit);
}

void share_from_root(std::vector<std::int64_t>& values) {
  broadcast_elements(values.data(), values.size(), MPI_INT64_T);
}
void share_from_root(std::vector<std::uint32_t>& values) {
  broadcast_elements(values.data(), values.size(), MPI_UINT32_T);
}
void share_from_root(std::uint64_t& value) { broadcast_elements(&value, 1, MPI_UINT64_T); }
void share_from_root(complex_t* values, index_t count) { broadcast_elements(values, count, mpi_complex_type()); }
#else
void share_from_root(std::vector<std::int64_t>&) {}
void share_from_root(std::vector<std::uint32_t>&) {}
void share_from_root(std::uint64_t&) {}
void share_from_root(complex_t*, index_t) {}
#endif

}  // namespace zantho
