/*
 * Supplies the TCP back end's error texts and field names, and moves rank 0's values to the other
 * processes. In shared_fields rank 0 alone parses the message and share_from_root then broadcasts
 * the buffer, so the processes have to make the same calls in the same order. With MPI,
 * broadcasts, sends and receives go out in pieces whose element offsets are turned into byte
 * offsets here.
 */
#include "exchange/tcp_support.h"

#include <cstring>

#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"
#include "core/zantho_exception.h"
#include "exchange/tcp_io.h"

namespace zantho {

std::string system_text(int error) {
  char buf[256];
  // The result may point into buf or at a constant text elsewhere, so the returned pointer is what
  // gets copied, while buf still exists.
  return strerror_r(error, buf, sizeof buf);  // the GNU form returns the text
}

std::string field_name(const char* keyword, const char* field, const char* entry, std::size_t index) {
  return std::string(keyword) + " " + field + " of " + entry + " " + std::to_string(index);
}

std::vector<std::int64_t> shared_fields(const tcp_io& io, const char* keyword, const std::vector<const char*>& fields,
                                        const char* entry, std::size_t first, std::size_t count) {
  // Sized alike on every process, because the broadcast resizes nothing. Field f of entry i lies
  // at i * fields.size() + f: with 3 fields, field 1 of entry 2 is element 7.
  std::vector<std::int64_t> values(count * fields.size());
  if (mpi_iter::rank() == 0)
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t f = 0; f < fields.size(); ++f)
        values[i * fields.size() + f] = io.read_int64(field_name(keyword, fields[f], entry, first + i));
  share_from_root(values);
  return values;
}

void require_within_pixels(std::uint64_t count, std::uint64_t pixels, const std::string& field, const char* whose) {
  // The limit itself passes: with 100 pixels a count of 100 is accepted and 101 throws.
  if (count > pixels)
    throw zantho_exception(field + " is " + std::to_string(count) + ", more than " + whose + " " +
                           std::to_string(pixels) + " pixels");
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
        // The pieces share one tag. MPI keeps such messages from one sender in order, so they
        // match the sent pieces as long as both sides pass the same count.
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
