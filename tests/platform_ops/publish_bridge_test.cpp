#include "../publish/english.hpp"

#include "platform_ops/implementations.hpp"
#include "platform_ops/platform_ops.hpp"
#include "publish/chunked_upload.hpp"
#include "publish/publish_ledger.hpp"
#include "publish/session_registry.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/config.hpp"
#include "services/local_bridge/task/in_process.hpp"
#include "support/scripted_extension.hpp"
#include "util/crypto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace rudevezivi::platform_ops {
namespace {

namespace asio = boost::asio;
namespace bridge = services::local_bridge::bridge;
namespace fs = std::filesystem;
using test_support::InstanceScript;
using test_support::Reaction;
using test_support::ScriptedExtension;
using test_support::TaskScript;
using util::Json;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

Reaction reply(Json payload) {
    Reaction r;
    r.payload = std::move(payload);
    return r;
}
Reaction error_reply(const char* code, const char* message) {
    Reaction r;
    r.kind = Reaction::Kind::Error;
    r.code = code;
    r.message = message;
    return r;
}
Reaction of_kind(Reaction::Kind kind, std::chrono::milliseconds delay = {}) {
    Reaction r;
    r.kind = kind;
    r.delay = delay;
    return r;
}
TaskScript task_result(Json result, std::chrono::milliseconds part_delay = {}) {
    TaskScript t;
    t.result = std::move(result);
    t.part_delay = part_delay;
    return t;
}

// A running bridge on free ports with one scripted extension instance; media in a temporary
// folder that is also the publish's only media root.
class PublishBridgeTest : public test_support::EnglishTest {
protected:
    void SetUp() override {
        publish_to_platform::publish_ledger::clear();
        publish_to_platform::set_task_poll_interval(std::chrono::milliseconds(40));
        services::local_bridge::config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        auto started = run(bridge::start_with_cfg(nullptr, cfg, home_.path() / "tasks"));
        ASSERT_TRUE(started) << started.error().text();
        media_ = home_.path() / "media";
        fs::create_directories(media_);
        png_ = make_png("a.png", 800, 1000);
    }
    void TearDown() override {
        instances_.clear();
        run(bridge::stop());
        publish_to_platform::set_task_poll_interval(std::chrono::milliseconds(2000));
        publish_to_platform::publish_ledger::clear();
    }
    ScriptedExtension& connect(std::map<std::string, Reaction> answers, std::map<std::string, TaskScript> tasks = {},
                               std::string instance_id = "i1") {
        InstanceScript script;
        script.instance_id = std::move(instance_id);
        script.answers = std::move(answers);
        script.tasks = std::move(tasks);
        script.rest_port = bridge::current()->rest_port();
        auto started = ScriptedExtension::start(runtime::Runtime::global().executor(), bridge::current()->ws_port(),
                                                std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        instances_.push_back(std::move(*started));
        return *instances_.back();
    }
    std::string make_png(const std::string& name, int w, int h) {
        const auto path = media_ / name;
        const auto cmd = fmt::format("ffmpeg -loglevel error -y -f lavfi -i color=size={}x{} -frames:v 1 '{}'", w, h,
                                     path.string());
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        return path.string();
    }
    // A file of `size` bytes that starts like an MP4 (sparse: quick to make).
    std::string make_video(const std::string& name, std::uint64_t size) {
        const auto path = media_ / name;
        std::ofstream(path, std::ios::binary) << std::string("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2", 24);
        fs::resize_file(path, size);
        return path.string();
    }
    util::Result<Json> publish(const Json& input_json, PostSyncPlatform platform, PublishKind kind = PublishKind::Image,
                               std::optional<std::string> key = std::nullopt, std::uint64_t timeout_ms = 600000,
                               std::uint64_t client_timeout_ms = 3000) {
        auto input = publish_to_platform::read_publish_input(input_json);
        if (!input)
            return util::fail("input: " + input.error());
        PublishRequest request;
        request.payload = payload_ref(*input, platform);
        request.instance_id = "i1";
        request.session_id = "s1";
        request.account_id = "acct";
        request.timeout_ms = timeout_ms;
        request.kind = kind;
        request.idempotency_key = std::move(key);
        request.media_roots = {media_};
        const VorizEvovidClient client(client_timeout_ms);
        auto job = [&]() -> asio::awaitable<util::Result<Json>> {
            auto outcome = co_await platform_ops_for(platform).publish(client, request);
            if (!outcome)
                co_return util::fail(outcome.error());
            co_return outcome->output;
        };
        return run(job());
    }

    fs::path media_;
    std::string png_;
    std::vector<std::unique_ptr<ScriptedExtension>> instances_;
};

std::string err(const util::Result<Json>& r) { return r ? "ok: " + r->dump() : r.error(); }

// Each platform's photo post: the uploads it makes, the command it sends and what comes back.
TEST_F(PublishBridgeTest, EachPlatformPublishesAPhotoPost) {
    struct Case {
        PostSyncPlatform platform;
        std::string input;      // the payload under its key
        const char* command;    // the final message type
        const char* task_kind;  // upload task, or ""
        Json task_result;
        std::vector<std::pair<std::string, Json>> sent;  // keys of the command payload
        Json outcome;  // none: the reply itself
    };
    const Json ok = {{"success", true}, {"postId", "p1"}};
    const auto quoted = Json(png_).dump();
    const std::vector<Case> cases = {
        {PostSyncPlatform::Twitter, fmt::format(R"("x_payload": {{"text": "hi", "media_ids": ["m0"], "media_paths": [{}]}})", quoted),
         "request.exec_action", "x.media_upload", {{"mediaId", "m1"}},
         {{"media_ids", Json{"m0", "m1"}}, {"action", "post_tweet"}, {"text", "hi"}}, nullptr},
        {PostSyncPlatform::Xhs, fmt::format(R"("xhs_payload": {{"title": "t", "desc": "去#旅行", "image_paths": [{}]}})", quoted),
         "command.xhs_publish_image_note", "xhs.image_upload",
         {{"fileId", "f1"}, {"width", 800}, {"height", 1000}, {"fileSize", 10}, {"mimeType", "image/png"}},
         {{"desc", "去\n"}, {"topics", Json::parse(R"([{"id":"","name":"旅行"}])")}, {"video", nullptr},
          {"imageFileInfos", Json::parse(R"([{"fileId":"f1","fileSize":10,"height":1000,"mimeType":"image/png","width":800}])")}},
         nullptr},
        {PostSyncPlatform::Ig, fmt::format(R"("ig_payload": {{"caption": "c", "image_path": {}}})", quoted),
         "command.ig_post_media", "ig.image_upload", {{"uploadId", "u1"}},
         {{"uploadIds", Json{"u1"}}, {"shareToThreads", false}, {"disableComments", false}}, nullptr},
        {PostSyncPlatform::Douyin, fmt::format(R"("douyin_payload": {{"title": "t", "desc": "d", "image_paths": [{}], "cover_path": "/nope"}})", quoted),
         "command.dy_publish_image", "", nullptr,
         {{"uid", "acct"}, {"cover", nullptr}, {"visibility_type", 0}, {"instanceId", "i1"}, {"topics", Json::array()}}, nullptr},
        {PostSyncPlatform::Tiktok, fmt::format(R"("tiktok_payload": {{"title": "t", "desc": "d", "image_paths": [{}], "visibility_type": 7}})", quoted),
         "command.tt_publish_image", "", nullptr, {{"visibility_type", 7}, {"hashtags", Json::array()}}, nullptr},
        {PostSyncPlatform::Facebook, fmt::format(R"("fb_payload": {{"title": "t", "desc": "d", "image_paths": [{}]}})", quoted),
         "command.fb_publish_image", "", nullptr, {{"instanceId", "i1"}, {"hashtags", Json::array()}}, nullptr},
        {PostSyncPlatform::WechatChannels, fmt::format(R"("sph_payload": {{"image_paths": ["", {}]}})", quoted),
         "command.sph_publish_image", "", nullptr, {{"title", ""}, {"topics", Json::array()}},
         Json{{"mode", "image"}, {"objectId", ""}, {"confirmed", nullptr}, {"imageCount", 1}}},
    };
    std::string png_bytes;
    {
        std::ifstream in(png_, std::ios::binary);
        png_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        instances_.clear();
        std::map<std::string, TaskScript> tasks;
        if (*c.task_kind)
            tasks[c.task_kind] = task_result(c.task_result);
        auto& ext = connect({{c.command, reply(ok)}}, tasks);
        auto got = publish(Json::parse("{\"targets\": []," + c.input + "}"), c.platform);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.outcome.is_null() ? ok : c.outcome);
        auto sent = ext.requests(c.command);
        ASSERT_EQ(sent.size(), 1u);
        const auto& payload = sent[0]["payload"];
        for (const auto& [key, value] : c.sent)
            EXPECT_EQ(payload[key], value) << key;
        if (*c.task_kind) {
            auto runs = ext.task_runs(1);
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].task_kind, c.task_kind);
            ASSERT_EQ(runs[0].parts.size(), 1u);
            EXPECT_EQ(runs[0].parts[0], png_bytes);
        } else if (payload.contains("images")) {
            EXPECT_EQ(payload["images"][0]["data"], util::base64_encode(png_bytes));
        }
        // The keys go out in sorted order.
        std::vector<std::string> keys;
        for (auto it = payload.begin(); it != payload.end(); ++it)
            keys.push_back(it.key());
        EXPECT_TRUE(std::ranges::is_sorted(keys));
    }
}

