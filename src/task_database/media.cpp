#include "task_database/database_impl.hpp"
#include "task_database/localized.hpp"
#include "util/time.hpp"

namespace rudevezivi::task_database {
namespace {

using detail::guarded;
using util::Json;

constexpr const char* media_columns =
    "id, entry, type, source_text, title, status, provider, model, output_path, error, progress, metadata, "
    "created_at, updated_at";

MediaRecord map_media_row(SQLite::Statement& row) {
    using namespace detail;
    MediaRecord r;
    r.id = text(row.getColumn(0));
    r.entry = text(row.getColumn(1));
    r.type = text(row.getColumn(2));
    r.source_text = text(row.getColumn(3));
    r.title = opt_text(row.getColumn(4));
    r.status = text(row.getColumn(5));
    r.provider = opt_text(row.getColumn(6));
    r.model = opt_text(row.getColumn(7));
    r.output_path = opt_text(row.getColumn(8));
    r.error = opt_text(row.getColumn(9));
    r.progress = real(row.getColumn(10));
    if (auto metadata = opt_text(row.getColumn(11)); metadata && !util::json_depth_overflow(*metadata)) {
        auto parsed = Json::parse(*metadata, nullptr, false);
        if (!parsed.is_discarded())
            r.metadata = std::move(parsed);
    }
    r.created_at = integer(row.getColumn(12));
    r.updated_at = integer(row.getColumn(13));
    return r;
}

std::string metadata_text(const Json& metadata) {
    try {
        return metadata.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& error) {
        throw detail::ConversionError(error.what());
    }
}

// A batch row: metadata parses as an object whose "stage" is the string "video".
std::optional<Json> batch_metadata(const std::string& text) {
    if (util::json_depth_overflow(text))
        return std::nullopt;
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto stage = parsed.find("stage");
    if (stage == parsed.end() || !stage->is_string() || stage->get<std::string>() != "video")
        return std::nullopt;
    return parsed;
}

bool string_member_equals(const Json& object, const char* member, std::string_view value) {
    auto it = object.find(member);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::vector<MediaRefRaw> read_refs(SQLite::Statement& query) {
    std::vector<MediaRefRaw> out;
    while (query.executeStep())
        out.push_back(MediaRefRaw{detail::text(query.getColumn(0)), detail::opt_text(query.getColumn(1)),
                                  detail::opt_text(query.getColumn(2))});
    return out;
}

std::int64_t cancel_rows(SQLite::Database& db, const std::vector<std::string>& ids, std::string_view error) {
    const auto now = util::now_seconds();
    SQLite::Statement update(db, "UPDATE media_generations SET status = 'cancelled', error = ?1, updated_at = ?2 WHERE id = ?3");
    std::int64_t changed = 0;
    for (const auto& id : ids) {
        detail::bind_text(update, 1, error);
        detail::bind_int(update, 2, now);
        update.bind(3, id);
        changed += update.exec();
        update.reset();
    }
    return changed;
}

}  // namespace

DbResult<void> TaskDatabase::create_media_record(const CreateMediaRecordInput& input) {
    return guarded([&]() -> DbResult<void> {
        std::optional<std::string> metadata;
        if (input.metadata)
            metadata = metadata_text(*input.metadata);
        const auto now = util::now_seconds();
        SQLite::Statement insert(impl_->db,
                                 "INSERT INTO media_generations (id, entry, type, source_text, title, status, provider, "
                                 "model, output_path, error, progress, metadata, created_at, updated_at) VALUES (?1, ?2, "
                                 "?3, ?4, ?5, 'pending', ?6, ?7, NULL, NULL, 0, ?8, ?9, ?9)");
        insert.bind(1, input.id);
        insert.bind(2, std::string(stored_text(input.entry)));
        insert.bind(3, std::string(stored_text(input.type)));
        insert.bind(4, input.source_text);
        detail::bind_opt(insert, 5, input.title);
        detail::bind_opt(insert, 6, input.provider);
        detail::bind_opt(insert, 7, input.model);
        detail::bind_opt(insert, 8, metadata);
        detail::bind_int(insert, 9, now);
        insert.exec();
        return {};
    });
}

DbResult<void> TaskDatabase::update_media_record(std::string_view id, const UpdateMediaRecordInput& input) {
    return guarded([&]() -> DbResult<void> {
        std::optional<std::string> metadata;
        if (input.metadata)
            metadata = metadata_text(*input.metadata);
        // Column names come from this fixed list only; every value is a parameter.
        std::string assignments;
        int next = 1;
        auto add = [&](const char* column, bool present) {
            if (!present)
                return;
            assignments += fmt::format("{}{} = ?{}", assignments.empty() ? "" : ", ", column, next++);
        };
        add("status", input.status.has_value());
        add("output_path", input.output_path.has_value());
        add("error", input.error.has_value());
        add("progress", input.progress.has_value());
        add("title", input.title.has_value());
        add("metadata", metadata.has_value());
        add("updated_at", true);
        SQLite::Statement update(impl_->db,
                                 fmt::format("UPDATE media_generations SET {} WHERE id = ?{}", assignments, next));
        int index = 1;
        if (input.status)
            update.bind(index++, std::string(stored_text(*input.status)));
        if (input.output_path)
            update.bind(index++, *input.output_path);
        if (input.error)
            update.bind(index++, *input.error);
        if (input.progress)
            update.bind(index++, *input.progress);
        if (input.title)
            update.bind(index++, *input.title);
        if (metadata)
            update.bind(index++, *metadata);
        detail::bind_int(update, index++, util::now_seconds());
        detail::bind_text(update, index, id);
        update.exec();
        return {};
    });
}

DbResult<std::optional<MediaRecord>> TaskDatabase::get_media_record(std::string_view id) {
    return guarded([&]() -> DbResult<std::optional<MediaRecord>> {
        SQLite::Statement query(impl_->db, fmt::format("SELECT {} FROM media_generations WHERE id = ?1", media_columns));
        detail::bind_text(query, 1, id);
        if (!query.executeStep())
            return std::optional<MediaRecord>{};
        return std::optional<MediaRecord>{map_media_row(query)};
    });
}

DbResult<std::vector<MediaRecord>> TaskDatabase::list_media_records(const MediaFilter& filter) {
    return guarded([&]() -> DbResult<std::vector<MediaRecord>> {
        std::int64_t limit = filter.limit ? std::min<std::int64_t>(*filter.limit, 200) : 50;
        if (limit < 0)
            limit = -1;  // a negative limit lists every row
        std::string conditions;
        int next = 1;
        if (filter.entry)
            conditions += fmt::format("entry = ?{}", next++);
        if (filter.status)
            conditions += fmt::format("{}status = ?{}", conditions.empty() ? "" : " AND ", next++);
        SQLite::Statement query(
            impl_->db, fmt::format("SELECT {} FROM media_generations{}{} ORDER BY created_at DESC LIMIT ?{}",
                                   media_columns, conditions.empty() ? "" : " WHERE ", conditions, next));
        int index = 1;
        if (filter.entry)
            query.bind(index++, *filter.entry);
        if (filter.status)
            query.bind(index++, *filter.status);
        detail::bind_int(query, index, limit);
        std::vector<MediaRecord> out;
        while (query.executeStep())
            out.push_back(map_media_row(query));
        return out;
    });
}

DbResult<bool> TaskDatabase::delete_media_record(std::string_view id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement remove(impl_->db, "DELETE FROM media_generations WHERE id = ?1");
        detail::bind_text(remove, 1, id);
        return remove.exec() > 0;
    });
}

