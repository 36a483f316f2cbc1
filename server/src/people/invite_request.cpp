/*
 * Checks a request to create an invite and turns it into the row to store. The check comes first:
 * the builder tests nothing again and treats each kind other than "link" as one with a target.
 * Both go through the same trimming, so the text that was checked is the text that gets stored,
 * apart from its case.
 */
#include "people/invite_request.h"

#include <limits>

#include "core/text.h"

namespace quillmar::people {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

// An absent target and one of blanks both come out empty, so the checks need only one test.
std::string_view trimmed_target(const CreateInvite& request) {
  return request.target ? text::trim(*request.target) : std::string_view();
}

bool looks_like_email(std::string_view address) {
  const size_t at = address.rfind('@');
  return at != std::string_view::npos && address.substr(at + 1).find('.') != std::string_view::npos;
}

}  // namespace

std::optional<Refusal> check_create_invite(const CreateInvite& request, std::string_view caller_role) {
  const std::string_view target = trimmed_target(request);
  if (request.kind == "username") {
    if (target.empty()) return Refusal::invalid("enter a username");
  } else if (request.kind == "email") {
    if (!looks_like_email(target)) return Refusal::invalid("enter a valid email address");
  } else if (request.kind == "link") {
    if (!target.empty()) return Refusal::invalid("an invite link can't have a target");
  } else {
    return Refusal::invalid("kind must be username, email or link");
  }
  if (request.library_ids.empty()) return Refusal::invalid("choose at least one library");
  if (request.role != auth::ROLE_VIEWER && request.role != auth::ROLE_MANAGER) {
    return Refusal::invalid("role must be viewer or manager");
  }
  if ((request.max_uses && *request.max_uses < 1) || (request.expires_in_days && *request.expires_in_days < 1)) {
    return Refusal::invalid("max_uses and expires_in_days must be at least 1");
  }
  if (request.role == auth::ROLE_MANAGER && caller_role != auth::ROLE_OWNER) {
    return Refusal(Refusal::Kind::NotAllowed, "only the owner can invite managers");
  }
  return std::nullopt;
}

int64_t expiry_after_days(int64_t now, int64_t days) {
  int64_t seconds = 0;
  // The product overflows from 106751991167301 days on; the sign of `days` then picks the end to
  // saturate at.
  if (__builtin_mul_overflow(days, SECONDS_PER_DAY, &seconds)) {
    return days > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  int64_t at = 0;
  // A sum overflows only when both terms have the same sign, so the sign of `seconds` alone tells
  // the direction.
  if (__builtin_add_overflow(now, seconds, &at)) {
    return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return at;
}

db::NewInvite new_invite_from(const CreateInvite& request, std::string code, int64_t now) {
  db::NewInvite invite;
  invite.kind = request.kind;
  invite.code = std::move(code);
  invite.role = request.role;
  invite.require_approval = request.require_approval;
  invite.library_ids = request.library_ids;
  if (request.kind == "link") {
    invite.max_uses = request.max_uses;
  } else {
    invite.target = text::to_lower(trimmed_target(request));
    // A `max_uses` in the request has no effect for these kinds, though the check still refuses
    // one below 1.
    invite.max_uses = 1;
  }
  if (request.expires_in_days) invite.expires_at = expiry_after_days(now, *request.expires_in_days);
  return invite;
}

}  // namespace quillmar::people
