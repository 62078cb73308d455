#include "services/vorizevovid/sph_records.hpp"

namespace rudevezivi::services::vorizevovid {

using records::defaulted;
using records::optional;
using records::required;
using util::Json;

RDZ_FIELDS(SphUser, required("userId", &R::userId), optional("username", &R::username),
           optional("displayName", &R::displayName), optional("avatarUrl", &R::avatarUrl),
           optional("feedsCount", &R::feedsCount), optional("fansCount", &R::fansCount),
           optional("signature", &R::signature), optional("coverUrl", &R::coverUrl), optional("raw", &R::raw))
RDZ_FIELDS(SphPostMedia, defaulted("url", &R::url), defaulted("thumbUrl", &R::thumbUrl),
           defaulted("fullThumbUrl", &R::fullThumbUrl), defaulted("mediaType", &R::mediaType),
           defaulted("width", &R::width), defaulted("height", &R::height), defaulted("fileSize", &R::fileSize),
           defaulted("videoPlayLen", &R::videoPlayLen), defaulted("coverUrl", &R::coverUrl),
           defaulted("fullCoverUrl", &R::fullCoverUrl), defaulted("shareCoverUrl", &R::shareCoverUrl),
           defaulted("fullUrl", &R::fullUrl), defaulted("fullWidth", &R::fullWidth),
           defaulted("fullHeight", &R::fullHeight), defaulted("fullFileSize", &R::fullFileSize))
RDZ_FIELDS(SphPostItem, defaulted("objectId", &R::objectId), defaulted("exportId", &R::exportId),
           defaulted("createdAt", &R::createdAt), defaulted("contentType", &R::contentType),
           defaulted("title", &R::title), defaulted("description", &R::description), defaulted("media", &R::media),
           defaulted("coverUrl", &R::coverUrl), defaulted("readCount", &R::readCount),
           defaulted("likeCount", &R::likeCount), defaulted("commentCount", &R::commentCount),
           defaulted("forwardCount", &R::forwardCount), defaulted("favCount", &R::favCount),
           defaulted("yesterdayReadCount", &R::yesterdayReadCount), defaulted("status", &R::status),
           defaulted("visibleType", &R::visibleType), defaulted("flag", &R::flag))
RDZ_FIELDS(SphUserVideosResult, defaulted("items", &R::items), defaulted("totalCount", &R::totalCount),
           defaulted("page", &R::page), defaulted("hasMore", &R::hasMore), optional("cursor", &R::cursor))
RDZ_FIELDS(SphCommentReply, defaulted("commentId", &R::commentId), optional("nickname", &R::nickname),
           defaulted("content", &R::content), optional("avatarUrl", &R::avatarUrl),
           defaulted("createdAt", &R::createdAt), defaulted("likeCount", &R::likeCount),
           defaulted("liked", &R::liked), defaulted("isAuthor", &R::isAuthor),
           defaulted("authorLiked", &R::authorLiked), defaulted("toped", &R::toped),
           defaulted("replyCommentId", &R::replyCommentId), optional("replyNickname", &R::replyNickname),
           defaulted("replyContent", &R::replyContent))
RDZ_FIELDS(SphCommentItem, defaulted("commentId", &R::commentId), optional("nickname", &R::nickname),
           defaulted("content", &R::content), optional("avatarUrl", &R::avatarUrl),
           defaulted("createdAt", &R::createdAt), defaulted("likeCount", &R::likeCount),
           defaulted("liked", &R::liked), defaulted("isAuthor", &R::isAuthor),
           defaulted("authorLiked", &R::authorLiked), defaulted("toped", &R::toped), defaulted("replies", &R::replies))
RDZ_FIELDS(SphCommentsResult, defaulted("comments", &R::comments), defaulted("totalCount", &R::totalCount),
           defaulted("hasMore", &R::hasMore), defaulted("cursor", &R::cursor))
RDZ_FIELDS(SphPublishCommentResult, defaulted("commentId", &R::commentId), defaulted("clientId", &R::clientId),
           defaulted("createdAt", &R::createdAt))
RDZ_FIELDS(SphPublishResult, defaulted("clipKey", &R::clipKey), defaulted("draftId", &R::draftId),
           defaulted("url", &R::url), defaulted("objectId", &R::objectId))
RDZ_FIELDS(SphImagePublishResult, defaulted("objectId", &R::objectId), optional("confirmed", &R::confirmed))

namespace {
Json media_json(const SphPostMedia& m) {
    Json out = Json::object();
    out["url"] = m.url;
    out["thumbUrl"] = m.thumbUrl;
    out["fullThumbUrl"] = m.fullThumbUrl;
    out["mediaType"] = m.mediaType;
    out["width"] = m.width;
    out["height"] = m.height;
    out["fileSize"] = m.fileSize;
    out["videoPlayLen"] = m.videoPlayLen;
    out["coverUrl"] = m.coverUrl;
    out["fullCoverUrl"] = m.fullCoverUrl;
    out["shareCoverUrl"] = m.shareCoverUrl;
    out["fullUrl"] = m.fullUrl;
    out["fullWidth"] = m.fullWidth;
    out["fullHeight"] = m.fullHeight;
    out["fullFileSize"] = m.fullFileSize;
    return out;
}
}  // namespace

std::string write_sph_post_item(const SphPostItem& p) {
    Json media = Json::array();
    for (const auto& m : p.media)
        media.push_back(media_json(m));
    Json out = Json::object();
    out["objectId"] = p.objectId;
    out["exportId"] = p.exportId;
    out["createdAt"] = p.createdAt;
    out["contentType"] = p.contentType;
    out["title"] = p.title;
    out["description"] = p.description;
    out["media"] = std::move(media);
    out["coverUrl"] = p.coverUrl;
    out["readCount"] = p.readCount;
    out["likeCount"] = p.likeCount;
    out["commentCount"] = p.commentCount;
    out["forwardCount"] = p.forwardCount;
    out["favCount"] = p.favCount;
    out["yesterdayReadCount"] = p.yesterdayReadCount;
    out["status"] = p.status;
    out["visibleType"] = p.visibleType;
    out["flag"] = p.flag;
    return records::compact(out);
}

}  // namespace rudevezivi::services::vorizevovid
