// The page's files, compiled into the binary from tools/qelavi/serve/page/.
#ifndef QELAVI_SERVE_PAGE_H_
#define QELAVI_SERVE_PAGE_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace qelavi::serve {

struct PageFile {
  std::string_view name;  // "index.html", "app.js", ...
  const char* data;
  std::size_t size;
};

const std::vector<PageFile>& PageFiles();

}  // namespace qelavi::serve

#endif  // QELAVI_SERVE_PAGE_H_
