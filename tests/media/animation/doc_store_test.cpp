#include "media/animation/doc_store.hpp"

#include "temp_home.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace rudevezivi::media::animation {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

schema::Record project_doc(const std::string& json) {
    return codec::from_json_str(schema::project_file(), json).value();
}

class DocStoreTest : public ::testing::Test {
protected:
    test_support::TempDir root_;
    AnimationDocStore store_{root_.path()};

    fs::path project_json(const std::string& id) { return store_.project_path(id).value(); }
};

TEST_F(DocStoreTest, IdentifiersThatBecomePathsAreChecked) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},   {"a.b", false},
        {"a/b", false},                {"a b", false},                 {"é", false},  {"..", false},
        {"-_-", true},                 {"CH01", true},
    };
    for (const auto& [id, ok] : cases) {
        auto checked = doc_store::ensure_safe_id(id);
        EXPECT_EQ(checked.has_value(), ok) << id;
        if (!ok) {
            EXPECT_EQ(checked.error().text(), "非法的项目/章节 ID: " + id);
        }
    }
    EXPECT_EQ(store_.chapter_path("bad/project", "bad.chapter").error().detail, "bad.chapter");
}

TEST_F(DocStoreTest, CreationNumbersChaptersAndSeedsThem) {
    auto project = project_doc(R"({"id":"demo","schema_version":3,"created_at":"2024-01-01T00:00:00Z","aspect":null,
        "motion":5,"voices":{"旁白":"v1","other":2},"style":{"character_block":"cb","palette":"p","seed":42,"k":1},
        "script":{"hook":"h"},"characters":[{"name":"A","versions":[{"v":1}],"voice":"x"}],
        "scenes":[{"name":"S","versions":[],"topview_versions":[],"sheet":"s"}]})");
    auto created = store_.create_project(project).value();
    EXPECT_EQ(created.unsigned_integer("schema_version"), 1u);
    EXPECT_EQ(created.text("created_at"), "2024-01-01T00:00:00Z");
    EXPECT_TRUE(created.text("updated_at"));
    auto again = store_.create_project(project);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "文件已存在: " + project_json("demo").string());

    auto first = store_.create_chapter("demo", "One").value();
    EXPECT_EQ(first.chapter.text("id"), "demo_ch01");
    EXPECT_EQ(first.chapter.record("chapter")->text("id"), "ch01");
    EXPECT_EQ(first.chapter.record("style")->unsigned_integer("seed"), 5384035u);
    EXPECT_EQ(first.chapter.record("style")->text("palette"), "p");
    EXPECT_EQ(first.chapter.record("style")->extras().at("k"), 1);
    EXPECT_EQ(first.chapter.state("aspect"), schema::State::Null);
    EXPECT_EQ(first.chapter.state("motion"), schema::State::Absent) << "a number is not copied";
    EXPECT_EQ(*first.chapter.json("voices"), Value::parse(R"({"旁白":"v1"})"));
    EXPECT_EQ(first.chapter.record("script")->text("hook"), "h");
    EXPECT_EQ(first.chapter.records("characters")->at(0).state("versions"), schema::State::Absent);
    EXPECT_EQ(first.chapter.records("characters")->at(0).text("voice"), "x");
    EXPECT_EQ(first.chapter.records("scenes")->at(0).state("topview_versions"), schema::State::Absent);
    EXPECT_EQ(first.revision, codec::canonical_digest(first.chapter).value());
    auto second = store_.create_chapter("demo", "Two").value();
    EXPECT_EQ(second.chapter.record("style")->unsigned_integer("seed"), 3190245u);
    EXPECT_EQ(seed::md5_hex("demo/ch01"), "52276320eab15cfe3b4e5eaec7a117cd");

    // Numbers follow the largest counted id; orders the largest order.
    const std::pair<const char*, const char*> numbering[] = {
        {R"([{"id":"ch9","order":1},{"id":"ch10","order":7},{"id":"chapter2","order":3}])", "ch11"},
        {R"([{"id":"ch+5"}])", "ch06"},
        {R"([{"id":"chapter2"},{"id":"ch-1"}])", "ch01"},
        {R"([{"id":"ch99"}])", "ch100"},
    };
    int n = 0;
    for (const auto& [index, expected] : numbering) {
        const auto id = "p" + std::to_string(n++);
        auto doc = project_doc(R"({"id":")" + id + R"(","chapters":)" + index + "}");
        ASSERT_TRUE(store_.create_project(doc));
        auto made = store_.create_chapter(id, "t").value();
        EXPECT_EQ(made.chapter.record("chapter")->text("id"), expected) << index;
    }
    auto orders = store_.load_project("p0").value().records("chapters")->back();
    EXPECT_EQ(orders.unsigned_integer("order"), 8u);
}

