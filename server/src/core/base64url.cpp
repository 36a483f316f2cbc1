/*
 * Turns bytes into unpadded URL-safe base64 text and back with libsodium; decode refuses bad text
 * with an empty optional, while encode returns a string for every input.
 */
#include "core/base64url.h"

#include <sodium.h>

namespace quillmar::base64url {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> decode(std::string_view text) {
  if (text.empty()) return std::string();
  // libsodium reads the bytes 0x80-0xFF as "_", so the alphabet is checked here.
  for (char c : text) {
    if (!in_alphabet(c)) return std::nullopt;
  }
  // Room to spare: 6 characters hold 4 bytes and get a buffer of 7, cut to the decoded length
  // afterwards.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop early and still report success, so the text counts
  // only when the end was reached.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string encode(std::string_view bytes) {
  const size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

}  // namespace quillmar::base64url
