// Ed25519 checks for access tokens.
//
// `is_curve_point` only asks whether 32 bytes decompress to a point of the
// curve (small-order points count as points); it costs big-number arithmetic,
// so keys are checked once when they are read, not per token. `verify_strict`
// then refuses small-order keys and R, non-canonical S, and bad signatures.
// Pure functions.
#pragma once

#include <string_view>

namespace quillmar::ed25519 {

// Whether `key` (32 bytes) decodes to a point of edwards25519: y (the low 255
// bits, reduced modulo p) must give a square x^2 = (y^2 - 1) / (d y^2 + 1).
bool is_curve_point(std::string_view key);

// Strict Ed25519 verification of a 64-byte signature over `message`.
bool verify_strict(std::string_view public_key, std::string_view signature, std::string_view message);

}  // namespace quillmar::ed25519
