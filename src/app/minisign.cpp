#include "app/minisign.hpp"

#include "util/crypto.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

namespace rudevezivi::app::minisign {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

util::Result<std::string> decode(std::string_view text, std::string_view what) {
    auto bytes = util::base64_decode(text);
    if (!bytes)
        return util::fail(std::string(what) + " is not valid base64");
    return *bytes;
}

util::Result<void> ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()),
                                    public_key.size()),
        &EVP_PKEY_free);
    if (!key)
        return util::fail("invalid update public key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return util::fail("cannot initialise signature verification");
    int ok = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size());
    if (ok != 1)
        return util::fail("signature verification failed");
    return {};
}

util::Result<std::string> blake2b512(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
        return util::fail("cannot hash the package");
    return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

util::Result<void> verify(std::string_view data, std::string_view signature_base64, std::string_view pubkey_base64) {
    // Public key: "Ed" + key id (8) + key (32).
    auto key_file = RDZ_TRY(decode(pubkey_base64, "update public key"));
    auto key_lines = lines_of(key_file);
    if (key_lines.size() < 2)
        return util::fail("update public key: expected a comment line and a key line");
    auto key = RDZ_TRY(decode(key_lines[1], "update public key"));
    if (key.size() != 42 || key.substr(0, 2) != "Ed")
        return util::fail("update public key: not an Ed25519 minisign key");

    // Signature file: comment, "Ed"/"ED" + key id + signature (64), trusted comment, global signature.
    auto signature_file = RDZ_TRY(decode(signature_base64, "package signature"));
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[2].starts_with("trusted comment: "))
        return util::fail("package signature: malformed signature file");
    auto signature = RDZ_TRY(decode(lines[1], "package signature"));
    if (signature.size() != 74)
        return util::fail("package signature: unexpected length");
    const std::string algorithm = signature.substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return util::fail("package signature: unsupported algorithm");
    if (signature.substr(2, 8) != key.substr(2, 8))
        return util::fail("package signature: signed with a different key");
    const std::string public_key = key.substr(10, 32);
    const std::string raw_signature = signature.substr(10, 64);

    std::string message(data);
    if (algorithm == "ED")
        message = RDZ_TRY(blake2b512(data));
    RDZ_TRY_VOID(ed25519_verify(public_key, message, raw_signature));

    const std::string trusted_comment = lines[2].substr(std::string_view("trusted comment: ").size());
    auto global = RDZ_TRY(decode(lines[3], "package signature"));
    if (global.size() != 64)
        return util::fail("package signature: malformed global signature");
    auto global_ok = ed25519_verify(public_key, raw_signature + trusted_comment, global);
    if (!global_ok)
        return util::fail("package signature: trusted comment does not verify");
    return {};
}

}  // namespace rudevezivi::app::minisign
