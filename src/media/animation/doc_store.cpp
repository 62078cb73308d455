#include "media/animation/doc_store.hpp"

#include "util/crypto.hpp"
#include "util/ids.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace rudevezivi::media::animation {

namespace fs = std::filesystem;

std::string StoreError::text() const {
    switch (kind) {
    case Kind::InvalidId: return fmt::format("非法的项目/章节 ID: {}", detail);
    case Kind::NotFound: return fmt::format("文件不存在: {}", detail);
    case Kind::AlreadyExists: return fmt::format("文件已存在: {}", detail);
    case Kind::Inconsistent: return fmt::format("文档不一致: {}", detail);
    case Kind::Conflict: return conflict.text();
    case Kind::Other: return detail;
    }
    return detail;
}

namespace {

std::string format_utc(std::chrono::system_clock::time_point at, const char* pattern) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, pattern, &tm);
    return buffer;
}

std::unexpected<StoreError> other(std::string message) {
    return std::unexpected(StoreError::other(std::move(message)));
}

std::string errno_text() {
    return std::error_code(errno, std::generic_category()).message();
}

// Process-wide project mutexes; entries live as long as the process.
std::shared_ptr<std::mutex> project_mutex(const std::string& project_id) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> hold(guard);
    auto& entry = locks[project_id];
    if (!entry)
        entry = std::make_shared<std::mutex>();
    return entry;
}

std::optional<std::string> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return buffer.str();
}

// The digest of a document's value form without its top-level "updated_at".
util::Result<std::string> digest_without_updated_at(const schema::Record& document) {
    Value value = schema::to_value(document);
    value.erase("updated_at");
    return codec::stable_digest(value);
}

std::optional<std::string> extra_text(const schema::Record& record, const std::string& key) {
    auto it = record.extras().find(key);
    if (it == record.extras().end() || !it->second.is_string())
        return std::nullopt;
    return it->second.get<std::string>();
}

// Copies a tri-state key between records, keeping its state.
void copy_state(const schema::Record& from, schema::Record& to, std::string_view key) {
    switch (from.state(key)) {
    case schema::State::Absent: to.clear(key); break;
    case schema::State::Null: to.set_null(key); break;
    case schema::State::Value: to.set(key, *from.json(key)); break;
    }
}

std::vector<schema::Record> without_versions(const std::vector<schema::Record>* entities,
                                             std::initializer_list<std::string_view> keys) {
    std::vector<schema::Record> out;
    if (!entities)
        return out;
    out = *entities;
    for (auto& entity : out)
        for (auto key : keys)
            entity.clear(key);
    return out;
}

// "ch" + an unsigned 32-bit number (optional leading "+", digits only).
std::optional<std::uint32_t> chapter_number(std::string_view id) {
    if (!id.starts_with("ch"))
        return std::nullopt;
    std::string_view rest = id.substr(2);
    if (rest.starts_with('+'))
        rest.remove_prefix(1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (ec != std::errc() || p != rest.data() + rest.size())
        return std::nullopt;
    return value;
}

}  // namespace

// ------------------------------------------------------------------ identifiers and paths

namespace doc_store {

StoreResult<void> ensure_safe_id(std::string_view id) {
    const bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!ok)
        return std::unexpected(StoreError::invalid_id(std::string(id)));
    return {};
}

std::string now_utc() {
    return format_utc(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ");
}

Value project_voices(const schema::Record& project) {
    Value out = Value::object();
    const Value* voices = project.json("voices");
    if (!voices || !voices->is_object())
        return out;
    for (auto it = voices->begin(); it != voices->end(); ++it)
        if (it.value().is_string())
            out[it.key()] = it.value();
    return out;
}

}  // namespace doc_store

ProjectLock::~ProjectLock() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

StoreResult<fs::path> AnimationDocStore::project_dir(std::string_view project_id) const {
    RDZ_TRY_VOID(doc_store::ensure_safe_id(project_id));
    return root_ / ".rudevezivi" / "animation-v2" / std::string(project_id);
}

StoreResult<fs::path> AnimationDocStore::project_path(std::string_view project_id) const {
    return RDZ_TRY(project_dir(project_id)) / "project.json";
}