// The final command answered with an error, not at all, or by a dropped connection.
TEST_F(PublishBridgeTest, CommandFailuresComeBackAsOneText) {
    const auto quoted = Json(png_).dump();
    struct Platform {
        PostSyncPlatform platform;
        std::string input;
        const char* command;
    };
    const std::vector<Platform> platforms = {
        {PostSyncPlatform::Twitter, R"("x_payload": {"text": "hi"})", "request.exec_action"},
        {PostSyncPlatform::Xhs, R"("xhs_payload": {"title": "t", "desc": "d", "images": [{"base64": "AA==", "mimeType": "image/png"}]})", "command.xhs_publish_image_note"},
        {PostSyncPlatform::Ig, R"("ig_payload": {"caption": "c", "image_base64": "AA=="})", "command.ig_post_media"},
        {PostSyncPlatform::Douyin, R"("douyin_payload": {"title": "t", "desc": "d", "video": {"data": "AA==", "mime_type": "video/mp4"}})", "command.dy_publish_video"},
        {PostSyncPlatform::Tiktok, R"("tiktok_payload": {"title": "t", "desc": "d", "images": [{"data": "AA==", "mime_type": "image/png"}]})", "command.tt_publish_image"},
        {PostSyncPlatform::Facebook, R"("fb_payload": {"title": "t", "desc": "d", "video": {"data": "AA==", "mime_type": "video/mp4"}})", "command.fb_publish_video"},
        {PostSyncPlatform::WechatChannels, fmt::format(R"("sph_payload": {{"image_paths": [{}]}})", quoted), "command.sph_publish_image"},
    };
    struct Failure {
        const char* name;
        Reaction reaction;
        const char* want;
    };
    const std::vector<Failure> failures = {
        {"response.error", error_reply("PUBLISH_FAILED", "the platform said no"), "PUBLISH_FAILED: the platform said no"},
        {"time-out", of_kind(Reaction::Kind::NoAnswer), "timeout after 1s"},
        {"disconnect", of_kind(Reaction::Kind::Disconnect, std::chrono::milliseconds(50)), "session_disconnected"},
    };
    for (const auto& p : platforms) {
        for (const auto& f : failures) {
            SCOPED_TRACE(fmt::format("{} / {}", p.command, f.name));
            instances_.clear();
            connect({{p.command, f.reaction}});
            auto got = publish(Json::parse("{\"targets\": []," + p.input + "}"), p.platform, PublishKind::Image,
                               std::nullopt, 600000, 1000);
            EXPECT_THAT(err(got), testing::HasSubstr(f.want));
        }
    }
}

// Local videos above 40 MiB travel as tasks that publish the post themselves.
TEST_F(PublishBridgeTest, LargeVideosPublishThroughTasksAndFailCleanly) {
    const auto big = make_video("big.mp4", 41943041);
    const auto quoted = Json(big).dump();
    struct Case {
        PostSyncPlatform platform;
        std::string input;
        const char* kind;
        std::vector<std::pair<std::string, Json>> params;
    };
    const std::vector<Case> cases = {
        {PostSyncPlatform::Douyin, fmt::format(R"("douyin_payload": {{"title": "t", "desc": "d", "file_path": {}}})", quoted),
         "dy.publish_video", {{"uid", "acct"}, {"title", "t"}}},
        {PostSyncPlatform::Tiktok, fmt::format(R"("tiktok_payload": {{"title": "t", "desc": "d", "file_path": {}}})", quoted),
         "tt.publish_video", {{"hashtags", Json::array()}}},
        {PostSyncPlatform::Facebook, fmt::format(R"("fb_payload": {{"title": "t", "desc": "d", "file_path": {}}})", quoted),
         "fb.publish_video", {{"mentions", Json::array()}}},
        {PostSyncPlatform::Ig, fmt::format(R"("ig_payload": {{"caption": "c", "video_path": {}}})", quoted),
         "ig.publish_video", {{"shareToThreads", true}, {"thumbnailBase64", nullptr}}},
        {PostSyncPlatform::Xhs, fmt::format(R"("xhs_payload": {{"title": "t", "desc": "d", "file_path": {}}})", quoted),
         "xhs.publish_video", {{"cover", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Json input = Json::parse("{\"targets\": []," + c.input + "}");
        // Success: the task result is the outcome; the parts are the file, 5 MiB at a time.
        instances_.clear();
        auto& ext = connect({}, {{c.kind, task_result({{"published", true}})}});
        auto got = publish(input, c.platform, PublishKind::Video);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, (Json{{"published", true}}));
        auto runs = ext.task_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].parts.size(), 9u);
        EXPECT_EQ(runs[0].parts.back().size(), 41943041u - 8 * 5242880u);
        auto start = ext.requests("request.start_task");
        ASSERT_EQ(start.size(), 1u);
        for (const auto& [key, value] : c.params)
            EXPECT_EQ(start[0]["payload"]["params"][key], value) << key;
        EXPECT_FALSE(start[0]["payload"]["params"].contains("instanceId"));
        // The task fails on the extension's side.
        instances_.clear();
        TaskScript failing;
        failing.error_message = "net::ERR_CONNECTION_RESET";
        connect({}, {{c.kind, failing}});
        EXPECT_THAT(err(publish(input, c.platform, PublishKind::Video)),
                    testing::HasSubstr("Media upload task failed: net::ERR_CONNECTION_RESET (possibly Instagram"));
        // The connection drops while the extension reads the parts.
        instances_.clear();
        auto& dropping = connect({}, {{c.kind, task_result(Json::object(), std::chrono::milliseconds(150))}});
        std::thread dropper([&] {
            dropping.wait_for_requests("request.start_task", 1, std::chrono::seconds(60));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            dropping.disconnect();
        });
        EXPECT_THAT(err(publish(input, c.platform, PublishKind::Video)),
                    testing::HasSubstr("Owner session disconnected unexpectedly"));
        dropper.join();
    }
}

