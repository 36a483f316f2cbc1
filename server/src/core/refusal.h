// Why a domain operation turns down what it was asked, in the domain's terms.
//
// Domain modules answer with a `Refusal`: a kind and the message shown to
// the person, as the error of a `Result<T, Refusal>`. They never pick an
// HTTP status or a wire code; the API layer does that in one place
// (api::api_error_of). A `Failed` refusal is the server's own fault: it
// carries the cause, which is logged and never shown. An Error converts to
// one, so QM_CHECK and QM_ASSIGN_OR_RETURN pass database failures up as
// Failed refusals.
//
// Plain values that own their texts; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/error.h"

namespace quillmar {

class Refusal {
 public:
  enum class Kind {
    Invalid,         // the request's content doesn't fit; the message says how
    NotFound,        // the message names what is missing ("invite")
    SignedOut,       // no usable access token; the message says why
    Unclaimed,       // the server has no owner yet
    NoAccess,        // the caller is nobody on this server
    Pending,         // the caller still waits for the owner's approval
    NotAllowed,      // the caller's role may not do this
    WrongAccount,    // an invite meant for another account
    VerifyEmail,     // the invite's address, not yet verified
    NotLocal,        // asked from outside the server's network
    AlreadyClaimed,  // the server already has an owner
    Failed,          // the server failed; see cause()
  };

  Refusal(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // A failure of the server: kind Failed with `cause`.
  Refusal(Error cause) : kind_(Kind::Failed), cause_(std::move(cause)) {}

  static Refusal invalid(std::string message) { return Refusal(Kind::Invalid, std::move(message)); }
  static Refusal not_found(std::string noun) { return Refusal(Kind::NotFound, std::move(noun)); }

  Kind kind() const { return kind_; }
  // The text for the person (for NotFound, the missing thing's noun).
  const std::string& message() const& { return message_; }
  std::string&& message() && { return std::move(message_); }
  // The cause of a Failed refusal.
  const std::optional<Error>& cause() const& { return cause_; }
  std::optional<Error>&& cause() && { return std::move(cause_); }

 private:
  Kind kind_;
  std::string message_;
  std::optional<Error> cause_;
};

}  // namespace quillmar
