#pragma once

#include "publish/payload.hpp"
#include "services/vorizevovid/client.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "task_database/platform.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What an agent tool does on a platform account, one implementation per platform behind one
// interface: read a post's comments, comment or reply, list the account's own posts, publish.
// Every request goes to the browser extension through the in-process bridge client.
namespace rudevezivi::platform_ops {

using services::vorizevovid::VorizEvovidClient;
using services::vorizevovid::instance_resolver::InternalResolvedTarget;
using task_database::PostSyncPlatform;

struct MessageItem {
    std::string post_id;
    std::string message_type = "comment";
    std::optional<std::string> message_id, content, author, user_id, sec_uid, created_at;
    std::optional<bool> is_blue_verified;
    std::optional<std::int64_t> followers_count, following_count, tweets_count;
    std::optional<std::string> ip_location;
    std::optional<std::int64_t> like_count, sub_comment_count;
    std::optional<std::string> full_name, profile_pic_url, parent_comment_id;
};

struct FetchCommentsRequest {
    std::string instance_id;
    std::string post_id;
    std::optional<std::string> cursor;
    std::optional<std::string> xsec_token;
};
struct FetchCommentsResult {
    std::vector<MessageItem> comments;
    std::optional<std::string> next_cursor;
};

struct CommentRequest {
    std::string instance_id;
    std::string post_id;
    std::string comment_id;  // empty: a comment on the post itself
    std::string text;
    std::optional<std::string> root_comment_id;
};

struct ListPublishedRequest {
    std::string instance_id;
    std::string account_id;
    std::optional<std::string> cursor;
    std::optional<std::string> content_type;
    std::uint32_t limit = 20;
};

struct ContentItemStats {
    std::optional<std::int64_t> likes, comments, shares, views, collected;
};
struct ContentItem {
    std::string content_id;
    std::optional<std::string> title, status, published_at;
    ContentItemStats stats;
    std::optional<std::string> xsec_token, media_type;
};
// {"contentId", "title", "status", "publishedAt", "stats": {…}, "xsecToken"?, "mediaType"?}
util::Json to_json(const ContentItem& item);

struct ListPublishedPage {
    std::vector<ContentItem> items;
    std::optional<std::string> next_cursor;
    bool has_more = false;
};

enum class PublishKind { Video, Image };
std::string_view debug_name(PublishKind kind);  // "Video", "Image"

// One platform's payload (absent when the input held none), tagged with its platform.
template <class P, PostSyncPlatform Platform>
struct PayloadOf {
    static constexpr PostSyncPlatform platform = Platform;
    const P* payload = nullptr;
};
using PublishPayloadRef =
    std::variant<PayloadOf<publish_to_platform::XPublishPayload, PostSyncPlatform::Twitter>,
                 PayloadOf<publish_to_platform::XhsPublishPayload, PostSyncPlatform::Xhs>,
                 PayloadOf<publish_to_platform::IgPublishPayload, PostSyncPlatform::Ig>,
                 PayloadOf<publish_to_platform::DouyinPublishPayload, PostSyncPlatform::Douyin>,
                 PayloadOf<publish_to_platform::TiktokPublishPayload, PostSyncPlatform::Tiktok>,
                 PayloadOf<publish_to_platform::FbPublishPayload, PostSyncPlatform::Facebook>,
                 PayloadOf<publish_to_platform::SphPublishPayload, PostSyncPlatform::WechatChannels>>;
// The reference to `input`'s payload of `platform` (which `input` must outlive).
PublishPayloadRef payload_ref(const publish_to_platform::PublishInput& input, PostSyncPlatform platform);

struct PublishRequest {
    PublishPayloadRef payload;
    std::string instance_id;
    std::string session_id;
    std::optional<std::string> account_id;
    std::uint64_t timeout_ms = 0;
    PublishKind kind = PublishKind::Image;
    // The same key on a retry: a publish that finished answers again without posting, one whose
    // post may have gone out is not sent twice, a started publishing task is awaited.
    std::optional<std::string> idempotency_key;
    // Folders whose files the publish may read (the workspace and the media folders).
    std::vector<std::filesystem::path> media_roots;
};

struct PublishOutcome {
    util::Json output;
};

class PlatformOps {
public:
    virtual ~PlatformOps() = default;
    virtual PostSyncPlatform platform() const = 0;

    virtual boost::asio::awaitable<util::Result<FetchCommentsResult>> fetch_comments(
        const VorizEvovidClient& client, const FetchCommentsRequest& request) const = 0;
    virtual boost::asio::awaitable<util::Result<std::optional<std::string>>> comment_on_post(
        const VorizEvovidClient& client, const CommentRequest& request) const = 0;
    virtual boost::asio::awaitable<util::Result<ListPublishedPage>> list_published(
        const VorizEvovidClient& client, const ListPublishedRequest& request) const = 0;
    // Checks the payload's platform, then publishes once per idempotency key.
    boost::asio::awaitable<util::Result<PublishOutcome>> publish(const VorizEvovidClient& client,
                                                                 const PublishRequest& request) const;

protected:
    virtual boost::asio::awaitable<util::Result<util::Json>> publish_payload(const VorizEvovidClient& client,
                                                                             const PublishRequest& request) const = 0;
};

// The implementation of each platform, indexed in PostSyncPlatform order.
const PlatformOps& platform_ops_for(PostSyncPlatform platform);

// ---- shared routines ----

struct ReplyCommentInput {
    std::string post_id;
    std::string comment_id;
    std::string text;
    std::optional<std::string> root_comment_id;
};
ReplyCommentInput comment_reply_input(const CommentRequest& request);
InternalResolvedTarget resolved_target_with_account(PostSyncPlatform platform, std::string instance_id,
                                                    std::optional<std::string> account_id);
// The id of what a comment or reply action created, under the first of `keys` that holds a text.
util::Result<std::string> extract_reply_id_or_error(const util::Json& reply, std::span<const std::string_view> keys);
// Logs a platform response at info, cut into pieces of 3500 characters.
void log_raw_response(std::string_view tag, const util::Json& response);
// The pieces log_raw_response writes (without the log).
std::vector<std::string> raw_response_lines(std::string_view tag, const util::Json& response);

}  // namespace rudevezivi::platform_ops
