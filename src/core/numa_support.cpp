/*
 * Records which processor each OpenMP thread runs on and lists the thread under that processor's
 * node. The team shares one object: in init_hierarchy a single thread lays out the slots, and
 * after a barrier each thread enters its own record. reinit_hierarchy later moves just the threads
 * whose node changed, or builds anew when the team size differs. Questions to the machine go
 * through the function pointers of platform().
 */
#include "core/numa_support.h"

#include <numa.h>
#include <omp.h>
#include <sched.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <iostream>

#include "core/assertion.h"
#include "core/debug.h"
#include "core/thread_support.h"

#ifdef __SANITIZE_ADDRESS__
// libnuma keeps the processor masks of the nodes it was asked about until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:numa_node_to_cpus\nleak:numa_bitmask_alloc\n"; }
#endif

namespace zantho {

namespace {
numa_platform system_calls() {
  return numa_platform{numa_available, numa_max_node, numa_node_of_cpu, sched_getcpu};
}
}  // namespace

const numa_platform& numa_platform::system() {
  static const numa_platform calls = system_calls();
  return calls;
}

std::unique_ptr<numa> numa::singleton;

// A copy apart from system(), so replaced calls can be restored by assigning system() to it.
numa_platform& numa::platform() {
  static numa_platform calls = system_calls();
  return calls;
}

int numa::node_of(int cpu) const {
  if (!has_numa_info || cpu < 0) return 0;
  const int node = platform().node_of_cpu(cpu);
  // A node number beyond the slots counts as node 0: with 2 slots, node 3 gives 0.
  return node >= 0 && node < static_cast<int>(socket.size()) ? node : 0;
}

// Changes a list that other threads may be changing too, so both callers enter a critical section
// first.
void numa::join(thread_node_t* rec, int node) {
  socket_node_t* parent = socket[node].get();
  ZANTHO_ASSERT(parent && parent->num == node);
  parent->threads.push_back(rec);
  rec->parent = parent;
}

void numa::init_hierarchy() {
  numa* obj;
#pragma omp critical(numa_singleton)
  {
    if (!singleton) singleton = std::make_unique<numa>();
    obj = singleton.get();
  }
  const int nthreads = omp_get_num_threads();
  const int t = omp_get_thread_num();

#pragma omp single nowait
  {
    // Node numbers may be sparse: one slot per number up to the highest.
    const numa_platform& calls = platform();
    obj->has_numa_info = calls.available() >= 0;
    const int nodes = obj->has_numa_info ? std::max(calls.max_node(), 0) + 1 : 1;
    obj->thread.clear();
    obj->thread.resize(nthreads);
    obj->socket.clear();
    obj->socket.resize(nodes);
    for (int i = 0; i < nodes; ++i) {
      obj->socket[i] = std::make_unique<socket_node_t>();
      obj->socket[i]->num = i;
    }
  }
  // The single construct has nowait, so this barrier is what keeps threads from joining slots that
  // do not exist yet.
  team_barrier();
  ZANTHO_ASSERT(static_cast<int>(obj->thread.size()) == nthreads);

  auto rec = std::make_unique<thread_node_t>();
  rec->num = t;
  rec->cpu = platform().current_cpu();
  const int node = obj->node_of(rec->cpu);
#pragma omp critical(numa_init_hierarchy)
  obj->join(rec.get(), node);
  if (debug::traces(debug::numa_placement)) {
#pragma omp critical(cout)
    std::cout << "Thread " << t << " on cpu " << rec->cpu << ", socket " << node << std::endl;
  }
  // Moving the owner leaves the record at its address, so the pointer already in the node's list
  // stays valid. Each thread writes its own slot and needs no lock.
  obj->thread[t] = std::move(rec);
  team_barrier();
}

void numa::reinit_hierarchy() {
  const int nthreads = omp_get_num_threads();
  const int t = omp_get_thread_num();
  // Every thread reads the same state: nothing changes it before the barrier.
  numa* obj = singleton.get();
  const bool built = obj && static_cast<int>(obj->thread.size()) == nthreads;
  // Without this barrier a fast thread could start rebuilding while a slow one still evaluates
  // built; the two might then decide differently and wait at different barriers.
  team_barrier();
  if (!built) {
    init_hierarchy();
    return;
  }

  thread_node_t* rec = obj->thread[t].get();
  const int cpu = platform().current_cpu();
  if (cpu != rec->cpu) {
    rec->cpu = cpu;
    const int node = obj->node_of(cpu);
    // A move between processors of one node changes only cpu; the thread keeps its place in the
    // list.
    if (node != rec->parent->num) {
#pragma omp critical(numa_support_reinit)
      {
        auto& old_list = rec->parent->threads;
        // The thread must leave its old list before join overwrites parent, which is the only way
        // back to that list. It goes to the end of the new one.
        old_list.erase(std::find(old_list.begin(), old_list.end(), rec));
        obj->join(rec, node);
      }
      if (debug::traces(debug::numa_placement)) {
#pragma omp critical(cout)
        std::cout << "Thread " << t << " moved to socket " << node << std::endl;
      }
    }
    if (debug::traces(debug::numa_placement)) {
#pragma omp critical(cout)
      std::cout << "Thread " << t << " moved to cpu " << cpu << std::endl;
    }
  }
  team_barrier();
}

numa::thread_node_t* numa::my_node() {
  ZANTHO_ASSERT(singleton);
  const auto t = static_cast<std::size_t>(omp_get_thread_num());
  ZANTHO_ASSERT(t < singleton->thread.size());
  return singleton->thread[t].get();
}

}  // namespace zantho