TEST_F(PublishBridgeTest, CancellingTheSessionStopsAnUploadOnlyBeforeItStarts) {
    const auto big = make_video("big.mp4", 6 * 1048576);
    const Json input = Json::parse(fmt::format(R"({{"targets": [], "xhs_payload": {{"title": "t", "desc": "d", "file_path": {}}}}})",
                                               Json(big).dump()));
    session_cancel_registry::register_session("s1");
    session_cancel_registry::cancel_session("s1");
    auto& ext = connect({}, {{"xhs.publish_video", task_result({{"ok", 1}})}});
    EXPECT_EQ(err(publish(input, PostSyncPlatform::Xhs, PublishKind::Video)), "Cancelled by the user");
    EXPECT_TRUE(ext.requests("request.start_task").empty());
    session_cancel_registry::remove_session("s1");

    // Cancelled after the start: the upload runs on and its result comes back.
    std::vector<std::string> progress;
    session_progress_registry::set_reporter("s1", [&](const std::string& text) { progress.push_back(text); });
    instances_.clear();
    auto& slow = connect({}, {{"xhs.publish_video", task_result({{"ok", 2}}, std::chrono::milliseconds(200))}});
    session_cancel_registry::register_session("s1");
    std::thread canceller([&] {
        slow.wait_for_requests("request.start_task", 1, std::chrono::seconds(60));
        session_cancel_registry::cancel_session("s1");
    });
    EXPECT_EQ(err(publish(input, PostSyncPlatform::Xhs, PublishKind::Video)), R"(ok: {"ok":2})");
    canceller.join();
    session_cancel_registry::remove_session("s1");
    session_progress_registry::remove_reporter("s1");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), "Uploading media … 100%");
}

// Retries with the same key never post twice.
TEST_F(PublishBridgeTest, RetriesAfterATimeOutOrADropDoNotPostTwice) {
    // A command that got no answer, or whose connection dropped: the retry is refused, nothing
    // more is sent.
    const Json photo = Json::parse(R"({"targets": [], "tiktok_payload": {"title": "t", "desc": "d",
        "images": [{"data": "AA==", "mime_type": "image/png"}]}})");
    auto& silent = connect({{"command.tt_publish_image", of_kind(Reaction::Kind::NoAnswer)}});
    EXPECT_THAT(err(publish(photo, PostSyncPlatform::Tiktok, PublishKind::Image, "k1", 600000, 800)),
                testing::HasSubstr("timeout after"));
    silent.set_answer("command.tt_publish_image", reply({{"success", true}}));
    EXPECT_THAT(err(publish(photo, PostSyncPlatform::Tiktok, PublishKind::Image, "k1")),
                testing::HasSubstr("may already be live"));
    EXPECT_EQ(silent.requests("command.tt_publish_image").size(), 1u);
    instances_.clear();
    connect({{"command.tt_publish_image", of_kind(Reaction::Kind::Disconnect)}});
    EXPECT_THAT(err(publish(photo, PostSyncPlatform::Tiktok, PublishKind::Image, "k5")),
                testing::HasSubstr("session_disconnected"));
    instances_.clear();
    auto& after_drop = connect({{"command.tt_publish_image", reply({{"success", true}})}});
    EXPECT_THAT(err(publish(photo, PostSyncPlatform::Tiktok, PublishKind::Image, "k5")),
                testing::HasSubstr("may already be live"));
    EXPECT_TRUE(after_drop.requests("command.tt_publish_image").empty());
    // An error answer means nothing was posted: the retry sends again, and once it is done a
    // third call answers from the ledger.
    instances_.clear();
    auto& refusing = connect({{"command.tt_publish_image", error_reply("E", "no")}});
    EXPECT_THAT(err(publish(photo, PostSyncPlatform::Tiktok, PublishKind::Image, "k2")), testing::HasSubstr("E: no"));
    refusing.set_answer("command.tt_publish_image", reply({{"postId", "p9"}}));
    EXPECT_EQ(err(publish(photo, PostSyncPlatform::Tiktok, PublishKind::Image, "k2")), R"(ok: {"postId":"p9"})");
    EXPECT_EQ(err(publish(photo, PostSyncPlatform::Tiktok, PublishKind::Image, "k2")), R"(ok: {"postId":"p9"})");
    EXPECT_EQ(refusing.requests("command.tt_publish_image").size(), 2u);

    // A publishing task still running when the wait ran out: the retry awaits the same task.
    const auto big = make_video("big.mp4", 11 * 1048576);
    const Json video = Json::parse(fmt::format(R"({{"targets": [], "xhs_payload": {{"title": "t", "desc": "d", "file_path": {}}}}})",
                                               Json(big).dump()));
    instances_.clear();
    auto& slow = connect({}, {{"xhs.publish_video", task_result({{"noteId", "n1"}}, std::chrono::milliseconds(300))}});
    EXPECT_THAT(err(publish(video, PostSyncPlatform::Xhs, PublishKind::Video, "k3", 1000)),
                testing::HasSubstr("Timed out polling the media upload task"));
    EXPECT_EQ(err(publish(video, PostSyncPlatform::Xhs, PublishKind::Video, "k3", 60000)), R"(ok: {"noteId":"n1"})");
    EXPECT_EQ(slow.requests("request.start_task").size(), 1u);
    EXPECT_EQ(slow.task_runs(1).size(), 1u);

    // The connection dropped while the task ran: the retry does not start another.
    instances_.clear();
    auto& dropping = connect({}, {{"xhs.publish_video", task_result(Json::object(), std::chrono::milliseconds(150))}});
    std::thread dropper([&] {
        dropping.wait_for_requests("request.start_task", 1, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        dropping.disconnect();
    });
    EXPECT_THAT(err(publish(video, PostSyncPlatform::Xhs, PublishKind::Video, "k4")),
                testing::HasSubstr("Owner session disconnected"));
    dropper.join();
    instances_.clear();
    auto& fresh = connect({}, {{"xhs.publish_video", task_result({{"noteId", "n2"}})}});
    EXPECT_THAT(err(publish(video, PostSyncPlatform::Xhs, PublishKind::Video, "k4")),
                testing::HasSubstr("may already be live"));
    EXPECT_TRUE(fresh.requests("request.start_task").empty());
}

