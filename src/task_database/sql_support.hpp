#pragma once

// Internal to rdz_task_database: SQLiteCpp helpers shared by the table files.

#include "util/result.hpp"

#include "task_database/db_error.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rudevezivi::task_database::detail {

// A NULL (or wrong type) in a column read as required.
class ColumnTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NoRowsError : public std::runtime_error {
public:
    NoRowsError() : std::runtime_error("Query returned no rows") {}
};

class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline DbError to_db_error(const SQLite::Exception& error) {
    return DbError{DbErrorKind::Sqlite, error.what(), error.getExtendedErrorCode()};
}

// Runs `body`, turning the exceptions of SQLiteCpp and of our readers into DbError.
template <class Body>
auto guarded(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const SQLite::Exception& error) {
        return std::unexpected(to_db_error(error));
    } catch (const NoRowsError&) {
        return std::unexpected(DbError::no_rows());
    } catch (const ColumnTypeError& error) {
        return std::unexpected(DbError{DbErrorKind::Conversion, error.what(), 0});
    } catch (const ConversionError& error) {
        return std::unexpected(DbError::conversion(error.what()));
    } catch (const std::exception& error) {
        return std::unexpected(DbError{DbErrorKind::Sqlite, error.what(), 0});
    }
}

inline void require_type(const SQLite::Column& column, int type) {
    if (column.getType() == type)
        return;
    if (type == SQLITE_FLOAT && column.getType() == SQLITE_INTEGER)
        return;
    static constexpr const char* names[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
    int actual = column.getType();
    throw ColumnTypeError(fmt::format("Invalid column type {} for column {}",
                                      actual >= 1 && actual <= 5 ? names[actual] : "?", column.getName()));
}

inline std::string text(const SQLite::Column& column) {
    require_type(column, SQLITE_TEXT);
    return column.getString();
}
inline std::int64_t integer(const SQLite::Column& column) {
    require_type(column, SQLITE_INTEGER);
    return column.getInt64();
}
inline double real(const SQLite::Column& column) {
    require_type(column, SQLITE_FLOAT);
    return column.getDouble();
}
inline std::optional<std::string> opt_text(const SQLite::Column& column) {
    if (column.isNull())
        return std::nullopt;
    return text(column);
}
inline std::optional<std::int64_t> opt_integer(const SQLite::Column& column) {
    if (column.isNull())
        return std::nullopt;
    return integer(column);
}
inline std::optional<double> opt_real(const SQLite::Column& column) {
    if (column.isNull())
        return std::nullopt;
    return real(column);
}

inline void bind_text(SQLite::Statement& statement, int index, std::string_view value) {
    statement.bind(index, std::string(value));
}
inline void bind_opt(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value)
        statement.bind(index, *value);
    else
        statement.bind(index);
}
inline void bind_opt(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value) {
    if (value)
        statement.bind(index, static_cast<std::int64_t>(*value));
    else
        statement.bind(index);
}
inline void bind_opt(SQLite::Statement& statement, int index, const std::optional<double>& value) {
    if (value)
        statement.bind(index, *value);
    else
        statement.bind(index);
}
inline void bind_opt(SQLite::Statement& statement, int index, const std::optional<bool>& value) {
    if (value)
        statement.bind(index, *value ? 1 : 0);
    else
        statement.bind(index);
}
inline void bind_int(SQLite::Statement& statement, int index, std::int64_t value) {
    statement.bind(index, static_cast<std::int64_t>(value));
}

// A deferred transaction that rolls back unless committed.
class DeferredTransaction {
public:
    explicit DeferredTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }
    ~DeferredTransaction() {
        if (open_) {
            try {
                db_.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        }
    }
    DeferredTransaction(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(const DeferredTransaction&) = delete;
    void commit() {
        db_.exec("COMMIT");
        open_ = false;
    }

private:
    SQLite::Database& db_;
    bool open_ = true;
};

// Reads the current row of a stepped statement straight from SQLite, without a Column object
// per value; for the hot listings.
class Row {
public:
    explicit Row(sqlite3_stmt* statement) : stmt_(statement) {}
    bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    std::string text(int i) const {
        require(i, SQLITE_TEXT);
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i)),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    std::int64_t integer(int i) const {
        require(i, SQLITE_INTEGER);
        return sqlite3_column_int64(stmt_, i);
    }
    double real(int i) const {
        require(i, SQLITE_FLOAT);
        return sqlite3_column_double(stmt_, i);
    }
    std::optional<std::string> opt_text(int i) const {
        return is_null(i) ? std::nullopt : std::optional<std::string>(text(i));
    }
    std::optional<std::int64_t> opt_integer(int i) const {
        return is_null(i) ? std::nullopt : std::optional<std::int64_t>(integer(i));
    }
    std::optional<double> opt_real(int i) const {
        return is_null(i) ? std::nullopt : std::optional<double>(real(i));
    }

private:
    void require(int i, int type) const {
        int actual = sqlite3_column_type(stmt_, i);
        if (actual == type || (type == SQLITE_FLOAT && actual == SQLITE_INTEGER))
            return;
        static constexpr const char* names[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
        throw ColumnTypeError(fmt::format("Invalid column type {} for column {}",
                                          actual >= 1 && actual <= 5 ? names[actual] : "?",
                                          sqlite3_column_name(stmt_, i)));
    }
    sqlite3_stmt* stmt_;
};

// A prepared statement on the raw handle, for listings where per-value Column objects cost too
// much. Errors are thrown as SQLite::Exception like the rest of SQLiteCpp.
class RawStatement {
public:
    RawStatement(SQLite::Database& db, const std::string& sql) : db_(db.getHandle()) {
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK)
            throw SQLite::Exception(db_, rc);
    }
    ~RawStatement() { sqlite3_finalize(stmt_); }
    RawStatement(const RawStatement&) = delete;
    RawStatement& operator=(const RawStatement&) = delete;

    void bind_text(int index, std::string_view value) {
        int rc = sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        if (rc != SQLITE_OK)
            throw SQLite::Exception(db_, rc);
    }
    // True while there is a row.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw SQLite::Exception(db_, rc);
    }
    Row row() const { return Row(stmt_); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// "Some(\"text\")" or "None", the way log lines print optional values.
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_quoted(std::string_view value);

}  // namespace rudevezivi::task_database::detail
