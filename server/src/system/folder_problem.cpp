/*
 * Turns an errno value into a clause, looking up the account name only for permission errors and
 * leaving unlisted numbers to `Error::os`.
 */
#include "system/folder_problem.h"

#include <cerrno>

#include "core/error.h"
#include "system/host.h"

namespace quillmar::system {

std::string folder_problem(int errnum) {
  switch (errnum) {
    case ENOENT: return "it doesn't exist on this server";
    case EACCES:
    case EPERM: return service_user_name() + " isn't allowed to read it";
    case ENOTDIR: return "it's a file, not a folder";
    default: return Error::os(errnum).message();
  }
}

}  // namespace quillmar::system
