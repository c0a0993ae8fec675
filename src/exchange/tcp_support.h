#pragma once

// What the sources of the TCP back end share: the system's error texts and the transfers by
// which rank 0 hands what it read from the peer to the other processes. Without MPI the
// transfers do nothing (rank 0 is the only process).

#ifdef USE_MPI
#include <mpi.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.h"

namespace zantho {

class tcp_io;

// The system's text for an error number.
std::string system_text(int error);

// The name of a field of entry `index` of a peer's message, e.g. "DETECTOR module count of
// detector 0".
std::string field_name(const char* keyword, const char* field, const char* entry, std::size_t index);

// Rank 0 reads `count` entries of a message, one integer per field each, the entries numbered
// from `first` in the field names; every process gets them, entry by entry.
std::vector<std::int64_t> shared_fields(const tcp_io& io, const char* keyword, const std::vector<const char*>& fields,
                                        const char* entry, std::size_t first, std::size_t count);

// Refuses a count that the peer declared beyond the pixels it can refer to, before anything is
// sized from it: "<field> is <count>, more than <whose> <pixels> pixels".
void require_within_pixels(std::uint64_t count, std::uint64_t pixels, const std::string& field, const char* whose);

// Rank 0's values to every process (collective on the run's communicator; the count must be
// the same everywhere).
void share_from_root(std::vector<std::int64_t>& values);
void share_from_root(std::vector<std::uint32_t>& values);
void share_from_root(std::uint64_t& value);
void share_from_root(complex_t* values, index_t count);

#ifdef USE_MPI
// Point-to-point transfers of any element count, in pieces that MPI's int counts can hold.
void send_elements(const void* values, index_t count, MPI_Datatype type, int destination, int tag);
void receive_elements(void* values, index_t count, MPI_Datatype type, int source, int tag);
#endif

}  // namespace zantho
