#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::app_context {

// One file of the built UI as compiled into the executable: Brotli stream of its bytes.
struct EmbeddedAsset {
    const char* key;  // "/index.html", "/assets/index-abc.js"
    const unsigned char* data;
    std::size_t compressed_size;
    std::size_t plain_size;
};

namespace generated {
// Filled by the build-time generator.
std::span<const EmbeddedAsset> assets();
std::span<const char* const> script_hashes();  // "'sha256-…'", sorted
bool ui_built();                               // false: the "UI not built" page is embedded
}  // namespace generated

// Where the UI's files come from: the table compiled in, or a folder on disk during development.
// Implementations are immutable and safe to use from any thread.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    // Plain bytes of the file under `key` ("/index.html"), or nothing.
    virtual std::optional<std::string> get(std::string_view key) const = 0;
    virtual std::vector<std::string> keys() const = 0;
};

class EmbeddedAssets final : public AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override;
    std::vector<std::string> keys() const override;
    // Global script hashes followed by the page's own (there are none of those).
    std::vector<std::string> script_hashes_for(std::string_view html_key) const;
};

// Serves files of a folder, for a UI under development or a test fixture.
class DirectoryAssets final : public AssetSource {
public:
    explicit DirectoryAssets(std::filesystem::path root) : root_(std::move(root)) {}
    std::optional<std::string> get(std::string_view key) const override;
    std::vector<std::string> keys() const override;

private:
    std::filesystem::path root_;
};

// Decodes a Brotli stream; the error text says why it failed.
[[nodiscard]] util::Result<std::string> brotli_decompress(std::span<const unsigned char> packed, std::size_t size_hint);

struct AssetResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string allow_origin;  // value of Access-Control-Allow-Origin
};

// Answers a request of the web view. `path` is the request URL with the application origin
// stripped ("/settings?x=1"); unknown paths get the entry page.
AssetResponse serve_asset(const AssetSource& source, std::string_view path, std::string_view origin);

// Content type for a path and its bytes: a known file signature first, then the extension.
std::string asset_content_type(std::string_view path, std::string_view bytes);

}  // namespace rudevezivi::app_context
