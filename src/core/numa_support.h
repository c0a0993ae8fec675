#pragma once

// The NUMA hierarchy of the process's threads: which processor each OpenMP thread was last seen
// on and which node that processor belongs to. The reductions use it to help the threads of
// their own node first.

#include <memory>
#include <vector>

namespace zantho {

// The platform calls behind the hierarchy: libnuma and the C library by default. A test may
// replace them (before a parallel region) to simulate another machine.
struct numa_platform {
  int (*available)();           // < 0: the system offers no NUMA information (numa_available)
  int (*max_node)();            // highest node number (numa_max_node)
  int (*node_of_cpu)(int cpu);  // node of a processor, < 0 when unknown (numa_node_of_cpu)
  int (*current_cpu)();         // processor of the calling thread, < 0 when unknown (sched_getcpu)

  static const numa_platform& system();
};

class numa {
 public:
  struct socket_node_t;

  struct thread_node_t {
    int num = -1;                      // thread number
    int cpu = -1;                      // processor the thread was last seen on
    socket_node_t* parent = nullptr;   // node of that processor
  };

  struct socket_node_t {
    int num = -1;                          // node number
    std::vector<thread_node_t*> threads;   // threads on this node, in the order they joined it
  };

  // One record per node slot (index = node number, every slot filled), one per thread
  // (index = thread number). Each thread sits in exactly one node's list, its parent's.
  std::vector<std::unique_ptr<socket_node_t>> socket;
  std::vector<std::unique_ptr<thread_node_t>> thread;

  static std::unique_ptr<numa> singleton;

  // Builds the hierarchy; called by every thread of a parallel region (contains barriers).
  static void init_hierarchy();
  // Brings the hierarchy up to date after the system may have moved threads; called by every
  // thread of a parallel region, ends with a barrier. Builds it when it does not match the team.
  static void reinit_hierarchy();
  // The calling thread's record.
  static thread_node_t* my_node();

  // The platform calls in use.
  static numa_platform& platform();

 private:
  // Node slot of a processor: node 0 for an unknown processor or node, or without NUMA
  // information.
  int node_of(int cpu) const;
  void join(thread_node_t* rec, int node);

  bool has_numa_info = false;
};

}  // namespace zantho
