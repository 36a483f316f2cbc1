/*
 * Decides with OpenSSL big numbers whether 32 bytes name a curve point, and checks signatures with
 * libsodium. The point check never computes x: it works out x^2 as a ratio modulo p and asks only
 * whether that is a square. Smart pointers own the numbers and the context, so the early returns
 * free them too.
 */
#include "core/ed25519.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <memory>

namespace quillmar::ed25519 {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

Bn from_dec(const char* s) {
  BIGNUM* b = nullptr;
  BN_dec2bn(&b, s);
  return Bn(b);
}

}  // namespace

bool is_curve_point(std::string_view key) {
  if (key.size() != 32) return false;
  unsigned char be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so key[31] goes to be[0].
  for (int i = 0; i < 32; ++i) be[i] = static_cast<unsigned char>(key[31 - i]);
  const bool x_odd = (be[0] & 0x80) != 0;  // the sign bit of x
  // Left in place, the sign bit would add 2^255 to y and fail the range check below.
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = from_dec("57896044618658097711785492504343953926634992332820282019728792003956564819949");
  Bn d = from_dec("37095705934669439343138083508754565189542113879843219016388785533085940283555");
  Bn y(BN_bin2bn(be, 32, nullptr));
  Bn one = bn(), y2 = bn(), u = bn(), v = bn(), vinv = bn(), ratio = bn(), exp = bn(), legendre = bn();
  BN_one(one.get());
  // RFC 8032 decoding: y must be below p.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // For y = 1 this numerator is 0, so the ratio is 0 and the key passes only with a clear sign
  // bit.
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;
  if (BN_mod_inverse(vinv.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(ratio.get(), u.get(), vinv.get(), p.get(), ctx.get());
  // x = 0 has no odd form: the sign bit must be clear.
  if (BN_is_zero(ratio.get())) return !x_odd;
  // Euler's criterion: ratio^((p-1)/2) is 1 exactly for squares.
  BN_sub(exp.get(), p.get(), one.get());
  BN_rshift1(exp.get(), exp.get());
  BN_mod_exp(legendre.get(), ratio.get(), exp.get(), p.get(), ctx.get());
  return BN_is_one(legendre.get());
}

bool verify_strict(std::string_view public_key, std::string_view signature, std::string_view message) {
  // libsodium gets bare pointers for both and reads fixed lengths, so short input must stop here.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

}  // namespace quillmar::ed25519