TEST_F(PublishBridgeTest, WechatChannelsReadsOnlyCheckedFilesInsideTheMediaFolders) {
    const auto outside = home_.path() / "outside.png";
    fs::copy_file(png_, outside);
    const auto fake_png = media_ / "text.png";
    std::ofstream(fake_png) << "not an image";
    const auto video = make_video("v.mp4", 1000);
    const auto big = make_video("big.mp4", 47185921);
    const auto webm_named_mp4 = media_ / "w.mp4";
    std::ofstream(webm_named_mp4) << "plain text, not a video";
    fs::create_symlink(outside, media_ / "link.png");
    struct Case {
        std::string payload;
        PublishKind kind;
        const char* want;  // substring of the error; "" sends
    };
    auto q = [](const fs::path& p) { return Json(p.string()).dump(); };
    const std::vector<Case> cases = {
        {fmt::format(R"({{"image_paths": [{}]}})", q(outside)), PublishKind::Image, "Only files inside the workspace or the media folders"},
        {fmt::format(R"({{"image_paths": [{}]}})", q(media_ / "link.png")), PublishKind::Image, "Only files inside"},
        {fmt::format(R"({{"image_paths": [{}]}})", q(media_ / ".." / "outside.png")), PublishKind::Image, "Only files inside"},
        {fmt::format(R"({{"image_paths": [{}]}})", q(fake_png)), PublishKind::Image, "is not an image by its content"},
        {fmt::format(R"({{"video_path": {}}})", q(webm_named_mp4)), PublishKind::Video, "is not a video by its content"},
        {fmt::format(R"({{"video_path": {}}})", q(big)), PublishKind::Video, "The WeChat Channels media is 45MB, above the 45MB transport limit"},
        {fmt::format(R"({{"video_path": {}, "cover_path": {}}})", q(video), q(outside)), PublishKind::Video, "Only files inside"},
        {fmt::format(R"({{"video_path": {}}})", q(video)), PublishKind::Image, "kind=Image"},
        {fmt::format(R"({{"image_paths": [{}]}})", q(png_)), PublishKind::Video, "kind=Video"},
        {fmt::format(R"({{"image_paths": [{}], "video_path": {}}})", q(png_), q(video)), PublishKind::Video, "only one of"},
        {R"({"image_paths": [""]})", PublishKind::Image, "must provide either"},
        {fmt::format(R"({{"video_path": {}, "cover_path": ""}})", q(video)), PublishKind::Video, ""},
    };
    auto& ext = connect({{"command.sph_publish_video", reply({{"objectId", "o"}})},
                         {"command.sph_publish_image", reply({{"objectId", "o"}})}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto got = publish(Json::parse(R"({"targets": [], "sph_payload": )" + c.payload + "}"),
                           PostSyncPlatform::WechatChannels, c.kind);
        if (*c.want == '\0')
            EXPECT_EQ(err(got), R"(ok: {"mode":"video","objectId":"o","clipKey":"","draftId":"","url":""})");
        else
            EXPECT_THAT(err(got), testing::HasSubstr(c.want));
    }
    auto sent = ext.requests("command.sph_publish_video");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["payload"]["cover"].is_null());
    EXPECT_TRUE(ext.requests("command.sph_publish_image").empty());
}

