#include "services/vorizevovid/x_records.hpp"

#include "services/session_constraints.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace rudevezivi::services::vorizevovid {

using records::count_at;
using records::flag_at;
using records::member;
using records::path;
using records::text_at;
using session_constraints::process_msg;
using util::Json;

const std::vector<records::Field<XTab>>& XTab::fields() {
    static const std::vector<records::Field<XTab>> f{
        records::optional("tabId", &XTab::tabId), records::optional("title", &XTab::title),
        records::optional("url", &XTab::url)};
    return f;
}

const std::vector<records::Field<XStatus>>& XStatus::fields() {
    static const std::vector<records::Field<XStatus>> f{records::required("hasXTabs", &XStatus::hasXTabs),
                                                         records::required("isLoggedIn", &XStatus::isLoggedIn),
                                                         records::required("tabs", &XStatus::tabs)};
    return f;
}

namespace {

template <class T, class F>
std::optional<T> first_of(F read, std::initializer_list<const Json*> candidates) {
    for (const Json* candidate : candidates)
        if (auto value = read(candidate))
            return value;
    return std::nullopt;
}

// The first "TimelineAddEntries" instruction's non-empty entries, when the shape has them.
const Json* timeline_entries(const Json& payload) {
    const Json* d = member(&payload, "data");
    if (!d)
        return nullptr;
    const Json* root = member(d, "data") ? member(d, "data") : d;
    const Json* instructions = nullptr;
    if (const Json* home = path(root, {"home", "home_timeline_urt"}); home && member(home, "instructions"))
        instructions = member(home, "instructions");
    else
        instructions = path(root, {"search_by_raw_query", "search_timeline", "timeline", "instructions"});
    if (!instructions || !instructions->is_array())
        return nullptr;
    for (const auto& instruction : *instructions) {
        if (text_at(member(&instruction, "type")) != "TimelineAddEntries")
            continue;
        const Json* entries = member(&instruction, "entries");
        if (entries && entries->is_array() && !entries->empty())
            return entries;
        return nullptr;
    }
    return nullptr;
}

const Json& unwrap(const Json& value) {
    if (text_at(member(&value, "__typename")) == "TweetWithVisibilityResults")
        if (const Json* tweet = member(&value, "tweet"))
            return *tweet;
    return value;
}

std::string sorted_keys(const Json* value) {
    std::vector<std::string> keys;
    if (value && value->is_object())
        for (auto it = value->begin(); it != value->end(); ++it)
            keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i)
        out += fmt::format("{}\"{}\"", i ? ", " : "", keys[i]);
    return out + "]";
}

}  // namespace

std::optional<XUser> parse_user_result(const Json& value) {
    const Json* v = &value;
    const Json* legacy = member(v, "legacy");
    const Json* core = member(v, "core");
    const Json* counts = member(v, "relationship_counts");
    const Json* tweets = member(v, "tweet_counts");
    const Json* bio = member(v, "profile_bio");
    const Json* avatar = member(v, "avatar");
    auto id = text_at(member(v, "rest_id"));
    if (!id)
        return std::nullopt;
    XUser user;
    user.id = std::move(*id);
    user.name = first_of<std::string>(text_at, {member(legacy, "name"), member(core, "name")});
    user.screen_name = first_of<std::string>(text_at, {member(legacy, "screen_name"), member(core, "screen_name")});
    user.description = first_of<std::string>(text_at, {member(legacy, "description"), member(bio, "description")});
    user.followers_count =
        first_of<std::int64_t>(count_at, {member(legacy, "followers_count"), member(counts, "followers")});
    user.following_count =
        first_of<std::int64_t>(count_at, {member(legacy, "friends_count"), member(counts, "following")});
    user.tweet_count = first_of<std::int64_t>(count_at, {member(legacy, "statuses_count"), member(tweets, "tweets")});
    user.profile_image_url =
        first_of<std::string>(text_at, {member(legacy, "profile_image_url_https"), member(avatar, "image_url")});
    user.created_at = first_of<std::string>(text_at, {member(legacy, "created_at"), member(core, "created_at")});
    user.verified = first_of<bool>(flag_at, {member(v, "is_blue_verified"), path(v, {"verification", "verified"}),
                                             member(legacy, "verified")});
    user.favourites_count = count_at(member(legacy, "favourites_count"));
    user.listed_count = count_at(member(legacy, "listed_count"));
    user.media_count = count_at(member(legacy, "media_count"));
    return user;
}

std::optional<XTweet> parse_tweet_result(const Json& value) {
    const Json* v = &value;
    const Json* legacy = member(v, "legacy");
    const Json* author = path(v, {"core", "user_results", "result"});
    if (!legacy || !author)
        return std::nullopt;
    auto id = text_at(member(v, "rest_id"));
    auto text = text_at(member(legacy, "full_text"));
    if (!id || !text)
        return std::nullopt;
    XTweet tweet;
    tweet.id = std::move(*id);
    tweet.text = std::move(*text);
    tweet.created_at = text_at(member(legacy, "created_at"));
    tweet.author = parse_user_result(*author);
    tweet.like_count = count_at(member(legacy, "favorite_count"));
    tweet.retweet_count = count_at(member(legacy, "retweet_count"));
    tweet.reply_count = count_at(member(legacy, "reply_count"));
    if (auto views = text_at(path(v, {"views", "count"})))
        tweet.view_count = records::parse_decimal(*views);
    return tweet;
}

