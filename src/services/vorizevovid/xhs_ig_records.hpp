#pragma once

#include "services/vorizevovid/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Xiaohongshu and Instagram replies.
namespace rudevezivi::services::vorizevovid {

struct XhsUser {
    std::string user_id;
    std::string nickname;
    std::optional<std::string> image;
    std::optional<std::string> imageb;
    std::optional<std::string> desc;
    std::optional<std::int32_t> gender;
    std::optional<std::string> red_id;
    std::optional<std::string> ip_location;
    std::optional<std::int64_t> fans;
    std::optional<std::int64_t> follows;
    std::optional<std::int64_t> likes;
    bool operator==(const XhsUser&) const = default;
};

struct IgUser {
    std::string userId;  // a JSON string, or a number's decimal text
    std::string username;
    std::optional<std::string> fullName;
    std::optional<std::string> biography;
    std::optional<std::int64_t> followerCount;
    std::optional<std::int64_t> followingCount;
    std::optional<std::int64_t> mediaCount;
    std::optional<bool> isPrivate;
    std::optional<bool> isVerified;
    std::optional<std::string> profilePicUrl;
    static constexpr std::string_view record_name = "IgUser";
    static const std::vector<records::Field<IgUser>>& fields();
    bool operator==(const IgUser&) const = default;
};

struct IgFollowResult {
    bool following = false;
    static constexpr std::string_view record_name = "IgFollowResult";
    static const std::vector<records::Field<IgFollowResult>>& fields();
    bool operator==(const IgFollowResult&) const = default;
};

struct XhsFollowData {
    std::string fstatus;
    static constexpr std::string_view record_name = "XhsFollowData";
    static const std::vector<records::Field<XhsFollowData>>& fields();
    bool operator==(const XhsFollowData&) const = default;
};

struct XhsFollowResult {
    bool success = false;
    std::int64_t code = 0;
    XhsFollowData data;
    static constexpr std::string_view record_name = "XhsFollowResult";
    static const std::vector<records::Field<XhsFollowResult>>& fields();
    bool operator==(const XhsFollowResult&) const = default;
};

// Merges the account-info reply with the user-info reply of the same account.
util::Result<XhsUser> parse_xhs_user_combined(const util::Json& account_info, const util::Json& user_info);
// Raw pages with their cursor; never fail.
std::pair<std::vector<util::Json>, std::optional<std::string>> parse_xhs_published_notes(const util::Json& payload);
std::pair<std::vector<util::Json>, std::optional<std::string>> parse_ig_user_media(const util::Json& payload);

}  // namespace rudevezivi::services::vorizevovid
