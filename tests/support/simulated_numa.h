#pragma once

// A simulated machine for the NUMA hierarchy: while an instance lives, the hierarchy sees
// `nodes` nodes (processor c on node c % nodes unless overridden) and thread t on processor
// cpu_of_thread[t] (thread t on processor t beyond the list). The destructor restores the
// system's calls and drops the simulated hierarchy.

#include <omp.h>

#include <atomic>
#include <map>
#include <vector>

#include "core/numa_support.h"

namespace zantho {

class simulated_numa {
 public:
  int nodes;
  std::vector<int> cpu_of_thread;
  std::map<int, int> node_of;  // processor -> reported node, in place of c % nodes
  int unknown_node_cpu = -2;   // this processor reports node -1
  bool numa_missing = false;   // numa_available reports failure
  std::atomic<int> node_queries{0};

  simulated_numa(int node_count, std::vector<int> cpus) : nodes(node_count), cpu_of_thread(std::move(cpus)) {
    active() = this;
    numa::platform() = numa_platform{available, max_node, node_of_cpu, current_cpu};
    numa::singleton.reset();
  }
  ~simulated_numa() {
    numa::platform() = numa_platform::system();
    numa::singleton.reset();
    active() = nullptr;
  }
  simulated_numa(const simulated_numa&) = delete;
  simulated_numa& operator=(const simulated_numa&) = delete;

 private:
  static simulated_numa*& active() {
    static simulated_numa* sim = nullptr;
    return sim;
  }
  static int available() { return active()->numa_missing ? -1 : 0; }
  static int max_node() { return active()->nodes - 1; }
  static int node_of_cpu(int cpu) {
    simulated_numa& s = *active();
    s.node_queries.fetch_add(1);
    if (cpu == s.unknown_node_cpu) return -1;
    auto it = s.node_of.find(cpu);
    return it != s.node_of.end() ? it->second : cpu % s.nodes;
  }
  static int current_cpu() {
    const auto t = static_cast<std::size_t>(omp_get_thread_num());
    const simulated_numa& s = *active();
    return t < s.cpu_of_thread.size() ? s.cpu_of_thread[t] : static_cast<int>(t);
  }
};

}  // namespace zantho
