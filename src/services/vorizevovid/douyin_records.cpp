#include "services/vorizevovid/douyin_records.hpp"

namespace rudevezivi::services::vorizevovid {

using records::defaulted;
using records::optional;
using records::required;
using util::Json;

RDZ_FIELDS(DySearchUser, required("uid", &R::uid), required("secUid", &R::secUid), optional("shortId", &R::shortId),
           required("nickname", &R::nickname), optional("uniqueId", &R::uniqueId), optional("signature", &R::signature),
           optional("avatarUrl", &R::avatarUrl), optional("followerCount", &R::followerCount),
           optional("totalFavorited", &R::totalFavorited), optional("followStatus", &R::followStatus))
RDZ_FIELDS(DyUser, required("uid", &R::uid), required("secUid", &R::secUid), required("nickname", &R::nickname),
           optional("avatarUrl", &R::avatarUrl), optional("desc", &R::desc), optional("ipLocation", &R::ipLocation),
           optional("fansCount", &R::fansCount), optional("followsCount", &R::followsCount),
           optional("likeCount", &R::likeCount))
RDZ_FIELDS(DyCommentUser, required("uid", &R::uid), required("secUid", &R::secUid), required("nickname", &R::nickname),
           optional("avatarUrl", &R::avatarUrl))
RDZ_FIELDS(DyComment, required("cid", &R::cid), required("text", &R::text), required("awemeId", &R::awemeId),
           required("createTime", &R::createTime), required("diggCount", &R::diggCount),
           required("replyCommentTotal", &R::replyCommentTotal), optional("ipLabel", &R::ipLabel),
           required("replyId", &R::replyId), required("rank", &R::rank), required("user", &R::user))
RDZ_FIELDS(DyAwemeDetail, required("awemeId", &R::awemeId), required("desc", &R::desc),
           required("duration", &R::duration), required("createTime", &R::createTime),
           optional("commentCount", &R::commentCount), optional("diggCount", &R::diggCount),
           optional("shareCount", &R::shareCount), optional("collectCount", &R::collectCount),
           required("authorUid", &R::authorUid), required("authorNickname", &R::authorNickname),
           required("authorSecUid", &R::authorSecUid), optional("authorAvatarUrl", &R::authorAvatarUrl),
           optional("playAddr", &R::playAddr), optional("coverUrl", &R::coverUrl),
           optional("articleMarkdown", &R::articleMarkdown))
RDZ_FIELDS(DyOwnWorkStatistics, required("commentCount", &R::commentCount), required("diggCount", &R::diggCount),
           required("collectCount", &R::collectCount), required("playCount", &R::playCount),
           required("shareCount", &R::shareCount))
RDZ_FIELDS(DyOwnWork, required("awemeId", &R::awemeId), required("itemId", &R::itemId),
           required("awemeType", &R::awemeType), required("isPicWord", &R::isPicWord),
           required("createTime", &R::createTime), required("desc", &R::desc), required("itemTitle", &R::itemTitle),
           required("duration", &R::duration), optional("coverUrl", &R::coverUrl),
           defaulted("imageUrls", &R::imageUrls), required("statistics", &R::statistics),
           required("statusValue", &R::statusValue), required("isPrivate", &R::isPrivate))
RDZ_FIELDS(DyUserSearchResult, required("users", &R::users), required("cursor", &R::cursor),
           required("hasMore", &R::hasMore))
RDZ_FIELDS(DyCommentListResult, required("comments", &R::comments), required("cursor", &R::cursor),
           required("hasMore", &R::hasMore), required("total", &R::total))
RDZ_FIELDS(DyOwnWorksResult, required("works", &R::works), required("nextCursor", &R::nextCursor),
           required("hasMore", &R::hasMore), optional("total", &R::total))
RDZ_FIELDS(DyFollowResult, required("followType", &R::followType), required("followStatus", &R::followStatus))

std::string write_dy_own_work(const DyOwnWork& w) {
    Json stats = Json::object();
    stats["commentCount"] = w.statistics.commentCount;
    stats["diggCount"] = w.statistics.diggCount;
    stats["collectCount"] = w.statistics.collectCount;
    stats["playCount"] = w.statistics.playCount;
    stats["shareCount"] = w.statistics.shareCount;
    Json out = Json::object();
    out["awemeId"] = w.awemeId;
    out["itemId"] = w.itemId;
    out["awemeType"] = w.awemeType;
    out["isPicWord"] = w.isPicWord;
    out["createTime"] = w.createTime;
    out["desc"] = w.desc;
    out["itemTitle"] = w.itemTitle;
    out["duration"] = w.duration;
    out["coverUrl"] = records::optional_json(w.coverUrl);
    out["imageUrls"] = Json(w.imageUrls);
    out["statistics"] = std::move(stats);
    out["statusValue"] = w.statusValue;
    out["isPrivate"] = w.isPrivate;
    return records::compact(out);
}

}  // namespace rudevezivi::services::vorizevovid
