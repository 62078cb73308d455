#pragma once

#include "services/vorizevovid/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Facebook replies.
namespace rudevezivi::services::vorizevovid {

struct FbFollowResult {
    std::string userId;
    std::optional<std::string> subscribeStatus;
    bool subscribed = false;
    RDZ_REPLY_RECORD(FbFollowResult);
};

struct FbUser {
    std::string userId;
    std::optional<std::string> name;
    std::optional<std::string> username;
    std::optional<std::string> avatarUrl;
    std::optional<std::string> coverUrl;
    std::optional<std::int64_t> followerCount;
    std::optional<std::int64_t> followingCount;
    std::optional<std::string> bio;
    RDZ_REPLY_RECORD(FbUser);
};

struct FbSearchUser {
    std::string userId;
    std::optional<std::string> name;
    std::optional<std::string> username;
    std::optional<std::string> avatarUrl;
    bool isVerified = false;
    RDZ_REPLY_RECORD(FbSearchUser);
};

struct FbUserSearchResult {
    std::vector<FbSearchUser> users;
    std::optional<std::string> cursor;
    bool hasMore = false;
    std::optional<std::string> bsid;
    RDZ_REPLY_RECORD(FbUserSearchResult);
};

struct FbUserVideo {
    std::string postId;
    std::optional<std::string> message;
    std::optional<std::int64_t> creationTime;
    std::optional<std::string> permalinkUrl;
    std::optional<std::string> feedbackId;
    std::optional<std::string> mediaType;
    std::optional<std::int64_t> reactionCount;
    std::optional<std::int64_t> commentCount;
    RDZ_REPLY_RECORD(FbUserVideo);
};

struct FbUserVideosResult {
    std::vector<FbUserVideo> posts;
    std::optional<std::string> cursor;
    bool hasMore = false;
    RDZ_REPLY_RECORD(FbUserVideosResult);
};

struct FbComment {
    std::string id;
    std::string fbid;
    std::string text;
    std::string authorId;
    std::string authorName;
    std::optional<std::string> authorAvatarUrl;
    std::int64_t createdAt = 0;
    std::int64_t likeCount = 0;
    std::int64_t replyCount = 0;
    RDZ_REPLY_RECORD(FbComment);
};

struct FbCommentsPageInfo {
    std::optional<std::string> endCursor;
    bool hasNextPage = false;
    bool hasPreviousPage = false;
    RDZ_REPLY_RECORD(FbCommentsPageInfo);
};

struct FbCommentListResult {
    std::vector<FbComment> comments;
    std::optional<FbCommentsPageInfo> pageInfo;
    std::int64_t totalCount = 0;
    RDZ_REPLY_RECORD(FbCommentListResult);
};

struct FbPostDetail {
    std::optional<std::string> postId;
    std::string mediaId;
    std::optional<std::string> postUrl;
    std::optional<std::string> caption;
    std::optional<std::string> authorId;
    std::optional<std::string> authorName;
    std::optional<std::string> imageUrl;
    std::optional<std::int64_t> imageWidth;
    std::optional<std::int64_t> imageHeight;
    std::optional<std::int64_t> createdAt;
    std::int64_t reactionCount = 0;
    std::int64_t commentCount = 0;
    std::string feedbackId;
    std::vector<FbComment> comments;
    std::optional<FbCommentsPageInfo> commentsPageInfo;
    RDZ_REPLY_RECORD(FbPostDetail);
};

struct FbPostPermalink {
    std::string postId;
    std::optional<std::string> feedbackId;
    std::optional<std::string> caption;
    std::optional<std::string> authorName;
    std::optional<std::string> imageUrl;
    std::optional<std::string> mediaType;
    std::optional<std::string> postUrl;
    RDZ_REPLY_RECORD(FbPostPermalink);
};

// Compact JSON of one post, all eight keys in declaration order (null for no value).
std::string write_fb_user_video(const FbUserVideo& video);

}  // namespace rudevezivi::services::vorizevovid
