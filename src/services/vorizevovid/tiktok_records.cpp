#include "services/vorizevovid/tiktok_records.hpp"

namespace rudevezivi::services::vorizevovid {

using records::defaulted;
using records::optional;
using records::required;
using util::Json;

RDZ_FIELDS(TtCommentUser, required("userId", &R::userId), required("uniqueId", &R::uniqueId),
           required("nickname", &R::nickname), optional("avatarUrl", &R::avatarUrl))
RDZ_FIELDS(TtComment, required("cid", &R::cid), required("awemeId", &R::awemeId), required("text", &R::text),
           required("createTime", &R::createTime), required("diggCount", &R::diggCount),
           required("replyCommentTotal", &R::replyCommentTotal), optional("status", &R::status),
           optional("noShow", &R::noShow), required("user", &R::user))
RDZ_FIELDS(TtCommentListResult, required("comments", &R::comments), required("cursor", &R::cursor),
           required("hasMore", &R::hasMore), required("total", &R::total))
RDZ_FIELDS(TtUserVideoStats, defaulted("diggCount", &R::diggCount), defaulted("commentCount", &R::commentCount),
           defaulted("shareCount", &R::shareCount), defaulted("playCount", &R::playCount),
           defaulted("collectCount", &R::collectCount))
RDZ_FIELDS(TtUserVideo, required("itemId", &R::itemId), defaulted("desc", &R::desc),
           defaulted("createTime", &R::createTime), optional("coverUrl", &R::coverUrl),
           defaulted("isPicWord", &R::isPicWord), defaulted("imageUrls", &R::imageUrls), defaulted("stats", &R::stats))
RDZ_FIELDS(TtOwnVideosResult, required("works", &R::works), optional("nextCursor", &R::nextCursor),
           defaulted("hasMore", &R::hasMore))
RDZ_FIELDS(TtFollowResult, optional("followStatus", &R::followStatus), optional("followerStatus", &R::followerStatus),
           required("statusCode", &R::statusCode), required("statusMsg", &R::statusMsg))
RDZ_FIELDS(TtSearchUser, required("userId", &R::userId), required("secUid", &R::secUid),
           required("uniqueId", &R::uniqueId), required("nickname", &R::nickname), optional("avatarUrl", &R::avatarUrl),
           optional("signature", &R::signature), optional("followerCount", &R::followerCount),
           optional("diggCount", &R::diggCount), optional("followStatus", &R::followStatus))
RDZ_FIELDS(TtUserSearchResult, required("users", &R::users), required("cursor", &R::cursor),
           required("hasMore", &R::hasMore), required("searchId", &R::searchId))
RDZ_FIELDS(TtUser, required("userId", &R::userId), required("secUid", &R::secUid), required("uniqueId", &R::uniqueId),
           required("nickname", &R::nickname), optional("avatarUrl", &R::avatarUrl),
           optional("signature", &R::signature), required("verified", &R::verified),
           required("privateAccount", &R::privateAccount), optional("followerCount", &R::followerCount),
           optional("followingCount", &R::followingCount), optional("diggCount", &R::diggCount),
           optional("videoCount", &R::videoCount), optional("friendCount", &R::friendCount))

std::string write_tt_user_video(const TtUserVideo& v) {
    Json stats = Json::object();
    stats["diggCount"] = v.stats.diggCount;
    stats["commentCount"] = v.stats.commentCount;
    stats["shareCount"] = v.stats.shareCount;
    stats["playCount"] = v.stats.playCount;
    stats["collectCount"] = v.stats.collectCount;
    Json out = Json::object();
    out["itemId"] = v.itemId;
    out["desc"] = v.desc;
    out["createTime"] = v.createTime;
    out["coverUrl"] = records::optional_json(v.coverUrl);
    out["isPicWord"] = v.isPicWord;
    out["imageUrls"] = Json(v.imageUrls);
    out["stats"] = std::move(stats);
    return records::compact(out);
}

}  // namespace rudevezivi::services::vorizevovid
