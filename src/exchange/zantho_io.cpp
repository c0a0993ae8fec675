#include "exchange/zantho_io.h"

#include <utility>

#include "core/args.h"
#include "exchange/file_io.h"
#include "exchange/tcp_io.h"

namespace zantho {

zantho_io* zantho_io::construct_io_obj(mode_generator& g) {
  if (arg_value<std::string>("address").empty()) return new file_io(g);
  // The solution file's back end is built first: a solution path that cannot take the solution
  // ends the run before the peer is contacted.
  std::unique_ptr<zantho_io> solution_writer(Args::solution_file ? new file_io(g) : nullptr);
  std::unique_ptr<tcp_io> head(new tcp_io(g));
  head->next = std::move(solution_writer);
  return head.release();
}

void zantho_io::chained_write(const solution_vec* solution, const feedback_list* dm_feedback,
                              const feedback_list* mlh_feedback) {
  for (zantho_io* io = this; io; io = io->next.get()) io->write_solution(solution, dm_feedback, mlh_feedback);
}

}  // namespace zantho
