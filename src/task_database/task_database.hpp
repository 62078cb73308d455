#pragma once

#include "task_database/account_records.hpp"
#include "task_database/account_tables.hpp"
#include "task_database/chat_records.hpp"
#include "task_database/db_error.hpp"
#include "task_database/media_records.hpp"
#include "task_database/monetize_records.hpp"
#include "task_database/secret_cipher.hpp"
#include "task_database/task_types.hpp"
#include "task_database/time_text.hpp"
#include "task_database/token_usage.hpp"
#include "task_database/tool_plaza_records.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace rudevezivi::task_database {

// The workspace database `.rudevezivi/rudevezivi.db`: one SQLite connection, without SQLite's
// own mutex, so one thread at a time (the workspace runtime keeps its handle behind a mutex).
// Every open applies the whole schema, runs the migrations and closes tool calls left running.
// Blocking: call it from the blocking pool, never from an io thread.
class TaskDatabase {
public:
    // `db_file` is usually `database_path(workspace)`; its folder must exist.
    [[nodiscard]] static DbResult<TaskDatabase> open(const std::filesystem::path& db_file);
    // An existing file for short reads, without the open-time work: no schema, no migrations and
    // no closing of running tool calls, so a checker never changes what the runtime keeps.
    [[nodiscard]] static DbResult<TaskDatabase> open_for_lookup(const std::filesystem::path& db_file);
    static std::filesystem::path database_path(const std::filesystem::path& workspace);

    TaskDatabase(TaskDatabase&&) noexcept;
    TaskDatabase& operator=(TaskDatabase&&) noexcept;
    ~TaskDatabase();

    // For table operations of other features, written in their own .cpp files with SQLiteCpp.
    // Bind every value; never build SQL text from outside input.
    SQLite::Database& connection();

    // ---- tasks ----
    [[nodiscard]] DbResult<Task> create_task(const TaskConfigInput& input);
    [[nodiscard]] DbResult<void> update_task(std::string_view id, const TaskConfigInput& input);
    [[nodiscard]] DbResult<std::vector<Task>> get_all_tasks();  // newest first
    [[nodiscard]] DbResult<Task> get_task(std::string_view id);  // NoRows when missing
    // Deletes the task with its executions and transcripts; false when there was none.
    [[nodiscard]] DbResult<bool> delete_task(std::string_view id);
    // The only run lock: true when this call moved the task into "running".
    [[nodiscard]] DbResult<bool> try_mark_running(std::string_view id);
    [[nodiscard]] DbResult<void> update_task_status(std::string_view id, std::string_view status);
    [[nodiscard]] DbResult<void> update_task_pause_reason(std::string_view id, const std::optional<std::string>& reason);
    [[nodiscard]] static DbResult<void> validate_schedules(const std::vector<std::string>& schedules);
    [[nodiscard]] static DbResult<std::optional<std::string>> normalize_schedule_mode(
        std::string_view type, const std::optional<std::string>& mode, std::size_t schedule_count,
        std::optional<std::int64_t> interval_seconds);

    // ---- schedules ----
    [[nodiscard]] static DbResult<std::optional<std::string>> compute_next_execution_time(
        std::string_view type, const std::vector<std::string>& schedules, const std::optional<std::string>& mode,
        std::optional<std::int64_t> interval_seconds, Clock::time_point now);
    [[nodiscard]] DbResult<void> update_next_execution_time(const Task& task);
    [[nodiscard]] DbResult<void> update_task_execution_times(std::string_view id, const std::optional<std::string>& next,
                                                             const std::optional<std::string>& last);
    // Start-up: moves past next-run times of enabled scheduled tasks to their next occurrence.
    [[nodiscard]] DbResult<void> recalculate_missed_executions();

    // ---- token usage ----
    [[nodiscard]] DbResult<void> record_token_usage(const RecordTokenUsageInput& input);
    [[nodiscard]] DbResult<TokenUsageStats> get_token_usage_stats(const std::optional<std::string>& session_type);
    [[nodiscard]] DbResult<TokenUsageTotals> get_token_usage_totals_for_session(std::string_view session_id);
    // Deletes all rows, or those of one session type; returns the number deleted.
    [[nodiscard]] DbResult<std::int64_t> reset_token_usage(const std::optional<std::string>& session_type);

