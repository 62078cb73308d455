#pragma once

// Internal to rdz_task_database: statement helpers of the account tables.

#include "task_database/database_impl.hpp"

#include <spdlog/spdlog.h>

#include <initializer_list>
#include <variant>

namespace rudevezivi::task_database::detail {

// A bound value: NULL, text or integer. Booleans bind as 1/0.
struct SqlValue {
    std::variant<std::monostate, std::string_view, std::int64_t> value;
    SqlValue() = default;
    SqlValue(std::nullopt_t) {}
    SqlValue(std::string_view text) : value(text) {}
    SqlValue(const std::string& text) : value(std::string_view(text)) {}
    SqlValue(const char* text) : value(std::string_view(text)) {}
    SqlValue(std::int64_t number) : value(number) {}
    SqlValue(int number) : value(static_cast<std::int64_t>(number)) {}
    SqlValue(bool flag) : value(static_cast<std::int64_t>(flag ? 1 : 0)) {}
    SqlValue(const std::optional<std::string>& text) {
        if (text)
            value = std::string_view(*text);
    }
    SqlValue(const std::optional<std::int64_t>& number) {
        if (number)
            value = *number;
    }
    SqlValue(const std::optional<bool>& flag) {
        if (flag)
            value = static_cast<std::int64_t>(*flag ? 1 : 0);
    }
};

// One statement of the connection's cache, parameters bound as ?1, ?2... in order; handed back
// reset when it goes out of scope.
class AccountStatement {
public:
    AccountStatement(StatementCache& cache, const char* sql, std::initializer_list<SqlValue> params)
        : cache_(cache), db_(cache.handle()), lease_(cache.acquire(sql)), stmt_(lease_.statement) {
        try {
            int index = 1;
            for (const auto& param : params)
                bind(index++, param);
        } catch (...) {
            cache_.release(lease_);
            throw;
        }
    }
    ~AccountStatement() { cache_.release(lease_); }
    AccountStatement(const AccountStatement&) = delete;
    AccountStatement& operator=(const AccountStatement&) = delete;

    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw SQLite::Exception(db_, rc);
    }
    // Runs a statement without rows; returns the rows it changed.
    std::int64_t exec() {
        step();
        return sqlite3_changes64(db_);
    }
    Row row() const { return Row(stmt_); }

private:
    void bind(int index, const SqlValue& param) {
        int rc = SQLITE_OK;
        if (auto* text = std::get_if<std::string_view>(&param.value))
            rc = sqlite3_bind_text(stmt_, index, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
        else if (auto* number = std::get_if<std::int64_t>(&param.value))
            rc = sqlite3_bind_int64(stmt_, index, *number);
        else
            rc = sqlite3_bind_null(stmt_, index);
        if (rc != SQLITE_OK)
            throw SQLite::Exception(db_, rc);
    }
    StatementCache& cache_;
    sqlite3* db_;
    StatementCache::Lease lease_;
    sqlite3_stmt* stmt_;
};

inline bool flag(const Row& row, int i) {
    return row.integer(i) != 0;
}
inline std::optional<bool> opt_flag(const Row& row, int i) {
    if (row.is_null(i))
        return std::nullopt;
    return row.integer(i) != 0;
}

inline std::int64_t exec_sql(StatementCache& db, const char* sql, std::initializer_list<SqlValue> params) {
    AccountStatement statement(db, sql, params);
    return statement.exec();
}

template <class T, class Read>
std::vector<T> query_all(StatementCache& db, const char* sql, std::initializer_list<SqlValue> params, Read read) {
    AccountStatement statement(db, sql, params);
    std::vector<T> out;
    while (statement.step())
        out.push_back(read(statement.row()));
    return out;
}

template <class T, class Read>
std::optional<T> query_one(StatementCache& db, const char* sql, std::initializer_list<SqlValue> params, Read read) {
    AccountStatement statement(db, sql, params);
    if (!statement.step())
        return std::nullopt;
    return read(statement.row());
}

// An update that must change a row: NoRows otherwise.
inline void exec_one(StatementCache& db, const char* sql, std::initializer_list<SqlValue> params) {
    if (exec_sql(db, sql, params) == 0)
        throw NoRowsError();
}

}  // namespace rudevezivi::task_database::detail
