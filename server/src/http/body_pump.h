// Moving a streamed answer body from its source to the wire.
//
// HTTP/1.1 and HTTP/2 both pull a BodySource one chunk at a time and hand
// each chunk to their transport only once the previous one is written, so a
// source may lend its own buffer. The rules they share (what a failing
// source means, empty chunks, the declared length) live here; each protocol
// supplies a BodySink that puts one chunk on its wire.
//
// Threads: the pump runs on the task that writes the answer, and calls the
// source and the sink from there only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/task.h"
#include "http/message.h"

namespace quillmar::http {

// One protocol's way of sending the chunks of a body.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Sends `chunk` (never empty) and returns once its bytes are written, so
  // that the source may reuse them. False when the answer can't go on (the
  // client went away, the stream was reset).
  virtual Task<bool> write(std::string_view chunk) = 0;
  // Whether this sink can send bytes of an open file itself (sendfile); the
  // pump then takes a source that offers them as file extents.
  virtual bool sends_files() const { return false; }
  // Sends `extent` (never empty) and returns once its bytes are written.
  // False as write, and when the file gives fewer bytes than the extent.
  virtual Task<bool> write_file(const FileExtent& extent);
};

enum class PumpEnd {
  Complete,      // every byte is written, as many as were declared
  SourceFailed,  // the source gave an error or threw (logged at DEBUG)
  WrongLength,   // the source gave more or fewer bytes than declared
  SinkFailed,    // the sink could not go on
};

// Pulls `source` to its end through `sink`, as file extents when both can,
// else as chunks. With `declared`, a body that would pass that length stops
// before the chunk that passes it.
Task<PumpEnd> pump_body(BodySource& source, std::optional<uint64_t> declared, BodySink& sink);

}  // namespace quillmar::http
