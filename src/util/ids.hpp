#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace rudevezivi::util {

// A random (version 4) UUID in lower-case canonical form: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx".
// Uses OpenSSL's CSPRNG; should it ever fail, the system's random device is used instead.
[[nodiscard]] std::string uuid_v4();

// True for the canonical 36-character form (any version, either case).
[[nodiscard]] bool is_uuid(std::string_view text);

// `count` bytes from OpenSSL's CSPRNG (at most 1 MiB per call). Fails only if the generator does.
[[nodiscard]] Result<std::string> random_bytes(std::size_t count);
// `byte_count` random bytes as lower-case hex (twice as many characters): tokens, nonces.
[[nodiscard]] Result<std::string> random_hex(std::size_t byte_count);

}  // namespace rudevezivi::util
