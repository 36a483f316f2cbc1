/*
 * Sorts the account service's replies by status: one in 200 to 299 passes through untouched, any
 * other becomes a Refused whose message is taken from the JSON body.
 */
#include "tessary/reply.h"

#include "core/http_status.h"
#include "core/json_read.h"
#include "core/json_value.h"

namespace quillmar::tessary {

std::string Refused::to_string() const {
  std::string_view reason = reason_phrase(status);
  std::string shown = std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
  return "Tessary answered " + shown + ": " + message;
}

std::string refusal_message(std::string_view body) {
  auto value = json::read<json::Value>(body);
  // Checked before the lookup, since only an object can be searched by key; an array or bare
  // string gives "".
  if (!value.ok() || !value->is_object()) return "";
  auto it = value->find("error");
  if (it == value->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

CallResult<HttpReply> check_tessary_reply(HttpReply reply) {
  if (reply.status >= 200 && reply.status <= 299) return reply;
  return Refused{reply.status, refusal_message(reply.body)};
}

}  // namespace quillmar::tessary
