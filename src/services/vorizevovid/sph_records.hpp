#pragma once

#include "services/vorizevovid/record_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// WeChat Channels replies.
namespace rudevezivi::services::vorizevovid {

struct SphUser {
    std::string userId;
    std::optional<std::string> username;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarUrl;
    std::optional<std::int64_t> feedsCount;
    std::optional<std::int64_t> fansCount;
    std::optional<std::string> signature;
    std::optional<std::string> coverUrl;
    std::optional<util::Json> raw;
    RDZ_REPLY_RECORD(SphUser);
};

struct SphPostMedia {
    std::string url;
    std::string thumbUrl;
    std::string fullThumbUrl;
    std::int64_t mediaType = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string fileSize;
    std::int64_t videoPlayLen = 0;
    std::string coverUrl;
    std::string fullCoverUrl;
    std::string shareCoverUrl;
    std::string fullUrl;
    std::int64_t fullWidth = 0;
    std::int64_t fullHeight = 0;
    std::string fullFileSize;
    RDZ_REPLY_RECORD(SphPostMedia);
};

struct SphPostItem {
    std::string objectId;
    std::string exportId;
    std::int64_t createdAt = 0;
    std::int64_t contentType = 0;
    std::string title;
    std::string description;
    std::vector<SphPostMedia> media;
    std::string coverUrl;
    std::int64_t readCount = 0;
    std::int64_t likeCount = 0;
    std::int64_t commentCount = 0;
    std::int64_t forwardCount = 0;
    std::int64_t favCount = 0;
    std::int64_t yesterdayReadCount = 0;
    std::int64_t status = 0;
    std::int64_t visibleType = 0;
    std::int64_t flag = 0;
    RDZ_REPLY_RECORD(SphPostItem);
};

struct SphUserVideosResult {
    std::vector<SphPostItem> items;
    std::int64_t totalCount = 0;
    std::int64_t page = 0;
    bool hasMore = false;
    std::optional<std::string> cursor;
    RDZ_REPLY_RECORD(SphUserVideosResult);
};

struct SphCommentReply {
    std::string commentId;
    std::optional<std::string> nickname;
    std::string content;
    std::optional<std::string> avatarUrl;
    std::int64_t createdAt = 0;
    std::int64_t likeCount = 0;
    bool liked = false;
    bool isAuthor = false;
    bool authorLiked = false;
    bool toped = false;
    std::string replyCommentId;
    std::optional<std::string> replyNickname;
    std::string replyContent;
    RDZ_REPLY_RECORD(SphCommentReply);
};

struct SphCommentItem {
    std::string commentId;
    std::optional<std::string> nickname;
    std::string content;
    std::optional<std::string> avatarUrl;
    std::int64_t createdAt = 0;
    std::int64_t likeCount = 0;
    bool liked = false;
    bool isAuthor = false;
    bool authorLiked = false;
    bool toped = false;
    std::vector<SphCommentReply> replies;
    RDZ_REPLY_RECORD(SphCommentItem);
};

struct SphCommentsResult {
    std::vector<SphCommentItem> comments;
    std::int64_t totalCount = 0;
    bool hasMore = false;
    std::string cursor;
    RDZ_REPLY_RECORD(SphCommentsResult);
};

struct SphPublishCommentResult {
    std::string commentId;
    std::string clientId;
    std::int64_t createdAt = 0;
    RDZ_REPLY_RECORD(SphPublishCommentResult);
};

struct SphPublishResult {
    std::string clipKey;
    std::string draftId;
    std::string url;
    std::string objectId;
    RDZ_REPLY_RECORD(SphPublishResult);
};

struct SphImagePublishResult {
    std::string objectId;
    std::optional<bool> confirmed;
    RDZ_REPLY_RECORD(SphImagePublishResult);
};

// Compact JSON of one post with its media, every key in declaration order.
std::string write_sph_post_item(const SphPostItem& item);

}  // namespace rudevezivi::services::vorizevovid
