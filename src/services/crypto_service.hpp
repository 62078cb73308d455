#pragma once

#include "util/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace rudevezivi::services {

// Encrypts stored secrets (API keys, app secrets, OAuth tokens) with AES-256-GCM under a key
// derived from this machine's identity. Build one where needed and drop it after use.
class CryptoService {
public:
    // Never fails in practice: every step has a fallback.
    [[nodiscard]] static util::Result<CryptoService> create();
    // The same with a given machine identity (tests; reading texts of another identity).
    [[nodiscard]] static util::Result<CryptoService> create_for_identity(std::string_view identity);
    CryptoService(CryptoService&&) noexcept;
    CryptoService& operator=(CryptoService&&) noexcept;
    ~CryptoService();

    // Base64 of nonce + ciphertext + tag; a fresh nonce on every call.
    [[nodiscard]] util::Result<std::string> encrypt(std::string_view secret) const;
    [[nodiscard]] util::Result<std::string> decrypt(std::string_view stored) const;

    // Fixed error texts (not translated, no detail of the cause).
    static constexpr const char* kEncryptFailed = "failed to encrypt value";
    static constexpr const char* kDecodeFailed = "failed to decode encrypted value";
    static constexpr const char* kInvalidValue = "encrypted value is invalid";
    static constexpr const char* kDecryptFailed = "failed to decrypt value";
    static constexpr const char* kNotUtf8 = "decrypted value is not valid utf-8";

private:
    struct Impl;
    explicit CryptoService(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The identity the key is derived from: the machine id of the platform (Linux: /etc/machine-id,
// then /var/lib/dbus/machine-id; macOS: the IOPlatformUUID of ioreg), else the fallback identity.
std::string machine_identity();
// "<os>:<arch>:<user>", the user from USER, else USERNAME (an empty value counts), else "unknown".
std::string fallback_machine_identity();

}  // namespace rudevezivi::services
