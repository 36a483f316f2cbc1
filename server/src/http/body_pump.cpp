#include "http/body_pump.h"

#include <exception>
#include <string>

#include "core/log.h"

namespace quillmar::http {

namespace {

Task<PumpEnd> pump_extents(BodySource& source, std::optional<uint64_t> declared, BodySink& sink) {
  uint64_t sent = 0;
  while (true) {
    Result<std::optional<FileExtent>> next;
    try {
      next = co_await source.next_extent();
    } catch (const std::exception& e) {
      log::debug(log::MAIN, std::string("response body failed: ") + e.what());
      co_return PumpEnd::SourceFailed;
    }
    if (!next) {
      log::debug(log::MAIN, "response body failed: " + next.error().to_string());
      co_return PumpEnd::SourceFailed;
    }
    if (!next->has_value()) break;
    const FileExtent extent = **next;
    if (extent.length == 0) continue;
    if (declared && sent + extent.length > *declared) co_return PumpEnd::WrongLength;
    sent += extent.length;
    if (!co_await sink.write_file(extent)) co_return PumpEnd::SinkFailed;
  }
  if (declared && sent != *declared) co_return PumpEnd::WrongLength;
  co_return PumpEnd::Complete;
}

}  // namespace

Task<bool> BodySink::write_file(const FileExtent&) { co_return false; }

Task<PumpEnd> pump_body(BodySource& source, std::optional<uint64_t> declared, BodySink& sink) {
  if (sink.sends_files() && source.offers_extents()) co_return co_await pump_extents(source, declared, sink);
  uint64_t sent = 0;
  while (true) {
    Result<std::optional<std::string_view>> next;
    try {
      next = co_await source.next();
    } catch (const std::exception& e) {
      log::debug(log::MAIN, std::string("response body failed: ") + e.what());
      co_return PumpEnd::SourceFailed;
    }
    if (!next) {
      log::debug(log::MAIN, "response body failed: " + next.error().to_string());
      co_return PumpEnd::SourceFailed;
    }
    if (!next->has_value()) break;
    const std::string_view chunk = **next;
    if (chunk.empty()) continue;
    if (declared && sent + chunk.size() > *declared) co_return PumpEnd::WrongLength;
    sent += chunk.size();
    if (!co_await sink.write(chunk)) co_return PumpEnd::SinkFailed;
  }
  if (declared && sent != *declared) co_return PumpEnd::WrongLength;
  co_return PumpEnd::Complete;
}

}  // namespace quillmar::http
