// The descriptor owner: a descriptor is closed once, by the owner that holds it last, and a
// close that the system refuses is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "exchange/unique_fd.h"

using zantho::unique_fd;

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(unique_fd, the_last_owner_closes_the_descriptor_once) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  unique_fd write_end(ends[1]);
  {
    unique_fd first(ends[0]);
    unique_fd second(std::move(first));
    EXPECT_FALSE(first.valid());
    unique_fd third;
    third = std::move(second);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(third.get(), ends[0]);
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_TRUE(write_end.close());
  EXPECT_FALSE(write_end.valid());
  EXPECT_FALSE(is_open(ends[1]));
}

TEST(unique_fd, a_refused_close_is_reported_and_the_owner_holds_nothing) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const unique_fd write_end(ends[1]);
  ASSERT_EQ(close(ends[0]), 0);
  unique_fd stale(ends[0]);  // a number that no longer names an open descriptor
  errno = 0;
  EXPECT_FALSE(stale.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(stale.valid());
  EXPECT_TRUE(unique_fd().close());  // nothing held, nothing to refuse
}
