#include "radaviz/schema_dialect/quirks.hpp"

#include "util/files.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace radaviz::schema_dialect::quirks {

namespace {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> home_folder() {
    if (auto home = env("HOME"); home && !home->empty())
        return std::filesystem::path(*home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

std::vector<std::string> string_list(const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return out;
    for (const auto& item : *it) {
        if (item.is_string())
            out.push_back(item.get<std::string>());
    }
    return out;
}

struct Cache {
    std::mutex mutex;
    std::map<std::filesystem::path, QuirkFile> files;
};

Cache& cache() {
    static Cache instance;
    return instance;
}

QuirkFile& cached(Cache& store, const std::filesystem::path& path) {
    auto it = store.files.find(path);
    if (it == store.files.end())
        it = store.files.emplace(path, load_file(path)).first;
    return it->second;
}

bool add_unique(std::vector<std::string>& list, std::string_view item) {
    if (std::ranges::find(list, item) != list.end())
        return false;
    list.emplace_back(item);
    return true;
}

bool apply(QuirkFile& file, std::string_view dialect, std::optional<std::string_view> keyword,
           std::optional<std::string_view> format) {
    auto& entry = file.dialects[std::string(dialect)];
    bool added = false;
    if (keyword)
        added = add_unique(entry.rejected_keywords, *keyword) || added;
    if (format)
        added = add_unique(entry.rejected_formats, *format) || added;
    return added;
}

}  // namespace

std::string QuirkFile::to_text() const {
    nlohmann::json dialects_json = nlohmann::json::object();
    for (const auto& [name, entry] : dialects) {
        nlohmann::json item = nlohmann::json::object();
        if (!entry.rejected_keywords.empty())
            item["rejected_keywords"] = entry.rejected_keywords;
        if (!entry.rejected_formats.empty())
            item["rejected_formats"] = entry.rejected_formats;
        dialects_json[name] = std::move(item);
    }
    nlohmann::json root{{"dialects", std::move(dialects_json)}};
    return root.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::filesystem::path> store_path() {
    if (auto path = env("RADAVIZ_SCHEMA_QUIRKS_PATH"); path && !path->empty())
        return std::filesystem::path(*path);
    std::filesystem::path folder;
    if (auto home = env("RADAVIZ_HOME")) {
        folder = *home;
    } else if (auto user = home_folder()) {
        folder = *user / ".radaviz";
    } else {
        return std::nullopt;
    }
    return folder / "schema-quirks.json";
}

QuirkFile load_file(const std::filesystem::path& path) {
    QuirkFile file;
    auto text = rudevezivi::util::read_file(path);
    if (!text)
        return file;
    auto root = nlohmann::json::parse(*text, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return file;
    auto dialects = root.find("dialects");
    if (dialects == root.end() || !dialects->is_object())
        return file;
    for (auto it = dialects->begin(); it != dialects->end(); ++it) {
        if (!it.value().is_object())
            continue;
        file.dialects[it.key()] =
            QuirkEntry{string_list(it.value(), "rejected_keywords"), string_list(it.value(), "rejected_formats")};
    }
    return file;
}

LearnedQuirks learned_for(std::string_view dialect) {
    auto path = store_path();
    if (!path)
        return {};
    auto& store = cache();
    std::lock_guard lock(store.mutex);
    const QuirkFile& file = cached(store, *path);
    auto it = file.dialects.find(std::string(dialect));
    if (it == file.dialects.end())
        return {};
    return LearnedQuirks{it->second.rejected_keywords, it->second.rejected_formats};
}

bool record(std::string_view dialect, std::optional<std::string_view> keyword, std::optional<std::string_view> format) {
    auto path = store_path();
    if (!path) {
        QuirkFile scratch;
        return apply(scratch, dialect, keyword, format);
    }
    auto& store = cache();
    std::lock_guard lock(store.mutex);
    QuirkFile& file = cached(store, *path);
    const bool added = apply(file, dialect, keyword, format);
    if (added)
        (void)rudevezivi::util::write_file_atomic(*path, file.to_text());
    return added;
}

}  // namespace radaviz::schema_dialect::quirks