TEST_F(PublishBridgeTest, PayloadOfAnotherPlatformIsRefused) {
    auto input = *publish_to_platform::read_publish_input(Json::parse(R"({"targets": []})"));
    PublishRequest request;
    request.payload = payload_ref(input, PostSyncPlatform::Xhs);
    const VorizEvovidClient client(1000);
    auto job = [&]() -> asio::awaitable<std::string> {
        auto outcome = co_await platform_ops_for(PostSyncPlatform::Ig).publish(client, request);
        co_return outcome ? std::string("ok") : outcome.error();
    };
    EXPECT_EQ(run(job()), "Internal error: publish payload does not match platform ig");
    auto missing = [&]() -> asio::awaitable<std::string> {
        auto outcome = co_await platform_ops_for(PostSyncPlatform::Xhs).publish(client, request);
        co_return outcome ? std::string("ok") : outcome.error();
    };
    EXPECT_EQ(run(missing()), "Missing xhs_payload");
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

// Comments and replies: the request each platform sends and how its answer is read.
TEST_F(PublishBridgeTest, CommentsAndRepliesReadTheNewId) {
    struct Case {
        const char* name;
        PostSyncPlatform platform;
        CommentRequest request;
        const char* type;   // message type sent ("" none)
        Reaction reaction;
        Json sent;          // payload sent
        const char* want;   // "id:<id>", "none" or an error substring
    };
    const Json create_tweet = Json::parse(
        R"({"data": {"data": {"create_tweet": {"tweet_results": {"result": {"__typename": "TweetWithVisibilityResults",
            "tweet": {"rest_id": "777"}}}}}}})");
    const std::vector<Case> cases = {
        {"x reply", PostSyncPlatform::Twitter, {"i1", "p1", "c1", "hi", std::nullopt}, "request.exec_action",
         reply(create_tweet), {{"action", "reply_tweet"}, {"mediaIds", Json::array()}, {"text", "hi"}, {"tweetId", "c1"}},
         "id:777"},
        {"x fallback keys", PostSyncPlatform::Twitter, {"i1", "p1", "", "hi", std::nullopt}, "request.exec_action",
         reply({{"id", "8"}}), {{"action", "reply_tweet"}, {"mediaIds", Json::array()}, {"text", "hi"}, {"tweetId", "p1"}},
         "id:8"},
        {"xhs comment", PostSyncPlatform::Xhs, {"i1", "n1", "", "好", std::nullopt}, "command.xhs_post_comment",
         reply({{"data", {{"comment", {{"id", "x9"}}}}}}), {{"content", "好"}, {"note_id", "n1"}, {"target_comment_id", ""}},
         "id:x9"},
        {"dy reply", PostSyncPlatform::Douyin, {"i1", "a1", "c7", "t", std::nullopt}, "command.dy_publish_comment",
         reply({{"data", {{"comment", {{"cid", "d1"}}}}}}), {{"aweme_id", "a1"}, {"reply_id", "c7"}, {"text", "t"}},
         "id:d1"},
        {"tt failure", PostSyncPlatform::Tiktok, {"i1", "a1", "", "t", std::nullopt}, "command.tt_publish_comment",
         reply({{"success", false}, {"message", "blocked"}}), {{"aweme_id", "a1"}, {"text", "t"}},
         "VorizEvovid returned a business error"},
        {"sph reply", PostSyncPlatform::WechatChannels, {"i1", "o1", "c2", "t", " c1 "}, "command.sph_publish_comment",
         reply({{"commentId", "s5"}}), {{"objectId", "o1"}, {"replyCommentId", "c2"}, {"rootCommentId", "c1"}, {"text", "t"}},
         "id:s5"},
        {"sph no id", PostSyncPlatform::WechatChannels, {"i1", "o1", "", "t", "r"}, "command.sph_publish_comment",
         reply(Json::object()), {{"objectId", "o1"}, {"text", "t"}}, "none"},
        {"sph phone check", PostSyncPlatform::WechatChannels, {"i1", "o1", "", "t", std::nullopt},
         "command.sph_publish_comment", error_reply("E", "SPH_COMMENT_PHONE_VERIFY -4300"),
         {{"objectId", "o1"}, {"text", "t"}}, "requires phone verification (-4300 risk control)"},
        {"sph reply without root", PostSyncPlatform::WechatChannels, {"i1", "o1", "c2", "t", "  "}, "", reply({}),
         nullptr, "root_comment_id is required"},
        {"ig comment by link", PostSyncPlatform::Ig, {"i1", "https://www.instagram.com/p/B/?x=1", "c3", "t", std::nullopt},
         "command.ig_post_comment",
         reply(Json::parse(R"({"data": {"xig_comment_create": {"comment_dict": {"pk": "g1"}}}})")),
         {{"mediaId", "1"}, {"repliedToCommentId", "c3"}, {"text", "t"}}, "id:g1"},
        {"ig graphql errors", PostSyncPlatform::Ig, {"i1", "42", "", "t", std::nullopt}, "command.ig_post_comment",
         reply(Json::parse(R"({"errors": [{"x": 1}, {"message": "spam"}]})")),
         {{"mediaId", "42"}, {"repliedToCommentId", ""}, {"text", "t"}}, "Instagram comment failed: spam"},
        {"ig no shortcode", PostSyncPlatform::Ig, {"i1", "not a link!", "", "t", std::nullopt}, "", reply({}), nullptr,
         "Could not extract an IG shortcode from post_id: not a link!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        instances_.clear();
        std::map<std::string, Reaction> answers;
        if (*c.type)
            answers[c.type] = c.reaction;
        // Each case on its own instance: the rate limiter paces actions per instance.
        const auto instance = fmt::format("c{}", &c - cases.data());
        auto& ext = connect(answers, {}, instance);
        const VorizEvovidClient client(3000);
        auto request = c.request;
        request.instance_id = instance;
        auto job = [&]() -> asio::awaitable<std::string> {
            auto id = co_await platform_ops_for(c.platform).comment_on_post(client, request);
            if (!id)
                co_return id.error();
            co_return *id ? "id:" + **id : std::string("none");
        };
        EXPECT_THAT(run(job()), testing::HasSubstr(c.want));
        if (*c.type) {
            auto sent = ext.requests(c.type);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0]["payload"], c.sent);
        } else {
            EXPECT_TRUE(ext.requests().empty());
        }
    }
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, WechatChannelsCommentsAndPostsAreNormalised) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"command.query_sph_comment_list", reply(Json::parse(R"({"comments": [
            {"commentId": "c1", "nickname": "", "content": "top", "createdAt": 0, "likeCount": 3,
             "replies": [{"commentId": "r1", "content": "re", "avatarUrl": "a", "createdAt": 86400}]},
            {"commentId": "", "content": "anon", "replies": []}],
          "hasMore": true, "cursor": "next"})"))},
                         {"command.query_sph_user_videos", reply(Json::parse(R"({"items": [
            {"objectId": " ", "exportId": "e1", "title": "", "description": "\r\n  \n  first line \r\nmore",
             "createdAt": 0, "contentType": 2, "likeCount": 1, "commentCount": 2, "forwardCount": 3,
             "readCount": 4, "favCount": 5},
            {"objectId": "o2", "title": "T", "contentType": 9, "createdAt": 60}], "hasMore": true})"))}});
    const VorizEvovidClient client(3000);
    const auto& ops = platform_ops_for(PostSyncPlatform::WechatChannels);
    auto comments = run([&]() -> asio::awaitable<util::Result<FetchCommentsResult>> {
        const FetchCommentsRequest request{"i1", "post", std::nullopt, std::nullopt};
        co_return co_await ops.fetch_comments(client, request);
    }());
    ASSERT_TRUE(comments) << comments.error();
    ASSERT_EQ(comments->comments.size(), 3u);
    const auto& top = comments->comments[0];
    EXPECT_EQ(top.message_id, "c1");
    EXPECT_EQ(top.author, "");
    EXPECT_EQ(top.created_at, "1970-01-01 00:00:00");
    EXPECT_EQ(top.sub_comment_count, 1);
    const auto& re = comments->comments[1];
    EXPECT_EQ(re.parent_comment_id, "c1");
    EXPECT_FALSE(re.sub_comment_count);
    EXPECT_EQ(re.created_at, "1970-01-02 00:00:00");
    EXPECT_EQ(re.profile_pic_url, "a");
    EXPECT_FALSE(comments->comments[2].message_id) << "an empty id is left absent";
    EXPECT_EQ(comments->next_cursor, "next");
    EXPECT_EQ(ext.requests("command.query_sph_comment_list")[0]["payload"], (Json{{"cursor", ""}, {"objectId", "post"}}));

    auto list = [&](std::optional<std::string> cursor, std::optional<std::string> type) {
        return run([&]() -> asio::awaitable<util::Result<ListPublishedPage>> {
            const ListPublishedRequest request{"i1", "acct", cursor, type, 20};
            co_return co_await ops.list_published(client, request);
        }());
    };
    auto page = list(" 2 ", std::nullopt);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(to_json(page->items[0]),
              Json::parse(R"({"contentId":"e1","title":"first line","status":"unknown","publishedAt":null,
                  "stats":{"likes":1,"comments":2,"shares":3,"views":4,"collected":5},"mediaType":"image"})"));
    EXPECT_EQ(page->items[1].media_type, "9");
    EXPECT_EQ(page->items[1].published_at, "1970-01-01 00:01:00");
    EXPECT_EQ(page->next_cursor, "3");
    EXPECT_EQ(ext.requests("command.query_sph_user_videos")[0]["payload"], (Json{{"page", 2}, {"type", "video"}}));
    EXPECT_THAT(list("0", std::nullopt).error(), testing::HasSubstr("integer page number >= 1, got: 0"));
    EXPECT_THAT(list("2x", std::nullopt).error(), testing::HasSubstr("got: 2x"));
    EXPECT_THAT(list(std::nullopt, "Video").error(), testing::HasSubstr("only supports video / image, got: Video"));
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, DouyinAndTiktokCommentsAndWorksAreRead) {
    test_support::ScopedEnv tz("TZ", "UTC");
    const Json dy_page = Json::parse(R"({"comments": [{"cid": "c1", "text": "hi", "awemeId": "a", "replyId": "0",
        "createTime": 60, "diggCount": 2, "replyCommentTotal": 5, "rank": 1, "ipLabel": "Beijing",
        "user": {"uid": "u1", "secUid": "s1", "nickname": "N"}}], "cursor": 20, "hasMore": true, "total": 9})");
    const Json tt_page = Json::parse(R"({"comments": [{"cid": "t1", "awemeId": "a", "text": "yo", "createTime": 0,
        "diggCount": 1, "replyCommentTotal": 0, "user": {"userId": "9", "uniqueId": "me", "nickname": "Me"}}],
        "cursor": 0, "hasMore": false, "total": 1})");
    const Json works = Json::parse(R"({"works": [
        {"awemeId": "w1", "itemTitle": "", "desc": "d", "isPrivate": true, "createTime": 120,
         "statistics": {"diggCount": 1, "commentCount": 2.5, "shareCount": "3", "playCount": -4}},
        {"itemId": "v1", "awemeId": 5, "desc": "", "stats": {"collectCount": 7}}], "hasMore": true, "nextCursor": "n2"})");
    auto& ext = connect({{"command.query_dy_comment_list", reply(dy_page)},
                         {"command.query_tt_comment_list", reply(tt_page)},
                         {"command.dy_get_own_works", reply(works)},
                         {"command.tt_get_own_videos", reply(works)}});
    const VorizEvovidClient client(3000);
    auto fetch = [&](PostSyncPlatform platform, std::optional<std::string> cursor, std::string instance = "i1") {
        return run([&]() -> asio::awaitable<util::Result<FetchCommentsResult>> {
            const FetchCommentsRequest request{instance, "a", cursor, std::nullopt};
            co_return co_await platform_ops_for(platform).fetch_comments(client, request);
        }());
    };
    auto dy = fetch(PostSyncPlatform::Douyin, "x7");
    ASSERT_TRUE(dy) << dy.error();
    ASSERT_EQ(dy->comments.size(), 1u);
    EXPECT_EQ(dy->comments[0].sec_uid, "s1");
    EXPECT_EQ(dy->comments[0].ip_location, "Beijing");
    EXPECT_EQ(dy->comments[0].created_at, "1970-01-01 00:01:00");
    EXPECT_FALSE(dy->comments[0].sub_comment_count);
    EXPECT_EQ(dy->next_cursor, "20");
    EXPECT_EQ(ext.requests("command.query_dy_comment_list")[0]["payload"],
              (Json{{"aweme_id", "a"}, {"count", 20}, {"cursor", 0}}));
    auto tt = fetch(PostSyncPlatform::Tiktok, "-3");
    ASSERT_TRUE(tt) << tt.error();
    EXPECT_EQ(tt->comments[0].user_id, "me");
    EXPECT_FALSE(tt->comments[0].sec_uid);
    EXPECT_FALSE(tt->next_cursor);
    EXPECT_EQ(ext.requests("command.query_tt_comment_list")[0]["payload"],
              (Json{{"aweme_id", "a"}, {"count", "20"}, {"cursor", "-3"}}));

    auto list = [&](PostSyncPlatform platform) {
        return run([&]() -> asio::awaitable<util::Result<ListPublishedPage>> {
            const ListPublishedRequest request{"i1", "acct", std::nullopt, std::nullopt, 20};
            co_return co_await platform_ops_for(platform).list_published(client, request);
        }());
    };
    auto dy_works = list(PostSyncPlatform::Douyin);
    ASSERT_TRUE(dy_works) << dy_works.error();
    EXPECT_EQ(to_json(dy_works->items[0]),
              Json::parse(R"({"contentId":"w1","title":"d","status":"private","publishedAt":"1970-01-01 00:02:00",
                  "stats":{"likes":1,"comments":null,"shares":null,"views":-4,"collected":null}})"));
    EXPECT_EQ(dy_works->items[1].content_id, "") << "a number is no id";
    EXPECT_EQ(dy_works->next_cursor, "n2");
    EXPECT_EQ(ext.requests("command.dy_get_own_works")[0]["payload"], (Json{{"count", 20}, {"cursor", "0"}}));
    auto tt_works = list(PostSyncPlatform::Tiktok);
    ASSERT_TRUE(tt_works) << tt_works.error();
    EXPECT_EQ(tt_works->items[1].content_id, "v1");
    EXPECT_EQ(tt_works->items[1].stats.collected, 7);
    EXPECT_FALSE(tt_works->items[0].status);

    // Another instance: the rate limiter paces each instance's comment reads.
    connect({{"command.query_dy_comment_list", reply({{"comments", Json::array()}})}}, {}, "i2");
    EXPECT_THAT(fetch(PostSyncPlatform::Douyin, std::nullopt, "i2").error(),
                testing::StartsWith("Failed to parse the response: missing field `cursor`"));
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

