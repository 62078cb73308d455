#include "task_database/database_impl.hpp"

namespace rudevezivi::task_database::detail {
namespace {

// Far above the number of distinct statements the tables use; reaching it drops the idle ones.
constexpr std::size_t kMaxStatements = 512;

}  // namespace

StatementCache::~StatementCache() {
    for (auto& [sql, entry] : entries_)
        sqlite3_finalize(entry.statement);
}

StatementCache::Lease StatementCache::acquire(const char* sql) {
    const std::string_view text(sql);
    auto found = entries_.find(text);
    if (found != entries_.end() && !found->second.busy) {
        found->second.busy = true;
        return {found->second.statement, &found->second};
    }
    const bool keep = found == entries_.end();
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v3(handle(), sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &statement, nullptr);
    if (rc != SQLITE_OK)
        throw SQLite::Exception(handle(), rc);
    if (!keep)
        return {statement, nullptr};
    if (entries_.size() >= kMaxStatements)
        std::erase_if(entries_, [](const auto& item) {
            if (item.second.busy)
                return false;
            sqlite3_finalize(item.second.statement);
            return true;
        });
    auto& entry = entries_.emplace(std::string(text), Entry{statement, true}).first->second;
    return {statement, &entry};
}

void StatementCache::release(const Lease& lease) noexcept {
    if (!lease.entry) {
        sqlite3_finalize(lease.statement);
        return;
    }
    sqlite3_reset(lease.statement);
    sqlite3_clear_bindings(lease.statement);
    lease.entry->busy = false;
}

}  // namespace rudevezivi::task_database::detail
