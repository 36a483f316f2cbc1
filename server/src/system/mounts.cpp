/*
 * Turns the mount table's text into a list of mounts, and that list into the set of automount
 * points with nothing mounted on them. Lines that don't parse are dropped without ending the read.
 * The set holds paths with the host root already applied, so lookups have to use paths on disk,
 * not the table's own.
 */
#include "system/mounts.h"

#include "core/path.h"
#include "core/text.h"
#include "system/host.h"

namespace quillmar::system {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space as \040, a tab as \011, a newline as \012 and a
// backslash as \134; anything else stays as it is.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && is_octal(s[i + 1]) && is_octal(s[i + 2]) && is_octal(s[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. Three octal digits can reach 511, and a
      // value above 255 fits no byte, so such a sequence is copied unchanged.
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (v <= 255) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::optional<Mount> parse_mountinfo_line(std::string_view line) {
  const size_t sep = line.find(" - ");
  if (sep == std::string_view::npos) return std::nullopt;
  // Fields are separated by single spaces; two in a row make an empty field.
  std::string_view before = line.substr(0, sep);
  std::string_view field;
  for (int n = 0; n < 5; ++n) {
    const size_t sp = before.find(' ');
    // The fifth field may be the last one before the separator, so a missing space is an error
    // only for the first four.
    if (sp == std::string_view::npos && n < 4) return std::nullopt;
    field = before.substr(0, sp);
    before = sp == std::string_view::npos ? std::string_view() : before.substr(sp + 1);
  }
  Mount m;
  m.mount_point = text::to_utf8_lossy(unescape(field));
  std::string_view after = line.substr(sep + 3);
  m.fs_type = std::string(after.substr(0, after.find(' ')));
  return m;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto m = parse_mountinfo_line(line)) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<Mount> read_mounts() {
  auto text = read_host_text("/proc/self/mountinfo");
  if (!text) return {};
  return parse_mountinfo(*text);
}

std::string mount_path_on_disk(std::string_view mount_point) { return host_path(mount_point); }

// Adding and looking up both go through path::normal, so two spellings with the same normal form
// match.
void SkipSet::add(std::string_view p) { members_.insert(path::normal(p)); }

bool SkipSet::contains(std::string_view p) const { return members_.count(path::normal(p)) > 0; }

SkipSet automount_skip_set(const std::vector<Mount>& mounts) {
  SkipSet set;
  for (const Mount& m : mounts) {
    if (m.fs_type != "autofs") continue;
    bool mounted_over = false;
    // An automount point in use has two entries at one path, such as "autofs" and "nfs4"; the
    // second one keeps it out of the set.
    for (const Mount& other : mounts) {
      if (other.fs_type != "autofs" && path::same(other.mount_point, m.mount_point)) mounted_over = true;
    }
    if (!mounted_over) set.add(mount_path_on_disk(m.mount_point));
  }
  return set;
}

SkipSet automount_skip_set() { return automount_skip_set(read_mounts()); }

}  // namespace quillmar::system
