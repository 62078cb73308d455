#pragma once

#include "radaviz/schema_dialect/dialect.hpp"
#include "radaviz/schema_dialect/rejection.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace radaviz::schema_dialect {

// A tool input schema rewritten for one dialect, with what it learned to leave out.
nlohmann::json normalize(const nlohmann::json& schema, const DialectSpec& dialect);

// What a provider's error means for the tool schemas.
struct RecoveryOutcome {
    enum class Kind : std::uint8_t { NotSchemaError, StripAndRetry, Unrecoverable };
    Kind kind = Kind::NotSchemaError;
    std::string text;  // the note (StripAndRetry) or the diagnostic (Unrecoverable)
    bool operator==(const RecoveryOutcome&) const = default;
};

// Reads a rejection from the error text, remembers a strippable construct for the dialect and says
// whether the request can be retried.
RecoveryOutcome recover_from_error(std::string_view error, const DialectSpec& dialect);

}  // namespace radaviz::schema_dialect
