#include "platform_ops/implementations.hpp"
#include "publish/payload.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

namespace rudevezivi::platform_ops {

namespace {

constexpr util::LogTarget module_log("rudevezivi::platform_ops::ig");
namespace asio = boost::asio;
using services::session_constraints::process_msg;
using util::Json;

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view example_link = "https://www.instagram.com/p/DAbCdEfGhIj/";

bool in_alphabet(char c) { return alphabet.find(c) != std::string_view::npos; }

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string no_shortcode(const std::string& post_id) {
    return process_msg(fmt::format("无法从 post_id 提取 IG shortcode: {}。请传入帖子链接（例如 {}）或 shortcode 本身", post_id,
                                   example_link),
                       fmt::format("Could not extract an IG shortcode from post_id: {}. Pass a post URL (e.g. {}) or "
                                   "the shortcode itself",
                                   post_id, example_link));
}

std::optional<std::int64_t> count(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<std::string> text(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

std::optional<std::string> extract_ig_shortcode(std::string_view post_id) {
    const auto t = trim(post_id);
    for (std::string_view marker : {"/p/", "/reel/", "/tv/"}) {
        const auto at = t.find(marker);
        if (at == std::string_view::npos)
            continue;
        auto rest = t.substr(at + marker.size());
        std::size_t n = 0;
        while (n < rest.size() && in_alphabet(rest[n]))
            ++n;
        if (n > 0)
            return std::string(rest.substr(0, n));
    }
    if (!t.empty() && std::ranges::all_of(t, in_alphabet))
        return std::string(t);
    return std::nullopt;
}

util::Result<std::string> shortcode_to_media_id(std::string_view shortcode) {
    if (shortcode.empty())
        return util::fail(process_msg("shortcode 为空", "shortcode is empty"));
    unsigned __int128 value = 0;
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 122;
    for (char c : shortcode) {
        const auto digit = alphabet.find(c);
        if (digit == std::string_view::npos)
            return util::fail(process_msg(fmt::format("shortcode 含有非法字符: {}", c),
                                          fmt::format("shortcode contains an invalid character: {}", c)));
        if (value >= limit)
            return util::fail(process_msg("shortcode 转换 media_id 溢出 u128", "shortcode to media_id conversion overflowed u128"));
        value = value * 64 + digit;
    }
    if (value == 0)
        return std::string("0");
    std::string out;
    while (value > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    }
    return out;
}

asio::awaitable<util::Result<FetchCommentsResult>> IgOps::fetch_comments(const VorizEvovidClient& client,
                                                                        const FetchCommentsRequest& request) const {
    const auto shortcode = extract_ig_shortcode(request.post_id);
    if (!shortcode)
        co_return util::fail(no_shortcode(request.post_id));
    auto media_id = shortcode_to_media_id(*shortcode);
    if (!media_id)
        co_return util::fail(process_msg(fmt::format("shortcode 转换 media_id 失败: {}", media_id.error()),
                                         fmt::format("Failed to convert shortcode to media_id: {}", media_id.error())));
    module_log.info("[CommentFetch/IG] GET media comments mediaId={}", *media_id);
    Json payload{{"mediaId", *media_id}};
    if (request.cursor && !request.cursor->empty())
        payload["minId"] = *request.cursor;
    auto reply = co_await client.dispatch_in_process("command.ig_get_media_comments", publish_to_platform::sort_keys(payload),
                                                     request.instance_id, "ig.get_media_comments");
    if (!reply)
        co_return util::fail(reply.error());
    log_raw_response("CommentFetch/IG", *reply);
    if (reply->is_object() && reply->contains("code") && reply->contains("message"))
        co_return util::fail(text(*reply, "message").value_or("IG request failed"));
    FetchCommentsResult out;
    const Json comments = reply->is_object() ? reply->value("comments", Json()) : Json();
    if (comments.is_array()) {
        for (const auto& c : comments) {
            MessageItem item;
            item.post_id = *media_id;
            if (c.is_object()) {
                item.message_id = text(c, "id");
                item.content = text(c, "text");
                item.author = text(c, "username");
                if (auto user = c.find("userId"); user != c.end() && user->is_string())
                    item.user_id = user->get<std::string>();
                else if (user != c.end() && user->is_number_integer())
                    item.user_id = user->dump();
                item.full_name = text(c, "fullName");
                item.profile_pic_url = text(c, "profilePicUrl");
                if (auto created = count(c, "createdAt"))
                    item.created_at = local_time_text(*created);
                item.like_count = count(c, "likeCount");
                item.sub_comment_count = count(c, "childCommentCount");
            }
            out.comments.push_back(std::move(item));
        }
    }
    if (reply->is_object())
        out.next_cursor = text(*reply, "nextMinId");
    co_return out;
}

asio::awaitable<util::Result<std::optional<std::string>>> IgOps::comment_on_post(const VorizEvovidClient& client,
                                                                                const CommentRequest& request) const {
    std::string media_id;
    if (!request.post_id.empty() && std::ranges::all_of(request.post_id, [](char c) { return c >= '0' && c <= '9'; })) {
        media_id = request.post_id;
    } else {
        const auto shortcode = extract_ig_shortcode(request.post_id);
        if (!shortcode)
            co_return util::fail(no_shortcode(request.post_id));
        auto converted = shortcode_to_media_id(*shortcode);
        if (!converted)
            co_return util::fail(process_msg(fmt::format("IG shortcode 转换 media_id 失败: {}", converted.error()),
                                             fmt::format("Failed to convert IG shortcode to media_id: {}",
                                                         converted.error())));
        media_id = *converted;
    }
    auto input = comment_reply_input(request);
    input.post_id = media_id;
    const auto target = resolved_target_with_account(PostSyncPlatform::Ig, request.instance_id, std::nullopt);
    Json payload{{"mediaId", input.post_id}, {"repliedToCommentId", input.comment_id}, {"text", input.text}};
    auto reply = co_await client.dispatch_in_process("command.ig_post_comment", std::move(payload), target.instance_id,
                                                     "ig.comment");
    if (!reply)
        co_return util::fail(reply.error());
    const Json& r = *reply;
    if (r.is_object()) {
        const Json pk = r.value("data", Json::object()).value("xig_comment_create", Json::object()).value("comment_dict", Json::object()).value("pk", Json());
        if (pk.is_string())
            co_return std::optional(pk.get<std::string>());
        if (auto errors = r.find("errors"); errors != r.end() && errors->is_array()) {
            std::string message = "unknown GraphQL error";
            for (const auto& e : *errors)
                if (e.is_object() && e.contains("message") && e["message"].is_string()) {
                    message = e["message"].get<std::string>();
                    break;
                }
            co_return util::fail(process_msg(fmt::format("Instagram 评论失败: {}", message),
                                             fmt::format("Instagram comment failed: {}", message)));
        }
        if (r.value("success", Json()) == true) {
            const Json id = r.value("comment", Json::object()).is_object() ? r.value("comment", Json::object()).value("id", Json()) : Json();
            if (id.is_string())
                co_return std::optional(id.get<std::string>());
            co_return std::optional<std::string>{};
        }
    }
    static constexpr std::string_view keys[] = {"id", "commentId"};
    const Json& checked = r.is_object() && r.contains("comment") ? r["comment"] : r;
    auto id = extract_reply_id_or_error(checked, keys);
    if (!id)
        co_return util::fail(id.error());
    co_return std::optional(std::move(*id));
}

}  // namespace rudevezivi::platform_ops
