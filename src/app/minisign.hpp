#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

// Signatures of update packages: minisign format over Ed25519 (OpenSSL).
namespace rudevezivi::app::minisign {

// `pubkey_base64`: Base64 of the public-key file (comment line + key line).
// `signature_base64`: Base64 of the .minisig file (untrusted comment, signature, trusted comment,
// global signature). Checks the key id, the signature over the data (BLAKE2b-512 prehashed for
// "ED", plain for "Ed") and the global signature over the trusted comment.
[[nodiscard]] util::Result<void> verify(std::string_view data, std::string_view signature_base64,
                                        std::string_view pubkey_base64);

}  // namespace rudevezivi::app::minisign
