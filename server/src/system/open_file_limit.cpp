/*
 * Sets the soft descriptor limit equal to the hard one when it is lower, which needs no privilege.
 * If the limits can't be read, it returns 0 and logs nothing.
 */
#include "system/open_file_limit.h"

#include <sys/resource.h>

#include <string>

#include "core/log.h"

namespace quillmar::system {

uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const uint64_t in_effect = static_cast<uint64_t>(limit.rlim_cur);
  log::debug(log::MAIN, "open file limit: " + std::to_string(in_effect));
  return in_effect;
}

}  // namespace quillmar::system