// The upload driver on its own: part boundaries, an empty file, a missing extension session.
TEST_F(PublishBridgeTest, ChunkedUploadCutsPartsAndFailsWhenNoSessionTakesTheTask) {
    namespace pub = publish_to_platform;
    namespace in_process = services::local_bridge::in_process;
    EXPECT_EQ(pub::poll_attempts(300000), 150u);
    EXPECT_EQ(pub::poll_attempts(1999), 1u);
    EXPECT_EQ(pub::poll_attempts(0), 1u);
    EXPECT_EQ(pub::progress_percent(0.125), 13u);
    EXPECT_EQ(pub::progress_percent(-0.5), 0u);

    auto& ext = connect({}, {{"x.media_upload", task_result({{"mediaId", "m"}})}});
    struct Case {
        std::uint64_t size;
        std::vector<std::size_t> parts;
    };
    const Case cases[] = {{5242880, {5242880}}, {5242881, {5242880, 1}}};
    std::size_t runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto path = make_video(fmt::format("f{}.bin", c.size), c.size);
        auto task = in_process::create_task_in_process("duduZivir", "i1", "x.media_upload", "chunked_binary",
                                                       Json::object());
        ASSERT_TRUE(task) << task.error();
        auto result = run(pub::run_chunked_task("application/octet-stream", *task, "s1", path, c.size, 600000));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, (Json{{"mediaId", "m"}}));
        auto all = ext.task_runs(++runs);
        ASSERT_EQ(all.size(), runs);
        std::vector<std::size_t> sizes;
        for (const auto& part : all.back().parts)
            sizes.push_back(part.size());
        EXPECT_EQ(sizes, c.parts);
    }

    // The extension is gone when the task would start: the task fails as offline.
    instances_.clear();
    const VorizEvovidClient client(1000);
    for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20)))
        if (auto listed = run(client.get_instances()); listed && listed->empty())
            break;
    const auto path = make_video("g.bin", 10);
    auto task = in_process::create_task_in_process("duduZivir", "i1", "x.media_upload", "chunked_binary", Json::object());
    ASSERT_TRUE(task);
    auto result = run(pub::run_chunked_task("application/octet-stream", *task, "s1", path, 10, 600000));
    EXPECT_THAT(result ? std::string("ok") : result.error(), testing::HasSubstr("extension is not connected"));
    auto failed = in_process::get_task_in_process(*task);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error_code, "PLUGIN_OFFLINE");
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, FacebookOwnPostsAreListed) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"command.query_fb_user_videos", reply(Json::parse(R"({"posts": [
        {"postId": "p1", "message": "hello", "creationTime": 3600, "reactionCount": 4, "commentCount": 1.5},
        {"postId": 7, "message": ""}], "hasMore": true, "cursor": ""})"))}});
    const VorizEvovidClient client(3000);
    auto page = run([&]() -> asio::awaitable<util::Result<ListPublishedPage>> {
        const ListPublishedRequest request{"i1", "", std::nullopt, std::nullopt, 20};
        co_return co_await platform_ops_for(PostSyncPlatform::Facebook).list_published(client, request);
    }());
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(to_json(page->items[0]),
              Json::parse(R"({"contentId":"p1","title":"hello","status":null,"publishedAt":"1970-01-01 01:00:00",
                  "stats":{"likes":4,"comments":null,"shares":null,"views":null,"collected":null}})"));
    EXPECT_EQ(page->items[1].content_id, "");
    EXPECT_FALSE(page->items[1].title);
    EXPECT_EQ(page->next_cursor, "");
    EXPECT_EQ(ext.requests("command.query_fb_user_videos")[0]["payload"], (Json{{"count", "20"}}));
    auto error = parse_fb_user_videos(Json{{"type", "response.error"}, {"payload", Json::object()}});
    EXPECT_EQ(error.error(), "Unknown error");
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, XiaohongshuOwnNotesAreListed) {
    auto& ext = connect({{"command.xhs_get_published_notes", reply(Json::parse(R"({"data": {"notes": [
        {"id": "n1", "display_title": "", "status": "ok", "time": "2026-01-02 03:04", "likes": 5,
         "comments_count": "6", "view_count": 1.0, "xsec_token": "tok"}, 3], "page": 2}})"))}});
    const VorizEvovidClient client(3000);
    auto list = [&](std::optional<std::string> cursor, std::string instance = "i1") {
        return run([&]() -> asio::awaitable<util::Result<ListPublishedPage>> {
            const ListPublishedRequest request{instance, "acct", cursor, "video", 20};
            co_return co_await platform_ops_for(PostSyncPlatform::Xhs).list_published(client, request);
        }());
    };
    auto page = list("7");
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 2u);
    EXPECT_EQ(to_json(page->items[0]),
              Json::parse(R"({"contentId":"n1","title":"","status":"ok","publishedAt":"2026-01-02 03:04",
                  "stats":{"likes":5,"comments":null,"shares":null,"views":null,"collected":null},"xsecToken":"tok"})"));
    EXPECT_EQ(page->items[1].content_id, "") << "an unreadable note is kept";
    EXPECT_EQ(page->next_cursor, "2");
    EXPECT_TRUE(page->has_more);
    EXPECT_EQ(ext.requests("command.xhs_get_published_notes")[0]["payload"], (Json{{"page", "7"}}));
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, InstagramOwnPostsAreListed) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"command.ig_get_user_media", reply(Json::parse(R"({"items": [
        {"code": "", "pk": 123, "caption": "c", "takenAt": 0, "likeCount": 3, "mediaType": 8},
        {"code": "Ab", "mediaType": "VIDEO"}, {"pk": ""}, {"caption": "no id"}],
        "pageInfo": {"hasNextPage": true, "endCursor": "e9"}})"))}});
    const VorizEvovidClient client(3000);
    auto page = run([&]() -> asio::awaitable<util::Result<ListPublishedPage>> {
        const ListPublishedRequest request{"i1", "u1", "c0", std::nullopt, 12};
        co_return co_await platform_ops_for(PostSyncPlatform::Ig).list_published(client, request);
    }());
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 2u) << "items without an id are left out";
    EXPECT_EQ(to_json(page->items[0]),
              Json::parse(R"({"contentId":"123","title":"c","status":null,"publishedAt":"1970-01-01 00:00:00",
                  "stats":{"likes":3,"comments":null,"shares":null,"views":null,"collected":null},"mediaType":"carousel"})"));
    EXPECT_EQ(page->items[1].media_type, "video");
    EXPECT_EQ(page->next_cursor, "e9");
    EXPECT_EQ(ext.requests("command.ig_get_user_media")[0]["payload"],
              (Json{{"after", "c0"}, {"count", "12"}, {"userId", "u1"}}));
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, XOwnTweetsAreListed) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"request.query_user_tweets", reply(Json::parse(R"({"data": {"user": {"result": {"timeline":
        {"timeline": {"instructions": [{"type": "TimelineAddEntries", "entries": [
          {"entryId": "tweet-1", "content": {"itemContent": {"tweet_results": {"result": {"rest_id": "1",
            "legacy": {"full_text": "hello", "created_at": "Wed Oct 10 20:19:24 +0200 2018", "favorite_count": 5,
                       "reply_count": 1, "retweet_count": 2, "bookmark_count": 3}, "views": {"count": "99"}}}}}},
          {"entryId": "tweet-2", "content": {"itemContent": {"tweet_results": {"result": {"rest_id": ""}}}}},
          {"entryId": "cursor-bottom-x", "content": {"value": "B1"}}]}]}}}}}})"))}});
    const VorizEvovidClient client(3000);
    auto page = run([&]() -> asio::awaitable<util::Result<ListPublishedPage>> {
        const ListPublishedRequest request{"i1", "u1", std::nullopt, std::nullopt, 20};
        co_return co_await platform_ops_for(PostSyncPlatform::Twitter).list_published(client, request);
    }());
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->items.size(), 1u) << "a tweet without an id is skipped";
    EXPECT_EQ(to_json(page->items[0]),
              Json::parse(R"({"contentId":"1","title":"hello","status":null,"publishedAt":"2018-10-10 18:19:24",
                  "stats":{"likes":5,"comments":1,"shares":2,"views":99,"collected":3}})"));
    EXPECT_EQ(page->next_cursor, "B1");
    EXPECT_EQ(ext.requests("request.query_user_tweets")[0]["payload"], (Json{{"userId", "u1"}}));
    EXPECT_EQ(x_time_text("not a time"), std::nullopt);
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, XiaohongshuCommentsNeedATokenAndAreNormalised) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"command.xhs_get_note_comments", reply(Json::parse(R"({"data": {"comments": [
        {"id": "c1", "content": "hi", "user_info": {"nickname": "", "nick_name": "nn", "user_id": ""},
         "user": {"user_id": "u2"}, "create_time": 61500, "ip_location": "SH", "like_count": "1,024",
         "sub_comment_count": "+3"}, {"id": 5}], "cursor": ""}})"))}});
    const VorizEvovidClient client(3000);
    auto fetch = [&](std::optional<std::string> token, std::string instance = "i1") {
        return run([&]() -> asio::awaitable<util::Result<FetchCommentsResult>> {
            const FetchCommentsRequest request{instance, "n1", "c9", token};
            co_return co_await platform_ops_for(PostSyncPlatform::Xhs).fetch_comments(client, request);
        }());
    };
    EXPECT_THAT(fetch(" ").error(), testing::StartsWith("xsec_token is required when platform=xhs"));
    EXPECT_TRUE(ext.requests().empty());
    auto page = fetch(" tok ");
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->comments.size(), 2u);
    const auto& c = page->comments[0];
    EXPECT_EQ(c.author, "nn");
    EXPECT_EQ(c.user_id, "u2");
    EXPECT_EQ(c.created_at, "1970-01-01 00:01:01");
    EXPECT_FALSE(c.like_count) << "1,024 is no count";
    EXPECT_EQ(c.sub_comment_count, 3);
    EXPECT_FALSE(page->comments[1].message_id);
    EXPECT_EQ(page->next_cursor, "");
    EXPECT_EQ(ext.requests("command.xhs_get_note_comments")[0]["payload"],
              (Json{{"cursor", "c9"}, {"note_id", "n1"}, {"xsec_token", "tok"}}));
    connect({{"command.xhs_get_note_comments", error_reply("E", "HTTP 403")}}, {}, "i2");
    EXPECT_THAT(fetch("t", "i2").error(), testing::StartsWith("Xiaohongshu xsec_token is expired or invalid: E: HTTP 403."));
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST(FacebookRefTest, ClassifiesReferences) {
    using K = FbContentRef::Kind;
    const std::pair<const char*, FbContentRef> cases[] = {
        {" 12345 ", {K::PostId, "12345", std::nullopt}},
        {"https://www.facebook.com/photo.php?fbid=77&set=a.99&x", {K::Photo, "77", "a.99"}},
        {"https://www.facebook.com/photo/?fbid=1&fbid=2&set=a", {K::Photo, "2", std::nullopt}},
        {"https://www.facebook.com/photo/?fbid=x1", {K::Url, "https://www.facebook.com/photo/?fbid=x1", std::nullopt}},
        {"https://www.facebook.com/u/posts/pfbid0abc", {K::Url, "https://www.facebook.com/u/posts/pfbid0abc", std::nullopt}},
        {"", {K::Url, "", std::nullopt}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(classify_fb_ref(text), want) << text;
    EXPECT_EQ(derived_feedback_id("12345"), util::base64_encode("feedback:12345"));
}

TEST_F(PublishBridgeTest, FacebookCommentsResolveTheThreadOnceAndReply) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"command.query_fb_post_permalink", reply({{"postId", "555"}, {"feedbackId", "FB1"}})},
                         {"command.query_fb_comment_list", reply(Json::parse(R"({"comments": [
                             {"id": "c1", "text": "t", "authorId": "a", "authorName": "A", "createdAt": 60,
                              "likeCount": 2, "replyCount": 1}], "pageInfo": {"hasNextPage": true, "endCursor": ""}})"))},
                         {"command.fb_publish_comment", reply({{"commentId", "new1"}})}});
    const VorizEvovidClient client(3000);
    const auto& ops = platform_ops_for(PostSyncPlatform::Facebook);
    const std::string link = "https://www.facebook.com/u/posts/pfbid0abc";
    auto fetch = [&]() {
        return run([&]() -> asio::awaitable<util::Result<FetchCommentsResult>> {
            const FetchCommentsRequest request{"i1", link, std::nullopt, std::nullopt};
            co_return co_await ops.fetch_comments(client, request);
        }());
    };
    auto page = fetch();
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->comments.size(), 1u);
    EXPECT_EQ(page->comments[0].post_id, "555");
    EXPECT_EQ(page->comments[0].sub_comment_count, 1);
    EXPECT_EQ(page->comments[0].created_at, "1970-01-01 00:01:00");
    EXPECT_EQ(page->next_cursor, "");
    EXPECT_EQ(ext.requests("command.query_fb_comment_list")[0]["payload"],
              (Json{{"feedLocation", "POST_PERMALINK_DIALOG"}, {"feedbackId", "FB1"}}));
    auto comment = [&](std::string post, std::string comment_id) {
        return run([&]() -> asio::awaitable<std::string> {
            const CommentRequest request{"i1", post, comment_id, "hey", std::nullopt};
            auto id = co_await ops.comment_on_post(client, request);
            co_return id ? id->value_or("none") : id.error();
        }());
    };
    // The link was resolved once: the comment reuses the cached thread.
    EXPECT_EQ(comment(link, ""), "new1");
    EXPECT_EQ(ext.requests("command.query_fb_post_permalink").size(), 1u);
    EXPECT_EQ(ext.requests("command.fb_publish_comment")[0]["payload"], (Json{{"feedbackId", "FB1"}, {"text", "hey"}}));
    // A reply goes by the comment id without resolving anything.
    instances_.clear();
    auto& second = connect({{"command.fb_publish_comment", reply({{"id", "r2"}})}}, {}, "i2");
    auto reply_id = run([&]() -> asio::awaitable<std::string> {
        const CommentRequest request{"i2", "anything", "c1", "re", std::nullopt};
        auto id = co_await ops.comment_on_post(client, request);
        co_return id ? id->value_or("none") : id.error();
    }());
    EXPECT_EQ(reply_id, "r2");
    EXPECT_EQ(second.requests("command.fb_publish_comment")[0]["payload"], (Json{{"replyCommentId", "c1"}, {"text", "re"}}));
    EXPECT_EQ(comment("  ", ""), "post_id is empty");
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST(InstagramShortcodeTest, FindsShortcodesAndTurnsThemIntoMediaIds) {
    const std::pair<const char*, std::optional<std::string>> links[] = {
        {" https://www.instagram.com/p/Ab_-9/?igsh=x ", "Ab_-9"},
        {"https://www.instagram.com/reel/XyZ", "XyZ"},
        {"https://www.instagram.com/p//reel/Q1/", "Q1"},
        {"CodeOnly", "CodeOnly"},
        {"https://example.com/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [link, want] : links)
        EXPECT_EQ(extract_ig_shortcode(link), want) << link;
    EXPECT_EQ(shortcode_to_media_id("AAA").value_or("?"), "0");
    EXPECT_EQ(shortcode_to_media_id("B").value_or("?"), "1");
    EXPECT_EQ(shortcode_to_media_id("BA").value_or("?"), "64");
    EXPECT_EQ(shortcode_to_media_id("_____________________").value_or("?"), "85070591730234615865843651857942052863");
    EXPECT_EQ(shortcode_to_media_id("B" + std::string(21, 'A')).value_or("?"), "85070591730234615865843651857942052864");
    EXPECT_EQ(shortcode_to_media_id("B" + std::string(22, 'A')).error(), "shortcode to media_id conversion overflowed u128");
    EXPECT_EQ(shortcode_to_media_id("a.b").error(), "shortcode contains an invalid character: .");
    EXPECT_EQ(shortcode_to_media_id("").error(), "shortcode is empty");
}

TEST_F(PublishBridgeTest, InstagramCommentsAreReadByMediaId) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"command.ig_get_media_comments", reply(Json::parse(R"({"comments": [
        {"id": "1", "text": "nice", "username": "u", "fullName": "U U", "userId": 99, "createdAt": 60,
         "likeCount": 2, "childCommentCount": 1.5}], "nextMinId": "m2"})"))}});
    const VorizEvovidClient client(3000);
    auto page = run([&]() -> asio::awaitable<util::Result<FetchCommentsResult>> {
        const FetchCommentsRequest request{"i1", "https://www.instagram.com/p/BA/", "m1", std::nullopt};
        co_return co_await platform_ops_for(PostSyncPlatform::Ig).fetch_comments(client, request);
    }());
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->comments.size(), 1u);
    EXPECT_EQ(page->comments[0].post_id, "64");
    EXPECT_EQ(page->comments[0].user_id, "99");
    EXPECT_EQ(page->comments[0].full_name, "U U");
    EXPECT_FALSE(page->comments[0].sub_comment_count);
    EXPECT_EQ(page->next_cursor, "m2");
    EXPECT_EQ(ext.requests("command.ig_get_media_comments")[0]["payload"], (Json{{"mediaId", "64"}, {"minId", "m1"}}));
}

}  // namespace
}  // namespace rudevezivi::platform_ops

