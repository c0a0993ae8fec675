/*
 * Turns the printed feedback lines back into records, so that a test can compare a run's numbers.
 */
#include "support/feedback_listing.h"

#include <sstream>

namespace zantho_test {

std::vector<feedback_record> listing(const std::string& out, const std::string& heading) {
  std::vector<feedback_record> records;
  const std::size_t at = out.find(heading + "\n");
  if (at == std::string::npos) return records;
  std::istringstream in(out.substr(at + heading.size() + 1));
  std::string line;
  while (std::getline(in, line)) {
    // The expected index is the count read so far, so a gap, a restart at 0 or other text ends the
    // listing.
    const std::string head = std::to_string(records.size()) + ": id=";
    if (line.compare(0, head.size(), head) != 0) break;
    const std::size_t comma = line.find(", value=");
    if (comma == std::string::npos) break;
    records.push_back({unsigned(std::stoul(line.substr(head.size(), comma - head.size()))),
                       std::stod(line.substr(comma + 8))});
  }
  return records;
}

}  // namespace zantho_test
