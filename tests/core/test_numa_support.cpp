/*
 * Builds the hierarchy of NUMA nodes and threads inside OpenMP parallel regions and checks its
 * records from the serial code afterwards. init_hierarchy sets up numa::singleton;
 * reinit_hierarchy later moves the threads whose processor changed, or builds anew when the team
 * size differs. Except in the first test, a simulated_numa object replaces the machine: its list
 * gives the processor of each thread, and changing cpu_of_thread between two regions simulates a
 * migration. The singleton is static state shared by the tests, so each one builds its own
 * hierarchy before looking at it.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/numa_support.h"
#include "support/simulated_numa.h"

using namespace zantho;

namespace {

std::vector<int> thread_numbers(const numa::socket_node_t& node) {
  std::vector<int> nums;
  for (const numa::thread_node_t* t : node.threads) nums.push_back(t->num);
  return nums;
}

// Every node slot holds a record numbered like its slot; every thread sits in exactly one node
// list, its parent's, and that node is where its processor lies.
void expect_invariant(int nthreads) {
  const numa& h = *numa::singleton;
  ASSERT_EQ(h.thread.size(), static_cast<std::size_t>(nthreads));
  std::multiset<const numa::thread_node_t*> listed;
  for (std::size_t i = 0; i < h.socket.size(); ++i) {
    ASSERT_TRUE(h.socket[i]);
    EXPECT_EQ(h.socket[i]->num, static_cast<int>(i));
    for (const numa::thread_node_t* t : h.socket[i]->threads) {
      listed.insert(t);
      EXPECT_EQ(t->parent, h.socket[i].get());
    }
  }
  for (int t = 0; t < nthreads; ++t) {
    ASSERT_TRUE(h.thread[t]);
    EXPECT_EQ(h.thread[t]->num, t);
    EXPECT_EQ(listed.count(h.thread[t].get()), 1u);
  }
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(nthreads));
}

std::string run_with_placement_lines(void (*step)(), int nthreads) {
  testing::internal::CaptureStdout();
  // The level is a bit mask with just the placement bit set, so that callers can compare the whole
  // captured output.
  debug::level(std::uint64_t(1) << debug::numa_placement);
#pragma omp parallel num_threads(nthreads)
  step();
  debug::level(0);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(numa, this_machine_gives_a_consistent_hierarchy) {
  for (int nthreads : {1, 3, 6}) {
#pragma omp parallel num_threads(nthreads)
    numa::init_hierarchy();
    expect_invariant(nthreads);
#pragma omp parallel num_threads(nthreads)
    {
      numa::reinit_hierarchy();
      // my_node answers for the calling thread, so this has to stay inside the parallel region.
      EXPECT_EQ(numa::my_node()->num, omp_get_thread_num());
    }
    expect_invariant(nthreads);
  }
}

TEST(numa, placement_lines_name_thread_cpu_and_node) {
  simulated_numa sim(2, {5, 2});
  const std::string out = run_with_placement_lines(numa::init_hierarchy, 2);
  // With two nodes, processor 5 lies on node 5 % 2 = 1 and processor 2 on node 0. The lines are
  // searched for one by one because the threads may print in either order.
  EXPECT_NE(out.find("Thread 0 on cpu 5, socket 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Thread 1 on cpu 2, socket 0\n"), std::string::npos) << out;
  expect_invariant(2);
}

TEST(numa, two_nodes_group_the_threads) {
  simulated_numa sim(2, {0, 1, 2, 3, 4});
#pragma omp parallel num_threads(5)
  numa::init_hierarchy();
  expect_invariant(5);
  const numa& h = *numa::singleton;
  ASSERT_EQ(h.socket.size(), 2u);
  auto on0 = thread_numbers(*h.socket[0]), on1 = thread_numbers(*h.socket[1]);
  // The order in which threads enter a list is not fixed, so the lists are sorted before the
  // comparison.
  std::sort(on0.begin(), on0.end());
  std::sort(on1.begin(), on1.end());
  EXPECT_EQ(on0, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(on1, (std::vector<int>{1, 3}));
}

TEST(numa, a_node_without_threads_still_has_a_record) {
  simulated_numa sim(2, {0, 2, 4});
#pragma omp parallel num_threads(3)
  numa::init_hierarchy();
  expect_invariant(3);
  EXPECT_EQ(numa::singleton->socket[0]->threads.size(), 3u);
  EXPECT_TRUE(numa::singleton->socket[1]->threads.empty());
}

TEST(numa, move_within_a_node_prints_only_the_cpu_line) {
  simulated_numa sim(2, {0, 1, 2});
#pragma omp parallel num_threads(3)
  numa::init_hierarchy();
  const std::vector<int> before = thread_numbers(*numa::singleton->socket[0]);
  // Processor 4 is on node 0 like processor 2, so the thread keeps its parent and its place in the
  // list.
  sim.cpu_of_thread[2] = 4;
  const std::string out = run_with_placement_lines(numa::reinit_hierarchy, 3);
  EXPECT_EQ(out, "Thread 2 moved to cpu 4\n");
  EXPECT_EQ(numa::singleton->thread[2]->cpu, 4);
  EXPECT_EQ(thread_numbers(*numa::singleton->socket[0]), before);
  expect_invariant(3);
}

TEST(numa, move_to_another_node_keeps_the_order_of_the_others) {
  simulated_numa sim(2, {0, 2, 4, 6});
#pragma omp parallel num_threads(4)
  numa::init_hierarchy();
  std::vector<int> expected_old = thread_numbers(*numa::singleton->socket[0]);
  // The expectation is derived from the order the build actually produced, since thread 1 may
  // stand anywhere in the list.
  expected_old.erase(std::find(expected_old.begin(), expected_old.end(), 1));
  sim.cpu_of_thread[1] = 3;
  const std::string out = run_with_placement_lines(numa::reinit_hierarchy, 4);
  // Processor 3 lies on node 3 % 2 = 1. One thread prints both lines, so their order is fixed.
  EXPECT_EQ(out, "Thread 1 moved to socket 1\nThread 1 moved to cpu 3\n");
  EXPECT_EQ(thread_numbers(*numa::singleton->socket[0]), expected_old);
  EXPECT_EQ(thread_numbers(*numa::singleton->socket[1]), std::vector<int>{1});
  expect_invariant(4);

  // Back again: appended at the end of node 0's list.
  sim.cpu_of_thread[1] = 0;
#pragma omp parallel num_threads(4)
  numa::reinit_hierarchy();
  expected_old.push_back(1);
  EXPECT_EQ(thread_numbers(*numa::singleton->socket[0]), expected_old);
  EXPECT_TRUE(numa::singleton->socket[1]->threads.empty());
  expect_invariant(4);
}

// Unknown processors and nodes, node numbers past the highest one and sparse node numbers
// never index outside the node list: such threads count as node 0.
TEST(numa, invalid_and_sparse_node_numbers) {
  simulated_numa sim(4, {-1, 3, 9, 0});
  sim.unknown_node_cpu = 0;  // processor 0 reports node -1
  sim.node_of[9] = 9;        // past the highest node
#pragma omp parallel num_threads(4)
  numa::init_hierarchy();
  expect_invariant(4);
  // h is read again after reinit_hierarchy below, which relies on an unchanged team of four
  // keeping the same singleton object.
  const numa& h = *numa::singleton;
  ASSERT_EQ(h.socket.size(), 4u);  // nodes 0..3, 1 and 2 without processors
  EXPECT_EQ(h.thread[0]->parent->num, 0);  // processor -1
  EXPECT_EQ(h.thread[1]->parent->num, 3);
  EXPECT_EQ(h.thread[2]->parent->num, 0);  // node 9
  EXPECT_EQ(h.thread[3]->parent->num, 0);  // node -1
  EXPECT_TRUE(h.socket[1]->threads.empty());
  EXPECT_TRUE(h.socket[2]->threads.empty());

  sim.cpu_of_thread[1] = -1;
#pragma omp parallel num_threads(4)
  numa::reinit_hierarchy();
  EXPECT_EQ(h.thread[1]->parent->num, 0);
  expect_invariant(4);
}

TEST(numa, without_numa_information_there_is_one_node) {
  simulated_numa sim(2, {0, 1, 2});
  // With NUMA information processor 1 would be on node 1; without it all three threads share node
  // 0.
  sim.numa_missing = true;
#pragma omp parallel num_threads(3)
  numa::init_hierarchy();
  expect_invariant(3);
  ASSERT_EQ(numa::singleton->socket.size(), 1u);
  EXPECT_EQ(numa::singleton->socket[0]->threads.size(), 3u);
  EXPECT_EQ(sim.node_queries.load(), 0);  // libnuma is not asked when it is unavailable
}

TEST(numa, rebuilding_for_another_team_size_leaves_no_stale_record) {
  simulated_numa sim(2, {0, 1, 2, 3, 4, 5});
#pragma omp parallel num_threads(6)
  numa::init_hierarchy();
  expect_invariant(6);
#pragma omp parallel num_threads(2)
  numa::reinit_hierarchy();  // the team does not match: built anew
  // A leftover of threads 2 to 5 would show in the size of the thread list or in the number of
  // listed records.
  expect_invariant(2);
#pragma omp parallel num_threads(5)
  numa::init_hierarchy();
  expect_invariant(5);
}
