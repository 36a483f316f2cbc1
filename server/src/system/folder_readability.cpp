/*
 * Words a folder's failure and its remedy, and supplies the open test whose non-zero result is a
 * number `folder_problem` can put into words. The remedy depends on the install kind, and the path
 * is quoted only where it becomes part of a shell command.
 */
#include "system/folder_readability.h"

#include <dirent.h>

#include <cerrno>

#include "core/error.h"
#include "core/text.h"
#include "system/host.h"

namespace quillmar::system {

std::string folder_problem(int errnum) {
  switch (errnum) {
    case ENOENT: return "it doesn't exist on this server";
    case EACCES:
    case EPERM: return service_user_name() + " isn't allowed to read it";
    case ENOTDIR: return "it's a file, not a folder";
    default: return Error::os(errnum).to_string();
  }
}

std::string shell_quoted(std::string_view folder) {
  std::string out = "\"";
  for (char c : text::to_utf8_lossy(folder)) {
    // These four keep a special meaning inside double quotes, so a folder a$b is written as
    // "a\$b".
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string folder_fix(shared::InstallKind install, std::string_view folder) {
  switch (install) {
    case shared::InstallKind::Native:
      return "Give Quillmar access by running this on the server: sudo quillmar grant " + shell_quoted(folder);
    case shared::InstallKind::Docker:
      return "Quillmar runs in a container, so it only sees folders mounted into it. Check the folder is mounted "
             "(for example -v /your/films:/media/films:ro) and that its files are readable by everyone, or run the "
             "container with --user set to their owner.";
    // Falls to the account-based advice below, which names the user that needs the access.
    case shared::InstallKind::Binary: break;
  }
  return "Make it readable by " + service_user_name() + ", the account Quillmar runs as.";
}

int open_folder_error(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  DIR* dir = ::opendir(std::string(path).c_str());
  // errno has to be read at once, before another call can change it.
  if (dir == nullptr) return errno;
  ::closedir(dir);
  return 0;
}

}  // namespace quillmar::system
