#include "agent_tools/common.hpp"
#include "agent_tools/search_items.hpp"
#include "agent_tools/tools.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"
#include "services/vorizevovid/record_reader.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <limits>
#include <sstream>

namespace rudevezivi::agent_tools {

namespace {

namespace resolver = services::vorizevovid::instance_resolver;
namespace guard = services::vorizevovid::managed_account_guard;
namespace records = services::vorizevovid::records;
namespace vz = services::vorizevovid;
namespace sc = search_content_tool;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;

constexpr util::LogTarget module_log("rudevezivi::search_content_tool");

struct SearchContentInput {
    std::string platform, query;
    std::optional<std::string> account_id;
    std::optional<std::int32_t> max_results;
    std::optional<std::string> cursor, search_type, product, xhs_sort;
    std::optional<std::int32_t> xhs_note_type;
    std::optional<Json> xhs_filters;
};

util::Result<SearchContentInput> read_input(const Json& input) {
    InputReader reader(input, "struct SearchContentInput",
                       {"platform", "query", "account_id", "max_results", "cursor", "search_type", "product", "xhs_sort",
                        "xhs_note_type", "xhs_filters"});
    SearchContentInput in;
    in.platform = reader.required_string("platform");
    in.query = reader.required_string("query");
    in.account_id = reader.optional_string("account_id");
    constexpr auto lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    if (auto n = reader.optional_int("max_results", lo, hi))
        in.max_results = static_cast<std::int32_t>(*n);
    in.cursor = reader.optional_string("cursor");
    in.search_type = reader.optional_string("search_type");
    in.product = reader.optional_string("product");
    in.xhs_sort = reader.optional_string("xhs_sort");
    if (auto n = reader.optional_int("xhs_note_type", lo, hi))
        in.xhs_note_type = static_cast<std::int32_t>(*n);
    if (const Json* filters = reader.raw("xhs_filters"))
        in.xhs_filters = *filters;
    if (!reader.ok())
        return util::fail(reader.error());
    return in;
}

std::string normalise_query(std::string_view query) {
    std::istringstream words{std::string(query)};
    std::string word, out;
    while (words >> word) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

std::optional<std::int64_t> decimal(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

template <class R>
util::Result<R> decode(const util::Json& reply) {
    auto record = records::read_record<R>(reply);
    if (!record)
        return util::fail(vz::parse_failure(record.error()));
    return record;
}

std::vector<Json> json_array(const util::Json* value) {
    std::vector<Json> out;
    if (value && value->is_array())
        for (const auto& element : *value)
            out.emplace_back(Json(element));
    return out;
}

const util::Json* member(const util::Json* value, const char* key) {
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

struct Page {
    sc::Items items;
    std::optional<std::string> next_cursor;
};

std::string search_failed(const std::string& inner) {
    return process_msg(fmt::format("搜索失败：{}", inner), fmt::format("Search failed: {}", inner));
}

boost::asio::awaitable<ToolResult> search(Json input, std::string session_id, std::filesystem::path working_dir) {
    module_log.info("[SearchContent] Tool called: session_id={}, working_dir={}, input={}", session_id,
                    working_dir.string(), compact(input));
    auto in = read_input(input);
    if (!in)
        co_return ToolResult::error(fmt::format("Invalid input: {}", in.error()));
    const auto query = normalise_query(in->query);
    if (query.empty())
        co_return ToolResult::error(process_msg("query 不能为空", "query must not be empty"));
    auto code = task_database::platform_from_short_code(in->platform);
    if (!code)
        co_return ToolResult::error(process_msg(
            fmt::format("不支持的平台：{}（支持：x / xhs / ig / dy / tt / fb / sph）", in->platform),
            fmt::format("Unsupported platform: {} (supported: x / xhs / ig / dy / tt / fb / sph)", in->platform)));
    const std::string search_type = in->search_type.value_or("content");
    const bool users = search_type == "users";
    const auto& platform = in->platform;
    if ((platform == "dy" || platform == "tt" || platform == "fb") && !users) {
        const auto label = process_msg(platform == "dy" ? "抖音" : platform == "tt" ? "TikTok" : "Facebook",
                                       platform == "dy" ? "Douyin" : platform == "tt" ? "TikTok" : "Facebook");
        co_return ToolResult::error(process_msg(
            fmt::format("{} 只支持 search_type=\"users\"（{} 没有内容搜索）；请显式传入 search_type=\"users\"", label, label),
            fmt::format("{} only supports search_type=\"users\" ({} has no content search); pass search_type=\"users\" "
                        "explicitly",
                        label, label)));
    }
    if (!supplied(in->account_id))
        co_return ToolResult::error(process_msg("缺少 account_id", "Missing account_id"));
    auto timeout = bridge_timeout();
    if (!timeout)
        co_return ToolResult::error(process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                                                fmt::format("Failed to read VorizEvovid config: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    auto target = co_await resolver::resolve_target(client, platform, in->account_id, std::nullopt);
    if (!target) {
        module_log.warn("[SearchContent] Resolve instance failed: {}", target.error());
        co_return ToolResult::error(process_msg(fmt::format("解析 instance_id 失败：{}", target.error()),
                                                fmt::format("Failed to resolve instance_id: {}", target.error())));
    }
    const std::string guard_account = target->account_id ? *target->account_id : *in->account_id;
    if (auto managed = guard::ensure_managed_account(working_dir, platform, guard_account); !managed)
        co_return ToolResult::error(managed.error());
    const std::int64_t limit = in->max_results.value_or(20);
    const std::string product = in->product.value_or(users ? "People" : "Top");
    const auto instance = target->instance_id;
    auto send = [&](std::string type, util::Json payload, std::string action) {
        return client.dispatch_in_process(std::move(type), std::move(payload), instance, std::move(action));
    };
    Page page;
    if (platform == "x") {
        util::Json payload{{"query", query}, {"count", std::to_string(limit)}, {"product", product}};
        if (in->cursor)
            payload["cursor"] = *in->cursor;
        auto reply = co_await send("request.query_search_timeline", std::move(payload), "x.search");
        if (!reply) {
            if (users)
                module_log.warn("[SearchContent] Twitter user search failed: {}", reply.error());
            else
                module_log.warn("[SearchContent] Twitter search failed: {}", reply.error());
            co_return ToolResult::error(search_failed(reply.error()));
        }
        if (!users) {
            auto tweets = vz::parse_tweets_from_timeline(*reply);
            page.items = sc::parse_x_items(tweets ? *tweets : std::vector<vz::XTweet>{});
            page.next_cursor = vz::extract_bottom_cursor(*reply);
            module_log.info("[SearchContent] Twitter content parsed: count={} has_next={}", page.items.size(),
                            page.next_cursor.has_value());
            sc::log_authors_truth("Twitter content", page.items, "/author/screen_name");
        } else {
            const util::Json* data = member(&*reply, "data");
            if (const util::Json* inner = member(data, "data"))
                data = inner;
            const util::Json* instructions =
                member(member(member(member(data, "search_by_raw_query"), "search_timeline"), "timeline"), "instructions");
            std::vector<Json> entries;
            if (instructions && instructions->is_array())
                for (const auto& instruction : *instructions)
                    if (const auto* type = member(&instruction, "type"); type && *type == "TimelineAddEntries") {
                        entries = json_array(member(&instruction, "entries"));
                        break;
                    }
            page.items = sc::parse_x_user_items(entries);
            for (const auto& entry : entries) {
                const auto content = entry.find("content");
                if (content != entry.end() && content->is_object() && content->value("cursorType", Json()) == "Bottom" &&
                    content->contains("value") && (*content)["value"].is_string()) {
                    page.next_cursor = (*content)["value"].get<std::string>();
                    break;
                }
            }
            module_log.info("[SearchContent] Twitter user search parsed: count={} has_next={}", page.items.size(),
                            page.next_cursor.has_value());
            sc::log_authors_truth("Twitter users", page.items, "/author/screen_name");
        }
    } else if (platform == "xhs" && !users) {
        util::Json payload{{"keyword", query}, {"page_size", limit}};
        if (in->cursor)
            payload["cursor"] = *in->cursor;
        if (in->xhs_sort)
            payload["sort"] = *in->xhs_sort;
        if (in->xhs_note_type)
            payload["note_type"] = *in->xhs_note_type;
        if (in->xhs_filters)
            payload["filters"] = util::Json(*in->xhs_filters);
        auto reply = co_await send("command.query_xhs_search", std::move(payload), "xhs.search");
        if (!reply) {
            module_log.warn("[SearchContent] XHS search failed: {}", reply.error());
            co_return ToolResult::error(search_failed(reply.error()));
        }
        const util::Json* data = member(&*reply, "data");
        auto [items, authors] = sc::parse_xhs_items(json_array(member(data, "items")));
        page.items = std::move(items);
        const util::Json* cursor = member(data, "cursor");
        const util::Json* more = member(data, "has_more");
        if (cursor && cursor->is_string() && !cursor->get_ref<const std::string&>().empty() && more && *more == true)
            page.next_cursor = cursor->get<std::string>();
        module_log.info("[SearchContent] XHS parsed authors: count={} cursor={} authors={}", page.items.size(),
                        page.next_cursor.value_or(""), fmt::join(authors, ","));
    } else if (platform == "xhs") {
        util::Json payload{{"keyword", query}, {"page", 1}, {"page_size", limit}};
        auto reply = co_await send("command.xhs_search_usersearch", std::move(payload), "xhs.search_usersearch");
        if (!reply) {
            module_log.warn("[SearchContent] XHS user search failed: {}", reply.error());
            co_return ToolResult::error(search_failed(reply.error()));
        }
        const util::Json* data = member(&*reply, "data");
        page.items = sc::parse_xhs_user_items(json_array(member(data, "users")));
        const util::Json* more = member(data, "has_more");
        module_log.info("[SearchContent] XHS users parsed: count={} has_more={}", page.items.size(), more && *more == true);
        sc::log_authors_truth("XHS users", page.items, "/raw/xsec_token");
    } else if (platform == "ig") {
        util::Json payload{{"query", query}, {"first", limit}};
        if (in->cursor)
            payload["after"] = *in->cursor;
        auto reply = co_await send("command.ig_search", std::move(payload), "ig.search");
        if (!reply) {
            module_log.warn("[SearchContent] IG search failed: {}", reply.error());
            co_return ToolResult::error(search_failed(reply.error()));
        }
        page.items = sc::parse_ig_items(json_array(member(&*reply, "results")), users);
        const util::Json* end = member(&*reply, "endCursor");
        const util::Json* more = member(&*reply, "hasMore");
        const bool has_more = more && *more == true;
        if (end && end->is_string() && !end->get_ref<const std::string&>().empty() && has_more)
            page.next_cursor = end->get<std::string>();
        module_log.info("[SearchContent] IG parsed: count={} has_more={} has_next={}", page.items.size(), has_more,
                        page.next_cursor.has_value());
        sc::log_authors_truth("IG", page.items, "/author/screen_name");
    } else if (platform == "dy") {
        const std::string cursor(trim(in->cursor.value_or("")));
        std::int64_t offset = 0;
        if (!cursor.empty()) {
            if (auto parsed = decimal(cursor))
                offset = *parsed;
            else
                module_log.warn("[SearchContent] Douyin cursor \"{}\" is not numeric, falling back to first page (a "
                                "non-Douyin cursor was likely passed in)",
                                cursor);
        }
        util::Json payload{{"keyword", query}, {"cursor", offset}, {"count", limit}};
        auto reply = co_await send("command.query_dy_user_search", std::move(payload), "dy.search");
        auto result = reply ? decode<vz::DyUserSearchResult>(*reply) : util::Result<vz::DyUserSearchResult>(util::fail(reply.error()));
        if (!result) {
            module_log.warn("[SearchContent] Douyin user search failed: {}", result.error());
            co_return ToolResult::error(search_failed(result.error()));
        }
        page.items = sc::parse_dy_user_items(result->users);
        if (result->hasMore)
            page.next_cursor = std::to_string(result->cursor);
        std::size_t empty = 0;
        for (const auto& user : result->users)
            empty += user.secUid.empty() ? 1 : 0;
        if (empty > 0)
            module_log.warn("[SearchContent] Douyin: {}/{} users have empty sec_uid \xE2\x80\x94 their profile_url will "
                            "be null",
                            empty, result->users.size());
        module_log.info("[SearchContent] Douyin users parsed: count={} cursor={} has_more={}", page.items.size(),
                        result->cursor, result->hasMore);
        sc::log_authors_truth("Douyin users", page.items, "/raw/sec_uid");
    } else if (platform == "tt") {
        const std::string cursor(trim(in->cursor.value_or("")));
        std::int64_t offset = 0;
        std::optional<std::string> search_id;
        if (!cursor.empty()) {
            std::string offset_text = cursor;
            if (auto colon = cursor.find(':'); colon != std::string::npos) {
                offset_text = cursor.substr(0, colon);
                if (colon + 1 < cursor.size())
                    search_id = cursor.substr(colon + 1);
            }
            if (auto parsed = decimal(offset_text))
                offset = *parsed;
            else
                module_log.warn("[SearchContent] TikTok cursor \"{}\" is not numeric, falling back to first page (a "
                                "non-TikTok cursor was likely passed in)",
                                cursor);
        }
        util::Json payload{{"keyword", query}, {"cursor", std::to_string(offset)}, {"count", std::to_string(limit)}};
        if (search_id)
            payload["search_id"] = *search_id;
        auto reply = co_await send("command.query_tt_user_search", std::move(payload), "tt.search_users");
        auto result = reply ? decode<vz::TtUserSearchResult>(*reply) : util::Result<vz::TtUserSearchResult>(util::fail(reply.error()));
        if (!result) {
            module_log.warn("[SearchContent] TikTok user search failed: {}", result.error());
            co_return ToolResult::error(search_failed(result.error()));
        }
        page.items = sc::parse_tt_user_items(result->users);
        if (result->hasMore) {
            const std::string id(trim(result->searchId));
            page.next_cursor = id.empty() ? std::to_string(result->cursor) : fmt::format("{}:{}", result->cursor, id);
        }
        std::size_t empty = 0;
        for (const auto& user : result->users)
            empty += user.uniqueId.empty() ? 1 : 0;
        if (empty > 0)
            module_log.warn("[SearchContent] TikTok: {}/{} users have empty unique_id \xE2\x80\x94 their profile_url "
                            "will be null",
                            empty, result->users.size());
        module_log.info("[SearchContent] TikTok users parsed: count={} cursor={} has_more={}", page.items.size(),
                        result->cursor, result->hasMore);
        sc::log_authors_truth("TikTok users", page.items, "/raw/unique_id");
    } else if (platform == "fb") {
        const std::string cursor_text(trim(in->cursor.value_or("")));
        std::string cursor = cursor_text, bsid;
        if (auto bar = cursor_text.find('|'); bar != std::string::npos) {
            cursor = cursor_text.substr(0, bar);
            bsid = cursor_text.substr(bar + 1);
        }
        util::Json payload{{"keyword", query}};
        if (!cursor.empty())
            payload["cursor"] = cursor;
        if (!bsid.empty())
            payload["bsid"] = bsid;
        auto reply = co_await send("command.query_fb_user_search", std::move(payload), "fb.search_user");
        auto result = reply ? decode<vz::FbUserSearchResult>(*reply) : util::Result<vz::FbUserSearchResult>(util::fail(reply.error()));
        if (!result) {
            module_log.warn("[SearchContent] Facebook user search failed: {}", result.error());
            co_return ToolResult::error(search_failed(result.error()));
        }
        page.items = sc::parse_fb_user_items(result->users);
        if (result->hasMore) {
            const std::string next(trim(result->cursor.value_or("")));
            const std::string next_bsid(trim(result->bsid.value_or("")));
            page.next_cursor = next_bsid.empty() ? next : next + "|" + next_bsid;
        }
        module_log.info("[SearchContent] Facebook users parsed: count={} has_more={}", page.items.size(), result->hasMore);
        sc::log_authors_truth("Facebook users", page.items, "/raw/username");
    } else {
        co_return ToolResult::error(
            process_msg("视频号不支持内容搜索", "WeChat Channels does not support content search"));
    }
    module_log.info("[SearchContent] Search done: platform={} query={} count={} has_next={} session_id={}", platform,
                    query, page.items.size(), page.next_cursor.has_value(), session_id);
    Json result{{"count", page.items.size()},
                {"items", page.items},
                {"next_cursor", page.next_cursor ? Json(*page.next_cursor) : Json(nullptr)},
                {"platform", platform},
                {"resolved_instance_id", instance}};
    co_return ToolResult::success(pretty(result));
}

constexpr std::string_view kDescription =
    "Search content by keyword across Twitter (X), Xiaohongshu (xhs), Instagram (ig), Douyin (dy), or TikTok (tt).\n"
    "Input: { \"platform\": \"x\"|\"xhs\"|\"ig\"|\"dy\"|\"tt\"|\"fb\", \"query\": \"<keyword>\", \"account_id\": "
    "\"<platform account id or [screen_name:xxx]>\", \"max_results\": 20, \"cursor\": \"<optional pagination cursor>\", "
    "\"search_type\": \"content\"|\"users\", \"product\": \"Top\"|\"Latest\"|\"People\"|\"Media\", \"xhs_sort\": "
    "\"general\"|\"time_descending\", \"xhs_note_type\": 0|1|2 }.\n"
    "Returns one page of unified items (default 20): { platform, id, text, author:{user_id, screen_name, name, "
    "followers_count, verified}, created_at, raw }.\n"
    "`raw` keeps the platform-specific fields; read them on demand (X: like_count, view_count; XHS: note_id, title; "
    "IG: media_url, media_type; Douyin: sec_uid, signature; TikTok: unique_id, sec_uid, signature).\n\n"
    "search_type: \"content\" (default: tweets, notes, media) or \"users\" (user profiles).\n"
    "- X users maps to the People product and returns timeline user entries with real follower counts.\n"
    "- XHS users calls POST /api/v1/xhs/search/usersearch and returns per user id, name, fans, note_count, red_id, "
    "sub_title and xsec_token.\n"
    "- IG calls POST /api/v1/ig/search, which is always blended on the server side; with users the tool keeps only the "
    "user entries.\n"
    "- Douyin calls GET /api/v1/dy/search-users and TikTok GET /api/v1/tt/search-users. For both you MUST pass "
    "search_type \"users\" explicitly: they have NO content search, and a content search returns an error instead of "
    "silently searching something else.\n\n"
    "product is X-only and overrides the product derived from search_type; it is ignored elsewhere. xhs_sort is "
    "XHS-only: general (default, \xE7\xBB\xBC\xE5\x90\x88\xE6\x8E\x92\xE5\xBA\x8F) or time_descending "
    "(\xE6\x9C\x80\xE6\x96\xB0\xE5\x8F\x91\xE5\xB8\x83). xhs_note_type is XHS-only: 0 = \xE5\x85\xA8\xE9\x83\xA8 "
    "(default), 1 = \xE5\x9B\xBE\xE6\x96\x87, 2 = \xE8\xA7\x86\xE9\xA2\x91. xhs_filters is XHS-only and advanced: a "
    "full filters array that overrides xhs_sort and xhs_note_type.\n\n"
    "Platform-specific field availability (DO NOT fabricate missing fields \xE2\x80\x94 write null/empty as-is):\n"
    "- X: followers_count, verified and created_at are filled for content and users.\n"
    "- XHS: author.user_id, screen_name and name are filled; followers_count, verified and created_at are ALWAYS null "
    "(read raw.note_card.user or another endpoint for them).\n"
    "- IG: author fields and created_at depend on whether the entry is a media or a user.\n"
    "- Douyin: author.user_id is the numeric uid to use for follow operations; screen_name and name are the nickname; "
    "followers_count is follower_count and may be null; verified and created_at are ALWAYS null \xE2\x80\x94 never "
    "make them up. Build the profile page address from raw.sec_uid, not from the uid. raw also carries short_id, "
    "unique_id (the handle), signature, avatar_url, total_favorited and follow_status.\n"
    "- TikTok: author.user_id is the numeric userId for follow operations; verified and created_at are ALWAYS null. "
    "Build the profile page address from raw.unique_id, not from userId or sec_uid. raw also carries sec_uid, "
    "signature, avatar_url, digg_count (likes received) and follow_status.\n\n"
    "Pagination cursors are per-platform and opaque \xE2\x80\x94 pass back whatever next_cursor you received. Douyin's "
    "and TikTok's cursors are numeric offsets serialized as strings; the tool parses them back to integers, and a "
    "non-numeric cursor falls back to page one.\n"
    "Sleep between pages to stay above the rate limiter's minimum interval per action: x.search 5s, ig.search 10s, "
    "xhs.search 15s, dy.search 15s, tt.search_users 15s. Paging faster than that returns 429 LOCAL_RATE_LIMITED for "
    "the page you just asked for.\n"
    "The tool resolves account_id \xE2\x86\x92 instance_id internally via instance_resolver (cached 5 min), so you don't "
    "need to call ResolveInstance first.\n"
    "Note: the keyword-search-follow prompt template uses only users searches on all platforms; the tool keeps both "
    "capabilities because Instagram returns user entries reliably only from its top search and Douyin has no content "
    "search.";

Json schema() {
    auto typed = [](const char* type, const char* description) {
        return Json{{"type", type}, {"description", description}};
    };
    auto with = [](Json schema, const char* key, Json value) {
        schema[key] = std::move(value);
        return schema;
    };
    Json filter_item{{"type", "object"},
                     {"properties",
                      {{"tags", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                       {"type",
                        {{"type", "string"},
                         {"enum", Json::array({"sort_type", "filter_note_type", "filter_note_time", "filter_note_range",
                                               "filter_pos_distance"})}}}}},
                     {"required", Json::array({"tags", "type"})}};
    return Json{
        {"type", "object"},
        {"properties",
         {{"platform",
           with(typed("string", "Target platform: \"x\" (Twitter/X), \"xhs\" (Xiaohongshu), \"ig\" (Instagram), \"dy\" "
                                "(\xE6\x8A\x96\xE9\x9F\xB3 Douyin, users search only), \"tt\" (TikTok, users search "
                                "only), or \"fb\" (Facebook, users search only)."),
                "enum", platform_code_enum())},
          {"query", typed("string", "Search keyword.")},
          {"account_id",
           typed("string", "Managed platform account ID (X rest_id, XHS user_id, IG user_id, Douyin uid, TikTok userId, "
                           "Facebook user_id, or \"[screen_name:xxx]\" for Twitter). Used to pick which logged-in "
                           "instance performs the search. The system resolves the current instance_id automatically.")},
          {"max_results", with(typed("integer", "Page size. Default 20."), "default", 20)},
          {"cursor", typed("string", "Pagination cursor from previous call's next_cursor. Omit for first page.")},
          {"search_type",
           with(with(typed("string", "Search type: \"content\" (default, search tweets/notes/media) or \"users\" (search "
                                     "user profiles). Twitter users maps to product=People. Douyin (dy) and TikTok (tt) "
                                     "support \"users\" ONLY \xE2\x80\x94 they have no content search, and \"content\" "
                                     "returns an error."),
                     "enum", Json::array({"content", "users"})),
                "default", "content")},
          {"product",
           with(typed("string", "Twitter-only. Overrides search_type-derived product. Top=general, Latest=time-sorted, "
                                "People=user profiles, Media=media tweets. Ignored by XHS/IG."),
                "enum", Json::array({"Top", "Latest", "People", "Media"}))},
          {"xhs_sort",
           with(with(typed("string", "XHS-only. general=\xE7\xBB\xBC\xE5\x90\x88\xE6\x8E\x92\xE5\xBA\x8F (default), "
                                     "time_descending=\xE6\x9C\x80\xE6\x96\xB0\xE5\x8F\x91\xE5\xB8\x83. Ignored by "
                                     "Twitter/IG."),
                     "enum", Json::array({"general", "time_descending"})),
                "default", "general")},
          {"xhs_note_type",
           with(with(typed("integer", "XHS-only. 0=\xE5\x85\xA8\xE9\x83\xA8 (default), 1=\xE5\x9B\xBE\xE6\x96\x87, "
                                      "2=\xE8\xA7\x86\xE9\xA2\x91. Ignored by Twitter/IG."),
                     "enum", Json::array({0, 1, 2})),
                "default", 0)},
          {"xhs_filters",
           with(typed("array", "XHS-only, advanced. Full filters array overriding xhs_sort/xhs_note_type. Each item: "
                               "{tags:[...], type:\"sort_type|filter_note_type|filter_note_time|filter_note_range|"
                               "filter_pos_distance\"}. If omitted, content script falls back to default 5-dimension "
                               "\xE4\xB8\x8D\xE9\x99\x90."),
                "items", std::move(filter_item))}}},
        {"required", Json::array({"platform", "query"})},
        {"additionalProperties", false}};
}

class SearchContentTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "SearchContent"; }
    std::string_view description() const override { return kDescription; }
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return false; }
    Json input_schema() const override { return schema(); }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        std::string session_id = context.session_id;
        std::filesystem::path working_dir = context.working_dir;
        co_return co_await search(std::move(input), std::move(session_id), std::move(working_dir));
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_search_content_tool() { return std::make_unique<SearchContentTool>(); }

}  // namespace rudevezivi::agent_tools
