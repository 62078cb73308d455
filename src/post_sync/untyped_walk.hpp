#pragma once

#include "post_sync/post_sync.hpp"
#include "util/log_target.hpp"

// The batch walk of the readers whose replies are read as untyped JSON (X, Xiaohongshu, Instagram):
// no time window, the reply's cursor passed on whatever the stop reason.
namespace rudevezivi::post_sync::detail {

template <class Convert>
void walk_items(PostFetchResult& result, const std::vector<util::Json>& items, std::int64_t max,
                const char* id_name, const util::LogTarget& log, const char* tag, Convert&& convert) {
    const auto now = now_text();
    for (const auto& item : items) {
        if (static_cast<std::int64_t>(result.posts.size()) >= max) {
            result.stop_reason = per_run_limit(max);
            break;
        }
        auto row = convert(item, now);
        if (!row) {
            log.debug("{} skip entry without {}", tag, id_name);
            continue;
        }
        log.debug("{} post_id={} posted_at={} likes={} comments={} views={} media={} content_len={}", tag,
                  row->platform_post_id, opt(row->posted_at), row->like_count, row->comment_count, row->view_count,
                  opt(row->media_urls), row->content ? row->content->size() : 0);
        result.posts.push_back(std::move(*row));
    }
    if (!result.stop_reason && static_cast<std::int64_t>(result.posts.size()) >= max)
        result.stop_reason = per_run_limit(max);
}

}  // namespace rudevezivi::post_sync::detail