DbResult<std::vector<MediaRefRaw>> TaskDatabase::list_all_media_refs_raw() {
    return guarded([&]() -> DbResult<std::vector<MediaRefRaw>> {
        SQLite::Statement query(impl_->db, "SELECT id, output_path, metadata FROM media_generations");
        return read_refs(query);
    });
}

DbResult<std::vector<MediaRefRaw>> TaskDatabase::list_media_refs_raw_by_entry(std::string_view entry) {
    return guarded([&]() -> DbResult<std::vector<MediaRefRaw>> {
        SQLite::Statement query(impl_->db, "SELECT id, output_path, metadata FROM media_generations WHERE entry = ?1");
        detail::bind_text(query, 1, entry);
        return read_refs(query);
    });
}

DbResult<std::int64_t> TaskDatabase::recover_stuck_media_generations(std::string_view interruption_text) {
    const auto speech = detail::localized(
        "应用上次退出时语音合成中断，请重新生成（会从头开始，已消耗的字符不会退回）",
        "Speech synthesis was interrupted when the app last exited. Please generate again (it restarts from the "
        "beginning; consumed characters will not be refunded).");
    return guarded([&]() -> DbResult<std::int64_t> {
        SQLite::Statement update(impl_->db,
                                 "UPDATE media_generations SET status = 'failed', updated_at = ?1, error = CASE WHEN "
                                 "entry = 'tts' THEN ?2 ELSE ?3 END WHERE status = 'running' AND entry != 'video_gen'");
        detail::bind_int(update, 1, util::now_seconds());
        update.bind(2, speech);
        detail::bind_text(update, 3, interruption_text);
        return update.exec();
    });
}

