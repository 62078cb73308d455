// Post-sync instances of one account, and pausing them with their comment-reply modules.

#include "task_database/account_sql.hpp"
#include "task_database/time_text.hpp"
#include "task_database/tool_plaza_records.hpp"

namespace rudevezivi::task_database {
namespace {

using namespace detail;

constexpr const char* kInstanceColumns =
    "id, name, tool_type, status, enabled, platform, account_id, account_source, sync_range_days, interval_minutes, "
    "last_sync_at, next_sync_at, total_sync_count, total_posts_fetched, last_execution_status, "
    "last_execution_output, sync_cursor, sync_fetched_count, sync_last_post_published_at, sync_cycle_start_at, "
    "prompt_template_id, script_path, config_json, created_at, updated_at";

ToolPlazaInstance read_instance(const Row& row) {
    ToolPlazaInstance out;
    out.id = row.text(0);
    out.name = row.text(1);
    auto type = tool_type_from(row.text(2));
    if (!type)
        throw ConversionError("unknown tool type: " + row.text(2));
    out.tool_type = *type;
    auto status = tool_plaza_status_from(row.text(3));
    if (!status)
        throw ConversionError("unknown instance status: " + row.text(3));
    out.status = *status;
    out.enabled = flag(row, 4);
    auto platform = platform_from_db_str(row.text(5));
    if (!platform)
        throw ConversionError(platform.error());
    out.platform = *platform;
    out.account_id = row.opt_text(6);
    out.account_source = row.text(7);
    out.sync_range_days = row.integer(8);
    out.interval_minutes = row.integer(9);
    out.last_sync_at = row.opt_text(10);
    out.next_sync_at = row.opt_text(11);
    out.total_sync_count = row.integer(12);
    out.total_posts_fetched = row.integer(13);
    out.last_execution_status = row.opt_text(14);
    out.last_execution_output = row.opt_text(15);
    out.sync_cursor = row.opt_text(16);
    out.sync_fetched_count = row.integer(17);
    out.sync_last_post_published_at = row.opt_text(18);
    out.sync_cycle_start_at = row.opt_text(19);
    out.prompt_template_id = row.opt_text(20);
    out.script_path = row.opt_text(21);
    out.config_json = row.opt_text(22);
    out.created_at = row.text(23);
    out.updated_at = row.text(24);
    return out;
}

}  // namespace

DbResult<std::vector<ToolPlazaInstance>> TaskDatabase::get_post_sync_instances_by_account(PostSyncPlatform platform,
                                                                                         std::string_view account_id) {
    static const std::string sql = std::string("SELECT ") + kInstanceColumns +
                                   " FROM tool_plaza_instances WHERE account_id = ?1 AND platform = ?2 AND tool_type = "
                                   "'post_sync' ORDER BY created_at DESC";
    return guarded([&] {
        return DbResult<std::vector<ToolPlazaInstance>>(query_all<ToolPlazaInstance>(
            impl_->statements, sql.c_str(), {account_id, db_str(platform)}, read_instance));
    });
}

DbResult<void> TaskDatabase::pause_post_sync_instance(std::string_view instance_id) {
    return guarded([&] {
        exec_one(impl_->statements,
                 "UPDATE tool_plaza_instances SET enabled = 0, status = 'paused', updated_at = ?2 WHERE id = ?1",
                 {instance_id, now_rfc3339()});
        return DbResult<void>();
    });
}

DbResult<void> TaskDatabase::pause_comment_reply(std::string_view instance_id) {
    return guarded([&] {
        exec_one(impl_->statements,
                 "UPDATE comment_reply_config SET enabled = 0, updated_at = ?2 WHERE instance_id = ?1",
                 {instance_id, now_rfc3339()});
        return DbResult<void>();
    });
}

}  // namespace rudevezivi::task_database
