#include "services/vorizevovid/xhs_ig_records.hpp"

#include "services/session_constraints.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <map>

namespace rudevezivi::services::vorizevovid {

using records::count_at;
using records::member;
using records::path;
using records::text_at;
using session_constraints::process_msg;
using util::Json;

const std::vector<records::Field<IgUser>>& IgUser::fields() {
    static const std::vector<records::Field<IgUser>> f{
        {"userId", true, [](const Json& v, IgUser& r) { return records::read_string_or_number(v, r.userId); }},
        records::required("username", &IgUser::username),
        records::optional("fullName", &IgUser::fullName),
        records::optional("biography", &IgUser::biography),
        records::optional("followerCount", &IgUser::followerCount),
        records::optional("followingCount", &IgUser::followingCount),
        records::optional("mediaCount", &IgUser::mediaCount),
        records::optional("isPrivate", &IgUser::isPrivate),
        records::optional("isVerified", &IgUser::isVerified),
        records::optional("profilePicUrl", &IgUser::profilePicUrl)};
    return f;
}

const std::vector<records::Field<IgFollowResult>>& IgFollowResult::fields() {
    static const std::vector<records::Field<IgFollowResult>> f{records::defaulted("following", &IgFollowResult::following)};
    return f;
}

const std::vector<records::Field<XhsFollowData>>& XhsFollowData::fields() {
    static const std::vector<records::Field<XhsFollowData>> f{records::defaulted("fstatus", &XhsFollowData::fstatus)};
    return f;
}

const std::vector<records::Field<XhsFollowResult>>& XhsFollowResult::fields() {
    static const std::vector<records::Field<XhsFollowResult>> f{records::defaulted("success", &XhsFollowResult::success),
                                                                 records::defaulted("code", &XhsFollowResult::code),
                                                                 records::defaulted("data", &XhsFollowResult::data)};
    return f;
}

namespace {

std::string optional_debug(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : "None";
}
template <class T>
std::string optional_debug(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace

util::Result<XhsUser> parse_xhs_user_combined(const Json& account_info, const Json& user_info) {
    const Json* a = member(&account_info, "data");
    if (!a)
        return util::fail(process_msg("找不到账号数据字段", "Unable to find the account data field"));
    static const Json empty_object = Json::object();
    const Json* u = member(&user_info, "data");
    if (!u)
        u = &empty_object;

    std::map<std::string, std::int64_t> interactions;
    if (const Json* list = member(u, "interactions"); list && list->is_array()) {
        for (const auto& element : *list) {
            auto type = text_at(member(&element, "type"));
            if (!type)
                continue;
            const Json* count = member(&element, "count");
            std::optional<std::int64_t> value;
            if (count && count->is_string() && !count->get<std::string>().empty())
                value = records::parse_decimal(count->get<std::string>());
            else if (count && count->is_number())
                value = count_at(count);
            if (!value)
                continue;
            interactions[*type] = *value;
        }
    }
    if (spdlog::should_log(spdlog::level::info)) {
        std::string map_text;
        for (const auto& [type, count] : interactions)
            map_text += fmt::format("{}\"{}\": {}", map_text.empty() ? "" : ", ", type, count);
        spdlog::info("[VorizEvovidClient] Parsed interactions: {{{}}}", map_text);
    }

    XhsUser user;
    user.ip_location = text_at(path(u, {"basic_info", "ip_location"}));
    if (!user.ip_location)
        user.ip_location = text_at(member(a, "ip_location"));
    auto user_id = text_at(member(a, "user_id"));
    if (!user_id)
        return util::fail(process_msg("缺少 user_id", "Missing user_id"));
    user.user_id = std::move(*user_id);
    user.nickname = text_at(member(a, "nickname")).value_or("");
    user.image = text_at(member(a, "image"));
    user.imageb = text_at(member(a, "imageb"));
    user.desc = text_at(member(a, "desc"));
    if (auto gender = count_at(member(a, "gender")))
        user.gender = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*gender)));
    user.red_id = text_at(member(a, "red_id"));
    auto entry = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = interactions.find(key);
        return it == interactions.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    };
    user.fans = entry("fans");
    user.follows = entry("follows");
    user.likes = entry("interaction");
    if (spdlog::should_log(spdlog::level::info))
        spdlog::info("[VorizEvovidClient] Combined XHS user: user_id={}, nickname={}, red_id={}, fans={}, follows={}, "
                     "likes={}, desc={}",
                     user.user_id, user.nickname, optional_debug(user.red_id), optional_debug(user.fans),
                     optional_debug(user.follows), optional_debug(user.likes), optional_debug(user.desc));
    return user;
}

std::pair<std::vector<Json>, std::optional<std::string>> parse_xhs_published_notes(const Json& payload) {
    std::vector<Json> notes;
    const Json* d = member(&payload, "data");
    if (!d)
        return {std::move(notes), std::nullopt};
    if (const Json* list = member(d, "notes"); list && list->is_array())
        notes.assign(list->begin(), list->end());
    std::optional<std::string> cursor;
    if (auto page = count_at(member(d, "page")); page && *page >= 0)
        cursor = std::to_string(*page);
    return {std::move(notes), std::move(cursor)};
}

std::pair<std::vector<Json>, std::optional<std::string>> parse_ig_user_media(const Json& payload) {
    std::vector<Json> items;
    if (const Json* list = member(&payload, "items"); list && list->is_array())
        items.assign(list->begin(), list->end());
    std::optional<std::string> cursor;
    const Json* has_next = path(&payload, {"pageInfo", "hasNextPage"});
    auto end = text_at(path(&payload, {"pageInfo", "endCursor"}));
    if (has_next && has_next->is_boolean() && has_next->get<bool>() && end && !end->empty())
        cursor = std::move(end);
    return {std::move(items), std::move(cursor)};
}

}  // namespace rudevezivi::services::vorizevovid
