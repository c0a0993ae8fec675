// MPI calls for more elements than an int counts, made in pieces: the pieces cover every
// element once, in order, none larger than the limit, and a sum made in pieces equals the sum
// of one whole call.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/mpi_iter.h"
#include "core/mpi_pieces.h"

using namespace zantho;

namespace {

struct piece {
  index_t first;
  int count;
  bool operator==(const piece& o) const { return first == o.first && count == o.count; }
};

std::vector<piece> pieces_of(index_t n, index_t limit) {
  std::vector<piece> pieces;
  for_each_mpi_piece(n, [&](index_t first, int count) { pieces.push_back({first, count}); }, limit);
  return pieces;
}

}  // namespace

TEST(mpi_pieces, cover_every_element_once_in_order_within_the_limit) {
  const index_t large = index_t(INT_MAX) * 2 + 1;
  const struct {
    index_t n, limit;
    std::vector<piece> expected;
  } cases[] = {
      {0, 3, {}},
      {1, 3, {{0, 1}}},
      {3, 3, {{0, 3}}},
      {7, 3, {{0, 3}, {3, 3}, {6, 1}}},
      {large, mpi_max_count, {{0, INT_MAX}, {index_t(INT_MAX), INT_MAX}, {2 * index_t(INT_MAX), 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("n " + std::to_string(c.n) + ", limit " + std::to_string(c.limit));
    EXPECT_EQ(pieces_of(c.n, c.limit), c.expected);
    EXPECT_EQ(mpi_call_count(c.n, c.limit), c.expected.size());
  }
}

#ifdef USE_MPI
TEST(mpi_pieces, a_sum_in_pieces_equals_one_call) {
  const index_t n = 23, limit = 5;
  std::vector<fp_t> pieces(n), whole(n);
  for (index_t i = 0; i < n; ++i) pieces[i] = whole[i] = fp_t(i + 1) * fp_t(mpi_iter::rank() + 1);
  std::vector<MPI_Request> req(mpi_call_count(n, limit));
  std::size_t rqi = 0;
  start_sum_in_pieces(pieces.data(), n, mpi_fp_type(), sizeof(fp_t), mpi_iter::mpi_com(), req.data(), rqi, limit);
  EXPECT_EQ(rqi, req.size());
  EXPECT_EQ(req.size(), 5u);
  wait_all_in_pieces(req.data(), rqi);
  MPI_Allreduce(MPI_IN_PLACE, whole.data(), static_cast<int>(n), mpi_fp_type(), MPI_SUM, mpi_iter::mpi_com());
  EXPECT_EQ(pieces, whole);
}
#endif