TEST_F(DocStoreTest, ChapterSavesCheckRevisionsOwnersAndTheIndex) {
    ASSERT_TRUE(store_.create_project(project_doc(R"({"id":"p"})")));
    auto loaded = store_.create_chapter("p", "T").value();
    auto reloaded = store_.load_chapter("p", "ch01").value();
    EXPECT_EQ(reloaded.revision, loaded.revision);

    auto mine = reloaded.chapter;
    mine.set("title", std::string("changed"));
    auto theirs = reloaded.chapter;
    theirs.set("theme", std::string("other"));
    auto saved = store_.save_chapter_with_turn("p", reloaded.revision, mine, std::nullopt).value();
    EXPECT_EQ(store_.load_chapter("p", "ch01").value().revision, saved);
    auto stale = store_.save_chapter_with_turn("p", reloaded.revision, theirs, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, StoreError::Kind::Conflict);
    EXPECT_EQ(stale.error().text(), "revision conflict: expected " + reloaded.revision + ", actual " + saved);

    // Only "updated_at" differs: the stored stamp stays and the revision does not move.
    auto current = store_.load_chapter("p", "ch01").value();
    auto touched = current.chapter;
    touched.extras()["updated_at"] = "1999-01-01T00:00:00Z";
    EXPECT_EQ(store_.save_chapter_with_turn("p", current.revision, touched, std::nullopt).value(), current.revision);

    auto foreign = current.chapter;
    foreign.record("chapter")->set("project", std::string("other"));
    auto refused = store_.save_chapter_with_turn("p", current.revision, foreign, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "文档不一致: 章节 chapter.project=other 与项目 p 不一致，拒绝写入");
    auto nameless = current.chapter;
    nameless.clear("chapter");
    EXPECT_EQ(store_.save_chapter_with_turn("p", current.revision, nameless, std::nullopt).error().text(),
              "文档不一致: 章节缺少 chapter.id，无法定位落点");

    auto missing = store_.load_chapter("p", "ch09");
    EXPECT_EQ(missing.error().text(), "文档不一致: 章节 ch09 不在项目 p 的索引里");

    // Raw bytes go back exactly.
    const auto bytes = store_.read_chapter_bytes("p", "ch01").value();
    auto latest = store_.load_chapter("p", "ch01").value();
    latest.chapter.set("title", std::string("again"));
    ASSERT_TRUE(store_.save_chapter_with_turn("p", latest.revision, latest.chapter, std::nullopt));
    ASSERT_TRUE(store_.restore_chapter_bytes("p", "ch01", bytes));
    EXPECT_EQ(store_.read_chapter_bytes("p", "ch01").value(), bytes);
}

TEST_F(DocStoreTest, BackupsAreTakenOncePerTurnAndKeptAtTen) {
    ASSERT_TRUE(store_.create_project(project_doc(R"({"id":"p"})")));
    auto loaded = store_.create_chapter("p", "T").value();
    const auto folder = store_.chapter_path("p", "ch01").value().parent_path() / ".history";
    auto count = [&] {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            n += entry.is_regular_file();
        return n;
    };
    auto save = [&](const std::string& title, const std::optional<std::string>& turn) {
        auto current = store_.load_chapter("p", "ch01").value();
        current.chapter.set("title", title);
        ASSERT_TRUE(store_.save_chapter_with_turn("p", current.revision, current.chapter, turn));
    };
    history::begin_turn("session", "r1");
    const auto turn = history::current_turn("session");
    EXPECT_EQ(turn, "session:r1");
    for (int i = 0; i < 3; ++i)
        save("turn " + std::to_string(i), turn);
    EXPECT_EQ(count(), 1u) << "one backup per turn";
    // The same stored content in another turn is found by its tag.
    const auto file = store_.chapter_path("p", "ch01").value();
    history::backup_before_write(file, store_.load_chapter("p", "ch01").value().revision, "session:r2");
    EXPECT_EQ(count(), 2u) << "new content of the stored file";
    history::backup_before_write(file, store_.load_chapter("p", "ch01").value().revision, "session:r3");
    EXPECT_EQ(count(), 2u) << "content already backed up";
    history::backup_before_write(file.parent_path() / "none.json", std::nullopt, std::nullopt);
    EXPECT_EQ(count(), 2u) << "nothing to back up";
    for (int i = 0; i < 12; ++i)
        save("plain " + std::to_string(i), std::nullopt);
    EXPECT_EQ(count(), 10u) << "the oldest go once there are more than ten";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    for (const auto& name : names)
        EXPECT_THAT(name, StartsWith("ch01.json.bak-"));
}

