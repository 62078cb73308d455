#pragma once

#include "util/result.hpp"

#include <expected>
#include <string>

namespace rudevezivi::task_database {

enum class DbErrorKind {
    Sqlite,      // SQLite refused a statement (constraint, busy, corrupt file, missing table...)
    NoRows,      // a single-row read found nothing
    Input,       // validation failed before anything was written
    Conversion,  // a value could not be converted to or from its stored form
};

// The error of every TaskDatabase operation. `message` is shown to users unchanged.
struct DbError {
    DbErrorKind kind = DbErrorKind::Sqlite;
    std::string message;
    int sqlite_code = 0;  // extended result code for Sqlite errors, 0 otherwise

    static DbError no_rows() { return {DbErrorKind::NoRows, "Query returned no rows", 0}; }
    static DbError input(std::string text) { return {DbErrorKind::Input, std::move(text), 0}; }
    static DbError conversion(std::string text) { return {DbErrorKind::Conversion, std::move(text), 0}; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace rudevezivi::task_database
