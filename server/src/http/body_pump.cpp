/*
 * One loop serves both kinds of body: pump_body chooses file extents or chunks and gives
 * pump_pieces the matching pair of calls. Each turn awaits a piece from the source, checks it
 * against the declared length, then awaits the sink. The result tells which side ended the loop.
 */
#include "http/body_pump.h"

#include <exception>
#include <string>

#include "core/log.h"

namespace quillmar::http {

namespace {

uint64_t length_of(std::string_view chunk) { return chunk.size(); }
uint64_t length_of(const FileExtent& extent) { return extent.length; }

// Takes pieces (chunks or file extents) from `next` until the source ends
// and hands each to `send`, under the rules of pump_body.
template <typename Piece, typename Next, typename Send>
Task<PumpEnd> pump_pieces(std::optional<uint64_t> declared, Next next, Send send) {
  uint64_t sent = 0;
  while (true) {
    Result<std::optional<Piece>> got;
    try {
      got = co_await next();
    } catch (const std::exception& e) {
      log::debug(log::MAIN, std::string("response body failed: ") + e.what());
      co_return PumpEnd::SourceFailed;
    }
    if (!got) {
      log::debug(log::MAIN, "response body failed: " + got.error().to_string());
      co_return PumpEnd::SourceFailed;
    }
    if (!got->has_value()) break;
    const Piece piece = **got;
    const uint64_t length = length_of(piece);
    // A zero-size chunk must not reach a chunked HTTP/1.1 sink, where its size line would mark the
    // end of the body.
    if (length == 0) continue;
    // Checked before the send: with 10 bytes declared and 8 sent, a piece of 3 ends the pump with
    // 8 written.
    if (declared && sent + length > *declared) co_return PumpEnd::WrongLength;
    sent += length;
    if (!co_await send(piece)) co_return PumpEnd::SinkFailed;
  }
  // The source ended early, which shows only once it has no more pieces.
  if (declared && sent != *declared) co_return PumpEnd::WrongLength;
  co_return PumpEnd::Complete;
}

}  // namespace

Task<bool> BodySink::write_file(const FileExtent&) { co_return false; }

Task<PumpEnd> pump_body(BodySource& source, std::optional<uint64_t> declared, BodySink& sink) {
  if (sink.sends_files() && source.offers_extents()) {
    co_return co_await pump_pieces<FileExtent>(
        declared, [&source] { return source.next_extent(); },
        [&sink](const FileExtent& extent) { return sink.write_file(extent); });
  }
  co_return co_await pump_pieces<std::string_view>(
      declared, [&source] { return source.next(); }, [&sink](std::string_view chunk) { return sink.write(chunk); });
}

}  // namespace quillmar::http
