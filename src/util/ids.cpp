#include "util/ids.hpp"

#include "util/crypto.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <random>

namespace rudevezivi::util {
namespace {

constexpr std::size_t max_random_bytes = 1 << 20;

bool fill_random(unsigned char* out, std::size_t count) {
    return ::RAND_bytes(out, static_cast<int>(count)) == 1;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    if (!fill_random(bytes.data(), bytes.size())) {
        ::ERR_clear_error();
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(device());
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    auto hex = hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

bool is_uuid(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_position ? text[i] != '-' : !is_hex_digit(text[i]))
            return false;
    }
    return true;
}

Result<std::string> random_bytes(std::size_t count) {
    if (count > max_random_bytes)
        return fail(fmt::format("random_bytes: {} bytes requested, at most {} allowed", count, max_random_bytes));
    std::string out(count, '\0');
    if (count > 0 && !fill_random(reinterpret_cast<unsigned char*>(out.data()), count)) {
        ::ERR_clear_error();
        return fail("random_bytes: the system random generator failed");
    }
    return out;
}

Result<std::string> random_hex(std::size_t byte_count) {
    auto bytes = RDZ_TRY(random_bytes(byte_count));
    return hex_encode(bytes);
}

}  // namespace rudevezivi::util
