#pragma once

#include "services/vorizevovid/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// TikTok replies.
namespace rudevezivi::services::vorizevovid {

struct TtCommentUser {
    std::string userId;
    std::string uniqueId;
    std::string nickname;
    std::optional<std::string> avatarUrl;
    RDZ_REPLY_RECORD(TtCommentUser);
};

struct TtComment {
    std::string cid;
    std::string awemeId;
    std::string text;
    std::int64_t createTime = 0;
    std::int64_t diggCount = 0;
    std::int64_t replyCommentTotal = 0;
    std::optional<std::int64_t> status;
    std::optional<bool> noShow;
    TtCommentUser user;
    RDZ_REPLY_RECORD(TtComment);
};

struct TtCommentListResult {
    std::vector<TtComment> comments;
    std::int64_t cursor = 0;
    bool hasMore = false;
    std::int64_t total = 0;
    RDZ_REPLY_RECORD(TtCommentListResult);
};

struct TtUserVideoStats {
    std::int64_t diggCount = 0;
    std::int64_t commentCount = 0;
    std::int64_t shareCount = 0;
    std::int64_t playCount = 0;
    std::int64_t collectCount = 0;
    RDZ_REPLY_RECORD(TtUserVideoStats);
};

struct TtUserVideo {
    std::string itemId;
    std::string desc;
    std::int64_t createTime = 0;
    std::optional<std::string> coverUrl;
    bool isPicWord = false;
    std::vector<std::string> imageUrls;
    TtUserVideoStats stats;
    RDZ_REPLY_RECORD(TtUserVideo);
};

struct TtOwnVideosResult {
    std::vector<TtUserVideo> works;
    std::optional<std::string> nextCursor;
    bool hasMore = false;
    RDZ_REPLY_RECORD(TtOwnVideosResult);
};

struct TtFollowResult {
    std::optional<std::int64_t> followStatus;
    std::optional<std::int64_t> followerStatus;
    std::int64_t statusCode = 0;
    std::string statusMsg;
    RDZ_REPLY_RECORD(TtFollowResult);
};

struct TtSearchUser {
    std::string userId;
    std::string secUid;
    std::string uniqueId;
    std::string nickname;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> signature;
    std::optional<std::int64_t> followerCount;
    std::optional<std::int64_t> diggCount;
    std::optional<std::int64_t> followStatus;
    RDZ_REPLY_RECORD(TtSearchUser);
};

struct TtUserSearchResult {
    std::vector<TtSearchUser> users;
    std::int64_t cursor = 0;
    bool hasMore = false;
    std::string searchId;
    RDZ_REPLY_RECORD(TtUserSearchResult);
};

struct TtUser {
    std::string userId;
    std::string secUid;
    std::string uniqueId;
    std::string nickname;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> signature;
    bool verified = false;
    bool privateAccount = false;
    std::optional<std::int64_t> followerCount;
    std::optional<std::int64_t> followingCount;
    std::optional<std::int64_t> diggCount;
    std::optional<std::int64_t> videoCount;
    std::optional<std::int64_t> friendCount;
    RDZ_REPLY_RECORD(TtUser);
};

// Compact JSON of one own video, every key in declaration order.
std::string write_tt_user_video(const TtUserVideo& video);

}  // namespace rudevezivi::services::vorizevovid
