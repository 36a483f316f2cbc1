// Paths compared as paths, component by component, never as text: so
// "/media/tv" and "/media/tv/" are the same folder and "/media/tv2" does not
// lie inside "/media/tv".
//
// Pure functions over byte strings; nothing touches the file system. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::path {

// The components of `p`: "/" first for an absolute path, then the names
// between separators. Repeated and trailing "/" make no empty component and
// "." components are skipped; ".." is a component like any name.
std::vector<std::string_view> components(std::string_view p);

// Whether `a` and `b` have the same components.
bool same(std::string_view a, std::string_view b);

// Whether the components of `base` are a prefix of those of `p`: `p` is
// `base` or lies inside it.
bool at_or_below(std::string_view p, std::string_view base);

// `p` rebuilt from its components ("/media//tv/" gives "/media/tv").
std::string normal(std::string_view p);

// `folder` joined with `name` by one "/" ("/" and "media" give "/media").
std::string join(std::string_view folder, std::string_view name);

// The last component that is a name, or nothing for "/" and "".
std::string_view last_name(std::string_view p);

}  // namespace quillmar::path
