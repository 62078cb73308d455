#include "task_database/tool_plaza_records.hpp"

#include "fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::task_database::testing {
namespace {

using util::Json;

std::vector<std::string> keys(const Json& json) {
    std::vector<std::string> out;
    for (const auto& item : json.items())
        out.push_back(item.key());
    return out;
}

// Reversible stand-in for the machine-bound cipher; refuses to decrypt foreign text.
class PrefixCipher final : public SecretCipher {
public:
    util::Result<std::string> encrypt(std::string_view plain) const override {
        return "enc:" + std::string(plain.rbegin(), plain.rend());
    }
    util::Result<std::string> decrypt(std::string_view stored) const override {
        if (!stored.starts_with("enc:"))
            return util::fail("failed to decrypt value");
        stored.remove_prefix(4);
        return std::string(stored.rbegin(), stored.rend());
    }
};

class RecordsTest : public WorkspaceTest {};

TEST_F(RecordsTest, OAuthTokensAreStoredOnlyEncryptedAndNeverSerialised) {
    auto db = open_db();
    PrefixCipher cipher;
    XOAuthAccountWrite account{"row-1", "u1", "name", "Display", std::nullopt, "secret-access", "secret-refresh",
                               "bearer", 1700000000, "tweet.read", "2025-01-01T00:00:00+00:00"};
    ASSERT_TRUE(db.upsert_x_oauth_account(account, cipher));
    auto stored = raw().execAndGet("SELECT access_token || '|' || refresh_token FROM x_oauth_accounts").getString();
    EXPECT_EQ(stored.find("secret-access"), std::string::npos);
    EXPECT_EQ(stored.find("secret-refresh"), std::string::npos);
    auto tokens = db.get_x_oauth_tokens("u1", cipher).value();
    ASSERT_TRUE(tokens);
    EXPECT_EQ(tokens->access_token, "secret-access");
    EXPECT_EQ(tokens->refresh_token, "secret-refresh");

    account.x_username = "renamed";
    ASSERT_TRUE(db.upsert_x_oauth_account(account, cipher));
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_oauth_accounts"), 1);

    auto conn = raw();
    conn.exec("INSERT INTO x_oauth_account_trend (x_user_id, x_username, x_display_name, followers_count, created_at, "
              "updated_at) VALUES ('u1', 'n', 'd', 1, '2025-01-02', 'old'), ('u1', 'n', 'd', 2, '2025-01-02', 'new')");
    auto detail = db.get_x_oauth_account_detail("u1").value().value();
    EXPECT_EQ(detail.followers_count, 2);
    EXPECT_EQ(detail.trend_updated_at, "new");
    auto list = db.list_x_oauth_accounts().value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].x_username, "renamed");
    const std::string all = Json(detail).dump() + Json(list).dump();
    for (auto secret : {"secret", "access_token", "refresh_token", "enc:"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    EXPECT_EQ(keys(Json(list[0])).front(), "x_user_id");
    EXPECT_EQ(keys(Json(detail)).back(), "trendUpdatedAt");

    conn.exec("UPDATE x_oauth_accounts SET access_token = 'tampered'");
    EXPECT_FALSE(db.get_x_oauth_tokens("u1", cipher).has_value());
}

TEST_F(RecordsTest, ManagedAccountsOfEverySourceUseTheirOwnNameColumns) {
    auto db = open_db();
    auto& conn = db.connection();
    conn.exec("INSERT INTO x_accounts (twitter_id, is_managed) VALUES ('tw', 1), ('unmanaged', 0)");
    conn.exec("INSERT INTO ig_accounts (ig_user_id, username, full_name, is_managed) VALUES ('ig1', 'handle', 'Full', 1)");
    conn.exec("INSERT INTO wechat_channels_accounts (sph_user_id, nickname, is_managed) VALUES ('sph1', 'Chan', 1)");
    auto accounts = db.get_managed_accounts_for_data_blocks().value();
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(Json(accounts[0]).dump(),
              R"({"twitterId":"tw","screenName":null,"displayName":null,"avatarUrl":null,"source":"managed-db"})");
    EXPECT_EQ(accounts[1].screen_name, "handle");
    EXPECT_EQ(accounts[1].display_name, "Full");
    EXPECT_EQ(accounts[2].source, "wechat-channels-vorizevovid");
    EXPECT_EQ(accounts[2].display_name, "Chan");
}

TEST_F(RecordsTest, PlazaRecordsKeepTheirKeyOrderAndTextColumns) {
    ToolPlazaInstance instance;
    instance.platform = PostSyncPlatform::WechatChannels;
    instance.sync_range_days = -1;
    Json json = instance;
    EXPECT_EQ(json.size(), 25u);
    EXPECT_EQ(keys(json).front(), "id");
    EXPECT_EQ(json["platform"], "wechat_channels");
    EXPECT_EQ(json["toolType"], "post_sync");
    EXPECT_EQ(json["syncRangeDays"], -1);
    EXPECT_FALSE(json.contains("scheduleMode"));

    SyncedPost post;
    post.media_urls = R"(["a","b"])";
    Json post_json = post;
    EXPECT_TRUE(post_json["mediaUrls"].is_string());
    EXPECT_EQ(keys(post_json)[3], "platformPostId");
    EXPECT_EQ(Json(CommentCounts{5, 1, 2, 1, 1}).dump(),
              R"({"all":5,"pending":1,"replied":2,"skipped":1,"failed":1})");
}

TEST_F(RecordsTest, PostSyncInputRequiresItsNumbersAndAReplyText) {
    auto minimal = read_post_sync_config_input(
        Json::parse(R"({"name":"n","platform":"twitter","syncRangeDays":-1,"intervalMinutes":60})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_FALSE(minimal->account_id || minimal->account_source || minimal->comment_reply);

    auto with_reply = read_post_sync_config_input(Json::parse(
        R"({"name":"n","platform":"xhs","syncRangeDays":7,"intervalMinutes":60,
            "commentReply":{"enabled":true,"aiReplyRequirement":""}})"));
    ASSERT_TRUE(with_reply.has_value()) << with_reply.error();
    EXPECT_EQ(with_reply->comment_reply->ai_reply_requirement, "");

    for (const char* bad : {R"({"name":"n","platform":"twitter","intervalMinutes":60})",
                            R"({"name":"n","platform":"twitter","syncRangeDays":1})",
                            R"({"name":"n","platform":"Twitter","syncRangeDays":1,"intervalMinutes":1})",
                            R"({"name":"n","platform":"twitter","syncRangeDays":1,"intervalMinutes":1,
                                "commentReply":{"enabled":true,"aiReplyRequirement":null}})"}) {
        EXPECT_FALSE(read_post_sync_config_input(Json::parse(bad)).has_value()) << bad;
    }
}

TEST_F(RecordsTest, CommentTablesDeduplicateAndCascade) {
    auto db = open_db();
    auto& conn = db.connection();
    conn.exec("INSERT INTO tool_plaza_instances (id, name, tool_type, status, platform, created_at, updated_at) VALUES "
              "('i1', 'a', 'post_sync', 'idle', 'xhs', 'c', 'u'), ('i2', 'b', 'post_sync', 'idle', 'xhs', 'c', 'u')");
    conn.exec("INSERT OR IGNORE INTO synced_comments (instance_id, post_id, platform_comment_id, content, fetched_at) "
              "VALUES ('i1', 'p', 'c1', 'first', 'f'), ('i1', 'p', 'c1', 'changed', 'f'), ('i2', 'p', 'c1', 'x', 'f')");
    EXPECT_EQ(count("SELECT COUNT(*) FROM synced_comments"), 2);
    EXPECT_EQ(raw().execAndGet("SELECT content FROM synced_comments WHERE instance_id = 'i1'").getString(), "first");
    EXPECT_THROW(conn.exec("UPDATE synced_comments SET status = 'done'"), SQLite::Exception);
    conn.exec("INSERT INTO comment_sync_state (instance_id, post_id, next_check_at, created_at, updated_at) VALUES "
              "('i1', 'p', 'n', 'c', 'u')");
    EXPECT_THROW(conn.exec("INSERT INTO comment_sync_state (instance_id, post_id, next_check_at, created_at, "
                           "updated_at) VALUES ('i1', 'p', 'n', 'c', 'u')"),
                 SQLite::Exception);
    conn.exec("INSERT INTO comment_reply_config (instance_id, enabled, created_at, updated_at) VALUES ('i1', 1, 'c', "
              "'u')");
    conn.exec("DELETE FROM tool_plaza_instances WHERE id = 'i1'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM synced_comments WHERE instance_id = 'i1'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment_sync_state"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM comment_reply_config"), 0);
}

TEST(ChatRecordsTest, MessageJsonRoundTripsWithItsKeyOrder) {
    StoredMessage m;
    m.id = "m1";
    m.role = "assistant";
    m.content = "hi";
    m.timestamp = 5;
    m.timeline = std::vector<StoredTimelineItem>{ThinkingItem{"t", "hm", 0, true}, ToolItem{"u", "c", 1}};
    m.attachments = std::vector<StoredAttachment>{{"a.png", "image/png", 3, AttachmentKind::Image, "r", {}, "YWFh"}};
    Json json = m;
    EXPECT_EQ(keys(json), (std::vector<std::string>{"id", "role", "content", "timestamp", "thinking",
                                                    "thinking_complete", "tool_calls", "timeline", "status",
                                                    "attachments"}));
    EXPECT_EQ(keys(json["timeline"][1]), (std::vector<std::string>{"type", "id", "tool_call_id", "sequence"}));
    auto back = read_stored_message(json);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(Json(*back), json);
    EXPECT_EQ(attachments_to_column_text(*m.attachments).find("base64"), std::string::npos);
    EXPECT_FALSE(attachments_from_column_text(R"([{"name":"a","media_type":"x","bytes":1,"kind":"video"}])"));
}

}  // namespace
}  // namespace rudevezivi::task_database::testing