TEST_F(DocStoreTest, FailingChangesWriteNothing) {
    ASSERT_TRUE(store_.create_project(project_doc(R"({"id":"p","title":"t"})")));
    const auto before = slurp(project_json("p"));
    auto refused = store_.mutate_project<int>("p", [](schema::Record& project) -> StoreResult<int> {
        project.set("title", std::string("lost"));
        return std::unexpected(StoreError::inconsistent("no"));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(slurp(project_json("p")), before);
    auto changed = store_.mutate_project<int>("p", [](schema::Record& project) -> StoreResult<int> {
        project.set("title", std::string("kept"));
        return 7;
    });
    EXPECT_EQ(changed.value(), 7);
    EXPECT_EQ(store_.load_project("p").value().text("title"), "kept");
    auto absent = store_.load_project("nothing");
    ASSERT_FALSE(absent);
    EXPECT_THAT(absent.error().text(), StartsWith("读取 "));
    // No temporary files are left behind.
    for (const auto& entry : fs::directory_iterator(project_json("p").parent_path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
}

TEST_F(DocStoreTest, ConcurrentMutationsLoseNothing) {
    ASSERT_TRUE(store_.create_project(project_doc(R"({"id":"p","design":{"n":0}})")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                (void)store_.mutate_project<int>("p", [](schema::Record& project) -> StoreResult<int> {
                    Value design = *project.json("design");
                    design["n"] = design["n"].get<int>() + 1;
                    project.set("design", design);
                    return 0;
                });
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ((*store_.load_project("p").value().json("design"))["n"], 40);
}

// The project lock excludes another process: the child holds it, the parent waits.
TEST_F(DocStoreTest, ProjectLockHoldsAcrossProcesses) {
    const auto marker = root_.path() / "child-holds";
    const auto released = root_.path() / "child-released";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        AnimationDocStore store(root_.path());
        {
            auto held = store.lock("p");
            if (!held)
                _exit(2);
            std::ofstream(marker) << "x";
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            std::ofstream(released) << "x";
        }
        _exit(0);
    }
    while (!fs::exists(marker))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        auto held = store_.lock("p");
        ASSERT_TRUE(held);
        EXPECT_TRUE(fs::exists(released)) << "the parent got the lock while the child still held it";
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DocStoreTest, OperationLocksRefuseASecondHolder) {
    const auto dir = store_.project_dir("p").value();
    fs::create_directories(dir);
    {
        auto first = op_lock::try_lock_chapter(dir, "p", "ch.01", "video-batch");
        ASSERT_TRUE(first);
        auto second = op_lock::try_lock_chapter(dir, "p", "ch01", "storyboard-save");
        ASSERT_FALSE(second) << "ch.01 and ch01 share one lock file";
        EXPECT_THAT(second.error().holder, StartsWith("pid=" + std::to_string(getpid()) + " kind=video-batch at="));
        EXPECT_THAT(second.error().text(), StartsWith("这个项目正在生成（pid="));
        EXPECT_TRUE(op_lock::try_lock_chapter(dir, "p", "ch02", "video-batch")) << "other chapters are free";
        // Another process is refused too.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(op_lock::try_lock_chapter(dir, "p", "ch01", "voice-batch") ? 1 : 0);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(op_lock::try_lock_chapter(dir, "p", "ch01", "voice-batch")) << "released with its holder";
    EXPECT_TRUE(fs::exists(dir / ".chapter-ch01.op.lock"));
    EXPECT_TRUE(fs::exists(dir.parent_path()));
    auto nowhere = op_lock::try_lock_chapter(root_.path() / "missing", "p", "...", "video-batch");
    ASSERT_FALSE(nowhere);
    EXPECT_THAT(nowhere.error().holder, StartsWith("open "));
    EXPECT_THAT(nowhere.error().holder, HasSubstr(".chapter-default.op.lock"));
    EXPECT_EQ(op_lock::OpLockBusy{" "}.text(), "这个项目正在生成（设定图/首帧/配音/视频），等这一批结束再保存分镜");
}

TEST_F(DocStoreTest, FilesReadAndWriteWithTheirMessages) {
    const auto path = root_.path() / "deep" / "folder" / "project.json";
    auto doc = project_doc(R"({"id":"p","title":"é"})");
    ASSERT_TRUE(codec::write_json_atomic(path, doc));
    const auto text = slurp(path);
    EXPECT_THAT(text, HasSubstr("\"title\": \"é\""));
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(codec::read_json_file(schema::project_file(), path).value(), doc);

    std::ofstream(root_.path() / "empty.json") << "";
    auto empty = codec::read_json_file(schema::project_file(), root_.path() / "empty.json");
    EXPECT_THAT(empty.error(), StartsWith((root_.path() / "empty.json").string() + ": 解析 JSON 失败: "));
    std::ofstream(root_.path() / "latin1.json", std::ios::binary) << "{\"title\":\"\xe9\"}";
    EXPECT_THAT(codec::read_json_file(schema::project_file(), root_.path() / "latin1.json").error(),
                StartsWith("读取 " + (root_.path() / "latin1.json").string() + " 失败: "));
    auto missing = codec::read_json_file(schema::project_file(), root_.path() / "none.json");
    EXPECT_THAT(missing.error(), StartsWith("读取 " + (root_.path() / "none.json").string() + " 失败: "));
    EXPECT_FALSE(lineage::fingerprint_file(root_.path() / "none.json"));
    EXPECT_EQ(lineage::fingerprint_file(root_.path() / "empty.json"), "sha256:e3b0c44298fc1c14");

    // A rename onto a folder fails and leaves no temporary file.
    const auto blocked = root_.path() / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(codec::write_json_atomic(blocked, doc));
    for (const auto& entry : fs::directory_iterator(root_.path()))
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp-")));
}

}  // namespace
}  // namespace rudevezivi::media::animation
