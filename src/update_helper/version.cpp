#include "update_helper/version.hpp"

#include "services/logging.hpp"
#include "task_database/time_text.hpp"
#include "util/text.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace rudevezivi::update_helper {
namespace logging = services::logging;

namespace {

constexpr std::string_view log_target = "rudevezivi::update_helper";

util::Result<std::uint64_t> parse_number(std::string_view piece) {
    if (piece.empty())
        return util::fail("cannot parse integer from empty string");
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return util::fail("invalid digit found in string");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size())
        return util::fail("number too large to fit in target type");
    return value;
}

}  // namespace

util::Result<Version> Version::parse(std::string_view text) {
    auto pieces = util::split(text, ".");
    if (pieces.size() != 3)
        return util::fail(fmt::format("Invalid version string: {}", text));
    std::string_view patch = pieces[2];
    patch = patch.substr(0, patch.find('-'));
    Version version;
    version.major = RDZ_TRY(parse_number(pieces[0]));
    version.minor = RDZ_TRY(parse_number(pieces[1]));
    version.patch = RDZ_TRY(parse_number(patch));
    return version;
}

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

util::Result<void> set_version(SQLite::Database& db, const Version& version) {
    try {
        SQLite::Statement statement(db,
                                    "INSERT INTO app_meta (key, value) VALUES ('last_app_version', ?1) "
                                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        statement.bind(1, version.to_string());
        statement.exec();
        return {};
    } catch (const std::exception& error) {
        return util::fail(error.what());
    }
}

util::Result<Version> read_version(SQLite::Database& db) {
    std::optional<std::string> stored;
    try {
        SQLite::Statement query(db, "SELECT value FROM app_meta WHERE key = 'last_app_version'");
        if (query.executeStep())
            stored = query.getColumn(0).getString();
    } catch (const std::exception& error) {
        std::string message = error.what();
        if (message.find("no such table") != std::string::npos) {
            logging::info(log_target, "[update_helper] app_meta table not found, treating DB version as 0.0.0");
            return Version{};
        }
        return util::fail(fmt::format("[update_helper] Failed to read last_app_version: {}", message));
    }
    if (!stored)
        return Version{};
    auto parsed = Version::parse(*stored);
    if (!parsed) {
        logging::warn(log_target, "[update_helper] Unparseable last_app_version '{}', treating as 0.0.0", *stored);
        return Version{};
    }
    return *parsed;
}

util::Result<void> run_on_startup(SQLite::Database& db, const Version& app_version, std::vector<Migration> migrations) {
    const Version db_version = RDZ_TRY(read_version(db));
    logging::info(log_target, "[update_helper] DB version: {}, App version: {}", db_version.to_string(),
                  app_version.to_string());
    if (db_version >= app_version) {
        logging::info(log_target, "[update_helper] Database is up to date ({})", db_version.to_string());
        return {};
    }
    std::stable_sort(migrations.begin(), migrations.end(),
                     [](const Migration& a, const Migration& b) { return a.version < b.version; });
    for (auto& migration : migrations) {
        if (migration.version <= db_version || migration.version > app_version)
            continue;
        const std::string label = migration.version.to_string();
        logging::info(log_target, "[update_helper] Running migration to {}", label);
        if (auto ran = migration.step(db); !ran) {
            logging::error(log_target, "[update_helper] Migration to {} failed: {}. Stopping further migrations.",
                           label, ran.error());
            return ran;
        }
        RDZ_TRY_VOID(set_version(db, migration.version));
        logging::info(log_target, "[update_helper] Migration to {} completed, version advanced", label);
    }
    RDZ_TRY_VOID(set_version(db, app_version));
    logging::info(log_target, "[update_helper] Database upgraded to {}", app_version.to_string());
    return {};
}

}  // namespace rudevezivi::update_helper
