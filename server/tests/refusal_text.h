// A refusal as one comparable line: "{Kind}: {message}", the cause's chain
// in place of the message for Failed ("Failed: renaming: disk full").
#pragma once

#include <string>

#include "core/refusal.h"

namespace quillmar::test_text {

inline std::string refusal_text(const Refusal& r) {
  using Kind = Refusal::Kind;
  const char* kind = "?";
  switch (r.kind()) {
    case Kind::Invalid: kind = "Invalid"; break;
    case Kind::NotFound: kind = "NotFound"; break;
    case Kind::SignedOut: kind = "SignedOut"; break;
    case Kind::Unclaimed: kind = "Unclaimed"; break;
    case Kind::NoAccess: kind = "NoAccess"; break;
    case Kind::Pending: kind = "Pending"; break;
    case Kind::NotAllowed: kind = "NotAllowed"; break;
    case Kind::WrongAccount: kind = "WrongAccount"; break;
    case Kind::VerifyEmail: kind = "VerifyEmail"; break;
    case Kind::NotLocal: kind = "NotLocal"; break;
    case Kind::AlreadyClaimed: kind = "AlreadyClaimed"; break;
    case Kind::Failed: kind = "Failed"; break;
  }
  const std::string detail = r.cause() ? r.cause()->to_string() : r.message();
  return std::string(kind) + ": " + detail;
}

}  // namespace quillmar::test_text
