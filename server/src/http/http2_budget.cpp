#include "http/http2_budget.h"

#include <algorithm>

namespace quillmar::http::h2 {
namespace {

// Frame types and flags as the protocol numbers them.
constexpr uint8_t DATA = 0x0;
constexpr uint8_t HEADERS = 0x1;
constexpr uint8_t RST_STREAM = 0x3;
constexpr uint8_t PUSH_PROMISE = 0x5;
constexpr uint8_t GOAWAY = 0x7;
constexpr uint8_t CONTINUATION = 0x9;
constexpr uint8_t END_STREAM = 0x1;
constexpr uint8_t PADDED = 0x8;
constexpr uint8_t PRIORITY_FLAG = 0x20;

}  // namespace

bool FrameBudget::take(std::span<const char> bytes, Clock::time_point now) {
  if (over_) return false;
  if (now - window_start_ >= WINDOW) {
    window_start_ = now;
    idle_ = served_ = 0;
  }
  const auto* at = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0 && !over_) {
    if (skip_ > 0) {
      const size_t n = std::min(skip_, left);
      skip_ -= n;
      at += n;
      left -= n;
      continue;
    }
    if (wants_pad_) {
      wants_pad_ = false;
      classify(*at);
      continue;  // the pad byte is passed over as payload
    }
    if (payload_left_ > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_left_, left));
      payload_left_ -= n;
      at += n;
      left -= n;
      continue;
    }
    header_[header_have_++] = *at++;
    --left;
    if (header_have_ == header_.size()) header_done();
  }
  return !over_;
}

void FrameBudget::header_done() {
  header_have_ = 0;
  length_ = uint32_t{header_[0]} << 16 | uint32_t{header_[1]} << 8 | header_[2];
  type_ = header_[3];
  flags_ = header_[4];
  payload_left_ = length_;
  if ((type_ == DATA || type_ == HEADERS) && (flags_ & PADDED) && length_ > 0) {
    wants_pad_ = true;
    return;
  }
  classify(-1);
}

void FrameBudget::classify(int pad) {
  // The bytes the frame carries for a stream: DATA's payload, a header
  // block's fragment, without padding and priority fields.
  int64_t carried = length_;
  if (pad >= 0) carried -= 1 + pad;
  switch (type_) {
    case DATA:
      if (carried > 0 || (flags_ & END_STREAM)) {
        ++served_;
        return;
      }
      break;
    case HEADERS:
      if (flags_ & PRIORITY_FLAG) carried -= 5;
      [[fallthrough]];
    case CONTINUATION:
      if (carried > 0) {
        ++served_;
        return;
      }
      break;
    // The session bounds these itself, or they end a stream or the connection.
    case RST_STREAM:
    case PUSH_PROMISE:
    case GOAWAY: return;
    default: break;
  }
  ++idle_;
  if (exceeded()) over_ = true;
}

}  // namespace quillmar::http::h2
