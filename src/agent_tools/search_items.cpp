#include "agent_tools/search_items.hpp"

#include "util/log_target.hpp"

#include <charconv>
#include <limits>

namespace rudevezivi::search_content_tool {

namespace {

using Json = nlohmann::json;
namespace vz = services::vorizevovid;

constexpr util::LogTarget module_log("rudevezivi::search_content_tool");
constexpr std::string_view kX = "https://x.com";
constexpr std::string_view kXhs = "https://www.xiaohongshu.com";
constexpr std::string_view kIg = "https://www.instagram.com";
constexpr std::string_view kDy = "https://www.douyin.com";
constexpr std::string_view kTt = "https://www.tiktok.com";
constexpr std::string_view kFb = "https://www.facebook.com";

const Json* at(const Json* value, std::string_view key) {
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(std::string(key));
    return it == value->end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json* value) {
    if (value && value->is_string())
        return value->get<std::string>();
    return std::nullopt;
}
std::string text_or_empty(const Json* value) { return text_of(value).value_or(""); }

std::optional<std::int64_t> int_of(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

std::optional<bool> bool_of(const Json* value) {
    if (value && value->is_boolean())
        return value->get<bool>();
    return std::nullopt;
}

// An integer, or a text holding a whole signed decimal integer.
std::optional<std::int64_t> lenient_int(const Json* value) {
    if (auto number = int_of(value))
        return number;
    auto text = text_of(value);
    if (!text || text->empty())
        return std::nullopt;
    std::string_view digits = *text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || (digits.front() == '-' && text->front() == '+'))
        return std::nullopt;
    std::int64_t out = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return out;
}

template <class T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}
Json copy_of(const Json* value) { return value ? *value : Json(nullptr); }

template <class... Sources>
auto first_of(Sources... sources) {
    std::optional<typename std::tuple_element_t<0, std::tuple<Sources...>>::value_type> out;
    ((out ? void() : void(out = sources)), ...);
    return out;
}

Json item(std::string_view platform, const std::string& id, Json text, Json author, Json created_at, Json raw) {
    return Json{{"platform", platform}, {"id", id},           {"text", std::move(text)},
                {"author", std::move(author)}, {"created_at", std::move(created_at)}, {"raw", std::move(raw)}};
}

Json author(Json user_id, Json screen_name, Json name, Json followers, Json verified) {
    return Json{{"user_id", std::move(user_id)}, {"screen_name", std::move(screen_name)}, {"name", std::move(name)},
                {"followers_count", std::move(followers)}, {"verified", std::move(verified)}};
}

}  // namespace

Items parse_x_items(const std::vector<vz::XTweet>& tweets) {
    Items out;
    for (const auto& tweet : tweets) {
        Json who = nullptr;
        Json profile = nullptr;
        if (tweet.author) {
            const auto& user = *tweet.author;
            who = author(user.id, opt(user.screen_name), opt(user.name), opt(user.followers_count), opt(user.verified));
            if (user.screen_name && !user.screen_name->empty())
                profile = std::string(kX) + "/" + *user.screen_name;
        }
        Json raw{{"like_count", opt(tweet.like_count)},
                 {"retweet_count", opt(tweet.retweet_count)},
                 {"reply_count", opt(tweet.reply_count)},
                 {"view_count", opt(tweet.view_count)},
                 {"profile_url", std::move(profile)}};
        out.push_back(item("x", tweet.id, tweet.text, std::move(who), opt(tweet.created_at), std::move(raw)));
    }
    return out;
}

