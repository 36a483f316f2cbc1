/*
 * Walks the document's top-level object by hand and passes the values of `streams` and `format` to
 * the JSON reader's generic value reading. Each member goes key, colon, then one value read or
 * skipped, which leaves the reader at the next member. The first failure stops the walk, and its
 * message is taken from the reader.
 */
#include "parse/probe_document.h"

namespace quillmar::parse {

bool read_probe_streams(json::Reader& reader, std::vector<Stream>& out) { return json::read_value(reader, out); }

bool read_probe_format(json::Reader& reader, std::optional<Format>& out) { return json::read_value(reader, out); }

namespace {

// The document's own object, member by member in document order.
bool read_output(json::Reader& r, Output& out) {
  json::Reader::Form form;
  if (!r.begin_record("struct Output", false, form)) return false;
  bool seen_streams = false;
  bool seen_format = false;
  json::Reader::Walk walk;
  std::string key;
  bool ok = true;
  for (;;) {
    bool has = false;
    if (!r.next_key(walk, key, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    if (key == "streams") {
      ok = seen_streams ? r.fail_data("duplicate field `streams`") : r.colon() && read_probe_streams(r, out.streams);
      seen_streams = true;
    } else if (key == "format") {
      ok = seen_format ? r.fail_data("duplicate field `format`") : r.colon() && read_probe_format(r, out.format);
      seen_format = true;
    } else {
      ok = r.colon() && r.skip();
    }
    if (!ok) break;
  }
  // Reached after a failure as well, so the record begun above is ended on both paths and `ok`
  // tells the reader which one it was.
  return r.end_record(form, ok);
}

}  // namespace

Result<Output> read_probe_document(std::string_view text) {
  json::Reader reader(text);
  Output out;
  if (read_output(reader, out) && reader.finish()) return out;
  return Error(reader.error().to_string());
}

}  // namespace quillmar::parse
