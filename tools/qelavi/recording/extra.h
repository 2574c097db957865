// Extra chunks a recording stores after its index, as the commands take
// them on the command line.
#ifndef QELAVI_RECORDING_EXTRA_H_
#define QELAVI_RECORDING_EXTRA_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qelavi {

struct ExtraChunk {
  std::string id;  // four characters
  std::vector<std::uint8_t> payload;
};
// "ID=TEXT" or "ID=@FILE".
bool ParseExtra(const std::string& text, ExtraChunk* out, std::string* error);
// Every --extra of a command, in order; the first that fails stops it.
bool ParseExtras(const std::vector<std::string>& texts, std::vector<ExtraChunk>* out,
                 std::string* error);

}  // namespace qelavi

#endif  // QELAVI_RECORDING_EXTRA_H_