Items parse_x_user_items(const std::vector<Json>& entries) {
    Items out;
    for (const auto& entry : entries) {
        const Json* content = at(at(&entry, "content"), "itemContent");
        if (text_of(at(content, "__typename")) != "TimelineUser")
            continue;
        const Json* result = at(at(content, "user_results"), "result");
        auto rest_id = text_of(at(result, "rest_id"));
        if (!result || !rest_id)
            continue;
        const Json* legacy = at(result, "legacy");
        const Json* core = at(result, "core");
        const Json* counts = at(result, "relationship_counts");
        const Json* bio = at(result, "profile_bio");
        auto text = first_of(text_of(at(legacy, "description")), text_of(at(bio, "description")));
        auto screen_name = first_of(text_of(at(legacy, "screen_name")), text_of(at(core, "screen_name")));
        auto name = first_of(text_of(at(legacy, "name")), text_of(at(core, "name")));
        auto followers = first_of(int_of(at(legacy, "followers_count")), int_of(at(counts, "followers")));
        auto verified = first_of(bool_of(at(result, "is_blue_verified")), bool_of(at(at(result, "verification"), "verified")),
                                 bool_of(at(legacy, "verified")));
        auto created = first_of(text_of(at(legacy, "created_at")), text_of(at(core, "created_at")));
        Json raw{{"following_count", opt(first_of(int_of(at(legacy, "friends_count")), int_of(at(counts, "following"))))},
                 {"tweet_count",
                  opt(first_of(int_of(at(at(result, "tweet_counts"), "tweets")), int_of(at(legacy, "statuses_count"))))},
                 {"is_blue_verified", opt(bool_of(at(result, "is_blue_verified")))},
                 {"profile_url", screen_name ? Json(std::string(kX) + "/" + *screen_name) : Json(nullptr)}};
        out.push_back(item("x", *rest_id, opt(text),
                           author(*rest_id, opt(screen_name), opt(name), opt(followers), opt(verified)), opt(created),
                           std::move(raw)));
    }
    return out;
}

std::pair<Items, std::vector<std::string>> parse_xhs_items(const std::vector<Json>& notes) {
    std::pair<Items, std::vector<std::string>> out;
    for (const auto& note : notes) {
        const auto id = text_or_empty(at(&note, "id"));
        const Json* card = at(&note, "note_card");
        const auto title = text_or_empty(at(card, "display_title"));
        const auto desc = text_or_empty(at(card, "desc"));
        const Json* user = at(card, "user");
        std::string text = !title.empty() && !desc.empty() ? title + " | " + desc : !title.empty() ? title : desc;
        const auto user_id = text_or_empty(at(user, "user_id"));
        const auto nickname = text_or_empty(at(user, "nickname"));
        Json raw{{"note_id", id}, {"title", title}, {"xsec_token", text_or_empty(at(&note, "xsec_token"))},
                 {"note_card", copy_of(card)}};
        out.first.push_back(item("xhs", id, text, author(user_id, nickname, nickname, nullptr, nullptr), nullptr,
                                 std::move(raw)));
        out.second.push_back(user_id + "|" + nickname);
    }
    return out;
}

Items parse_xhs_user_items(const std::vector<Json>& users) {
    Items out;
    for (const auto& user : users) {
        const auto id = text_or_empty(at(&user, "id"));
        const auto name = text_or_empty(at(&user, "name"));
        const auto red_id = text_or_empty(at(&user, "red_id"));
        const auto sub_title = text_or_empty(at(&user, "sub_title"));
        const auto image = text_or_empty(at(&user, "image"));
        const auto token = text_or_empty(at(&user, "xsec_token"));
        Json who = author(id, name, name, opt(lenient_int(at(&user, "fans"))), nullptr);
        who["red_id"] = red_id;
        who["note_count"] = opt(lenient_int(at(&user, "note_count")));
        who["sub_title"] = sub_title;
        who["avatar"] = image;
        who["xsec_token"] = token;
        Json profile = token.empty() ? Json(nullptr)
                                     : Json(std::string(kXhs) + "/user/profile/" + id + "?xsec_token=" + token +
                                            "&xsec_source=pc_search");
        Json raw{{"id", id},
                 {"name", name},
                 {"red_id", red_id},
                 {"fans", copy_of(at(&user, "fans"))},
                 {"note_count", copy_of(at(&user, "note_count"))},
                 {"sub_title", sub_title},
                 {"image", image},
                 {"xsec_token", token},
                 {"profile_url", std::move(profile)},
                 {"item", user}};
        out.push_back(item("xhs", id, name, std::move(who), nullptr, std::move(raw)));
    }
    return out;
}