StoreResult<fs::path> AnimationDocStore::chapter_path(std::string_view project_id,
                                                      std::string_view chapter_id) const {
    RDZ_TRY_VOID(doc_store::ensure_safe_id(chapter_id));
    return RDZ_TRY(project_dir(project_id)) / "chapters" / (std::string(chapter_id) + ".json");
}

StoreResult<schema::Record> AnimationDocStore::load_project(std::string_view project_id) const {
    auto path = RDZ_TRY(project_path(project_id));
    auto project = codec::read_json_file(schema::project_file(), path);
    if (!project)
        return other(project.error());
    return std::move(*project);
}

StoreResult<LoadedChapter> AnimationDocStore::load_chapter(std::string_view project_id,
                                                           std::string_view chapter_id) const {
    auto project = RDZ_TRY(load_project(project_id));
    const auto* index = project.records("chapters");
    const bool listed = index && std::any_of(index->begin(), index->end(), [&](const schema::Record& ref) {
                            return ref.text("id") == chapter_id;
                        });
    if (!listed)
        return std::unexpected(
            StoreError::inconsistent(fmt::format("章节 {} 不在项目 {} 的索引里", chapter_id, project_id)));
    auto path = RDZ_TRY(chapter_path(project_id, chapter_id));
    auto chapter = codec::read_json_file(schema::chapter_file(), path);
    if (!chapter)
        return other(chapter.error());
    auto revision = codec::canonical_digest(*chapter);
    if (!revision)
        return other(revision.error());
    return LoadedChapter{std::move(*chapter), std::move(*revision)};
}

StoreResult<ProjectLock> AnimationDocStore::lock(std::string_view project_id) const {
    RDZ_TRY_VOID(doc_store::ensure_safe_id(project_id));
    std::unique_lock<std::mutex> held(*project_mutex(std::string(project_id)));
    // The lock files sit beside the project folders under a name no identifier can take.
    const auto folder = root_ / ".rudevezivi" / "animation-v2" / ".locks";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return other(fmt::format("创建目录 {} 失败: {}", folder.string(), error.message()));
    const auto file = folder / (std::string(project_id) + ".lock");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return other(fmt::format("open {}: {}", file.string(), errno_text()));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        const auto message = fmt::format("lock {}: {}", file.string(), errno_text());
        ::close(fd);
        return other(message);
    }
    return ProjectLock(std::move(held), fd);
}

StoreResult<void> AnimationDocStore::mutate_project_raw(
    std::string_view project_id, const std::function<std::optional<StoreError>(schema::Record&)>& change) const {
    auto path = RDZ_TRY(project_path(project_id));
    auto held = RDZ_TRY(lock(project_id));
    auto project = codec::read_json_file(schema::project_file(), path);
    if (!project)
        return other(project.error());
    if (auto refused = change(*project))
        return std::unexpected(std::move(*refused));
    project->set("updated_at", doc_store::now_utc());
    if (auto written = codec::write_json_atomic(path, *project); !written)
        return other(written.error());
    return {};
}

// ------------------------------------------------------------------ chapter saves

StoreResult<std::string> AnimationDocStore::save_chapter_with_turn(std::string_view project_id,
                                                                   std::string_view expected_revision,
                                                                   schema::Record chapter,
                                                                   const std::optional<std::string>& turn_key) const {
    const schema::Record* block = chapter.record("chapter");
    const auto chapter_id = block ? block->text("id") : std::nullopt;
    if (!chapter_id)
        return std::unexpected(StoreError::inconsistent("章节缺少 chapter.id，无法定位落点"));
    auto path = RDZ_TRY(chapter_path(project_id, *chapter_id));
    auto held = RDZ_TRY(lock(project_id));

    auto stored = codec::read_json_file(schema::chapter_file(), path);
    if (!stored)
        return other(stored.error());
    auto stored_revision = codec::canonical_digest(*stored);
    if (!stored_revision)
        return other(stored_revision.error());
    if (auto conflict = codec::ensure_revision(expected_revision, *stored_revision))
        return std::unexpected(StoreError{StoreError::Kind::Conflict, conflict->text(), *conflict});
    if (auto owner = block->text("project"); owner && *owner != project_id)
        return std::unexpected(StoreError::inconsistent(
            fmt::format("章节 chapter.project={} 与项目 {} 不一致，拒绝写入", *owner, project_id)));
    auto project = RDZ_TRY(load_project(project_id));
    const auto* index = project.records("chapters");
    const bool listed = index && std::any_of(index->begin(), index->end(), [&](const schema::Record& ref) {
                            return ref.text("id") == *chapter_id;
                        });
    if (!listed)
        return std::unexpected(
            StoreError::inconsistent(fmt::format("章节 {} 不在项目 {} 的索引里", *chapter_id, project_id)));

    history::backup_before_write(path, *stored_revision, turn_key);

    // A save that changes nothing but the time stamp keeps the stored one.
    auto mine = digest_without_updated_at(chapter);
    auto theirs = digest_without_updated_at(*stored);
    std::string stamp;
    if (mine && theirs && *mine == *theirs)
        stamp = extra_text(*stored, "updated_at")
                    .value_or(extra_text(chapter, "updated_at").value_or(doc_store::now_utc()));
    else
        stamp = doc_store::now_utc();
    chapter.extras().insert_or_assign("updated_at", stamp);

    if (auto written = codec::write_json_atomic(path, chapter); !written)
        return other(written.error());
    auto revision = codec::canonical_digest(chapter);
    if (!revision)
        return other(revision.error());
    return *revision;
}

