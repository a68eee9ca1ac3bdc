#pragma once
// The service's side of the ICE-server list: AES-256-CBC under the
// deployment's key and IV, then base64, so fixtures are built as the service
// builds them. Test-only; header-only so that fuzz targets and benchmarks
// take it too (the sdk layer brings libcrypto).
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/deployment.hpp"

namespace teleop::testsupport {

// Standard base64 with "=" padding.
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// `plain` enciphered; with `pad` false no PKCS#7 block is added, so `plain`
// must be whole blocks and may end in any padding a fixture wants.
inline std::string encipher_ice_bytes(std::string_view plain, bool pad = true) {
  struct Free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  const std::unique_ptr<EVP_CIPHER_CTX, Free> ctx(EVP_CIPHER_CTX_new());
  const auto* key = reinterpret_cast<const unsigned char*>(util::kIceKey.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(util::kIceIv.data());
  std::string out(plain.size() + 16, '\0');
  int len = 0, tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
    throw std::runtime_error("ICE fixture: encryption failed (unpadded text must be whole blocks)");
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// What the service sends for the list text `plain`.
inline std::string encipher_ice(std::string_view plain, bool pad = true) { return base64(encipher_ice_bytes(plain, pad)); }

}  // namespace teleop::testsupport
