#include "util/crypto.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

namespace rudevezivi::util {
namespace {

const unsigned char* bytes_of(std::string_view text) {
    // OpenSSL wants a non-null pointer even for empty input.
    static const unsigned char empty = 0;
    return text.empty() ? &empty : reinterpret_cast<const unsigned char*>(text.data());
}

std::string openssl_error(std::string_view what) {
    unsigned long code = ::ERR_get_error();
    ::ERR_clear_error();
    if (code == 0)
        return fmt::format("{} failed", what);
    std::array<char, 256> buffer{};
    ::ERR_error_string_n(code, buffer.data(), buffer.size());
    return fmt::format("{} failed: {}", what, buffer.data());
}

Result<std::string> digest(const char* algorithm, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    EVP_MD* md = ::EVP_MD_fetch(nullptr, algorithm, nullptr);
    if (md == nullptr)
        return fail(openssl_error(algorithm));
    int ok = ::EVP_Digest(bytes_of(data), data.size(), out.data(), &length, md, nullptr);
    ::EVP_MD_free(md);
    if (ok != 1)
        return fail(openssl_error(algorithm));
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

Result<std::string> hmac(const char* algorithm, std::string_view key, std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    std::size_t length = 0;
    auto* result = ::EVP_Q_mac(nullptr, "HMAC", nullptr, algorithm, nullptr, bytes_of(key), key.size(),
                               bytes_of(data), data.size(), out.data(), out.size(), &length);
    if (result == nullptr)
        return fail(openssl_error(fmt::format("HMAC-{}", algorithm)));
    return std::string(reinterpret_cast<const char*>(out.data()), length);
}

Result<std::string> to_hex(Result<std::string> raw) {
    if (!raw)
        return raw;
    return hex_encode(*raw);
}

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 0)
        return out;
    std::uint32_t v = at(i) << 16;
    if (rest == 2)
        v |= at(i + 1) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2)
        out += alphabet[(v >> 6) & 63];
    if (pad)
        out.append(rest == 1 ? 2 : 1, '=');
    return out;
}

enum class Padding { Required, Optional };

Result<std::string> decode64(std::string_view text, std::string_view alphabet, Padding padding,
                             std::string_view name) {
    std::array<int, 256> values{};
    values.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k)
        values[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);

    std::size_t data_length = text.size();
    while (data_length > 0 && text[data_length - 1] == '=')
        --data_length;
    std::size_t pad_count = text.size() - data_length;
    if (pad_count > 2)
        return fail(fmt::format("invalid {}: too much '=' padding", name));
    if (data_length % 4 == 1)
        return fail(fmt::format("invalid {}: truncated input", name));
    if (pad_count > 0 && text.size() % 4 != 0)
        return fail(fmt::format("invalid {}: wrong padding", name));
    if (padding == Padding::Required && text.size() % 4 != 0)
        return fail(fmt::format("invalid {}: length is not a multiple of 4", name));

    std::string out;
    out.reserve(data_length / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t k = 0; k < data_length; ++k) {
        int value = values[static_cast<unsigned char>(text[k])];
        if (value < 0)
            return fail(fmt::format("invalid {}: unexpected character at offset {}", name, k));
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

Result<std::string> sha1(std::string_view data) {
    return digest("SHA1", data);
}

Result<std::string> sha1_hex(std::string_view data) {
    return to_hex(sha1(data));
}

Result<std::string> sha256(std::string_view data) {
    return digest("SHA256", data);
}

Result<std::string> sha256_hex(std::string_view data) {
    return to_hex(sha256(data));
}

Result<std::string> hmac_sha256(std::string_view key, std::string_view data) {
    return hmac("SHA256", key, data);
}

Result<std::string> hmac_sha256_hex(std::string_view key, std::string_view data) {
    return to_hex(hmac_sha256(key, data));
}

Result<std::string> hmac_sha1(std::string_view key, std::string_view data) {
    return hmac("SHA1", key, data);
}

Result<std::string> hmac_sha1_hex(std::string_view key, std::string_view data) {
    return to_hex(hmac_sha1(key, data));
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    return a.empty() || ::CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_encode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Result<std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return fail("invalid hex: odd number of digits");
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit_value(text[i]);
        int low = hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0)
            return fail(fmt::format("invalid hex: unexpected character at offset {}", high < 0 ? i : i + 1));
        out += static_cast<char>((high << 4) | low);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    return encode64(bytes, standard_alphabet, true);
}

Result<std::string> base64_decode(std::string_view text) {
    return decode64(text, standard_alphabet, Padding::Required, "base64");
}

std::string base64url_encode(std::string_view bytes) {
    return encode64(bytes, url_alphabet, false);
}

Result<std::string> base64url_decode(std::string_view text) {
    return decode64(text, url_alphabet, Padding::Optional, "base64url");
}

}  // namespace rudevezivi::util
