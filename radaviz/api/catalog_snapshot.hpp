#pragma once

#include "radaviz/api/model_catalog.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The public model database's provider document (the built-in snapshot and the catalog cache file)
// turned into catalog tables.
namespace radaviz::api {

// The catalog's record of one provider.
struct ProviderEntry {
    std::string id;
    std::string name;
    std::vector<std::string> env;
    std::optional<std::string> api;
    std::optional<std::string> npm;
    std::optional<std::string> doc;
    bool operator==(const ProviderEntry&) const = default;
};

struct CatalogTables {
    std::unordered_map<std::string, ProviderEntry> providers;
    std::unordered_map<std::string, ModelEntry> models;  // "provider/model"
};

// The whole document or nothing; a failure is logged with the reader's message.
std::optional<CatalogTables> parse_snapshot_bytes(std::string_view bytes);
// The same, handing back the reader's message instead of logging it.
std::expected<CatalogTables, std::string> read_snapshot(std::string_view bytes);

// "service_tier" -> "serviceTier": "_" and an ASCII lowercase letter become the capital letter.
std::string snake_to_camel(std::string_view text);
// "deprecated", "alpha", "beta" in any ASCII case; anything else is Active.
ModelStatus model_status_from_str(std::string_view text);

// The document built into the program.
std::string_view builtin_snapshot_bytes();

}  // namespace radaviz::api
