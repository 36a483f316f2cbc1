/*
 * Closes the held descriptor and leaves the owner empty.
 */
#include "core/unique_fd.h"

#include <unistd.h>

namespace quillmar {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Without this, the destructor would close the same number again.
  fd_ = -1;
}

}  // namespace quillmar