util::Result<XUser> parse_user_from_response(const Json& payload) {
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("[VorizEvovidClient] parse_user_from_response raw={}", records::compact(payload));
    const Json* p = &payload;
    const Json* result = path(p, {"data", "user", "result"});
    if (!result)
        result = path(p, {"data", "data", "user", "result"});
    if (!result)
        result = path(p, {"data", "data", "viewer", "user_results", "result"});
    if (!result)
        return util::fail(process_msg(
            "没有检测到该实例上登录的 Twitter/X 账号。请确认浏览器中已打开 X 网站并已登录。",
            "No Twitter/X login was detected on this instance. Make sure the X web site is open and signed in in "
            "the browser."));
    auto user = parse_user_result(*result);
    if (!user)
        return util::fail(process_msg("无法解析 X 账号资料", "Unable to parse the X account profile"));
    return std::move(*user);
}

util::Result<XTweet> parse_tweet_from_response(const Json& payload) {
    const Json* result = path(&payload, {"data", "tweetResult", "result"});
    if (!result)
        return util::fail(process_msg("无法解析推文数据", "Unable to parse the tweet data"));
    auto tweet = parse_tweet_result(*result);
    if (!tweet)
        return util::fail(process_msg("推文数据格式无效", "The tweet data has an invalid format"));
    return std::move(*tweet);
}

util::Result<std::vector<XTweet>> parse_tweets_from_timeline(const Json& payload) {
    std::vector<XTweet> tweets;
    if (const Json* entries = timeline_entries(payload))
        for (const auto& entry : *entries)
            if (const Json* result = path(&entry, {"content", "itemContent", "tweet_results", "result"}))
                if (auto tweet = parse_tweet_result(*result))
                    tweets.push_back(std::move(*tweet));
    return tweets;
}

std::optional<std::string> extract_bottom_cursor(const Json& payload) {
    const Json* entries = timeline_entries(payload);
    if (!entries)
        return std::nullopt;
    for (const auto& entry : *entries) {
        const Json* content = member(&entry, "content");
        if (text_at(member(content, "__typename")) != "TimelineTimelineCursor" ||
            text_at(member(content, "cursorType")) != "Bottom")
            continue;
        if (auto value = text_at(member(content, "value")))
            return value;
    }
    return std::nullopt;
}

std::pair<std::vector<Json>, std::optional<std::string>> parse_user_tweets_with_cursor(const Json& payload) {
    std::vector<Json> out;
    std::optional<std::string> cursor;
    const Json* d = member(&payload, "data");
    if (member(d, "data"))
        d = member(d, "data");
    const Json* instructions = path(d, {"user", "result", "timeline", "timeline", "instructions"});
    if (!instructions || !instructions->is_array()) {
        if (spdlog::should_log(spdlog::level::warn)) {
            std::string keys = "None";
            if (payload.is_object())
                keys = "Some(" + sorted_keys(&payload) + ")";
            spdlog::warn("[VorizEvovid] parse_user_tweets_with_cursor: 响应中未找到 "
                         "data.user.result.timeline.timeline.instructions，raw 顶层 keys={}",
                         keys);
        }
        return {std::move(out), std::nullopt};
    }
    for (const auto& instruction : *instructions) {
        if (text_at(member(&instruction, "type")) != "TimelineAddEntries")
            continue;
        const Json* entries = member(&instruction, "entries");
        if (!entries || !entries->is_array())
            continue;
        for (const auto& entry : *entries) {
            auto entry_id = text_at(member(&entry, "entryId"));
            if (!entry_id)
                continue;
            const Json* content = member(&entry, "content");
            const auto typename_ = text_at(member(content, "__typename")).value_or("(none)");
            spdlog::info("[PostSync/Twitter] entry: entry_id={} content_typename={}", *entry_id, typename_);
            if (entry_id->starts_with("tweet-")) {
                if (const Json* result = path(content, {"itemContent", "tweet_results", "result"}))
                    out.push_back(unwrap(*result));
            } else if (entry_id->starts_with("cursor-bottom-")) {
                if (auto value = text_at(member(content, "value")))
                    cursor = std::move(value);
            } else if (entry_id->starts_with("conversationthread-") || entry_id->starts_with("profile-conversation-")) {
                const auto root_id = entry_id->substr(entry_id->starts_with("conversationthread-") ? 19 : 21);
                static const Json null_content;
                const Json* body = content ? content : &null_content;
                const Json* items = member(body, "items");
                spdlog::info("[PostSync/Twitter] 会话线程聚合条目: entry_id={} root_id={} content_typename={} "
                             "has_itemContent={} has_items={}",
                             *entry_id, root_id, typename_, member(body, "itemContent") != nullptr,
                             items && items->is_array() ? items->size() : 0);
                if (const Json* result = path(body, {"itemContent", "tweet_results", "result"})) {
                    const Json& root = unwrap(*result);
                    spdlog::info("[PostSync/Twitter] 会话线程 形态A 提取根推文: root_id={} extracted_rest_id={}", root_id,
                                 text_at(member(&root, "rest_id")).value_or("(none)"));
                    out.push_back(root);
                } else if (items && items->is_array()) {
                    if (items->empty())
                        continue;
                    if (const Json* first = path(&(*items)[0], {"item", "itemContent", "tweet_results", "result"})) {
                        const Json& root = unwrap(*first);
                        spdlog::info("[PostSync/Twitter] 会话线程 形态B 提取根推文: root_id={} extracted_rest_id={} "
                                     "items_count={}",
                                     root_id, text_at(member(&root, "rest_id")).value_or("(none)"), items->size());
                        out.push_back(root);
                    } else {
                        spdlog::warn("[PostSync/Twitter] 会话线程 形态B items[0] 无 tweet_results: root_id={}", root_id);
                    }
                } else {
                    spdlog::warn("[PostSync/Twitter] 会话线程 未识别形态，跳过: entry_id={} content_keys={}", *entry_id,
                                 sorted_keys(content));
                }
            }
        }
    }
    return {std::move(out), std::move(cursor)};
}

}  // namespace rudevezivi::services::vorizevovid
