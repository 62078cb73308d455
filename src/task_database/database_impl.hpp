#pragma once

// Internal to rdz_task_database: the state behind TaskDatabase and helpers its files share.

#include "task_database/sql_support.hpp"
#include "task_database/task_database.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace rudevezivi::task_database {
namespace detail {

// Prepared statements of one connection, kept across calls and keyed by their SQL text. A
// statement handed out is reset with no bindings; one already in use is prepared afresh.
class StatementCache {
    struct Entry {
        sqlite3_stmt* statement = nullptr;
        bool busy = false;
    };

public:
    // A statement on loan: from the cache when `entry` is set, else owned by the borrower.
    struct Lease {
        sqlite3_stmt* statement = nullptr;
        Entry* entry = nullptr;
    };

    explicit StatementCache(SQLite::Database& db) : db_(db) {}
    ~StatementCache();
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    sqlite3* handle() { return db_.getHandle(); }
    Lease acquire(const char* sql);  // throws SQLite::Exception when the text does not prepare
    void release(const Lease& lease) noexcept;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    SQLite::Database& db_;
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

}  // namespace detail

struct TaskDatabase::Impl {
    explicit Impl(const std::string& file);
    SQLite::Database db;
    detail::StatementCache statements{db};  // declared after db: finalized before it closes
};

namespace detail {

// A random version 4 UUID, lower-case and hyphenated.
std::string new_uuid_v4();

// Runs a statement with no result rows; returns the number of rows it changed.
int run(SQLite::Statement& statement);

}  // namespace detail
}  // namespace rudevezivi::task_database