    // ---- executions ----
    [[nodiscard]] DbResult<std::int64_t> get_next_run_no(std::string_view task_id);
    [[nodiscard]] DbResult<void> create_execution_stub(std::string_view execution_id, std::string_view task_id,
                                                       std::optional<std::int64_t> run_no, std::string_view start_time);
    [[nodiscard]] DbResult<void> update_execution_session_link(std::string_view execution_id,
                                                               std::string_view task_session_id,
                                                               std::string_view session_code);
    [[nodiscard]] DbResult<void> finalize_execution(const ExecutionResult& execution);
    // finalize_execution only while the row is still "running"; false (nothing written, nothing
    // counted) when it was closed meanwhile, by a cancel or a repair.
    [[nodiscard]] DbResult<bool> finalize_running_execution(const ExecutionResult& execution);
    [[nodiscard]] DbResult<ExecutionResult> get_execution_by_id(std::string_view execution_id);
    [[nodiscard]] DbResult<std::vector<ExecutionResult>> get_execution_history(std::string_view task_id,
                                                                               std::optional<std::int64_t> limit);
    [[nodiscard]] DbResult<ExecutionDetail> get_execution_detail(std::string_view execution_id);
    [[nodiscard]] DbResult<double> compute_average_duration(std::string_view task_id);
    [[nodiscard]] DbResult<std::optional<std::string>> delete_execution(std::string_view execution_id);
    [[nodiscard]] DbResult<void> clear_task_execution_history(std::string_view task_id);
    [[nodiscard]] DbResult<std::vector<std::string>> get_running_execution_ids_for_task(std::string_view task_id);
    [[nodiscard]] DbResult<void> mark_task_and_execution_failed(std::string_view task_id, std::string_view execution_id,
                                                                std::string_view error);
    [[nodiscard]] DbResult<void> mark_task_execution_failed_by_id(std::string_view execution_id, std::string_view error);
    [[nodiscard]] DbResult<void> mark_latest_running_execution_failed_for_task(std::string_view task_id,
                                                                               std::string_view error);
    // Start-up: closes every run an earlier exit left "running"; returns their ids.
    [[nodiscard]] DbResult<std::vector<std::string>> mark_all_running_executions_failed(std::string_view error);

    // ---- task AI transcripts ----
    [[nodiscard]] DbResult<TaskAiSession> create_task_ai_session(CreateTaskAiSessionInput input);
    [[nodiscard]] DbResult<TaskAiSession> get_task_ai_session_metadata(std::string_view session_id);
    [[nodiscard]] DbResult<void> insert_task_ai_message(std::string_view session_id, const StoredMessage& message);
    [[nodiscard]] DbResult<void> finalize_task_ai_message(std::string_view session_id, const StoredMessage& message);
    [[nodiscard]] DbResult<void> replace_task_ai_tool_calls(std::string_view message_id,
                                                            const std::vector<StoredToolCall>& calls);
    [[nodiscard]] DbResult<void> replace_task_ai_timeline_items(std::string_view message_id,
                                                                const std::vector<StoredTimelineItem>& items);
    [[nodiscard]] DbResult<void> refresh_task_ai_session_metadata(std::string_view session_id);
    [[nodiscard]] DbResult<std::vector<StoredMessage>> load_task_ai_messages(std::string_view session_id);
    [[nodiscard]] DbResult<LoadedSession> load_task_ai_session(std::string_view session_id);
    [[nodiscard]] DbResult<void> update_task_ai_message_status(std::string_view message_id,
                                                               const std::optional<std::string>& status);
    [[nodiscard]] DbResult<void> append_task_ai_message_content(std::string_view message_id, std::string_view text);
    [[nodiscard]] DbResult<void> update_task_ai_message_thinking(std::string_view message_id, std::string_view thinking,
                                                                 std::optional<bool> complete);

