/*
 * Derives a version from the embedded assets, writes it into the page template and builds the
 * policy text that goes with the page. The version is hashed anew on each call, while the finished
 * page is kept after the first. The policy depends only on the URL passed in.
 */
#include "web/page.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "web/assets.h"

namespace quillmar::web {

namespace {

// The streaming SipHash-1-3 of OpenSSL's MAC interface.
class SipHash13 {
 public:
  // OpenSSL's own defaults are a 16-byte result and 2-4 rounds, so size and rounds are set
  // explicitly; `finish` reads exactly 8 bytes. The parameters hold pointers to these locals,
  // which must live until EVP_MAC_init has read them.
  SipHash13() {
    mac_ = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (mac_ == nullptr) throw std::runtime_error("SipHash is not available");
    ctx_ = EVP_MAC_CTX_new(mac_);
    unsigned char key[16] = {};
    size_t size = 8;
    unsigned int c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, key, sizeof key, params) != 1) {
      throw std::runtime_error("SipHash can't be set up");
    }
  }
  ~SipHash13() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  void update(std::string_view bytes) {
    EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  uint64_t finish() {
    unsigned char out[8];
    size_t len = 0;
    EVP_MAC_final(ctx_, out, &len, sizeof out);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];  // little-endian bytes
    return v;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

constexpr std::string_view POLICY_HEAD = "default-src 'self'; connect-src 'self' ";
constexpr std::string_view POLICY_TAIL =
    "; img-src 'self' data:; media-src 'self' blob:; style-src 'self'; font-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

}  // namespace

uint64_t asset_version() {
  SipHash13 h;
  for (const auto& a : web_assets()) {
    h.update(a.name);
    // 0xFF can't occur in UTF-8 text, so it marks the end of the name; the length then fixes where
    // the contents end. Bytes moved between fields thus change the hash input.
    h.update(std::string_view("\xff", 1));
    char len[8];
    uint64_t n = a.bytes.size();
    // Written byte by byte so the result doesn't depend on the machine's byte order: 300 becomes
    // 2c 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    h.update(std::string_view(len, 8));
    h.update(a.bytes);
  }
  return h.finish();
}

std::string asset_version_text() {
  // Room for 16 hex digits and the closing NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(asset_version()));
  return buf;
}

const std::string& render_index_page() {
  static std::once_flag once;
  static std::string page;
  std::call_once(once, [] {
    // Computed before `page` is touched: if the hash throws, the page is still empty and call_once
    // lets the next caller try again.
    const std::string version = asset_version_text();
    std::string_view tpl = index_template();
    constexpr std::string_view placeholder = "{{v}}";
    size_t pos = 0;
    while (true) {
      size_t at = tpl.find(placeholder, pos);
      if (at == std::string_view::npos) break;
      page.append(tpl.substr(pos, at - pos));
      page += version;
      // Resumes behind the placeholder: in "a{{v}}b" it is found at 1, so the search goes on at 6
      // and the tail "b" is appended after the loop.
      pos = at + placeholder.size();
    }
    page.append(tpl.substr(pos));
  });
  return page;
}

std::string_view policy_origin(std::string_view url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t slash = url.find('/', from);
  return slash == std::string_view::npos ? url : url.substr(0, slash);
}

std::string content_security_policy(std::string_view tessary_public_url) {
  std::string policy(POLICY_HEAD);
  // Lands behind the trailing space of POLICY_HEAD as a second connect-src source; the leading ";"
  // of POLICY_TAIL closes that directive.
  policy += policy_origin(tessary_public_url);
  policy += POLICY_TAIL;
  return policy;
}

}  // namespace quillmar::web