StoreResult<std::string> AnimationDocStore::read_chapter_bytes(std::string_view project_id,
                                                               std::string_view chapter_id) const {
    auto path = RDZ_TRY(chapter_path(project_id, chapter_id));
    auto bytes = read_bytes(path);
    if (!bytes)
        return other(errno_text());
    return std::move(*bytes);
}

StoreResult<void> AnimationDocStore::restore_chapter_bytes(std::string_view project_id, std::string_view chapter_id,
                                                           std::string_view bytes) const {
    auto path = RDZ_TRY(chapter_path(project_id, chapter_id));
    auto held = RDZ_TRY(lock(project_id));
    if (path.parent_path().empty())
        return other(fmt::format("非法章节路径: {}", path.string()));
    const auto temp = path.parent_path() / ("." + path.filename().string() + ".restore-" + util::uuid_v4());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            return other(errno_text());
    }
    std::error_code error;
    fs::rename(temp, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return other(error.message());
    }
    return {};
}

// ------------------------------------------------------------------ creation

StoreResult<schema::Record> AnimationDocStore::create_project(schema::Record project) const {
    const auto id = project.text("id").value_or("");
    auto path = RDZ_TRY(project_path(id));
    auto held = RDZ_TRY(lock(id));
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error)))
        return std::unexpected(StoreError::already_exists(path.string()));
    const auto now = doc_store::now_utc();
    if (project.state("created_at") != schema::State::Value)
        project.set("created_at", now);
    if (project.state("updated_at") != schema::State::Value)
        project.set("updated_at", now);
    project.set("schema_version", std::uint64_t{1});
    if (auto written = codec::write_json_atomic(path, project); !written)
        return other(written.error());
    return project;
}