    // ---- media generations ----
    [[nodiscard]] DbResult<void> create_media_record(const CreateMediaRecordInput& input);
    [[nodiscard]] DbResult<void> update_media_record(std::string_view id, const UpdateMediaRecordInput& input);
    [[nodiscard]] DbResult<std::optional<MediaRecord>> get_media_record(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MediaRecord>> list_media_records(const MediaFilter& filter);
    [[nodiscard]] DbResult<bool> delete_media_record(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MediaRefRaw>> list_all_media_refs_raw();
    [[nodiscard]] DbResult<std::vector<MediaRefRaw>> list_media_refs_raw_by_entry(std::string_view entry);
    [[nodiscard]] DbResult<std::int64_t> recover_stuck_media_generations(std::string_view interruption_text);
    [[nodiscard]] DbResult<std::int64_t> cancel_running_animation_batches(std::string_view interruption_text);
    [[nodiscard]] DbResult<std::int64_t> supersede_running_animation_batches(std::string_view project_id,
                                                                             std::string_view keep_id,
                                                                             std::string_view supersession_text);
    [[nodiscard]] DbResult<std::vector<MediaRecord>> animation_video_batch_candidates(std::string_view source_text,
                                                                                      std::int64_t earliest_created_at);
    [[nodiscard]] DbResult<bool> animation_video_batch_uses_source(std::string_view source_text);
    [[nodiscard]] DbResult<bool> extract_transcript_references_source(std::string_view source_id);

    // ---- monetize ----
    [[nodiscard]] DbResult<MonetizeSource> create_monetize_source(std::string_view id, std::string_view title,
                                                                  std::string_view content);
    [[nodiscard]] DbResult<std::optional<MonetizeSource>> get_monetize_source(std::string_view id);
    [[nodiscard]] DbResult<bool> delete_monetize_source(std::string_view id);
    [[nodiscard]] DbResult<MonetizePrompt> create_monetize_prompt(std::string_view id, std::string_view name,
                                                                  std::string_view system_prompt);
    [[nodiscard]] DbResult<std::optional<MonetizePrompt>> get_monetize_prompt(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MonetizePrompt>> list_monetize_prompts();  // oldest first
    [[nodiscard]] DbResult<void> update_monetize_prompt(std::string_view id, std::string_view name,
                                                        std::string_view system_prompt);
    [[nodiscard]] DbResult<bool> delete_monetize_prompt(std::string_view id);
    [[nodiscard]] DbResult<MonetizeTask> create_monetize_task(std::string_view id, const MonetizeTaskInput& input);
    [[nodiscard]] DbResult<std::optional<MonetizeTask>> get_monetize_task(std::string_view id);
    [[nodiscard]] DbResult<std::vector<MonetizeTask>> list_monetize_tasks();  // newest first
    [[nodiscard]] DbResult<void> update_monetize_task(std::string_view id, const MonetizeTaskInput& input);
    [[nodiscard]] DbResult<void> set_monetize_task_status(std::string_view id, std::string_view status);
    [[nodiscard]] DbResult<bool> delete_monetize_task(std::string_view id);
    [[nodiscard]] DbResult<std::vector<std::string>> list_monetize_task_ids();
    [[nodiscard]] DbResult<std::vector<std::string>> list_abandoned_monetize_draft_ids(std::int64_t cutoff_millis);
    [[nodiscard]] DbResult<std::optional<std::string>> delete_abandoned_monetize_draft(std::string_view task_id);
    [[nodiscard]] DbResult<std::vector<std::string>> list_orphan_monetize_source_ids(std::int64_t cutoff_millis);
    [[nodiscard]] DbResult<std::vector<PlanningSessionSummary>> list_planning_sessions();
    [[nodiscard]] DbResult<std::vector<PlanningSessionRef>> list_planning_session_ids_by_task(std::string_view task_id);
    [[nodiscard]] DbResult<void> delete_ai_session_with_messages(std::string_view session_id);

    // ---- X OAuth accounts (tokens only ever stored encrypted) ----
    // Inserts, or updates the row with the same x_user_id (keeping its management fields).
    [[nodiscard]] DbResult<void> upsert_x_oauth_account(const XOAuthAccountWrite& account, const SecretCipher& cipher);
    [[nodiscard]] DbResult<std::optional<XOAuthTokens>> get_x_oauth_tokens(std::string_view x_user_id,
                                                                           const SecretCipher& cipher);
    [[nodiscard]] DbResult<std::vector<XOAuthAccountListItem>> list_x_oauth_accounts();
    [[nodiscard]] DbResult<std::optional<XOAuthAccountDetail>> get_x_oauth_account_detail(std::string_view x_user_id);
    // Every account under management, of all eight sources, newest `managed_at` first (NULL last,
    // ties in source order); an X account appears once, with its newest snapshot's names.
    [[nodiscard]] DbResult<std::vector<ManagedAccountForDataBlocks>> get_managed_accounts_for_data_blocks();

    // ---- X accounts through the browser extension (no transactions; one statement each) ----
    [[nodiscard]] DbResult<std::vector<XAccountRow>> get_managed_accounts();
    [[nodiscard]] DbResult<std::optional<XAccountRow>> get_account_management_detail(std::string_view twitter_id);
    // Takes the account into management and always adds a snapshot.
    [[nodiscard]] DbResult<void> add_account_to_management(const TwitterBasicAccount& account);
    [[nodiscard]] DbResult<void> remove_account_from_management(std::string_view twitter_id);
    [[nodiscard]] DbResult<void> delete_account_completely(std::string_view twitter_id);
    [[nodiscard]] DbResult<void> insert_account_snapshot(const TwitterBasicAccount& account);
    // Rewrites the newest snapshot in place; nothing when there is none.
    [[nodiscard]] DbResult<void> update_account_snapshot(const TwitterBasicAccount& account);
    [[nodiscard]] DbResult<void> refresh_twitter_account_display_from_ping(std::string_view twitter_id,
                                                                           std::string_view screen_name,
                                                                           std::string_view display_name,
                                                                           const OptText& avatar_url);
    [[nodiscard]] DbResult<std::optional<AccountTrendSnapshot>> get_latest_account_snapshot(std::string_view twitter_id);
    // Newest first: the window of `hours`, or the 50 newest without one.
    [[nodiscard]] DbResult<std::vector<AccountTrendSnapshot>> get_account_snapshots(std::string_view twitter_id,
                                                                                    OptInt hours);
    [[nodiscard]] DbResult<std::vector<AccountTrendSnapshot>> get_account_snapshots_before(std::string_view twitter_id,
                                                                                           std::string_view before);
    [[nodiscard]] DbResult<OptText> get_account_last_snapshot_time(std::string_view twitter_id);
    [[nodiscard]] DbResult<std::uint64_t> prune_x_account_trend_older_than(std::string_view cutoff);
    [[nodiscard]] DbResult<std::vector<AccountWithLatestSnapshot>> get_managed_accounts_with_latest_snapshot();

    // ---- X accounts through OAuth (tokens pass through the cipher; a failed encryption writes nothing) ----
    [[nodiscard]] DbResult<void> add_x_oauth_account(const XOAuthAccount& account, const SecretCipher& cipher);
    [[nodiscard]] static DbResult<XOAuthAccount> decrypt_x_oauth_row(EncryptedXOAuthAccountRow row,
                                                                     const SecretCipher& cipher);
    [[nodiscard]] DbResult<std::vector<EncryptedXOAuthAccountRow>> get_all_x_oauth_accounts_encrypted();
    [[nodiscard]] DbResult<std::vector<XOAuthAccount>> get_all_x_oauth_accounts(const SecretCipher& cipher);
    [[nodiscard]] DbResult<std::optional<EncryptedXOAuthAccountRow>> get_x_oauth_account_encrypted_by_x_user_id(
        std::string_view x_user_id);
    [[nodiscard]] DbResult<std::optional<XOAuthAccount>> get_x_oauth_account_by_x_user_id(std::string_view x_user_id,
                                                                                          const SecretCipher& cipher);
    [[nodiscard]] DbResult<std::vector<XOAuthAccountListItem>> get_all_x_oauth_accounts_for_list();
    // The updates below fail with NoRows when no row matches.
    [[nodiscard]] DbResult<void> update_x_oauth_tokens(std::string_view row_id, std::string_view access_token,
                                                       const OptText& refresh_token, OptInt expires_at,
                                                       const SecretCipher& cipher);
    [[nodiscard]] DbResult<void> update_x_oauth_last_used_at(std::string_view row_id);
    [[nodiscard]] DbResult<void> update_x_oauth_account_status(std::string_view x_user_id, std::string_view status);
    [[nodiscard]] DbResult<void> update_x_oauth_account_profile_sync(std::string_view x_user_id,
                                                                     std::string_view username,
                                                                     std::string_view display_name,
                                                                     const OptText& avatar_url,
                                                                     std::string_view status);
    [[nodiscard]] DbResult<void> add_x_oauth_account_to_management(std::string_view x_user_id);
    [[nodiscard]] DbResult<void> remove_x_oauth_account_from_management(std::string_view x_user_id);
    [[nodiscard]] DbResult<void> delete_x_oauth_account(std::string_view row_id);
    [[nodiscard]] DbResult<void> insert_x_oauth_account_trend(std::string_view x_user_id, const XOAuthProfile& profile);
    [[nodiscard]] DbResult<void> update_x_oauth_account_trend(std::string_view x_user_id, const XOAuthProfile& profile);
    [[nodiscard]] DbResult<std::optional<XOAuthAccountTrendSnapshot>> get_latest_x_oauth_account_trend(
        std::string_view x_user_id);
    [[nodiscard]] DbResult<std::vector<XOAuthAccountTrendSnapshot>> get_x_oauth_account_trends(
        std::string_view x_user_id, OptInt hours);
    [[nodiscard]] DbResult<std::vector<XOAuthAccountTrendSnapshot>> get_x_oauth_account_trends_before(
        std::string_view x_user_id, std::string_view before);
    [[nodiscard]] DbResult<OptText> get_x_oauth_account_last_trend_time(std::string_view x_user_id);
    [[nodiscard]] DbResult<std::uint64_t> prune_x_oauth_account_trend_older_than(std::string_view cutoff);

    // ---- Xiaohongshu ----
    [[nodiscard]] DbResult<std::vector<XhsAccountRecord>> get_all_xhs_accounts();
    [[nodiscard]] DbResult<std::optional<XhsAccountRecord>> get_xhs_account_by_id(std::string_view id);
    [[nodiscard]] DbResult<std::optional<XhsAccountTrendRecord>> get_latest_xhs_account_trend(std::string_view id);
    [[nodiscard]] DbResult<std::vector<XhsAccountTrendRecord>> get_xhs_account_trend_snapshots(std::string_view id,
                                                                                              std::int32_t hours);
    [[nodiscard]] DbResult<std::vector<XhsAccountWithLatestTrend>> get_xhs_accounts_with_latest_trend();
    [[nodiscard]] DbResult<void> add_xhs_account_to_management(std::string_view id, const XhsAccountAdd& add);
    [[nodiscard]] DbResult<void> upsert_xhs_account_with_instance(std::string_view id, const XhsAccountSighting& seen);
    [[nodiscard]] DbResult<void> refresh_xhs_account_profile_from_ping(std::string_view id, std::string_view nickname,
                                                                       const OptText& avatar_url);
    [[nodiscard]] DbResult<void> remove_xhs_account_from_management(std::string_view id);
    [[nodiscard]] DbResult<void> delete_xhs_account_completely(std::string_view id);
    [[nodiscard]] DbResult<void> insert_xhs_account_trend(const XhsAccountTrendRecord& trend);
    [[nodiscard]] DbResult<std::uint64_t> prune_xhs_account_trend(std::string_view cutoff);

    // ---- Instagram ----
    [[nodiscard]] DbResult<std::vector<IgAccountRecord>> get_all_ig_accounts();
    [[nodiscard]] DbResult<std::optional<IgAccountRecord>> get_ig_account_by_id(std::string_view id);
    [[nodiscard]] DbResult<std::optional<IgAccountTrendRecord>> get_latest_ig_account_trend(std::string_view id);
    [[nodiscard]] DbResult<std::vector<IgAccountTrendRecord>> get_ig_account_trend_snapshots(std::string_view id,
                                                                                            std::int32_t hours);
    [[nodiscard]] DbResult<std::vector<IgAccountWithLatestTrend>> get_ig_accounts_with_latest_trend();
    [[nodiscard]] DbResult<void> add_ig_account_to_management(std::string_view id);
    [[nodiscard]] DbResult<void> upsert_ig_account_with_instance(std::string_view id, const IgAccountSighting& seen);
    [[nodiscard]] DbResult<void> refresh_ig_account_profile_from_ping(std::string_view id, const IgPingProfile& ping);
    [[nodiscard]] DbResult<void> remove_ig_account_from_management(std::string_view id);
    [[nodiscard]] DbResult<void> delete_ig_account_completely(std::string_view id);
    [[nodiscard]] DbResult<void> insert_ig_account_trend(const IgAccountTrendRecord& trend);
    [[nodiscard]] DbResult<std::uint64_t> prune_ig_account_trend(std::string_view cutoff);

    // ---- Douyin ----
    [[nodiscard]] DbResult<std::vector<DouyinAccountRecord>> get_all_douyin_accounts();
    [[nodiscard]] DbResult<std::optional<DouyinAccountRecord>> get_douyin_account_by_id(std::string_view id);
    [[nodiscard]] DbResult<std::optional<DouyinAccountTrendRecord>> get_latest_douyin_account_trend(std::string_view id);
    [[nodiscard]] DbResult<std::vector<DouyinAccountTrendRecord>> get_douyin_account_trend_snapshots(
        std::string_view id, std::int32_t hours);
    [[nodiscard]] DbResult<std::vector<DouyinAccountWithLatestTrend>> get_douyin_accounts_with_latest_trend();
    [[nodiscard]] DbResult<void> add_douyin_account_to_management(std::string_view id, const DouyinAccountAdd& add);
    [[nodiscard]] DbResult<void> upsert_douyin_account_with_instance(std::string_view id,
                                                                     const DouyinAccountSighting& seen);
    [[nodiscard]] DbResult<void> refresh_douyin_account_profile_from_ping(std::string_view id,
                                                                          const DouyinPingProfile& ping);
    [[nodiscard]] DbResult<void> remove_douyin_account_from_management(std::string_view id);
    [[nodiscard]] DbResult<void> delete_douyin_account_completely(std::string_view id);
    [[nodiscard]] DbResult<void> insert_douyin_account_trend(const DouyinAccountTrendRecord& trend);
    [[nodiscard]] DbResult<std::uint64_t> prune_douyin_account_trend(std::string_view cutoff);

    // ---- TikTok ----
    [[nodiscard]] DbResult<std::vector<TikTokAccountRecord>> get_all_tiktok_accounts();
    [[nodiscard]] DbResult<std::optional<TikTokAccountRecord>> get_tiktok_account_by_id(std::string_view id);
    [[nodiscard]] DbResult<std::optional<TikTokAccountTrendRecord>> get_latest_tiktok_account_trend(std::string_view id);
    [[nodiscard]] DbResult<std::vector<TikTokAccountTrendRecord>> get_tiktok_account_trend_snapshots(
        std::string_view id, std::int32_t hours);
    [[nodiscard]] DbResult<std::vector<TikTokAccountWithLatestTrend>> get_tiktok_accounts_with_latest_trend();
    [[nodiscard]] DbResult<void> add_tiktok_account_to_management(std::string_view id, const TikTokAccountAdd& add);
    [[nodiscard]] DbResult<void> upsert_tiktok_account_with_instance(std::string_view id,
                                                                     const TikTokAccountSighting& seen);
    [[nodiscard]] DbResult<void> refresh_tiktok_account_profile_from_ping(std::string_view id,
                                                                          const TikTokPingProfile& ping);
    [[nodiscard]] DbResult<void> remove_tiktok_account_from_management(std::string_view id);
    [[nodiscard]] DbResult<void> delete_tiktok_account_completely(std::string_view id);
    [[nodiscard]] DbResult<void> insert_tiktok_account_trend(const TikTokAccountTrendRecord& trend);
    [[nodiscard]] DbResult<std::uint64_t> prune_tiktok_account_trend(Clock::time_point cutoff);

    // ---- Facebook ----
    [[nodiscard]] DbResult<std::vector<FacebookAccountRecord>> get_all_facebook_accounts();
    [[nodiscard]] DbResult<std::optional<FacebookAccountRecord>> get_facebook_account_by_id(std::string_view id);
    [[nodiscard]] DbResult<std::optional<FacebookAccountTrendRecord>> get_latest_facebook_account_trend(
        std::string_view id);
    [[nodiscard]] DbResult<std::vector<FacebookAccountTrendRecord>> get_facebook_account_trend_snapshots(
        std::string_view id, std::int32_t hours);
    [[nodiscard]] DbResult<std::vector<FacebookAccountWithLatestTrend>> get_facebook_accounts_with_latest_trend();
    [[nodiscard]] DbResult<void> add_facebook_account_to_management(std::string_view id, const FacebookAccountAdd& add);
    [[nodiscard]] DbResult<void> upsert_facebook_account_with_instance(std::string_view id,
                                                                       const FacebookAccountSighting& seen);
    [[nodiscard]] DbResult<void> refresh_facebook_account_profile_from_ping(std::string_view id,
                                                                            const FacebookPingProfile& ping);
    [[nodiscard]] DbResult<void> remove_facebook_account_from_management(std::string_view id);
    [[nodiscard]] DbResult<void> delete_facebook_account_completely(std::string_view id);
    [[nodiscard]] DbResult<void> insert_facebook_account_trend(const FacebookAccountTrendRecord& trend);
    [[nodiscard]] DbResult<std::uint64_t> prune_facebook_account_trend(std::string_view cutoff);

    // ---- WeChat Channels ----
    [[nodiscard]] DbResult<std::vector<WechatChannelsAccountRecord>> get_all_wechat_channels_accounts();
    [[nodiscard]] DbResult<std::optional<WechatChannelsAccountRecord>> get_wechat_channels_account_by_id(
        std::string_view id);
    [[nodiscard]] DbResult<std::optional<WechatChannelsAccountTrendRecord>> get_latest_wechat_channels_account_trend(
        std::string_view id);
    [[nodiscard]] DbResult<std::vector<WechatChannelsAccountTrendRecord>> get_wechat_channels_account_trend_snapshots(
        std::string_view id, std::int32_t hours);
    [[nodiscard]] DbResult<std::vector<WechatChannelsAccountWithLatestTrend>>
    get_wechat_channels_accounts_with_latest_trend();
    [[nodiscard]] DbResult<void> add_wechat_channels_account_to_management(std::string_view id,
                                                                           const WechatChannelsAccountAdd& add);
    [[nodiscard]] DbResult<void> upsert_wechat_channels_account_with_instance(
        std::string_view id, const WechatChannelsAccountSighting& seen);
    [[nodiscard]] DbResult<void> refresh_wechat_channels_account_profile_from_ping(
        std::string_view id, const WechatChannelsPingProfile& ping);
    [[nodiscard]] DbResult<void> remove_wechat_channels_account_from_management(std::string_view id);
    [[nodiscard]] DbResult<void> delete_wechat_channels_account_completely(std::string_view id);
    [[nodiscard]] DbResult<void> insert_wechat_channels_account_trend(std::string_view id,
                                                                      const WechatChannelsTrendInput& trend);
    [[nodiscard]] DbResult<std::uint64_t> prune_wechat_channels_account_trend(std::string_view cutoff);

    // ---- post-sync instances of one account ----
    // The account's "post_sync" instances on that platform, newest `created_at` first.
    [[nodiscard]] DbResult<std::vector<ToolPlazaInstance>> get_post_sync_instances_by_account(
        PostSyncPlatform platform, std::string_view account_id);
    // Disables the instance and sets it "paused"; NoRows when there is no such instance.
    [[nodiscard]] DbResult<void> pause_post_sync_instance(std::string_view instance_id);
    // Disables the instance's comment replies; NoRows when it has no comment-reply row.
    [[nodiscard]] DbResult<void> pause_comment_reply(std::string_view instance_id);

private:
    struct Impl;
    explicit TaskDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace rudevezivi::task_database
