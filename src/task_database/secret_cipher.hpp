#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace rudevezivi::task_database {

// The encryption the OAuth token columns need. `services::CryptoService` fits through
// `CipherAdapter`; tests may pass their own.
class SecretCipher {
public:
    virtual ~SecretCipher() = default;
    [[nodiscard]] virtual util::Result<std::string> encrypt(std::string_view plain) const = 0;
    [[nodiscard]] virtual util::Result<std::string> decrypt(std::string_view stored) const = 0;
};

// Wraps any object with `encrypt`/`decrypt` returning util::Result<std::string>.
template <class Crypto>
class CipherAdapter final : public SecretCipher {
public:
    explicit CipherAdapter(const Crypto& crypto) : crypto_(crypto) {}
    util::Result<std::string> encrypt(std::string_view plain) const override { return crypto_.encrypt(plain); }
    util::Result<std::string> decrypt(std::string_view stored) const override { return crypto_.decrypt(stored); }

private:
    const Crypto& crypto_;
};

}  // namespace rudevezivi::task_database
