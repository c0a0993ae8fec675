#include "exchange/zantho_io.h"

#include "core/args.h"
#include "exchange/file_io.h"

namespace zantho {

zantho_io* zantho_io::construct_io_obj(mode_generator& g) {
  if (!arg_value<std::string>("address").empty())
    throw zantho_exception("TCP input (option address) is not available in this build: name the input files instead");
  return new file_io(g);
}

void zantho_io::chained_write(const solution_vec* solution, const feedback_list* dm_feedback,
                              const feedback_list* mlh_feedback) {
  for (zantho_io* io = this; io; io = io->next.get()) io->write_solution(solution, dm_feedback, mlh_feedback);
}

}  // namespace zantho
