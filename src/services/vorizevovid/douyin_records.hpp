#pragma once

#include "services/vorizevovid/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Douyin replies.
namespace rudevezivi::services::vorizevovid {

struct DySearchUser {
    std::string uid;
    std::string secUid;
    std::optional<std::string> shortId;
    std::string nickname;
    std::optional<std::string> uniqueId;
    std::optional<std::string> signature;
    std::optional<std::string> avatarUrl;
    std::optional<std::int64_t> followerCount;
    std::optional<std::int64_t> totalFavorited;
    std::optional<std::int64_t> followStatus;
    RDZ_REPLY_RECORD(DySearchUser);
};

struct DyUser {
    std::string uid;
    std::string secUid;
    std::string nickname;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> desc;
    std::optional<std::string> ipLocation;
    std::optional<std::int64_t> fansCount;
    std::optional<std::int64_t> followsCount;
    std::optional<std::int64_t> likeCount;
    RDZ_REPLY_RECORD(DyUser);
};

struct DyCommentUser {
    std::string uid;
    std::string secUid;
    std::string nickname;
    std::optional<std::string> avatarUrl;
    RDZ_REPLY_RECORD(DyCommentUser);
};

struct DyComment {
    std::string cid;
    std::string text;
    std::string awemeId;
    std::int64_t createTime = 0;
    std::int64_t diggCount = 0;
    std::int64_t replyCommentTotal = 0;
    std::optional<std::string> ipLabel;
    std::string replyId;
    std::int64_t rank = 0;
    DyCommentUser user;
    RDZ_REPLY_RECORD(DyComment);
};

struct DyAwemeDetail {
    std::string awemeId;
    std::string desc;
    std::int64_t duration = 0;
    std::int64_t createTime = 0;
    std::optional<std::int64_t> commentCount;
    std::optional<std::int64_t> diggCount;
    std::optional<std::int64_t> shareCount;
    std::optional<std::int64_t> collectCount;
    std::string authorUid;
    std::string authorNickname;
    std::string authorSecUid;
    std::optional<std::string> authorAvatarUrl;
    std::optional<std::string> playAddr;
    std::optional<std::string> coverUrl;
    std::optional<std::string> articleMarkdown;
    RDZ_REPLY_RECORD(DyAwemeDetail);
};

struct DyOwnWorkStatistics {
    std::int64_t commentCount = 0;
    std::int64_t diggCount = 0;
    std::int64_t collectCount = 0;
    std::int64_t playCount = 0;
    std::int64_t shareCount = 0;
    RDZ_REPLY_RECORD(DyOwnWorkStatistics);
};

struct DyOwnWork {
    std::string awemeId;
    std::string itemId;
    std::int64_t awemeType = 0;
    bool isPicWord = false;
    std::int64_t createTime = 0;
    std::string desc;
    std::string itemTitle;
    std::int64_t duration = 0;
    std::optional<std::string> coverUrl;
    std::vector<std::string> imageUrls;
    DyOwnWorkStatistics statistics;
    std::int64_t statusValue = 0;
    bool isPrivate = false;
    RDZ_REPLY_RECORD(DyOwnWork);
};

struct DyUserSearchResult {
    std::vector<DySearchUser> users;
    std::int64_t cursor = 0;
    bool hasMore = false;
    RDZ_REPLY_RECORD(DyUserSearchResult);
};

struct DyCommentListResult {
    std::vector<DyComment> comments;
    std::int64_t cursor = 0;
    bool hasMore = false;
    std::int64_t total = 0;
    RDZ_REPLY_RECORD(DyCommentListResult);
};

struct DyOwnWorksResult {
    std::vector<DyOwnWork> works;
    std::string nextCursor;
    bool hasMore = false;
    std::optional<std::int64_t> total;
    RDZ_REPLY_RECORD(DyOwnWorksResult);
};

struct DyFollowResult {
    std::int64_t followType = 0;
    std::int64_t followStatus = 0;
    RDZ_REPLY_RECORD(DyFollowResult);
};

// Compact JSON of one own work, every key in declaration order.
std::string write_dy_own_work(const DyOwnWork& work);

}  // namespace rudevezivi::services::vorizevovid
