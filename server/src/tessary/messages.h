// Bodies exchanged with the account service that need nothing of the
// server's state: what the server writes in its fixed member order, and the
// heartbeat's answer it reads.
//
// Written bodies are compact JSON with their members always in the order
// declared here (ClaimBody and InviteNotice alphabetically, HeartbeatBody in
// the order of the server's own description); absent values are written as
// null. Read bodies follow the strict reader (json_read.h). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/json_value.h"

namespace quillmar::tessary {

// The body of the claim call.
struct ClaimBody {
  std::vector<std::string> addresses;
  std::string claim_token;  // one-time; never log it
  std::string name;
  std::string version;
};

inline auto json_record(json::Tag<ClaimBody>) {
  return json::record<ClaimBody>("ClaimBody", json::field("addresses", &ClaimBody::addresses),
                                 json::field("claim_token", &ClaimBody::claim_token),
                                 json::field("name", &ClaimBody::name), json::field("version", &ClaimBody::version));
}

// The body of the heartbeat call: the server's name, version and addresses.
struct HeartbeatBody {
  std::string name;
  std::string version;
  std::vector<std::string> addresses;
};

inline auto json_record(json::Tag<HeartbeatBody>) {
  return json::record<HeartbeatBody>("HeartbeatBody", json::field("name", &HeartbeatBody::name),
                                     json::field("version", &HeartbeatBody::version),
                                     json::field("addresses", &HeartbeatBody::addresses));
}

// The answer to a heartbeat: the newest released version, if the service
// names one (absent and null both mean none). Read from objects only.
struct Heartbeat {
  std::optional<std::string> latest_version;
};

inline auto json_record(json::Tag<Heartbeat>) {
  return json::record<Heartbeat>("Heartbeat", json::field("latest_version", &Heartbeat::latest_version)).objects_only();
}

// The body of a published invite. Its code is not in it: the code is the
// last segment of the call's URL.
struct InviteNotice {
  std::optional<int64_t> expires_at;  // Unix seconds
  std::string kind;                   // "username", "email" or "link"
  std::optional<std::string> target;  // as stored; none for a link invite
};

inline auto json_record(json::Tag<InviteNotice>) {
  return json::record<InviteNotice>("InviteNotice", json::field("expires_at", &InviteNotice::expires_at),
                                    json::field("kind", &InviteNotice::kind),
                                    json::field("target", &InviteNotice::target));
}

}  // namespace quillmar::tessary
