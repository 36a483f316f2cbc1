/*
 * Makes and checks stream tickets of the form user.expiry.mac, where the last part is an
 * HMAC-SHA256 in base64url. The item id is covered by the MAC but not carried in the ticket, so
 * the verifier must supply it, and a ticket for one item fails for another.
 */
#include "playback/ticket.h"

#include <sodium.h>

#include <array>

#include "core/base64url.h"
#include "core/number.h"

namespace quillmar::playback {

namespace {

using Mac = std::array<unsigned char, crypto_auth_hmacsha256_BYTES>;

// Signing and verifying both build the text here, so they can't drift apart. The dots keep
// neighbouring numbers distinct: 1 and 23 don't read as 12 and 3.
Mac ticket_mac(const shared::TicketKey& key, int64_t item_id, int64_t user_id, int64_t expiry) {
  static_assert(shared::TICKET_KEY_LENGTH == crypto_auth_hmacsha256_KEYBYTES);
  const std::string signed_text =
      std::to_string(item_id) + "." + std::to_string(user_id) + "." + std::to_string(expiry);
  Mac mac{};
  crypto_auth_hmacsha256(mac.data(), reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                         key.data());
  return mac;
}

}  // namespace

int64_t TicketHolder::issued_at() const { return number::saturating_add(expiry, -TICKET_LIFETIME_SECONDS); }

std::string sign_stream_ticket(const shared::TicketKey& key, int64_t item_id, int64_t user_id, int64_t expiry) {
  const Mac mac = ticket_mac(key, item_id, user_id, expiry);
  return std::to_string(user_id) + "." + std::to_string(expiry) + "." +
         base64url::encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

std::optional<TicketHolder> verify_stream_ticket(const shared::TicketKey& key, std::string_view ticket, int64_t item_id,
                                                 int64_t now) {
  const size_t dot1 = ticket.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const size_t dot2 = ticket.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  // The third part is all the rest: a further "." fails its decoding.
  auto user_id = number::parse_i64(ticket.substr(0, dot1));
  auto expiry = number::parse_i64(ticket.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!user_id || !expiry) return std::nullopt;
  auto given = base64url::decode(ticket.substr(dot2 + 1));
  // The length must be settled before the comparison below, which reads 32 bytes whatever the
  // size.
  if (!given || given->size() != crypto_auth_hmacsha256_BYTES) return std::nullopt;
  const Mac expected = ticket_mac(key, item_id, *user_id, *expiry);
  // Compares in constant time, so timing doesn't show how many bytes matched.
  const bool same = crypto_verify_32(expected.data(), reinterpret_cast<const unsigned char*>(given->data())) == 0;
  // The expiry second itself is already too late: a ticket expiring at 1000 is refused when `now`
  // is 1000.
  if (!same || *expiry <= now) return std::nullopt;
  return TicketHolder{*user_id, *expiry};
}

}  // namespace quillmar::playback
