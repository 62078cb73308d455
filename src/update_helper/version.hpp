#pragma once

#include "util/result.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

// Version migrations of the workspace database: changes the idempotent schema cannot make (a
// column added to an existing table, a widened CHECK, data repaired). The database remembers the
// release that last brought it up to date in `app_meta.last_app_version`.
namespace rudevezivi::update_helper {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    // "1.2.3"; a "-suffix" after the patch is dropped. Fails with "Invalid version string: {}"
    // or the number parser's message.
    [[nodiscard]] static util::Result<Version> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    auto operator<=>(const Version&) const = default;
};

// One step: receives the open connection, returns success or the database error's message.
using MigrationStep = std::function<util::Result<void>(SQLite::Database&)>;
struct Migration {
    Version version;
    MigrationStep step;
};

// Writes `version` into the `last_app_version` row.
[[nodiscard]] util::Result<void> set_version(SQLite::Database& db, const Version& version);
// The stored version; 0.0.0 when the table or row is missing or unparseable.
[[nodiscard]] util::Result<Version> read_version(SQLite::Database& db);

// Runs, in version order, every step newer than the stored version and not newer than
// `app_version`, recording each step's version after it succeeds and `app_version` at the end.
// Stops at the first failing step and returns its error. Synchronous; the caller owns `db`.
[[nodiscard]] util::Result<void> run_on_startup(SQLite::Database& db, const Version& app_version,
                                                std::vector<Migration> migrations);

// The application's own release.
inline constexpr std::string_view app_version_text = "0.12.8";

}  // namespace rudevezivi::update_helper
