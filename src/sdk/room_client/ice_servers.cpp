// The ICE-server list decoder. Every stage words its failure with positions,
// lengths, kinds and field names only: the plain text holds the service's
// TURN credentials, and an error text travels into logs and to the host.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "sdk/room_client/server_config.hpp"
#include "util/deployment.hpp"

// OpenSSL sets itself up on the first thread that uses it and keeps that
// thread's error state; a short-lived worker must not be that thread.
[[maybe_unused]] static const bool kCryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

namespace teleop::sdk::utils {
namespace {

using media::IceServerConfig;
using nlohmann::json;
template <class T>
using Stage = std::expected<T, std::string>;

// ---------------------------------------------------------------- base64
// Written here rather than taken from OpenSSL, whose block decoder accepts
// padding in the wrong place and non-zero bits after the last byte.

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Stage<std::vector<unsigned char>> base64_decode(std::string_view in) {
  const std::size_t n = in.size();
  std::size_t pad = 0;
  while (pad < n && in[n - 1 - pad] == '=') ++pad;
  const std::size_t symbols = n - pad;
  for (std::size_t i = 0; i < symbols; ++i) {
    if (sextet(static_cast<unsigned char>(in[i])) < 0) {
      return std::unexpected(fmt::format("invalid byte 0x{:02X} at offset {}", static_cast<unsigned char>(in[i]), i));
    }
  }
  if (symbols % 4 == 1) return std::unexpected(fmt::format("invalid length {}: a 6-bit remainder", n));
  // With a length that is a multiple of four and at most two "=", the count
  // of "=" is exactly what the last group needs.
  if (n % 4 != 0 || pad > 2) return std::unexpected(std::string("invalid padding"));

  std::vector<unsigned char> out;
  out.reserve((n + 3) / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(sextet(static_cast<unsigned char>(in[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {
    return std::unexpected(fmt::format("invalid last symbol 0x{:02X} at offset {}: its trailing bits are not zero",
                                       static_cast<unsigned char>(in[symbols - 1]), symbols - 1));
  }
  return out;
}

// ---------------------------------------------------------------- AES

constexpr std::string_view kUnpad = "Unpad Error";
constexpr std::size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// CBC with OpenSSL's own padding check off, so that every padding failure
// reads the same and the check below is the one the list is held to.
Stage<std::vector<unsigned char>> aes_decrypt(std::span<const unsigned char> cipher) {
  if (cipher.empty() || cipher.size() % kBlock != 0) return std::unexpected(std::string(kUnpad));
  static_assert(util::kIceKey.size() == 32 && util::kIceIv.size() == kBlock);
  const std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(std::string("cipher context unavailable"));
  const auto* key = reinterpret_cast<const unsigned char*>(util::kIceKey.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(util::kIceIv.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::unexpected(std::string("cipher set-up failed"));
  }
  std::vector<unsigned char> plain(cipher.size());
  // EVP counts in int: a text past 2 GiB goes through in whole-block pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 24;
  std::size_t done = 0;
  while (done < cipher.size()) {
    const std::size_t take = std::min(kPiece, cipher.size() - done);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &len, cipher.data() + done, static_cast<int>(take)) != 1 ||
        static_cast<std::size_t>(len) != take) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::unexpected(std::string("cipher failed"));
    }
    done += take;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &tail) != 1 || tail != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string("cipher failed"));
  }
  const unsigned p = plain.back();
  bool padded = p >= 1 && p <= kBlock;
  for (std::size_t i = 0; padded && i < p; ++i) padded = plain[plain.size() - 1 - i] == p;
  if (!padded) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(std::string(kUnpad));
  }
  OPENSSL_cleanse(plain.data() + plain.size() - p, p);
  plain.resize(plain.size() - p);
  return plain;
}

// ---------------------------------------------------------------- UTF-8

// Well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF); the message gives the offending sequence's place and length.
std::optional<std::string> utf8_error(std::span<const unsigned char> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= s.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char b = s[i + k];
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += need + 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- JSON

constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, Boolean, Integer, Float, String, Map, Sequence };

std::string_view word(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "boolean";
    case Kind::Integer: return "integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Map: return "map";
    case Kind::Sequence: return "sequence";
  }
  return "value";
}

// The value's kind only: the reader's usual wording quotes the value, and
// here the value may be a credential.
std::string invalid_type(Kind k, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", word(k), expected);
}

enum Field : std::uint8_t { kUrls = 0, kUsername = 1, kCredential = 2, kSkip = 3 };
constexpr std::array<std::string_view, 3> kFieldNames = {"urls", "username", "credential"};
constexpr std::string_view kRecord = "struct IceServerConfig";

// The parser's own message with every piece of the text it quotes left out:
// "parse error at line 1, column 9: syntax error while parsing value -
// invalid literal". Positions stay; they say where without saying what.
std::string scrub(const nlohmann::detail::exception& e, std::size_t position) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (const auto cut = what.find("; last read"); cut != std::string_view::npos) what = what.substr(0, cut);
  if (const auto cut = what.find(" U+"); cut != std::string_view::npos && what.find("control character") < cut) {
    return std::string(what.substr(0, cut)) + " must be escaped";
  }
  if (const auto cut = what.find('\''); cut != std::string_view::npos && what.starts_with("number overflow")) {
    return fmt::format("number overflow at byte {}", position);
  }
  return std::string(what);
}

