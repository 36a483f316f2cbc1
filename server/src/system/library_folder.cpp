/*
 * Checks a picked folder step by step and stops at the first failure, each with its own refusal
 * text. The path is resolved first; the later checks, and the value returned, use the resolved
 * form.
 */
#include "system/library_folder.h"

#include <cerrno>

#include "core/text.h"
#include "system/folder_listing.h"
#include "system/folder_readability.h"

namespace quillmar::system {

Result<std::string, Refusal> check_library_folder(const std::string& shown, shared::InstallKind install) {
  int errnum = 0;
  auto canonical = canonical_path(shown, &errnum);
  if (!canonical) {
    // Only a missing path gets the mount hint; other errors, such as a denied one, fall through to
    // the general text.
    if (install == shared::InstallKind::Docker && errnum == ENOENT) {
      return Refusal::invalid(
          shown + " doesn't exist inside Quillmar's container. Folders on the computer have to be mounted into the "
                  "container first (for example -v /your/films:/media/films:ro), and then show up under /media.");
    }
    return Refusal::invalid("Quillmar can't open " + shown + ": " + folder_problem(errnum));
  }
  if (!is_directory(*canonical)) return Refusal::invalid(shown + " is a file, not a folder");
  // This comes before the open check because that refusal quotes the resolved path.
  if (!text::is_valid_utf8(*canonical)) return Refusal::invalid("that folder's name can't be read");
  if (int e = open_folder_error(*canonical); e != 0) {
    return Refusal::invalid("Quillmar can't open " + *canonical + ": " + folder_problem(e) + ". " +
                            folder_fix(install, *canonical));
  }
  return std::move(canonical).value();
}

}  // namespace quillmar::system
