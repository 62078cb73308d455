#include "services/vorizevovid/facebook_records.hpp"

namespace rudevezivi::services::vorizevovid {

using records::defaulted;
using records::optional;
using records::required;
using util::Json;

RDZ_FIELDS(FbFollowResult, required("userId", &R::userId), optional("subscribeStatus", &R::subscribeStatus),
           defaulted("subscribed", &R::subscribed))
RDZ_FIELDS(FbUser, required("userId", &R::userId), optional("name", &R::name), optional("username", &R::username),
           optional("avatarUrl", &R::avatarUrl), optional("coverUrl", &R::coverUrl),
           optional("followerCount", &R::followerCount), optional("followingCount", &R::followingCount),
           optional("bio", &R::bio))
RDZ_FIELDS(FbSearchUser, required("userId", &R::userId), optional("name", &R::name),
           optional("username", &R::username), optional("avatarUrl", &R::avatarUrl),
           defaulted("isVerified", &R::isVerified))
RDZ_FIELDS(FbUserSearchResult, required("users", &R::users), optional("cursor", &R::cursor),
           defaulted("hasMore", &R::hasMore), optional("bsid", &R::bsid))
RDZ_FIELDS(FbUserVideo, required("postId", &R::postId), optional("message", &R::message),
           optional("creationTime", &R::creationTime), optional("permalinkUrl", &R::permalinkUrl),
           optional("feedbackId", &R::feedbackId), optional("mediaType", &R::mediaType),
           optional("reactionCount", &R::reactionCount), optional("commentCount", &R::commentCount))
RDZ_FIELDS(FbUserVideosResult, required("posts", &R::posts), optional("cursor", &R::cursor),
           defaulted("hasMore", &R::hasMore))
RDZ_FIELDS(FbComment, required("id", &R::id), defaulted("fbid", &R::fbid), defaulted("text", &R::text),
           defaulted("authorId", &R::authorId), defaulted("authorName", &R::authorName),
           optional("authorAvatarUrl", &R::authorAvatarUrl), defaulted("createdAt", &R::createdAt),
           defaulted("likeCount", &R::likeCount), defaulted("replyCount", &R::replyCount))
RDZ_FIELDS(FbCommentsPageInfo, optional("endCursor", &R::endCursor), defaulted("hasNextPage", &R::hasNextPage),
           defaulted("hasPreviousPage", &R::hasPreviousPage))
RDZ_FIELDS(FbCommentListResult, required("comments", &R::comments), optional("pageInfo", &R::pageInfo),
           defaulted("totalCount", &R::totalCount))
RDZ_FIELDS(FbPostDetail, optional("postId", &R::postId), required("mediaId", &R::mediaId),
           optional("postUrl", &R::postUrl), optional("caption", &R::caption), optional("authorId", &R::authorId),
           optional("authorName", &R::authorName), optional("imageUrl", &R::imageUrl),
           optional("imageWidth", &R::imageWidth), optional("imageHeight", &R::imageHeight),
           optional("createdAt", &R::createdAt), defaulted("reactionCount", &R::reactionCount),
           defaulted("commentCount", &R::commentCount), required("feedbackId", &R::feedbackId),
           defaulted("comments", &R::comments), optional("commentsPageInfo", &R::commentsPageInfo))
RDZ_FIELDS(FbPostPermalink, required("postId", &R::postId), optional("feedbackId", &R::feedbackId),
           optional("caption", &R::caption), optional("authorName", &R::authorName),
           optional("imageUrl", &R::imageUrl), optional("mediaType", &R::mediaType), optional("postUrl", &R::postUrl))

std::string write_fb_user_video(const FbUserVideo& v) {
    Json out = Json::object();
    out["postId"] = v.postId;
    out["message"] = records::optional_json(v.message);
    out["creationTime"] = records::optional_json(v.creationTime);
    out["permalinkUrl"] = records::optional_json(v.permalinkUrl);
    out["feedbackId"] = records::optional_json(v.feedbackId);
    out["mediaType"] = records::optional_json(v.mediaType);
    out["reactionCount"] = records::optional_json(v.reactionCount);
    out["commentCount"] = records::optional_json(v.commentCount);
    return records::compact(out);
}

}  // namespace rudevezivi::services::vorizevovid