namespace rudevezivi::platform_ops {
namespace {

TEST_F(PublishBridgeTest, XRepliesAreReadAsComments) {
    test_support::ScopedEnv tz("TZ", "UTC");
    auto& ext = connect({{"request.query_tweet_replies", reply(Json::parse(R"({"data": {"data": {
        "threaded_conversation_with_injections_v2": {"instructions": [{"entries": [
          {"content": {"itemContent": {"tweet_results": {"result": {"rest_id": "post"}}}}},
          {"content": {"itemContent": {"tweet_results": {"result": {"tweet": {"rest_id": "r1",
            "legacy": {"full_text": "first", "created_at": "Wed Oct 10 20:19:24 +0000 2018"},
            "core": {"user_results": {"result": {"rest_id": "u1", "core": {"name": "Ann", "screen_name": "ann"},
              "verification": {"verified": true}, "relationship_counts": {"followers": 1.5},
              "legacy": {"followers_count": 10, "friends_count": 3, "statuses_count": 7}}}}}}}}}},
          {"content": {"items": [{"item": {"itemContent": {"tweet_results": {"result": {"rest_id": "r2",
            "core": {"user_results": {"result": {"legacy": {"screen_name": "bob"}}}}}}}}}]}},
          {"content": {"entryType": "TimelineTimelineCursor", "cursorType": "Top", "value": "T"}},
          {"content": {"entryType": "TimelineTimelineCursor", "cursorType": "Bottom", "value": "B"}}]}]}}}})"))}});
    const VorizEvovidClient client(3000);
    auto page = run([&]() -> asio::awaitable<util::Result<FetchCommentsResult>> {
        const FetchCommentsRequest request{"i1", "post", std::nullopt, std::nullopt};
        co_return co_await platform_ops_for(PostSyncPlatform::Twitter).fetch_comments(client, request);
    }());
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->comments.size(), 2u) << "the post itself is not a reply";
    const auto& first = page->comments[0];
    EXPECT_EQ(first.author, "Ann@ann");
    EXPECT_EQ(first.user_id, "u1");
    EXPECT_EQ(first.created_at, "2018-10-10 20:19:24");
    EXPECT_EQ(first.is_blue_verified, true);
    EXPECT_EQ(first.followers_count, 10) << "a fraction falls through to the next source";
    EXPECT_EQ(first.following_count, 3);
    EXPECT_EQ(first.tweets_count, 7);
    EXPECT_EQ(page->comments[1].author, "bob");
    EXPECT_FALSE(page->comments[1].content);
    EXPECT_EQ(page->next_cursor, "B");
    EXPECT_EQ(ext.requests("request.query_tweet_replies")[0]["payload"], (Json{{"tweetId", "post"}}));
}

}  // namespace
}  // namespace rudevezivi::platform_ops