// Reads the list as the parser meets it, so that a repeated member is seen
// (a parsed tree keeps only the last) and an element is converted as soon as
// it ends. Unknown members are skipped without being kept.
class IceListReader {
 public:
  std::vector<IceServerConfig> servers;
  std::string error;

  bool null() { return value(Kind::Null, json(nullptr)); }
  bool boolean(bool b) { return value(Kind::Boolean, json(b)); }
  bool number_integer(json::number_integer_t v) { return value(Kind::Integer, json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value(Kind::Integer, json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return value(Kind::Float, json(v)); }
  bool string(json::string_t& s) { return value(Kind::String, json(std::move(s))); }
  bool binary(json::binary_t&) { return fail("a binary value is not JSON text"); }
  bool start_object(std::size_t) { return open(Kind::Map); }
  bool start_array(std::size_t) { return open(Kind::Sequence); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ != 2 || element_is_array_) return true;
    field_ = kSkip;
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
      if (k == kFieldNames[i]) field_ = static_cast<Field>(i);
    }
    if (field_ == kSkip) return true;
    if (seen_[field_]) return fail(fmt::format("duplicate field `{}`", kFieldNames[field_]));
    seen_.set(field_);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error.empty()) error = scrub(e, position);
    return false;
  }

 private:
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  void next_positional() {
    field_ = index_ < kFieldNames.size() ? static_cast<Field>(index_) : kSkip;
    ++index_;
  }

  bool value(Kind k, json v) {
    if (depth_ == 0) return fail(invalid_type(k, "a sequence"));
    if (depth_ == 1) return fail(invalid_type(k, kRecord));
    if (depth_ == 2) {
      if (element_is_array_) next_positional();
      return field(k, std::move(v));
    }
    // Inside a container that is a field's value: only the direct elements
    // of a "urls" array matter, and read_urls refuses any that is not text.
    if (field_ == kUrls && depth_ == 3 && urls_.is_array()) urls_.push_back(std::move(v));
    return true;
  }

  bool field(Kind k, json v) {
    switch (field_) {
      case kSkip:
        return true;
      case kUrls:
        return take_urls(v);
      case kUsername:
      case kCredential: {
        std::string& slot = field_ == kUsername ? current_.username : current_.credential;
        if (k == Kind::Null) {
          slot.clear();
          return true;
        }
        if (k != Kind::String) return fail(invalid_type(k, "a string"));
        slot = std::move(v.get_ref<std::string&>());
        return true;
      }
    }
    return true;
  }

  bool take_urls(const json& v) {
    auto urls = IceServerConfig::read_urls(v);
    if (!urls) return fail(std::move(urls.error().message));
    current_.urls = std::move(*urls);
    return true;
  }

  bool open(Kind k) {
    if (depth_ == 0 && k == Kind::Map) return fail(invalid_type(k, "a sequence"));
    if (depth_ == 1) {
      current_ = {};
      seen_.reset();
      index_ = 0;
      field_ = kSkip;
      element_is_array_ = k == Kind::Sequence;
    } else if (depth_ == 2) {
      if (element_is_array_) next_positional();
      if (field_ == kUsername || field_ == kCredential) return fail(invalid_type(k, "a string"));
      if (field_ == kUrls) urls_ = k == Kind::Map ? json::object() : json::array();
    } else if (depth_ == 3 && field_ == kUrls && urls_.is_array()) {
      // Kept empty: its kind alone is what read_urls refuses.
      urls_.push_back(k == Kind::Map ? json::object() : json::array());
    }
    if (++depth_ > kMaxDepth) return fail(fmt::format("nested deeper than {} levels", kMaxDepth));
    return true;
  }

  bool close() {
    const int closing = depth_--;
    if (closing == 2) {
      if (element_is_array_) {
        if (index_ < kFieldNames.size()) {
          return fail(fmt::format("invalid length {}, expected {} with {} elements", index_, kRecord,
                                  kFieldNames.size()));
        }
        if (index_ > kFieldNames.size()) {
          return fail(fmt::format("invalid length {}, expected fewer elements in array", index_));
        }
      } else if (!seen_[kUrls]) {
        return fail("missing field `urls`");
      }
      servers.push_back(std::move(current_));
      current_ = {};
    } else if (closing == 3 && field_ == kUrls) {
      const json urls = std::exchange(urls_, json());
      return take_urls(urls);
    }
    return true;
  }

  int depth_ = 0;
  bool element_is_array_ = false;
  Field field_ = kSkip;
  std::size_t index_ = 0;
  std::bitset<3> seen_;
  IceServerConfig current_;
  json urls_;
};

