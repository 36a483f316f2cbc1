// The folder a new library is to read: the checks of the folder the owner
// picked, with the refusal that says what is wrong with it.
//
// Blocking (resolves links and opens the folder); any thread; may read
// /etc/passwd for the texts that name the server's account.
#pragma once

#include <string>

#include "core/refusal.h"
#include "shared/app_state.h"

namespace quillmar::system {

// The canonical form of `shown` (an absolute path as the owner typed it),
// or an Invalid refusal, checked in this order: it resolves (in a container,
// a missing folder gets the hint to mount it), it is a folder, its name is
// UTF-8, and the server may open it (with the fix for `install`).
Result<std::string, Refusal> check_library_folder(const std::string& shown, shared::InstallKind install);

}  // namespace quillmar::system
