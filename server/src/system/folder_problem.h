// Why a folder can't be read, in the owner's words.
//
// Pure apart from naming the account the server runs as; any thread.
#pragma once

#include <string>

namespace quillmar::system {

// A short clause for an error met opening, listing or inspecting a folder,
// lower case and without a final full stop, to embed in a sentence:
// "it doesn't exist on this server" (ENOENT), "{account} isn't allowed to
// read it" (EACCES, EPERM), "it's a file, not a folder" (ENOTDIR), and the
// system's own message with " (os error {n})" for every other number.
std::string folder_problem(int errnum);

}  // namespace quillmar::system
