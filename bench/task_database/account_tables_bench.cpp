// Account tables: trend writes in their autocommit form and the managed-account directory.
#include "task_database/task_database.hpp"
#include "temp_home.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

namespace {

using namespace rudevezivi::task_database;
namespace fs = std::filesystem;

const bool quiet_logs = [] {
    spdlog::set_level(spdlog::level::warn);
    return true;
}();

struct Workspace {
    Workspace() : path(home.make_workspace()) {
        fs::create_directories(path / ".rudevezivi");
        auto opened = TaskDatabase::open(TaskDatabase::database_path(path));
        if (!opened)
            throw std::runtime_error(opened.error().message);
        db.emplace(std::move(*opened));
        // The running app's AI storage puts this file in write-ahead-log mode.
        db->connection().exec("PRAGMA journal_mode = WAL");
    }
    rudevezivi::test_support::TempHome home;
    fs::path path;
    std::optional<TaskDatabase> db;
};

// 10,000 snapshot writes, each its own statement and commit, over 100 accounts: an insert when
// a row is due, an in-place rewrite of the newest row otherwise.
void BM_TrendUpserts10k(benchmark::State& state) {
    Workspace ws;
    for (int a = 0; a < 100; ++a) {
        XhsAccountAdd add;
        add.nickname = "n";
        (void)ws.db->add_xhs_account_to_management(fmt::format("acct-{}", a), add);
        TwitterBasicAccount x;
        x.twitter_id = fmt::format("x-{}", a);
        x.screen_name = x.display_name = "n";
        (void)ws.db->add_account_to_management(x);
    }
    for (auto _ : state) {
        for (int i = 0; i < 10'000; ++i) {
            if (i % 2 == 0) {
                XhsAccountTrendRecord t;
                t.xhs_user_id = fmt::format("acct-{}", i % 100);
                t.fans_count = i;
                t.created_at = now_rfc3339();
                t.last_online_time = t.created_at;
                benchmark::DoNotOptimize(ws.db->insert_xhs_account_trend(t));
            } else {
                TwitterBasicAccount x;
                x.twitter_id = fmt::format("x-{}", i % 100);
                x.screen_name = x.display_name = "n";
                x.followers_count = i;
                benchmark::DoNotOptimize(ws.db->update_account_snapshot(x));
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_TrendUpserts10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The directory over 1,000 managed X accounts with 100 snapshots each.
void BM_DirectoryOf1000Accounts(benchmark::State& state) {
    Workspace ws;
    auto& conn = ws.db->connection();
    SQLite::Transaction fill(conn);
    SQLite::Statement account(conn, "INSERT INTO x_accounts (twitter_id, is_managed, managed_at) VALUES (?, 1, ?)");
    SQLite::Statement trend(conn,
                            "INSERT INTO x_account_trend (twitter_id, screen_name, display_name, created_at, "
                            "updated_at) VALUES (?, 's', 'd', ?, ?)");
    for (int a = 0; a < 1000; ++a) {
        const auto id = fmt::format("acct-{:04}", a);
        account.bind(1, id);
        account.bind(2, fmt::format("2025-01-01T00:{:02}:{:02}+00:00", a / 60, a % 60));
        account.exec();
        account.reset();
        for (int s = 0; s < 100; ++s) {
            const auto at = fmt::format("2025-02-{:02}T{:02}:00:00.{:03}+00:00", 1 + s / 24, s % 24, a % 1000);
            trend.bind(1, id);
            trend.bind(2, at);
            trend.bind(3, at);
            trend.exec();
            trend.reset();
        }
    }
    fill.commit();
    for (auto _ : state) {
        auto listed = ws.db->get_managed_accounts_for_data_blocks();
        if (!listed || listed->size() != 1000)
            state.SkipWithError("directory did not list 1000 accounts");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_DirectoryOf1000Accounts)->Unit(benchmark::kMillisecond);

}  // namespace
