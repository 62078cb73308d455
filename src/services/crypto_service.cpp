#include "services/crypto_service.hpp"

#include "util/crypto.hpp"
#include "util/text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <cstdio>
#endif

namespace rudevezivi::services {
namespace {

// PBKDF2 salt: a fixed public text of 36 ASCII bytes (it is a salt, not a secret). Changing it
// makes every stored secret unreadable.
constexpr std::string_view kSalt = "rudevezivi:settings-secret-salt:2026";
static_assert(kSalt.size() == 36);
constexpr int kIterations = 100000;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::uint64_t kMaxSecretBytes = std::uint64_t{1} << 36;

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Canonical padded standard Base64 only: no whitespace, padding exactly where due, unused bits 0.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                values[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // data after padding
            values[k] = base64_value(c);
            if (values[k] < 0)
                return std::nullopt;
        }
        const std::uint32_t n = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
        out.push_back(static_cast<unsigned char>(n >> 16));
        if (padding < 2)
            out.push_back(static_cast<unsigned char>((n >> 8) & 0xFF));
        if (padding < 1)
            out.push_back(static_cast<unsigned char>(n & 0xFF));
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0))
            return std::nullopt;  // non-canonical trailing bits
    }
    return out;
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> read_first_line(const char* path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string line;
    std::getline(in, line);
    auto trimmed = util::trim(line);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

#if defined(__APPLE__)
std::optional<std::string> ioreg_platform_uuid() {
    FILE* pipe = ::popen("ioreg -rd1 -c IOPlatformExpertDevice", "r");
    if (pipe == nullptr)
        return std::nullopt;
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    if (::pclose(pipe) != 0)
        return std::nullopt;
    std::size_t start = 0;
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        std::string_view line(output.data() + start, (end == std::string::npos ? output.size() : end) - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.find("IOPlatformUUID") != std::string_view::npos) {
            std::vector<std::string_view> pieces;
            std::size_t piece_start = 0;
            while (true) {
                auto quote = line.find('"', piece_start);
                pieces.push_back(line.substr(piece_start, quote == std::string_view::npos ? std::string_view::npos
                                                                                            : quote - piece_start));
                if (quote == std::string_view::npos)
                    break;
                piece_start = quote + 1;
            }
            if (pieces.size() < 4)
                return std::nullopt;
            return std::string(pieces[3]);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}
#endif

}  // namespace

struct CryptoService::Impl {
    std::array<unsigned char, kKeyBytes> key{};
    ~Impl() { OPENSSL_cleanse(key.data(), key.size()); }
};

std::string fallback_machine_identity() {
#if defined(__APPLE__)
    constexpr std::string_view os = "macos";
#elif defined(_WIN32)
    constexpr std::string_view os = "windows";
#else
    constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#else
    constexpr std::string_view arch = "unknown-arch";
#endif
    std::string user = "unknown";
    if (const char* value = std::getenv("USER"); value != nullptr && util::is_valid_utf8(value))
        user = value;
    else if (const char* other = std::getenv("USERNAME"); other != nullptr && util::is_valid_utf8(other))
        user = other;
    return std::string(os) + ":" + std::string(arch) + ":" + user;
}

std::string machine_identity() {
#if defined(__APPLE__)
    if (auto uuid = ioreg_platform_uuid())
        return *uuid;
#else
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (auto id = read_first_line(path))
            return *id;
#endif
    return fallback_machine_identity();
}

CryptoService::CryptoService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CryptoService::CryptoService(CryptoService&&) noexcept = default;
CryptoService& CryptoService::operator=(CryptoService&&) noexcept = default;
CryptoService::~CryptoService() = default;

util::Result<CryptoService> CryptoService::create() {
    return create_for_identity(machine_identity());
}

util::Result<CryptoService> CryptoService::create_for_identity(std::string_view identity) {
    auto impl = std::make_unique<Impl>();
    if (PKCS5_PBKDF2_HMAC(identity.data(), static_cast<int>(identity.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                          kIterations, EVP_sha256(), static_cast<int>(impl->key.size()), impl->key.data()) != 1)
        return util::fail("failed to derive the encryption key");
    return CryptoService(std::move(impl));
}

util::Result<std::string> CryptoService::encrypt(std::string_view secret) const {
    if (secret.size() > kMaxSecretBytes)
        return util::fail(kEncryptFailed);
    std::vector<unsigned char> out(kNonceBytes + secret.size() + kTagBytes);
    if (RAND_bytes(out.data(), static_cast<int>(kNonceBytes)) != 1)
        return util::fail(kEncryptFailed);
    CipherContext cipher;
    int length = 0;
    if (cipher.ctx == nullptr ||
        EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, impl_->key.data(), out.data()) != 1)
        return util::fail(kEncryptFailed);
    if (!secret.empty() &&
        EVP_EncryptUpdate(cipher.ctx, out.data() + kNonceBytes, &length,
                          reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1)
        return util::fail(kEncryptFailed);
    int final_length = 0;
    if (EVP_EncryptFinal_ex(cipher.ctx, out.data() + kNonceBytes + length, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                            out.data() + kNonceBytes + secret.size()) != 1)
        return util::fail(kEncryptFailed);
    return util::base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

util::Result<std::string> CryptoService::decrypt(std::string_view stored) const {
    auto bytes = base64_decode(stored);
    if (!bytes)
        return util::fail(kDecodeFailed);
    if (bytes->size() <= kNonceBytes)
        return util::fail(kInvalidValue);
    if (bytes->size() - kNonceBytes < kTagBytes)
        return util::fail(kDecryptFailed);
    const std::size_t cipher_bytes = bytes->size() - kNonceBytes - kTagBytes;
    std::string plain(cipher_bytes, '\0');
    CipherContext cipher;
    int length = 0;
    if (cipher.ctx == nullptr ||
        EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, impl_->key.data(), bytes->data()) != 1)
        return util::fail(kDecryptFailed);
    if (cipher_bytes > 0 &&
        EVP_DecryptUpdate(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                          bytes->data() + kNonceBytes, static_cast<int>(cipher_bytes)) != 1)
        return util::fail(kDecryptFailed);
    if (EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                            bytes->data() + kNonceBytes + cipher_bytes) != 1)
        return util::fail(kDecryptFailed);
    int final_length = 0;
    // The tag is checked here; the plaintext is handed out only after it verified.
    if (EVP_DecryptFinal_ex(cipher.ctx, reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return util::fail(kDecryptFailed);
    }
    if (!util::is_valid_utf8(plain)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return util::fail(kNotUtf8);
    }
    return plain;
}

}  // namespace rudevezivi::services
