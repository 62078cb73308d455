#include "app_context/asset_table.hpp"

#include "net/http_headers.hpp"
#include "util/files.hpp"
#include "util/log_target.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace rudevezivi::app_context {

namespace {
constexpr util::LogTarget module_log("rudevezivi::app_context");
}  // namespace

namespace fs = std::filesystem;
namespace {

const EmbeddedAsset* find_embedded(std::string_view key) {
    for (const auto& asset : generated::assets())
        if (asset.key == key)
            return &asset;
    return nullptr;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool starts_with_bytes(std::string_view bytes, std::string_view signature) {
    return bytes.substr(0, signature.size()) == signature;
}

// A few signatures the UI may carry; plain text is left to the extension.
std::optional<std::string> sniff(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts_with_bytes(bytes, "\xff\xd8\xff"sv))
        return "image/jpeg";
    if (starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv))
        return "image/gif";
    if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
        return "image/webp";
    if (starts_with_bytes(bytes, "wOFF"sv))
        return "font/woff";
    if (starts_with_bytes(bytes, "wOF2"sv))
        return "font/woff2";
    if (starts_with_bytes(bytes, "%PDF-"sv))
        return "application/pdf";
    if (starts_with_bytes(bytes, "\x00\x00\x01\x00"sv))
        return "image/vnd.microsoft.icon";
    if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp"sv)
        return "video/mp4";
    if (starts_with_bytes(bytes, "OggS"sv))
        return "audio/ogg";
    if (starts_with_bytes(bytes, "ID3"sv))
        return "audio/mpeg";
    return std::nullopt;
}

std::optional<std::string> read_disk_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return std::nullopt;
    auto content = util::read_file(path);
    if (!content)
        return std::nullopt;
    return std::move(*content);
}

}  // namespace

util::Result<std::string> brotli_decompress(std::span<const unsigned char> packed, std::size_t size_hint) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return util::fail("brotli: cannot create decoder");
    std::string out;
    out.reserve(size_hint);
    const uint8_t* next_in = packed.data();
    std::size_t available_in = packed.size();
    uint8_t buffer[4096];
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t* next_out = buffer;
        std::size_t available_out = sizeof(buffer);
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof(buffer) - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return util::fail("brotli: corrupt or truncated stream");
    return out;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    const EmbeddedAsset* asset = find_embedded(key);
    if (!asset || !asset->data)
        return std::nullopt;
    auto plain = brotli_decompress({asset->data, asset->compressed_size}, asset->plain_size);
    if (!plain) {
        module_log.error("[assets] cannot decode {}: {}", key, plain.error());
        return std::nullopt;
    }
    return std::move(*plain);
}

std::vector<std::string> EmbeddedAssets::keys() const {
    std::vector<std::string> out;
    for (const auto& asset : generated::assets())
        if (asset.data)
            out.emplace_back(asset.key);
    return out;
}

std::vector<std::string> EmbeddedAssets::script_hashes_for(std::string_view) const {
    std::vector<std::string> out;
    for (const char* hash : generated::script_hashes())
        out.emplace_back(hash);
    return out;
}

std::optional<std::string> DirectoryAssets::get(std::string_view key) const {
    if (key.empty() || key.front() != '/')
        return std::nullopt;
    // Only plain relative components: no "..", so a request cannot leave the folder.
    fs::path relative(std::string(key.substr(1)));
    for (const auto& part : relative)
        if (part == ".." || part == ".")
            return std::nullopt;
    return read_disk_file(root_ / relative);
}

std::vector<std::string> DirectoryAssets::keys() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            out.push_back("/" + fs::relative(it->path(), root_).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
    if (!ends_with(path, ".svg"))
        if (auto sniffed = sniff(bytes); sniffed && *sniffed != "text/plain")
            return *sniffed;
    std::string_view extension;
    if (auto dot = path.rfind('.'); dot != std::string_view::npos)
        extension = path.substr(dot + 1);
    if (extension == "css" || extension == "less" || extension == "sass" || extension == "styl")
        return "text/css";
    if (extension == "csv")
        return "text/csv";
    if (extension == "html")
        return "text/html";
    if (extension == "ico")
        return "image/vnd.microsoft.icon";
    if (extension == "js" || extension == "mjs")
        return "text/javascript";
    if (extension == "json")
        return "application/json";
    if (extension == "jsonld")
        return "application/ld+json";
    if (extension == "mp4")
        return "video/mp4";
    if (extension == "bin")
        return "application/octet-stream";
    if (extension == "rtf")
        return "application/rtf";
    if (extension == "svg")
        return "image/svg+xml";
    if (extension == "txt")
        return "text/plain";
    if (extension == "png")
        return "image/png";
    if (extension == "woff2")
        return "font/woff2";
    if (extension == "wasm")
        return "application/wasm";
    return "text/html";
}

AssetResponse serve_asset(const AssetSource& source, std::string_view request, std::string_view origin) {
    if (auto cut = request.find_first_of("?#"); cut != std::string_view::npos)
        request = request.substr(0, cut);
    if (!request.empty() && request.back() == '/')
        request.remove_suffix(1);
    std::string path = net::percent_decode(request);
    if (path.empty())
        path = "index.html";
    else if (path.front() == '/')
        path.erase(0, 1);

    std::optional<std::string> bytes = source.get("/" + path);
    std::string served = path;
    if (!bytes) {
        for (std::string candidate : {path + ".html", path + "/index.html", std::string("index.html")}) {
            module_log.debug("Asset `{}` not found; fallback to {}", path, candidate);
            bytes = source.get("/" + candidate);
            if (bytes) {
                served = candidate;
                break;
            }
        }
    }
    AssetResponse response;
    response.allow_origin = std::string(origin);
    if (!bytes) {
        response.status = 500;
        response.content_type = "text/plain";
        response.body = fmt::format("asset not found: {}", path);
        module_log.error("[assets] {}", response.body);
        return response;
    }
    response.content_type = asset_content_type(served, *bytes);
    response.body = std::move(*bytes);
    return response;
}

}  // namespace rudevezivi::app_context
