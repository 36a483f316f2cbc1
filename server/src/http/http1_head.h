// The head of an HTTP/1.1 answer as it goes on the wire: the status line,
// the answer's fields in lower case, the engine's framing fields and the
// empty line.
//
// Private to the engine; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"
#include "http/wire.h"

namespace quillmar::http {

// The engine's own fields after an answer's: its framing (chunked or not)
// and whether the connection stays open ("connection: close", or
// "connection: keep-alive" for an HTTP/1.0 client that stays).
std::string_view framing_fields(bool chunked, bool close_after, Version version);

// Writes the head of an answer into `out` in place of what it held: the
// status line, the fields of `head`, `framing` and the empty line.
void write_head(std::string& out, int status, const wire::AnswerHead& head, std::string_view framing);

}  // namespace quillmar::http
