#include "core/overlap_info.h"

namespace zantho {
namespace {
overlap_info the_overlap_info;
std::uint32_t n_overlap_elements = 0;
}  // namespace

overlap_info& get_overlap_info() { return the_overlap_info; }
std::uint32_t& num_overlap_elements() { return n_overlap_elements; }

}  // namespace zantho