Items parse_ig_items(const std::vector<Json>& results, bool users) {
    Items out;
    for (const auto& entry : results) {
        const Json* media = at(&entry, "media");
        const Json* user = at(&entry, "user");
        if (media && !media->is_null()) {
            if (users)
                continue;
            const auto id = text_or_empty(at(media, "id"));
            const auto code = text_or_empty(at(media, "code"));
            const auto permalink = text_or_empty(at(media, "permalink"));
            std::string link = !permalink.empty() ? permalink
                               : !code.empty()    ? std::string(kIg) + "/p/" + code + "/"
                                                  : std::string();
            const Json* owner = media->contains("user") ? at(media, "user") : at(media, "owner");
            std::string owner_id = text_of(at(owner, "id")).value_or(text_or_empty(at(owner, "pk")));
            std::string owner_name = text_of(at(owner, "username")).value_or(text_or_empty(at(owner, "full_name")));
            Json who = author(owner_id, owner_name, text_or_empty(at(owner, "full_name")),
                              opt(int_of(at(owner, "follower_count"))), opt(bool_of(at(owner, "is_verified"))));
            Json raw{{"media_id", id},
                     {"shortcode", code},
                     {"media_type", text_or_empty(at(media, "media_type"))},
                     {"permalink", link},
                     {"like_count", opt(int_of(at(media, "like_count")))},
                     {"comments_count", opt(int_of(at(media, "comments_count")))},
                     {"media", *media}};
            out.push_back(item("ig", id, text_or_empty(at(media, "caption")), std::move(who),
                               text_or_empty(at(media, "timestamp")), std::move(raw)));
        } else if (user && !user->is_null() && users) {
            const auto id = text_or_empty(at(user, "id"));
            const auto username = text_or_empty(at(user, "username"));
            const auto full_name = text_or_empty(at(user, "full_name"));
            Json raw{{"user", *user},
                     {"profile_url", username.empty() ? Json(nullptr) : Json(std::string(kIg) + "/" + username + "/")}};
            out.push_back(item("ig", id, full_name,
                               author(id, username, full_name, opt(int_of(at(user, "follower_count"))),
                                      opt(bool_of(at(user, "is_verified")))),
                               nullptr, std::move(raw)));
        }
    }
    return out;
}

Items parse_dy_user_items(const std::vector<vz::DySearchUser>& users) {
    Items out;
    for (const auto& user : users) {
        Json raw{{"sec_uid", user.secUid},
                 {"short_id", opt(user.shortId)},
                 {"unique_id", opt(user.uniqueId)},
                 {"signature", opt(user.signature)},
                 {"avatar_url", opt(user.avatarUrl)},
                 {"total_favorited", opt(user.totalFavorited)},
                 {"follow_status", opt(user.followStatus)},
                 {"profile_url", user.secUid.empty() ? Json(nullptr) : Json(std::string(kDy) + "/user/" + user.secUid)}};
        out.push_back(item("dy", user.uid, user.nickname,
                           author(user.uid, user.nickname, user.nickname, opt(user.followerCount), nullptr), nullptr,
                           std::move(raw)));
    }
    return out;
}

Items parse_tt_user_items(const std::vector<vz::TtSearchUser>& users) {
    Items out;
    for (const auto& user : users) {
        Json raw{{"sec_uid", user.secUid},
                 {"unique_id", user.uniqueId},
                 {"signature", opt(user.signature)},
                 {"avatar_url", opt(user.avatarUrl)},
                 {"digg_count", opt(user.diggCount)},
                 {"follow_status", opt(user.followStatus)},
                 {"profile_url", user.uniqueId.empty() ? Json(nullptr) : Json(std::string(kTt) + "/@" + user.uniqueId)}};
        out.push_back(item("tt", user.userId, user.nickname,
                           author(user.userId, user.nickname, user.nickname, opt(user.followerCount), nullptr), nullptr,
                           std::move(raw)));
    }
    return out;
}

Items parse_fb_user_items(const std::vector<vz::FbSearchUser>& users) {
    Items out;
    for (const auto& user : users) {
        Json raw{{"username", opt(user.username)},
                 {"avatar_url", opt(user.avatarUrl)},
                 {"is_verified", user.isVerified},
                 {"profile_url", std::string(kFb) + "/" + user.userId}};
        out.push_back(item("fb", user.userId, opt(user.name),
                           author(user.userId, opt(user.username), opt(user.name), nullptr, user.isVerified), nullptr,
                           std::move(raw)));
    }
    return out;
}

std::string authors_truth(const Items& items, std::string_view pointer) {
    auto text_at = [](const Json& value, std::string_view path) {
        try {
            const auto& found = value.at(Json::json_pointer(std::string(path)));
            return found.is_string() ? found.get<std::string>() : std::string();
        } catch (const std::exception&) {
            return std::string();
        }
    };
    std::string out;
    for (const auto& one : items) {
        if (!out.empty())
            out += ',';
        out += text_at(one, "/id") + "|" + text_at(one, pointer) + "|" + text_at(one, "/author/screen_name");
    }
    return out;
}

void log_authors_truth(std::string_view label, const Items& items, std::string_view pointer) {
    module_log.info("[SearchContent] {} authors truth: count={} authors={}", label, items.size(),
                    authors_truth(items, pointer));
}

}  // namespace rudevezivi::search_content_tool
