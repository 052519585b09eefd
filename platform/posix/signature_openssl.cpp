// ECDSA P-256 checks through OpenSSL's libcrypto: the key from its point, the
// raw r || s turned back into the DER form that EVP_PKEY_verify reads.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "platform/signature.h"

namespace platform {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so that an Owned<T, F> is released
// with F on every return path.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

// The DER buffer is allocated by OpenSSL, so it goes back through OPENSSL_free.
void freeBytes(unsigned char* p) { OPENSSL_free(p); }

// Builds a public EVP_PKEY on the prime256v1 curve from the encoded point bytes; returns null if
// any step fails or the point is not on the curve.
Owned<EVP_PKEY, EVP_PKEY_free> keyFromPoint(const P256PublicKey& key) {
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(), key.point.size()))
    return nullptr;
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  // pkey is owned from here on, so the failing curve check below still frees it.
  Owned<EVP_PKEY, EVP_PKEY_free> owned(pkey);
  // The point must lie on the curve.
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

}  // namespace

std::expected<bool, std::string> verifyP256Raw(const P256PublicKey& key, const std::array<unsigned char, 32>& digest,
                                               const std::array<unsigned char, 64>& rs) {
  auto pkey = keyFromPoint(key);
  if (!pkey) return std::unexpected(std::string("the public key is not a point of the P-256 curve"));

  Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  // rs holds r followed by s, each as 32 big-endian bytes, which is the order BN_bin2bn reads.
  BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, so they are freed here only on the
  // failing path.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::unexpected(std::string("cannot check the signature: out of memory"));
  }
  unsigned char* der = nullptr;
  // With der starting as null, i2d_ECDSA_SIG allocates the buffer itself and stores its address in
  // der.
  int derLen = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLen <= 0) return std::unexpected(std::string("cannot check the signature: out of memory"));
  Owned<unsigned char, freeBytes> derOwned(der);

  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // Sets SHA-256 as the digest, which tells verify what kind of hash the 32 bytes in digest are.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
    return std::unexpected(std::string("cannot check the signature: no ECDSA in this libcrypto"));
  // 1: verifies; 0: does not; below 0: a malformed signature (r or s out of
  // range), which does not verify either.
  return EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen), digest.data(), digest.size()) == 1;
}

}  // namespace platform
