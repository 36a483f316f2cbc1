/*
 * Keeps route patterns as a tree of segments and matches request paths by walking it with
 * backtracking. Nodes refer to each other by index because their vector grows while routes are
 * added. Choosing the method is a separate step on the matched path, so a caller can tell an
 * unknown path from a method that is not served.
 */
#include "api/route_tree.h"

#include <cassert>

#include <boost/container/small_vector.hpp>

namespace quillmar::api {

namespace {

// Room for the segments of every route without going to the heap.
using Segments = boost::container::small_vector<std::string_view, 8>;

// "/a/b" -> {"a", "b"} into `out`; false for "" or anything else that is
// not a path.
bool split_segments(std::string_view path, Segments& out) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    // Empty segments are kept: "/a/" gives "a" and "", so it does not match the pattern "/a". The
    // pieces are views into `path`, which must outlive them.
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool is_param(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void RouteTree::add(std::string_view pattern, std::string_view method, RouteHandler handler) {
  Segments segments;
  // Called outside the assert, because a build with NDEBUG drops the assert's expression and the
  // segments would stay empty.
  [[maybe_unused]] const bool is_path = split_segments(pattern, segments);
  assert(is_path && "route patterns begin with /");
  size_t node = 0;
  for (std::string_view seg : segments) {
    if (is_param(seg)) {
      // A node has one parameter child whatever its name, so "/a/{id}" and "/a/{name}" end at the
      // same node and share one Path, under the pattern added first.
      if (!nodes_[node].param) {
        nodes_.push_back(Node{});
        // Indexed afresh after push_back, which may have moved the nodes.
        nodes_[node].param = nodes_.size() - 1;
      }
      node = *nodes_[node].param;
      continue;
    }
    std::optional<size_t> next;
    for (const auto& [name, child] : nodes_[node].statics) {
      if (name == seg) next = child;
    }
    if (!next) {
      nodes_.push_back(Node{});
      next = nodes_.size() - 1;
      nodes_[node].statics.emplace_back(std::string(seg), *next);
    }
    node = *next;
  }
  if (!nodes_[node].path) {
    paths_.push_back(Path{std::string(pattern), {}});
    nodes_[node].path = paths_.size() - 1;
  }
  paths_[*nodes_[node].path].methods.push_back(Method{std::string(method), handler});
}

// With "/a/b" and "/{x}/c" registered, "/a/c" first enters "a", finds no "c" there, returns to the
// root and matches with x = "a".
bool RouteTree::match_from(size_t node, std::span<const std::string_view> segments, size_t at, Match& m) const {
  const Node& n = nodes_[node];
  if (at == segments.size()) {
    if (!n.path) return false;
    m.path = &paths_[*n.path];
    return true;
  }
  std::string_view seg = segments[at];
  for (const auto& [name, child] : n.statics) {
    if (name == seg && match_from(child, segments, at + 1, m)) return true;
  }
  if (n.param && !seg.empty()) {
    m.params.emplace_back(seg);
    if (match_from(*n.param, segments, at + 1, m)) return true;
    // Takes back the failed attempt's value, since handlers read parameters by position.
    m.params.pop_back();
  }
  return false;
}

std::optional<RouteTree::Match> RouteTree::match(std::string_view path) const {
  Segments segments;
  if (!split_segments(path, segments)) return std::nullopt;
  Match m{nullptr, {}};
  if (!match_from(0, segments, 0, m)) return std::nullopt;
  return m;
}

RouteHandler handler_for(const RouteTree::Path& path, std::string_view method) {
  for (const auto& m : path.methods) {
    if (m.name == method) return m.handler;
  }
  // Reached only when HEAD has no handler of its own; the second call looks for GET, so it can't
  // recurse further.
  if (method == "HEAD") return handler_for(path, "GET");
  return nullptr;
}

std::string allow_value(const RouteTree::Path& path) {
  std::string out;
  for (const auto& m : path.methods) {
    if (!out.empty()) out += ',';
    out += m.name;
    if (m.name == "GET") out += ",HEAD";
  }
  return out;
}

}  // namespace quillmar::api