DbResult<std::int64_t> TaskDatabase::cancel_running_animation_batches(std::string_view interruption_text) {
    return guarded([&]() -> DbResult<std::int64_t> {
        std::vector<std::string> ids;
        {
            SQLite::Statement query(impl_->db,
                                    "SELECT id, metadata FROM media_generations WHERE entry = 'video_gen' AND status = "
                                    "'running' AND metadata IS NOT NULL");
            while (query.executeStep())
                if (batch_metadata(detail::text(query.getColumn(1))))
                    ids.push_back(detail::text(query.getColumn(0)));
        }
        return cancel_rows(impl_->db, ids, interruption_text);
    });
}

DbResult<std::int64_t> TaskDatabase::supersede_running_animation_batches(std::string_view project_id,
                                                                         std::string_view keep_id,
                                                                         std::string_view supersession_text) {
    return guarded([&]() -> DbResult<std::int64_t> {
        std::vector<std::string> ids;
        {
            SQLite::Statement query(impl_->db,
                                    "SELECT id, metadata FROM media_generations WHERE entry = 'video_gen' AND status = "
                                    "'running' AND id != ?1 AND metadata IS NOT NULL");
            detail::bind_text(query, 1, keep_id);
            while (query.executeStep()) {
                auto metadata = batch_metadata(detail::text(query.getColumn(1)));
                if (metadata && string_member_equals(*metadata, "projectId", project_id))
                    ids.push_back(detail::text(query.getColumn(0)));
            }
        }
        return cancel_rows(impl_->db, ids, supersession_text);
    });
}

DbResult<std::vector<MediaRecord>> TaskDatabase::animation_video_batch_candidates(std::string_view source_text,
                                                                                  std::int64_t earliest_created_at) {
    return guarded([&]() -> DbResult<std::vector<MediaRecord>> {
        SQLite::Statement query(
            impl_->db,
            fmt::format("SELECT {} FROM media_generations WHERE entry = 'video_gen' AND source_text = ?1 AND (status = "
                        "'running' OR (status IN ('cancelled', 'failed') AND created_at >= ?2)) ORDER BY CASE WHEN "
                        "status = 'running' THEN 0 ELSE 1 END, created_at DESC",
                        media_columns));
        detail::bind_text(query, 1, source_text);
        detail::bind_int(query, 2, earliest_created_at);
        std::vector<MediaRecord> out;
        while (query.executeStep())
            out.push_back(map_media_row(query));
        return out;
    });
}

DbResult<bool> TaskDatabase::animation_video_batch_uses_source(std::string_view source_text) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement query(impl_->db,
                                "SELECT metadata FROM media_generations WHERE entry = 'video_gen' AND source_text = ?1 "
                                "AND metadata IS NOT NULL");
        detail::bind_text(query, 1, source_text);
        while (query.executeStep())
            if (batch_metadata(detail::text(query.getColumn(0))))
                return true;
        return false;
    });
}

DbResult<bool> TaskDatabase::extract_transcript_references_source(std::string_view source_id) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement query(impl_->db,
                                "SELECT metadata FROM media_generations WHERE entry = 'extract_transcript' AND "
                                "metadata IS NOT NULL");
        while (query.executeStep()) {
            const auto text = detail::text(query.getColumn(0));
            if (util::json_depth_overflow(text))
                continue;
            auto parsed = Json::parse(text, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object() && string_member_equals(parsed, "source_id", source_id))
                return true;
        }
        return false;
    });
}

}  // namespace rudevezivi::task_database
