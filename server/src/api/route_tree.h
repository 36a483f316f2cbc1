// Matching request paths to the API's routes.
//
// Paths are compared byte for byte, case-sensitively, segment by segment;
// "{name}" in a pattern takes exactly one non-empty segment. A static
// segment is preferred over a parameter at the same place; the parameter is
// tried when the static branch leads to no route. There are no trailing-slash
// variants. Each path keeps its methods in registration order.
//
// Built once, then read-only and shared by every request.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.h"
#include "http/message.h"

namespace quillmar::api {

class ApiContext;
using RouteHandler = Task<http::Response> (*)(ApiContext&);

class RouteTree {
 public:
  struct Method {
    std::string name;  // "GET"
    RouteHandler handler;
  };
  struct Path {
    std::string pattern;
    std::vector<Method> methods;  // registration order
  };
  struct Match {
    const Path* path;
    std::vector<std::string> params;  // as in the request, still percent-encoded
  };

  // Registers `method` on `pattern` ("/libraries/{id}/items").
  void add(std::string_view pattern, std::string_view method, RouteHandler handler);

  // The route of `path` ("/libraries/7/items", relative to the API prefix).
  std::optional<Match> match(std::string_view path) const;

 private:
  struct Node {
    std::vector<std::pair<std::string, size_t>> statics;
    std::optional<size_t> param;
    std::optional<size_t> path;  // index into paths_
  };
  bool match_from(size_t node, std::span<const std::string_view> segments, size_t at, Match& m) const;

  std::vector<Node> nodes_{Node{}};
  std::vector<Path> paths_;  // complete before the first match; Match points into it
};

// The handler of `method` on `path`: HEAD runs GET's; null when the method
// is not served there.
RouteHandler handler_for(const RouteTree::Path& path, std::string_view method);

// The `allow` value of a path: its methods in registration order, HEAD right
// after GET, joined by "," ("GET,HEAD,POST").
std::string allow_value(const RouteTree::Path& path);

}  // namespace quillmar::api
