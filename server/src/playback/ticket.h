// Stream tickets: the signed part of a stream link.
//
// A ticket lets its holder fetch one item's stream for one person until a
// given second, without an access token. It is "{user id}.{expiry}.{mac}",
// the MAC being HMAC-SHA256 under the server's ticket key over
// "{item id}.{user id}.{expiry}" in unpadded base64url (43 characters).
// Nothing about issued tickets is stored; a ticket can't be withdrawn, only
// its session stopped.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/app_state.h"

namespace quillmar::playback {

// How long a stream link stays valid.
inline constexpr int64_t TICKET_LIFETIME_SECONDS = 86400;

// The ticket for `item_id` and `user_id`, valid before `expiry`.
std::string sign_stream_ticket(const shared::TicketKey& key, int64_t item_id, int64_t user_id, int64_t expiry);

struct TicketHolder {
  int64_t user_id = 0;
  int64_t expiry = 0;
  // The second the ticket was made: its expiry less its lifetime, saturating.
  int64_t issued_at() const;
};

// The ticket's person when `ticket` was signed with `key` for `item_id` and
// its expiry is later than `now`; nothing for every other ticket: malformed
// numbers (only an optional sign and digits), a MAC that is not strict
// unpadded base64url of exactly 32 bytes, a forged or foreign MAC, an expired
// ticket. The MAC is compared in constant time.
std::optional<TicketHolder> verify_stream_ticket(const shared::TicketKey& key, std::string_view ticket, int64_t item_id,
                                                 int64_t now);

}  // namespace quillmar::playback
