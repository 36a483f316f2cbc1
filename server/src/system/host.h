// Small questions about the machine: how the server was installed, how much
// space a file system has, which account the server runs as, and the JSON
// forms of their answers.
//
// Host files (/.dockerenv, /run/.containerenv, /etc/passwd, /etc/hostname)
// are looked up under one root, "/" unless a test points it at a folder of
// its own. Every call does its system work afresh (nothing is cached) and
// may block briefly on the file system: run it on the blocking pool when on
// an I/O thread. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "shared/app_state.h"

namespace quillmar::system {

// The folder host files are looked up in; "/" by default.
std::string host_root();
// For tests only: call before anything reads host files.
void set_host_root(std::string root);

// `absolute_path` ("/etc/passwd") under the host root.
std::string host_path(std::string_view absolute_path);

// Whether a host file exists (of any kind; symbolic links followed, any
// error counts as absent).
bool host_file_exists(std::string_view absolute_path);

// The whole text of a host file; nothing when it can't be read or isn't
// valid UTF-8.
std::optional<std::string> read_host_text(std::string_view absolute_path);

// QUILLMAR_INSTALL when it is exactly "native" or "docker"; otherwise docker
// when /.dockerenv or /run/.containerenv exists (any kind of file), else binary.
shared::InstallKind install_kind();

struct DiskSpace {
  uint64_t free_bytes = 0;   // available to unprivileged accounts
  uint64_t total_bytes = 0;  // size of the file system
  bool operator==(const DiskSpace&) const = default;
};

// Space of the file system holding `path`; nothing when the path holds a NUL
// byte or statvfs fails.
std::optional<DiskSpace> disk_space(std::string_view path);

// Block counts times the fragment size; a product beyond 64 bits saturates.
DiskSpace disk_space_from_blocks(uint64_t available_blocks, uint64_t total_blocks, uint64_t fragment_size);

// The name of the account of the process's real user id from /etc/passwd,
// or "user {uid}" when the file can't be read or has no line for it.
std::string service_user_name();

// The first field of the first passwd line whose third field is exactly
// `uid` in decimal; "user {uid}" when none is.
std::string user_name_from_passwd(std::string_view passwd, uint32_t uid);

// Writes member `name` as {"free_bytes":n,"total_bytes":n}, or null.
void write_disk_space(nlohmann::ordered_json& object, std::string_view name, const std::optional<DiskSpace>& space);

// Writes member "data_dir" with the path; fails with "path contains invalid
// UTF-8 characters" (and writes nothing) when it isn't valid UTF-8.
Status write_data_dir_field(nlohmann::ordered_json& object, std::string_view data_dir);

// Writes member "install" as "native", "docker" or "binary".
void write_install_field(nlohmann::ordered_json& object, shared::InstallKind kind);

}  // namespace quillmar::system