StoreResult<LoadedChapter> AnimationDocStore::create_chapter(std::string_view project_id,
                                                             std::string_view title) const {
    auto project_file = RDZ_TRY(project_path(project_id));
    auto held = RDZ_TRY(lock(project_id));
    auto read = codec::read_json_file(schema::project_file(), project_file);
    if (!read)
        return other(read.error());
    schema::Record project = std::move(*read);
    const auto now = doc_store::now_utc();

    std::uint64_t number = 1, order = 1;
    {
        std::optional<std::uint32_t> top;
        std::optional<std::uint64_t> top_order;
        for (const auto& ref : *project.records("chapters")) {
            if (auto n = chapter_number(ref.text("id").value_or("")))
                top = std::max(top.value_or(0), *n);
            const auto o = ref.unsigned_integer("order").value_or(0);
            top_order = std::max(top_order.value_or(0), o);
        }
        if (top)
            number = static_cast<std::uint64_t>(*top) + 1;
        if (top_order)
            order = *top_order + 1;
    }
    const auto chapter_id = fmt::format("ch{:02}", number);
    const auto stored_id = project.text("id").value_or("");

    schema::Record chapter(schema::chapter_file());
    chapter.set("schema_version", std::uint64_t{1});
    chapter.set("id", fmt::format("{}_{}", stored_id, chapter_id));
    schema::Record block(schema::chapter_block());
    block.set("project", stored_id);
    block.set("id", chapter_id);
    block.set("title", std::string(title));
    chapter.set_record("chapter", std::move(block));
    chapter.set("title", std::string(title));
    for (auto key : {"theme", "profile", "aspect", "subtitle_lang"})
        copy_state(project, chapter, key);
    if (const Value* motion = project.json("motion"); motion && motion->is_string())
        chapter.set("motion", *motion);
    chapter.set("voices", doc_store::project_voices(project));
    chapter.set_records("characters", without_versions(project.records("characters"), {"versions"}));
    chapter.set_records("props", without_versions(project.records("props"), {"versions"}));
    chapter.set_records("scenes", without_versions(project.records("scenes"), {"versions", "topview_versions"}));
    schema::Record style = project.record("style") ? *project.record("style") : schema::Record(schema::style_block());
    style.set("seed", seed::chapter_seed(stored_id, chapter_id));
    chapter.set_record("style", std::move(style));
    if (const Value* script = project.json("script"); script && script->is_object())
        if (auto block_read = schema::read_value(schema::script_block(), *script))
            chapter.set_record("script", std::move(*block_read));
    chapter.extras().insert_or_assign("created_at", now);
    chapter.extras().insert_or_assign("updated_at", now);

    auto path = RDZ_TRY(chapter_path(project_id, chapter_id));
    schema::Record ref(schema::chapter_ref());
    ref.set("id", chapter_id);
    ref.set("title", std::string(title));
    ref.set("order", order);
    ref.set("created_at", now);
    project.records("chapters")->push_back(std::move(ref));
    project.set("updated_at", now);

    if (auto written = codec::write_json_atomic(path, chapter); !written)
        return other(written.error());
    if (auto written = codec::write_json_atomic(project_file, project); !written) {
        std::error_code ignored;
        fs::remove(path, ignored);
        return other(written.error());
    }
    auto revision = codec::canonical_digest(chapter);
    if (!revision)
        return other(revision.error());
    return LoadedChapter{std::move(chapter), std::move(*revision)};
}

// ------------------------------------------------------------------ turn backups

namespace history {
namespace {

constexpr std::size_t kKept = 10;

std::mutex& turns_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& turns() {
    static std::map<std::string, std::string> map;
    return map;
}
std::mutex& backups_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& last_backup_turn() {
    static std::map<std::string, std::string> map;
    return map;
}

}  // namespace

std::vector<std::string> backup_names(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> out;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (!it->is_regular_file(status_error))
            continue;
        auto name = it->path().filename().string();
        if (name.starts_with(prefix))
            out.push_back(std::move(name));
    }
    return out;
}

void prune(const fs::path& folder, std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i + kKept < names.size(); ++i) {
        std::error_code error;
        fs::remove(folder / names[i], error);
        if (error)
            spdlog::warn("[AnimationHistory] failed to prune old backup {}: {}", (folder / names[i]).string(),
                         error.message());
    }
}

void record_turn(const fs::path& file, const std::optional<std::string>& turn_key) {
    if (!turn_key)
        return;
    std::lock_guard<std::mutex> hold(backups_mutex());
    last_backup_turn()[file.string()] = *turn_key;
}

namespace {

std::string tag_of(const fs::path& file, const std::optional<std::string>& revision) {
    std::string source;
    if (revision) {
        source = *revision;
        if (source.starts_with("sha256:"))
            source.erase(0, 7);
    } else if (auto fingerprint = lineage::fingerprint_file(file)) {
        // The full hash of the current bytes.
        if (auto bytes = read_bytes(file)) {
            auto hex = util::sha256_hex(*bytes);
            source = hex ? *hex : fingerprint->substr(7);
        }
    }
    std::string tag;
    for (char c : source) {
        if (tag.size() == 12)
            break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            tag += c;
    }
    return tag;
}

}  // namespace

void begin_turn(std::string_view session_id, std::string_view request_id) {
    std::lock_guard<std::mutex> hold(turns_mutex());
    turns()[std::string(session_id)] = std::string(request_id);
}

std::optional<std::string> current_turn(std::string_view session_id) {
    std::lock_guard<std::mutex> hold(turns_mutex());
    auto it = turns().find(std::string(session_id));
    if (it == turns().end())
        return std::nullopt;
    return fmt::format("{}:{}", session_id, it->second);
}

