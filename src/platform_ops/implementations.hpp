#pragma once

#include "platform_ops/platform_ops.hpp"
#include "publish/chunked_upload.hpp"

// The seven implementations of PlatformOps; callers take them from platform_ops_for.
namespace rudevezivi::platform_ops {

#define RDZ_READS                                                                                          \
    boost::asio::awaitable<util::Result<FetchCommentsResult>> fetch_comments(                              \
        const VorizEvovidClient& client, const FetchCommentsRequest& request) const override;             \
    boost::asio::awaitable<util::Result<ListPublishedPage>> list_published(                                \
        const VorizEvovidClient& client, const ListPublishedRequest& request) const override;
#define RDZ_NO_READS
#define RDZ_LISTING                                                                                        \
    boost::asio::awaitable<util::Result<ListPublishedPage>> list_published(                                \
        const VorizEvovidClient& client, const ListPublishedRequest& request) const override;

#define RDZ_PLATFORM_OPS(Name, Platform, Reads)                                                            \
    class Name final : public PlatformOps {                                                               \
    public:                                                                                                \
        PostSyncPlatform platform() const override { return PostSyncPlatform::Platform; }                  \
        Reads                                                                                              \
        boost::asio::awaitable<util::Result<std::optional<std::string>>> comment_on_post(                  \
            const VorizEvovidClient& client, const CommentRequest& request) const override;               \
                                                                                                           \
    protected:                                                                                             \
        boost::asio::awaitable<util::Result<util::Json>> publish_payload(                                  \
            const VorizEvovidClient& client, const PublishRequest& request) const override;               \
    };

RDZ_PLATFORM_OPS(TwitterOps, Twitter, RDZ_READS)
RDZ_PLATFORM_OPS(XhsOps, Xhs, RDZ_READS)
RDZ_PLATFORM_OPS(IgOps, Ig, RDZ_READS)
RDZ_PLATFORM_OPS(DouyinOps, Douyin, RDZ_READS)
RDZ_PLATFORM_OPS(TiktokOps, Tiktok, RDZ_READS)
RDZ_PLATFORM_OPS(FacebookOps, Facebook, RDZ_READS)
class WechatChannelsOps final : public PlatformOps {
public:
    PostSyncPlatform platform() const override { return PostSyncPlatform::WechatChannels; }
    boost::asio::awaitable<util::Result<FetchCommentsResult>> fetch_comments(
        const VorizEvovidClient& client, const FetchCommentsRequest& request) const override;
    boost::asio::awaitable<util::Result<std::optional<std::string>>> comment_on_post(
        const VorizEvovidClient& client, const CommentRequest& request) const override;
    boost::asio::awaitable<util::Result<ListPublishedPage>> list_published(
        const VorizEvovidClient& client, const ListPublishedRequest& request) const override;

protected:
    boost::asio::awaitable<util::Result<util::Json>> publish_payload(const VorizEvovidClient& client,
                                                                     const PublishRequest& request) const override;
};

#undef RDZ_PLATFORM_OPS
#undef RDZ_READS
#undef RDZ_NO_READS
#undef RDZ_LISTING

// The payload of `request` as platform P's record (null when absent); the caller checked the platform.
template <class P>
const P* payload_as(const PublishRequest& request) {
    const P* out = nullptr;
    std::visit(
        [&](const auto& ref) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*ref.payload)>, P>)
                out = ref.payload;
        },
        request.payload);
    return out;
}

// Seconds since the epoch as local "%Y-%m-%d %H:%M:%S"; none outside the representable range.
std::optional<std::string> local_time_text(std::int64_t seconds);

// The shortcode in an Instagram post link (/p/, /reel/, /tv/) or the text itself when it is one.
std::optional<std::string> extract_ig_shortcode(std::string_view post_id);
// The decimal media id of a shortcode.
util::Result<std::string> shortcode_to_media_id(std::string_view shortcode);

// True when a stored Xiaohongshu note text (title, blank line, body) lacks its body.
bool xhs_content_needs_backfill(std::string_view stored);
// The note body of a Xiaohongshu feed reply, when it has a non-blank one.
std::optional<std::string> extract_xhs_desc(const util::Json& reply);

// What a Facebook post reference names: a photo (id and album token), a bare post id, or a link.
struct FbContentRef {
    enum class Kind { Photo, PostId, Url } kind = Kind::Url;
    std::string text;  // the photo id, the post id or the trimmed reference
    std::optional<std::string> mediaset_token;
    bool operator==(const FbContentRef&) const = default;
};
FbContentRef classify_fb_ref(std::string_view reference);

// The comment thread of a Facebook post.
struct FbResolvedThread {
    std::string feedback_id;
    std::string associated_post_id;
    std::string feed_location;  // "POST_PERMALINK_DIALOG" or "COMET_MEDIA_VIEWER"
    bool operator==(const FbResolvedThread&) const = default;
};
// Base64 of "feedback:" + the post id.
std::string derived_feedback_id(std::string_view post_id);
// A numeric id is derived; other references are asked of the extension once per (instance, reference).
boost::asio::awaitable<util::Result<FbResolvedThread>> resolve_fb_thread(const VorizEvovidClient& client,
                                                                         std::string instance_id,
                                                                         std::string reference);

// The own-posts listing reply of Facebook as a page.
util::Result<ListPublishedPage> parse_fb_user_videos(const util::Json& reply);

// An X time ("Wed Oct 10 20:19:24 +0000 2018") in local time; none when it does not parse.
std::optional<std::string> x_time_text(std::string_view text);

// The reply id of an X CreateTweet answer, when the answer holds one.
std::optional<std::string> extract_x_create_tweet_reply_id(const util::Json& reply);

publish_to_platform::PublishContext context_of(const PublishRequest& request);

// The size error of WeChat Channels media above the inline transport limit (size in whole MiB).
std::string sph_inline_too_large_error(std::uint64_t size);

}  // namespace rudevezivi::platform_ops