Stage<std::vector<IceServerConfig>> parse_list(std::string_view text) {
  // The parser would skip it silently; it is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("a byte-order mark is not JSON"));
  IceListReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
    if (reader.error.empty()) reader.error = "unreadable JSON";
  }
  if (!ok) return std::unexpected(reader.error.empty() ? std::string("unreadable JSON") : std::move(reader.error));
  return std::move(reader.servers);
}

// The plain text's bytes are wiped when the decoder is done with them.
struct Wiped {
  std::vector<unsigned char> bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

std::expected<std::vector<media::IceServerConfig>, sdk::SdkError> decrypt_ice_servers(std::string_view text) {
  auto cipher = base64_decode(text);
  if (!cipher) return std::unexpected(sdk::SdkError::decryption(fmt::format("Base64 decode failed: {}", cipher.error())));
  auto plain = aes_decrypt(*cipher);
  if (!plain) return std::unexpected(sdk::SdkError::decryption(fmt::format("AES decrypt failed: {}", plain.error())));
  const Wiped wiped{std::move(*plain)};
  if (auto bad = utf8_error(wiped.bytes)) {
    return std::unexpected(sdk::SdkError::decryption(fmt::format("UTF-8 decode failed: {}", *bad)));
  }
  const std::string_view json_text(reinterpret_cast<const char*>(wiped.bytes.data()), wiped.bytes.size());
  auto servers = parse_list(json_text);
  if (!servers) return std::unexpected(sdk::SdkError::decryption(fmt::format("JSON parse failed: {}", servers.error())));
  return std::move(*servers);
}

}  // namespace teleop::sdk::utils