void backup_before_write(const fs::path& file, const std::optional<std::string>& revision,
                         const std::optional<std::string>& turn_key) {
    if (turn_key) {
        std::lock_guard<std::mutex> hold(backups_mutex());
        auto it = last_backup_turn().find(file.string());
        if (it != last_backup_turn().end() && it->second == *turn_key)
            return;
    }
    std::error_code error;
    if (file.filename().empty() || file.parent_path().empty() || !fs::is_regular_file(file, error))
        return;
    const auto folder = file.parent_path() / ".history";
    fs::create_directories(folder, error);
    if (error) {
        spdlog::warn("[AnimationHistory] cannot create history dir {}: {}", folder.string(), error.message());
        return;
    }
    const auto tag = tag_of(file, revision);
    const auto prefix = file.filename().string() + ".bak-";
    const auto suffix = tag.empty() ? std::string() : "-" + tag;
    auto names = backup_names(folder, prefix);
    if (!suffix.empty() && std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return n.ends_with(suffix);
        })) {
        prune(folder, std::move(names));
        record_turn(file, turn_key);
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    const auto stamp = fmt::format("{}.{:06}Z", format_utc(now, "%Y%m%dT%H%M%S"), micros);
    fs::copy_file(file, folder / (prefix + stamp + suffix), fs::copy_options::overwrite_existing, error);
    if (error) {
        spdlog::warn("[AnimationHistory] backup failed for {}: {}", file.string(), error.message());
        return;
    }
    prune(folder, backup_names(folder, prefix));
    record_turn(file, turn_key);
}

}  // namespace history

// ------------------------------------------------------------------ operation locks

namespace op_lock {

ChapterOpLock::~ChapterOpLock() {
    if (fd_ < 0)
        return;
    ::flock(fd_, LOCK_UN);
    spdlog::info("[AnimationOpLock] released: project={} kind={}", project_id_, kind_);
    ::close(fd_);
}

std::string OpLockBusy::text() const {
    std::string_view trimmed = holder;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.remove_suffix(1);
    if (trimmed.empty())
        return "这个项目正在生成（设定图/首帧/配音/视频），等这一批结束再保存分镜";
    return fmt::format("这个项目正在生成（{}），等这一批结束再保存分镜", trimmed);
}

std::expected<ChapterOpLock, OpLockBusy> try_lock_chapter(const fs::path& project_dir, std::string_view project_id,
                                                          std::string_view chapter_id, std::string_view kind) {
    std::string safe;
    for (char c : chapter_id)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            safe += c;
    if (safe.empty())
        safe = "default";
    const auto path = project_dir / (".chapter-" + safe + ".op.lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(OpLockBusy{fmt::format("open {}: {}", path.string(), errno_text())});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            ::close(fd);
            std::string holder = read_bytes(path).value_or("");
            while (!holder.empty() && std::isspace(static_cast<unsigned char>(holder.back())))
                holder.pop_back();
            std::size_t start = 0;
            while (start < holder.size() && std::isspace(static_cast<unsigned char>(holder[start])))
                ++start;
            return std::unexpected(OpLockBusy{holder.substr(start)});
        }
        auto message = fmt::format("lock {}: {}", path.string(), errno_text());
        ::close(fd);
        return std::unexpected(OpLockBusy{std::move(message)});
    }
    (void)::ftruncate(fd, 0);
    (void)::lseek(fd, 0, SEEK_SET);
    const auto line = fmt::format("pid={} kind={} at={}\n", ::getpid(), kind, doc_store::now_utc());
    (void)!::write(fd, line.data(), line.size());
    spdlog::info("[AnimationOpLock] acquired: project={} kind={}", project_id, kind);
    return ChapterOpLock(std::string(project_id), std::string(kind), fd);
}

}  // namespace op_lock

// ------------------------------------------------------------------ chapter seeds

namespace seed {

std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i)
        out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::uint64_t chapter_seed(std::string_view project_id, std::string_view chapter_id) {
    const auto hex = md5_hex(fmt::format("{}/{}", project_id, chapter_id));
    return std::stoull(hex.substr(0, 6), nullptr, 16);
}

}  // namespace seed
}  // namespace rudevezivi::media::animation
