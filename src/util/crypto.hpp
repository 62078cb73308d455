#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace rudevezivi::util {

// Hashes and encodings over OpenSSL. Byte strings travel in std::string / std::string_view.
// Digest functions fail only if OpenSSL itself does (e.g. a broken provider configuration).

[[nodiscard]] Result<std::string> sha1(std::string_view data);        // 20 raw bytes
[[nodiscard]] Result<std::string> sha1_hex(std::string_view data);    // 40 lower-case hex digits
[[nodiscard]] Result<std::string> sha256(std::string_view data);      // 32 raw bytes
[[nodiscard]] Result<std::string> sha256_hex(std::string_view data);  // 64 lower-case hex digits

[[nodiscard]] Result<std::string> hmac_sha256(std::string_view key, std::string_view data);      // raw
[[nodiscard]] Result<std::string> hmac_sha256_hex(std::string_view key, std::string_view data);
[[nodiscard]] Result<std::string> hmac_sha1(std::string_view key, std::string_view data);        // raw
[[nodiscard]] Result<std::string> hmac_sha1_hex(std::string_view key, std::string_view data);

// Compares two byte strings in time that does not depend on where they differ (for MACs and tokens).
[[nodiscard]] bool constant_time_equals(std::string_view a, std::string_view b);

// Lower-case hex. Decoding accepts either case and fails on odd length or a non-hex character.
[[nodiscard]] std::string hex_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> hex_decode(std::string_view text);
// Value of one hex digit (either case), or -1.
[[nodiscard]] int hex_digit_value(char c);

// RFC 4648 base64 with '=' padding, and the URL-safe alphabet ('-', '_') without padding.
// Decoding is strict: no white space, no foreign characters, padding only at the end and only where it
// belongs. base64_decode requires the padding; base64url_decode accepts it but does not need it.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64url_decode(std::string_view text);

}  // namespace rudevezivi::util
