/*
 * Answers questions about the machine: text files under a replaceable root, the install kind, disk
 * space and the account's name, with writers that put such values into JSON. File lookups go
 * through `host_path`, which takes a copy of the root under its mutex, so a changed root applies
 * from the next lookup. `disk_space` uses its path as given, without the root, and the user id
 * comes from the running process.
 */
#include "system/host.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "core/env.h"
#include "core/text.h"

namespace quillmar::system {

namespace {

std::mutex g_root_mu;
std::string g_root = "/";  // guarded by g_root_mu

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  // A wrapped product could make a huge file system look nearly full, so overflow is pinned to the
  // largest value.
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<uint64_t>::max();
  return product;
}

}  // namespace

std::string host_root() {
  std::lock_guard lock(g_root_mu);
  return g_root;
}

void set_host_root(std::string root) {
  std::lock_guard lock(g_root_mu);
  g_root = std::move(root);
}

std::string host_path(std::string_view absolute_path) {
  // Root "/" shrinks to nothing and leaves "/etc/passwd" as it is, while "/tmp/r/" gives
  // "/tmp/r/etc/passwd". No slash is added, so the argument must begin with one.
  std::string root = host_root();
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(absolute_path);
}

bool host_file_exists(std::string_view absolute_path) {
  struct stat st;
  return ::stat(host_path(absolute_path).c_str(), &st) == 0;
}

std::optional<std::string> read_host_text(std::string_view absolute_path) {
  std::ifstream in(host_path(absolute_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file sets the fail bit on `content`, not on `in`, so it is returned as empty text
  // rather than nothing.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = content.str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

shared::InstallKind install_kind() {
  // A value other than these two is ignored, and the container marker files decide.
  if (auto named = env::get("QUILLMAR_INSTALL")) {
    if (*named == "native") return shared::InstallKind::Native;
    if (*named == "docker") return shared::InstallKind::Docker;
  }
  if (host_file_exists("/.dockerenv") || host_file_exists("/run/.containerenv")) return shared::InstallKind::Docker;
  return shared::InstallKind::Binary;
}

DiskSpace disk_space_from_blocks(uint64_t available_blocks, uint64_t total_blocks, uint64_t fragment_size) {
  return DiskSpace{saturating_mul(available_blocks, fragment_size), saturating_mul(total_blocks, fragment_size)};
}

std::optional<DiskSpace> disk_space(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  struct statvfs st;
  if (::statvfs(std::string(path).c_str(), &st) != 0) return std::nullopt;
  // Both counts are in units of `f_frsize`, so 1000 blocks of 4096 give 4096000 bytes. `f_bavail`
  // leaves out blocks reserved for privileged users.
  return disk_space_from_blocks(st.f_bavail, st.f_blocks, st.f_frsize);
}

std::string user_name_from_passwd(std::string_view passwd, uint32_t uid) {
  const std::string wanted = std::to_string(uid);
  while (!passwd.empty()) {
    size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    passwd = nl == std::string_view::npos ? std::string_view{} : passwd.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;  // fewer than three fields
    size_t third = line.find(':', second + 1);
    // In "www:x:33:33" the colons are at 3, 5 and 8, so the id starts at 6 and is 8 - 5 - 1 = 2
    // characters long.
    std::string_view id =
        line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
    // Ids are compared as text, and the first matching line wins when several accounts share one.
    if (id == wanted) return std::string(line.substr(0, first));
  }
  return "user " + wanted;
}

std::string service_user_name() {
  uid_t uid = ::getuid();
  auto passwd = read_host_text("/etc/passwd");
  // With no readable passwd file the search runs over empty text and gives a name such as "user
  // 1000".
  return user_name_from_passwd(passwd ? *passwd : std::string_view{}, static_cast<uint32_t>(uid));
}

void write_disk_space(nlohmann::ordered_json& object, std::string_view name, const std::optional<DiskSpace>& space) {
  // Starts as null so that the field is present even when the space is unknown.
  nlohmann::ordered_json value = nullptr;
  if (space) {
    value = nlohmann::ordered_json::object();
    value["free_bytes"] = space->free_bytes;
    value["total_bytes"] = space->total_bytes;
  }
  object[std::string(name)] = std::move(value);
}

Status write_data_dir_field(nlohmann::ordered_json& object, std::string_view data_dir) {
  // The JSON library throws by default when it serialises invalid UTF-8, so such a path is refused
  // here, before `object` is changed.
  if (!text::is_valid_utf8(data_dir)) return Error("path contains invalid UTF-8 characters");
  object["data_dir"] = std::string(data_dir);
  return ok_status();
}

void write_install_field(nlohmann::ordered_json& object, shared::InstallKind kind) {
  object["install"] = std::string(shared::install_kind_text(kind));
}

}  // namespace quillmar::system
