// Why a folder can't be read, and what the owner can do about it.
//
// Both texts are meant for the owner: `folder_problem` is a clause without a
// final full stop that callers put into sentences of their own ("Quillmar
// can't open /srv/films: it doesn't exist on this server"); `folder_fix` is
// one or two whole sentences suited to how the server was installed.
// Neither touches the folder; both look up the account the server runs as
// afresh where they name it. Any thread; may read /etc/passwd.
#pragma once

#include <string>
#include <string_view>

#include "shared/app_state.h"

namespace quillmar::system {

// The clause for the error number `errnum` of opening, listing or inspecting
// a folder: not found, permission denied (EACCES or EPERM, naming the
// account), not a directory, or the system's own description with
// " (os error N)".
std::string folder_problem(int errnum);

// The remedy for an unreadable `folder` (bytes as held; shown lossily).
std::string folder_fix(shared::InstallKind install, std::string_view folder);

// `folder` between double quotes for a POSIX shell: `"`, `\`, `$` and "`"
// get a backslash. Invalid UTF-8 is shown as U+FFFD.
std::string shell_quoted(std::string_view folder);

// Opens `path` for listing and closes it again without reading an entry:
// 0 when that worked, else the error number. Blocking.
int open_folder_error(std::string_view path);

}  // namespace quillmar::system
