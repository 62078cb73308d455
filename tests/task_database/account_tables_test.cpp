#include "fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>

namespace rudevezivi::task_database::testing {
namespace {

using namespace std::chrono;
using util::Json;

// The operations of one extension-only platform, reduced to what the shared behaviour needs.
struct Platform {
    std::string name;
    std::string accounts;
    std::string trend;
    std::string key;
    std::string name_column;
    // Sync sighting with the given name; creates an unmanaged row when none exists.
    std::function<DbResult<void>(TaskDatabase&, const std::string&, const std::string&)> sighting;
    std::function<DbResult<void>(TaskDatabase&, const std::string&, const std::string&)> ping;
    std::function<DbResult<void>(TaskDatabase&, const std::string&)> add;
    // A snapshot stamped `at` whose first figure is `figure`.
    std::function<DbResult<void>(TaskDatabase&, const std::string&, const std::string&, std::int64_t)> snapshot;
    std::function<std::optional<std::int64_t>(TaskDatabase&, const std::string&)> latest_figure;
    // id -> first figure of the listing, managed accounts only.
    std::function<std::vector<std::pair<std::string, std::optional<std::int64_t>>>(TaskDatabase&)> listed;
    std::function<std::size_t(TaskDatabase&, const std::string&, std::int32_t)> window;
    std::function<DbResult<void>(TaskDatabase&, const std::string&)> remove;
    std::function<DbResult<void>(TaskDatabase&, const std::string&)> erase;
    std::function<DbResult<std::uint64_t>(TaskDatabase&, const std::string&)> prune;
};

template <class Rows, class Id, class Fig>
auto pairs(const Rows& rows, Id id, Fig fig) {
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> out;
    for (const auto& row : rows)
        out.emplace_back(id(row), fig(row));
    return out;
}

std::vector<Platform> platforms() {
    std::vector<Platform> all;
    all.push_back(Platform{
        "xhs", "xhs_accounts", "xhs_account_trend", "xhs_user_id", "nickname",
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.upsert_xhs_account_with_instance(id, XhsAccountSighting{n, "a.png", "bio", "GD", "red"});
        },
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.refresh_xhs_account_profile_from_ping(id, n, std::nullopt);
        },
        [](TaskDatabase& db, const std::string& id) { return db.add_xhs_account_to_management(id, {}); },
        [](TaskDatabase& db, const std::string& id, const std::string& at, std::int64_t f) {
            XhsAccountTrendRecord t;
            t.xhs_user_id = id;
            t.fans_count = f;
            t.created_at = at;
            return db.insert_xhs_account_trend(t);
        },
        [](TaskDatabase& db, const std::string& id) { return db.get_latest_xhs_account_trend(id).value()->fans_count; },
        [](TaskDatabase& db) {
            return pairs(db.get_xhs_accounts_with_latest_trend().value(), [](auto& r) { return r.xhs_user_id; },
                         [](auto& r) { return r.fans_count; });
        },
        [](TaskDatabase& db, const std::string& id, std::int32_t h) {
            return db.get_xhs_account_trend_snapshots(id, h).value().size();
        },
        [](TaskDatabase& db, const std::string& id) { return db.remove_xhs_account_from_management(id); },
        [](TaskDatabase& db, const std::string& id) { return db.delete_xhs_account_completely(id); },
        [](TaskDatabase& db, const std::string& c) { return db.prune_xhs_account_trend(c); }});
    all.push_back(Platform{
        "ig", "ig_accounts", "ig_account_trend", "ig_user_id", "username",
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.upsert_ig_account_with_instance(id, IgAccountSighting{n, "Full", "a.png", "bio"});
        },
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.refresh_ig_account_profile_from_ping(id, IgPingProfile{n, std::nullopt, std::nullopt});
        },
        [](TaskDatabase& db, const std::string& id) { return db.add_ig_account_to_management(id); },
        [](TaskDatabase& db, const std::string& id, const std::string& at, std::int64_t f) {
            IgAccountTrendRecord t;
            t.ig_user_id = id;
            t.followers_count = f;
            t.created_at = at;
            return db.insert_ig_account_trend(t);
        },
        [](TaskDatabase& db, const std::string& id) {
            return db.get_latest_ig_account_trend(id).value()->followers_count;
        },
        [](TaskDatabase& db) {
            return pairs(db.get_ig_accounts_with_latest_trend().value(), [](auto& r) { return r.ig_user_id; },
                         [](auto& r) { return r.followers_count; });
        },
        [](TaskDatabase& db, const std::string& id, std::int32_t h) {
            return db.get_ig_account_trend_snapshots(id, h).value().size();
        },
        [](TaskDatabase& db, const std::string& id) { return db.remove_ig_account_from_management(id); },
        [](TaskDatabase& db, const std::string& id) { return db.delete_ig_account_completely(id); },
        [](TaskDatabase& db, const std::string& c) { return db.prune_ig_account_trend(c); }});
    all.push_back(Platform{
        "douyin", "douyin_accounts", "douyin_account_trend", "douyin_user_id", "nickname",
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.upsert_douyin_account_with_instance(
                id, DouyinAccountSighting{n, "a.png", "sec", "short", "bio", "GD", "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.refresh_douyin_account_profile_from_ping(
                id, DouyinPingProfile{n, std::nullopt, std::nullopt, std::nullopt, "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id) { return db.add_douyin_account_to_management(id, {}); },
        [](TaskDatabase& db, const std::string& id, const std::string& at, std::int64_t f) {
            DouyinAccountTrendRecord t;
            t.douyin_user_id = id;
            t.fans_count = f;
            t.created_at = at;
            return db.insert_douyin_account_trend(t);
        },
        [](TaskDatabase& db, const std::string& id) {
            return db.get_latest_douyin_account_trend(id).value()->fans_count;
        },
        [](TaskDatabase& db) {
            return pairs(db.get_douyin_accounts_with_latest_trend().value(), [](auto& r) { return r.douyin_user_id; },
                         [](auto& r) { return r.fans_count; });
        },
        [](TaskDatabase& db, const std::string& id, std::int32_t h) {
            return db.get_douyin_account_trend_snapshots(id, h).value().size();
        },
        [](TaskDatabase& db, const std::string& id) { return db.remove_douyin_account_from_management(id); },
        [](TaskDatabase& db, const std::string& id) { return db.delete_douyin_account_completely(id); },
        [](TaskDatabase& db, const std::string& c) { return db.prune_douyin_account_trend(c); }});
    all.push_back(Platform{
        "tiktok", "tiktok_accounts", "tiktok_account_trend", "tiktok_user_id", "nickname",
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.upsert_tiktok_account_with_instance(
                id, TikTokAccountSighting{n, "a.png", "sec", "uniq", "sig", true, false, "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.refresh_tiktok_account_profile_from_ping(
                id, TikTokPingProfile{n, std::nullopt, std::nullopt, std::nullopt, "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id) { return db.add_tiktok_account_to_management(id, {}); },
        [](TaskDatabase& db, const std::string& id, const std::string& at, std::int64_t f) {
            TikTokAccountTrendRecord t;
            t.tiktok_user_id = id;
            t.follower_count = f;
            t.created_at = at;
            return db.insert_tiktok_account_trend(t);
        },
        [](TaskDatabase& db, const std::string& id) {
            return db.get_latest_tiktok_account_trend(id).value()->follower_count;
        },
        [](TaskDatabase& db) {
            return pairs(db.get_tiktok_accounts_with_latest_trend().value(), [](auto& r) { return r.tiktok_user_id; },
                         [](auto& r) { return r.follower_count; });
        },
        [](TaskDatabase& db, const std::string& id, std::int32_t h) {
            return db.get_tiktok_account_trend_snapshots(id, h).value().size();
        },
        [](TaskDatabase& db, const std::string& id) { return db.remove_tiktok_account_from_management(id); },
        [](TaskDatabase& db, const std::string& id) { return db.delete_tiktok_account_completely(id); },
        [](TaskDatabase& db, const std::string& c) {
            return db.prune_tiktok_account_trend(util::parse_rfc3339(c).value());
        }});
    all.push_back(Platform{
        "facebook", "facebook_accounts", "facebook_account_trend", "facebook_user_id", "display_name",
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.upsert_facebook_account_with_instance(
                id, FacebookAccountSighting{n, "a.png", "bio", "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.refresh_facebook_account_profile_from_ping(
                id, FacebookPingProfile{n, std::nullopt, "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id) { return db.add_facebook_account_to_management(id, {}); },
        [](TaskDatabase& db, const std::string& id, const std::string& at, std::int64_t f) {
            FacebookAccountTrendRecord t;
            t.facebook_user_id = id;
            t.follower_count = f;
            t.created_at = at;
            return db.insert_facebook_account_trend(t);
        },
        [](TaskDatabase& db, const std::string& id) {
            return db.get_latest_facebook_account_trend(id).value()->follower_count;
        },
        [](TaskDatabase& db) {
            return pairs(db.get_facebook_accounts_with_latest_trend().value(),
                         [](auto& r) { return r.facebook_user_id; }, [](auto& r) { return r.follower_count; });
        },
        [](TaskDatabase& db, const std::string& id, std::int32_t h) {
            return db.get_facebook_account_trend_snapshots(id, h).value().size();
        },
        [](TaskDatabase& db, const std::string& id) { return db.remove_facebook_account_from_management(id); },
        [](TaskDatabase& db, const std::string& id) { return db.delete_facebook_account_completely(id); },
        [](TaskDatabase& db, const std::string& c) { return db.prune_facebook_account_trend(c); }});
    all.push_back(Platform{
        "wechat_channels", "wechat_channels_accounts", "wechat_channels_account_trend", "sph_user_id", "nickname",
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.upsert_wechat_channels_account_with_instance(
                id, WechatChannelsAccountSighting{"v2_x", n, "a.png", "c.png", "sig", "admin", "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id, const std::string& n) {
            return db.refresh_wechat_channels_account_profile_from_ping(
                id, WechatChannelsPingProfile{n, std::nullopt, std::nullopt, "inst-1", "Chrome"});
        },
        [](TaskDatabase& db, const std::string& id) { return db.add_wechat_channels_account_to_management(id, {}); },
        // The sync's insert stamps the current time, so a fixed time goes in through SQL.
        [](TaskDatabase& db, const std::string& id, const std::string& at, std::int64_t f) -> DbResult<void> {
            SQLite::Statement insert(db.connection(),
                                     "INSERT INTO wechat_channels_account_trend (sph_user_id, fans_count, created_at) "
                                     "VALUES (?, ?, ?)");
            insert.bind(1, id);
            insert.bind(2, static_cast<std::int64_t>(f));
            insert.bind(3, at);
            try {
                insert.exec();
            } catch (const SQLite::Exception& e) {
                return std::unexpected(DbError{DbErrorKind::Sqlite, e.what(), e.getExtendedErrorCode()});
            }
            return {};
        },
        [](TaskDatabase& db, const std::string& id) {
            return db.get_latest_wechat_channels_account_trend(id).value()->fans_count;
        },
        [](TaskDatabase& db) {
            return pairs(db.get_wechat_channels_accounts_with_latest_trend().value(),
                         [](auto& r) { return r.sph_user_id; }, [](auto& r) { return r.fans_count; });
        },
        [](TaskDatabase& db, const std::string& id, std::int32_t h) {
            return db.get_wechat_channels_account_trend_snapshots(id, h).value().size();
        },
        [](TaskDatabase& db, const std::string& id) { return db.remove_wechat_channels_account_from_management(id); },
        [](TaskDatabase& db, const std::string& id) { return db.delete_wechat_channels_account_completely(id); },
        [](TaskDatabase& db, const std::string& c) { return db.prune_wechat_channels_account_trend(c); }});
    return all;
}

class PlatformTablesTest : public WorkspaceTest, public ::testing::WithParamInterface<Platform> {
protected:
    std::string column(const std::string& col, const std::string& id) {
        auto db = raw();
        SQLite::Statement q(db, "SELECT " + col + " FROM " + GetParam().accounts + " WHERE " + GetParam().key + " = ?");
        q.bind(1, id);
        if (!q.executeStep() || q.getColumn(0).isNull())
            return "NULL";
        return q.getColumn(0).getString();
    }
};

TEST_P(PlatformTablesTest, SightingAndPingWriteOnlyWhatChanged) {
    const auto& p = GetParam();
    auto db = open_db();
    ASSERT_TRUE(p.sighting(db, "u1", "First"));
    EXPECT_EQ(column("is_managed", "u1"), "0");
    EXPECT_EQ(column(p.name_column, "u1"), "First");
    EXPECT_NE(column("last_online_time", "u1"), "NULL");
    EXPECT_THAT(column("created_at", "u1"), ::testing::EndsWith("+00:00"));
    // A second sighting updates in place.
    ASSERT_TRUE(p.sighting(db, "u1", "Second"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + p.accounts), 1);
    EXPECT_EQ(column(p.name_column, "u1"), "Second");

    raw().exec("UPDATE " + p.accounts + " SET last_online_time = 'sentinel'");
    ASSERT_TRUE(p.ping(db, "u1", "Second"));  // nothing differs
    EXPECT_EQ(column("last_online_time", "u1"), "sentinel");
    ASSERT_TRUE(p.ping(db, "u1", "Third"));
    EXPECT_EQ(column(p.name_column, "u1"), "Third");
    EXPECT_NE(column("last_online_time", "u1"), "sentinel");
    EXPECT_EQ(column("is_managed", "u1"), "0");  // pings never manage
    ASSERT_TRUE(p.ping(db, "nobody", "X"));       // no row: nothing, and no error
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + p.accounts), 1);
}

TEST_P(PlatformTablesTest, TiedSnapshotsResolveToTheLaterRowAndListOnce) {
    const auto& p = GetParam();
    auto db = open_db();
    ASSERT_TRUE(p.add(db, "u1"));
    ASSERT_TRUE(p.add(db, "u2"));
    ASSERT_TRUE(p.add(db, "u3"));  // no snapshots
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + p.trend), 0) << "an add without figures writes no snapshot";
    const auto now = format_rfc3339(Clock::now());
    const std::string tie = format_rfc3339(Clock::now() - minutes(5));
    ASSERT_TRUE(p.snapshot(db, "u1", tie, 10));
    ASSERT_TRUE(p.snapshot(db, "u1", tie, 20));
    ASSERT_TRUE(p.snapshot(db, "u1", format_rfc3339(Clock::now() - hours(50)), 5));
    ASSERT_TRUE(p.snapshot(db, "u2", tie, 7));
    EXPECT_EQ(p.latest_figure(db, "u1"), 20);
    EXPECT_FALSE(p.snapshot(db, "ghost", now, 1)) << "foreign key refuses a snapshot without its account";

    auto listed = p.listed(db);
    std::sort(listed.begin(), listed.end());
    using Row = std::pair<std::string, std::optional<std::int64_t>>;
    EXPECT_THAT(listed, ::testing::ElementsAre(Row{"u1", 20}, Row{"u2", 7}, Row{"u3", std::nullopt}));

    EXPECT_EQ(p.window(db, "u1", 24), 2u);
    EXPECT_EQ(p.window(db, "u1", 72), 3u);
    EXPECT_EQ(p.window(db, "u1", -1), 0u);
    EXPECT_EQ(p.prune(db, tie).value(), 1u) << "rows at the cut-off stay";
    EXPECT_EQ(p.window(db, "u1", 72), 2u);
}

TEST_P(PlatformTablesTest, RemoveKeepsHistoryAndDeleteCascades) {
    const auto& p = GetParam();
    auto db = open_db();
    ASSERT_TRUE(p.sighting(db, "u1", "Name"));
    ASSERT_TRUE(p.add(db, "u1"));
    EXPECT_EQ(column("is_managed", "u1"), "1");
    EXPECT_EQ(column(p.name_column, "u1"), "Name") << "an add without a name keeps the stored one";
    EXPECT_EQ(column("managed_at", "u1"), column("updated_at", "u1"));
    const auto created = column("created_at", "u1");
    ASSERT_TRUE(p.snapshot(db, "u1", format_rfc3339(Clock::now()), 1));

    ASSERT_TRUE(p.remove(db, "u1"));
    EXPECT_EQ(column("is_managed", "u1"), "0");
    EXPECT_NE(column("unmanaged_at", "u1"), "NULL");
    EXPECT_TRUE(p.listed(db).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + p.trend), 1);
    ASSERT_TRUE(p.add(db, "u1"));
    EXPECT_EQ(column("unmanaged_at", "u1"), "NULL");
    EXPECT_EQ(column("created_at", "u1"), created);

    auto missing = p.remove(db, "nobody");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");

    ASSERT_TRUE(p.erase(db, "u1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + p.accounts), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + p.trend), 0);
    auto again = p.erase(db, "u1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, DbErrorKind::NoRows);
}

INSTANTIATE_TEST_SUITE_P(AccountTables, PlatformTablesTest, ::testing::ValuesIn(platforms()),
                         [](const auto& info) { return info.param.name; });

class AccountTablesTest : public WorkspaceTest {};

TEST_F(AccountTablesTest, TimestampTextSortsLikeTimeAcrossFractionLengths) {
    const auto base = sys_days(2025y / 3 / 1) + 8h + 15min + 42s;
    const std::vector<Clock::time_point> times = {
        time_point_cast<Clock::duration>(base),
        time_point_cast<Clock::duration>(base + nanoseconds(1)),
        time_point_cast<Clock::duration>(base + microseconds(1)),
        time_point_cast<Clock::duration>(base + milliseconds(1)),
        time_point_cast<Clock::duration>(base + nanoseconds(123456789)),
        time_point_cast<Clock::duration>(base + microseconds(123456)),
        time_point_cast<Clock::duration>(base + milliseconds(123)),
        time_point_cast<Clock::duration>(base + milliseconds(999)),
        time_point_cast<Clock::duration>(base + 1s),
        time_point_cast<Clock::duration>(base - nanoseconds(1)),
    };
    std::vector<std::string> texts;
    for (auto t : times)
        texts.push_back(format_rfc3339(t));
    EXPECT_EQ(texts[0], "2025-03-01T08:15:42+00:00");
    EXPECT_EQ(texts[1], "2025-03-01T08:15:42.000000001+00:00");
    EXPECT_EQ(texts[2], "2025-03-01T08:15:42.000001+00:00");
    EXPECT_EQ(texts[3], "2025-03-01T08:15:42.001+00:00");
    for (std::size_t i = 0; i < times.size(); ++i)
        for (std::size_t j = 0; j < times.size(); ++j)
            EXPECT_EQ(times[i] < times[j], texts[i] < texts[j]) << texts[i] << " vs " << texts[j];

    // The database compares them the same way: prune keeps exactly the rows at or after the cut-off.
    auto db = open_db();
    ASSERT_TRUE(db.add_facebook_account_to_management("fb", {}));
    for (const auto& text : texts) {
        FacebookAccountTrendRecord t;
        t.facebook_user_id = "fb";
        t.created_at = text;
        ASSERT_TRUE(db.insert_facebook_account_trend(t));
    }
    // Earlier than base + 123456us: base, +1ns, +1us, +1ms, +123ms and base - 1ns.
    EXPECT_EQ(db.prune_facebook_account_trend(texts[5]).value(), 6u);
}

TEST_F(AccountTablesTest, AddWithFiguresWritesAFirstSnapshotStampedLikeTheAdd) {
    auto db = open_db();
    XhsAccountAdd add;
    add.nickname = "N";
    add.likes_count = 9;
    ASSERT_TRUE(db.add_xhs_account_to_management("x1", add));
    auto account = db.get_xhs_account_by_id("x1").value().value();
    auto first = db.get_latest_xhs_account_trend("x1").value().value();
    EXPECT_EQ(first.created_at, account.managed_at);
    EXPECT_EQ(first.likes_count, 9);
    EXPECT_FALSE(first.fans_count);

    WechatChannelsTrendInput trend;
    trend.raw = Json::parse(R"({"z":1,"a":{"y":true,"b":[2,1]}})");
    ASSERT_TRUE(db.add_wechat_channels_account_to_management("sph1", {}));
    ASSERT_TRUE(db.insert_wechat_channels_account_trend("sph1", trend));
    EXPECT_EQ(db.get_latest_wechat_channels_account_trend("sph1").value()->raw_json,
              R"({"a":{"b":[2,1],"y":true},"z":1})");
}

TEST_F(AccountTablesTest, DescColumnRoundTripsThroughEveryStatement) {
    auto db = open_db();
    DouyinAccountAdd add;
    add.desc = "bio text";
    add.fans_count = 3;
    ASSERT_TRUE(db.add_douyin_account_to_management("d1", add));
    EXPECT_EQ(db.get_douyin_account_by_id("d1").value()->desc, "bio text");
    EXPECT_EQ(db.get_latest_douyin_account_trend("d1").value()->desc, "bio text");
    EXPECT_EQ(db.get_douyin_accounts_with_latest_trend().value().at(0).desc, "bio text");
    ASSERT_TRUE(db.add_douyin_account_to_management("d1", {}));
    EXPECT_EQ(db.get_douyin_account_by_id("d1").value()->desc, "bio text") << "absent keeps the stored bio";
}

TwitterBasicAccount x_account(std::string id, std::string screen) {
    TwitterBasicAccount a;
    a.twitter_id = std::move(id);
    a.screen_name = std::move(screen);
    a.display_name = "Display";
    a.followers_count = 100;
    return a;
}

TEST_F(AccountTablesTest, ExtensionXAccountsSnapshotAndNeverWriteTheBinding) {
    auto db = open_db();
    ASSERT_TRUE(db.add_account_to_management(x_account("t1", "one")));
    ASSERT_TRUE(db.add_account_to_management(x_account("t1", "one")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_account_trend"), 2) << "every add adds a snapshot";
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_accounts WHERE instance_id IS NULL AND extension_name IS NULL"), 1);

    raw().exec("UPDATE x_account_trend SET created_at = '2025-01-01T00:00:00+00:00'");
    auto updated = x_account("t1", "renamed");
    updated.followers_count.reset();
    ASSERT_TRUE(db.update_account_snapshot(updated));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_account_trend WHERE screen_name = 'renamed' AND followers_count IS NULL"),
              1);
    auto latest = db.get_latest_account_snapshot("t1").value().value();
    EXPECT_EQ(latest.id, count("SELECT MAX(id) FROM x_account_trend"));

    raw().exec("UPDATE x_account_trend SET last_online_time = 'sentinel'");
    ASSERT_TRUE(db.refresh_twitter_account_display_from_ping("t1", latest.screen_name, latest.display_name,
                                                             std::nullopt));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_account_trend WHERE last_online_time = 'sentinel'"), 2);
    ASSERT_TRUE(db.refresh_twitter_account_display_from_ping("t1", latest.screen_name, latest.display_name, "new.png"));
    EXPECT_EQ(db.get_latest_account_snapshot("t1").value()->avatar_url, "new.png");

    auto listed = db.get_managed_accounts_with_latest_snapshot().value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].avatar_url, "new.png");
    EXPECT_EQ(db.get_account_snapshots("t1", std::nullopt).value().size(), 2u);
    EXPECT_EQ(db.get_account_snapshots("t1", 1).value().size(), 0u);
    EXPECT_EQ(db.get_account_snapshots("t1", std::numeric_limits<std::int64_t>::max()).value().size(), 2u);
    EXPECT_EQ(db.get_account_snapshots_before("t1", "2025-01-01T00:00:00+00:00").value().size(), 0u);

    ASSERT_TRUE(db.remove_account_from_management("t1"));
    EXPECT_TRUE(db.get_managed_accounts().value().empty());
    EXPECT_FALSE(db.get_account_management_detail("t1").value()->is_managed);
    ASSERT_TRUE(db.remove_account_from_management("nobody"));
    ASSERT_TRUE(db.delete_account_completely("t1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_account_trend"), 0);
    EXPECT_FALSE(db.insert_account_snapshot(x_account("t1", "one"))) << "no account row";
}

// Reversible cipher that can be told to fail.
class TestCipher final : public SecretCipher {
public:
    bool fail_encrypt = false;
    util::Result<std::string> encrypt(std::string_view plain) const override {
        if (fail_encrypt)
            return util::fail("failed to encrypt value");
        return "enc:" + std::string(plain.rbegin(), plain.rend());
    }
    util::Result<std::string> decrypt(std::string_view stored) const override {
        if (!stored.starts_with("enc:"))
            return util::fail("failed to decrypt value");
        stored.remove_prefix(4);
        return std::string(stored.rbegin(), stored.rend());
    }
};

XOAuthAccount oauth_account(std::string row_id, std::string user) {
    XOAuthAccount a;
    a.id = std::move(row_id);
    a.x_user_id = std::move(user);
    a.x_username = "handle";
    a.x_display_name = "Name";
    a.access_token = "plain-access";
    a.refresh_token = "plain-refresh";
    a.token_type = "bearer";
    a.scope = "tweet.read";
    a.authorized_at = a.created_at = a.updated_at = "2025-01-01T00:00:00+00:00";
    return a;
}

TEST_F(AccountTablesTest, OAuthTokensOnlyEverPassThroughTheCipher) {
    auto db = open_db();
    TestCipher cipher;
    ASSERT_TRUE(db.add_x_oauth_account(oauth_account("row-1", "u1"), cipher));
    auto again = oauth_account("row-2", "u1");
    again.refresh_token.reset();
    again.is_managed = true;
    ASSERT_TRUE(db.add_x_oauth_account(again, cipher));
    auto stored = db.get_x_oauth_account_encrypted_by_x_user_id("u1").value().value();
    EXPECT_EQ(stored.id, "row-1") << "the first id stays";
    EXPECT_FALSE(stored.refresh_token);
    EXPECT_TRUE(stored.is_managed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_oauth_accounts WHERE access_token LIKE '%plain%'"), 0);
    EXPECT_EQ(db.get_x_oauth_account_by_x_user_id("u1", cipher).value()->access_token, "plain-access");

    cipher.fail_encrypt = true;
    auto refused = db.update_x_oauth_tokens("row-1", "new-access", "new-refresh", 5, cipher);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Invalid parameter name: failed to encrypt value");
    EXPECT_FALSE(db.add_x_oauth_account(oauth_account("row-3", "u3"), cipher));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_oauth_accounts"), 1) << "a failed encryption writes nothing";
    EXPECT_EQ(db.get_x_oauth_account_by_x_user_id("u1", TestCipher{}).value()->access_token, "plain-access");
    cipher.fail_encrypt = false;

    // Single-row updates report a missing row; a user id is not a row id.
    for (auto result : {db.update_x_oauth_tokens("u1", "a", std::nullopt, std::nullopt, cipher),
                        db.update_x_oauth_last_used_at("nobody"), db.update_x_oauth_account_status("nobody", "online"),
                        db.add_x_oauth_account_to_management("nobody"),
                        db.remove_x_oauth_account_from_management("nobody")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Query returned no rows");
    }
    ASSERT_TRUE(db.update_x_oauth_tokens("row-1", "a2", std::nullopt, std::nullopt, cipher));
    EXPECT_EQ(db.get_all_x_oauth_accounts(cipher).value().at(0).access_token, "a2");

    raw().exec("UPDATE x_oauth_accounts SET access_token = 'foreign'");
    auto broken = db.get_all_x_oauth_accounts(cipher);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "Invalid parameter name: failed to decrypt value");
    EXPECT_EQ(db.get_all_x_oauth_accounts_for_list().value().size(), 1u);
    auto list_json = Json(db.get_all_x_oauth_accounts_for_list().value()).dump();
    EXPECT_EQ(list_json.find("foreign"), std::string::npos);
}

TEST_F(AccountTablesTest, OAuthTrendTiesAndInPlaceUpdates) {
    auto db = open_db();
    TestCipher cipher;
    ASSERT_TRUE(db.add_x_oauth_account(oauth_account("row-1", "u1"), cipher));
    XOAuthProfile profile{"h", "N", std::nullopt, 1, 2, 3, 4};
    ASSERT_TRUE(db.update_x_oauth_account_trend("u1", profile));  // none yet: a warning only
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_oauth_account_trend"), 0);
    ASSERT_TRUE(db.insert_x_oauth_account_trend("u1", profile));
    profile.followers_count = 50;
    ASSERT_TRUE(db.insert_x_oauth_account_trend("u1", profile));
    raw().exec("UPDATE x_oauth_account_trend SET created_at = '2025-06-01T00:00:00.5+00:00'");
    EXPECT_EQ(db.get_latest_x_oauth_account_trend("u1").value()->followers_count, 50);
    EXPECT_EQ(db.get_x_oauth_account_last_trend_time("u1").value(), "2025-06-01T00:00:00.5+00:00");
    EXPECT_EQ(db.get_x_oauth_account_trends("u1", std::nullopt).value().size(), 2u);
    EXPECT_EQ(db.get_x_oauth_account_trends_before("u1", "2025-06-01T00:00:00.6+00:00").value().size(), 1u);
    EXPECT_EQ(db.prune_x_oauth_account_trend_older_than("2025-06-01T00:00:00.5+00:00").value(), 0u);
    ASSERT_TRUE(db.delete_x_oauth_account("row-1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_oauth_account_trend"), 0);
    ASSERT_TRUE(db.delete_x_oauth_account("row-1"));
}

// Statements stay prepared between calls: one that fails mid-read goes back reset, so the next
// call reads the file as it is now, and closing the handle still closes the file.
TEST_F(AccountTablesTest, AFailedReadKeepsNoStaleViewAndCloseReleasesTheFile) {
    {
        auto db = open_db();
        db.connection().exec("PRAGMA journal_mode = WAL");
        ASSERT_TRUE(db.add_xhs_account_to_management("a", {}));
        auto other = raw();
        other.exec("INSERT INTO xhs_account_trend (xhs_user_id, fans_count, created_at) VALUES ('a', 'many', 't')");
        auto failed = db.get_latest_xhs_account_trend("a");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, DbErrorKind::Conversion);
        other.exec("UPDATE xhs_account_trend SET fans_count = 2");
        auto latest = db.get_latest_xhs_account_trend("a");
        ASSERT_TRUE(latest && *latest) << (latest ? "no row" : latest.error().message);
        EXPECT_EQ((*latest)->fans_count, 2);
    }
    EXPECT_FALSE(std::filesystem::exists(db_file().string() + "-wal"));
}

TEST_F(AccountTablesTest, DirectoryListsEachManagedAccountOnceNewestFirst) {
    auto db = open_db();
    LogCapture log;
    auto& conn = db.connection();
    conn.exec("INSERT INTO x_accounts (twitter_id, is_managed, managed_at) VALUES "
              "('tw', 1, '2025-01-03T00:00:00+00:00'), ('off', 0, '2025-01-09T00:00:00+00:00')");
    conn.exec("INSERT INTO x_account_trend (twitter_id, screen_name, display_name, created_at, updated_at) VALUES "
              "('tw', 'older', 'O', '2025-01-05T00:00:00+00:00', 'x'), ('tw', 'newer', 'N', "
              "'2025-01-05T00:00:00+00:00', 'x')");
    conn.exec("INSERT INTO xhs_accounts (xhs_user_id, nickname, is_managed, managed_at) VALUES "
              "('x1', 'Nick', 1, '2025-01-03T00:00:00.5+00:00')");
    conn.exec("INSERT INTO ig_accounts (ig_user_id, username, full_name, is_managed) VALUES ('ig1', 'h', 'F', 1)");
    TestCipher cipher;
    auto oauth = oauth_account("row", "tw");
    oauth.is_managed = true;
    oauth.managed_at = "2025-01-02T00:00:00+00:00";
    ASSERT_TRUE(db.add_x_oauth_account(oauth, cipher));

    auto accounts = db.get_managed_accounts_for_data_blocks().value();
    std::vector<std::string> order;
    for (const auto& a : accounts)
        order.push_back(a.source + ":" + a.twitter_id);
    EXPECT_THAT(order, ::testing::ElementsAre("xhs-vorizevovid:x1", "managed-db:tw", "x-oauth:tw", "ig-vorizevovid:ig1"));
    EXPECT_EQ(accounts[1].screen_name, "newer");
    EXPECT_EQ(accounts[0].display_name, "Nick");
    EXPECT_TRUE(log.contains("OK total=4 (managed-db=1 x-oauth=1 xhs-vorizevovid=1 ig-vorizevovid=1 "
                             "douyin-vorizevovid=0"));
}

}  // namespace
}  // namespace rudevezivi::task_database::testing

namespace rudevezivi::task_database::testing {
namespace {

// The sync's sightings record the serving instance; a sighting without one keeps the stored one.
TEST_F(AccountTablesTest, XhsAndIgSightingsStoreTheServingInstance) {
    auto db = open_db();
    struct Case {
        const char* table;
        const char* key;
        std::function<DbResult<void>(TaskDatabase&, const std::string&, const std::string&)> sight;
    };
    const Case cases[] = {
        {"xhs_accounts", "xhs_user_id",
         [](TaskDatabase& d, const std::string& instance, const std::string& name) {
             return d.upsert_xhs_account_with_instance(
                 "u1", XhsAccountSighting{"n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, instance, name});
         }},
        {"ig_accounts", "ig_user_id",
         [](TaskDatabase& d, const std::string& instance, const std::string& name) {
             return d.upsert_ig_account_with_instance(
                 "u1", IgAccountSighting{"n", std::nullopt, std::nullopt, std::nullopt, instance, name});
         }},
    };
    for (const auto& c : cases) {
        auto stored = [&] {
            return raw()
                .execAndGet(fmt::format("SELECT COALESCE(instance_id, '-') || '|' || COALESCE(instance_name, '-') FROM "
                                        "{} WHERE {} = 'u1'",
                                        c.table, c.key))
                .getString();
        };
        ASSERT_TRUE(c.sight(db, "", ""));
        EXPECT_EQ(stored(), "-|-") << c.table;
        ASSERT_TRUE(c.sight(db, "inst-a", "Chrome A"));
        EXPECT_EQ(stored(), "inst-a|Chrome A") << c.table;
        ASSERT_TRUE(c.sight(db, "", ""));
        EXPECT_EQ(stored(), "inst-a|Chrome A") << c.table;
        ASSERT_TRUE(c.sight(db, "inst-b", "Chrome B"));
        EXPECT_EQ(stored(), "inst-b|Chrome B") << c.table;
    }
}

}  // namespace
}  // namespace rudevezivi::task_database::testing
