#include "workspace/entries.hpp"

#include "task_database/time_text.hpp"
#include "util/text.hpp"
#include "workspace/messages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <locale>
#include <system_error>
#include <vector>

namespace rudevezivi::workspace {

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string shown(const fs::path& path) { return util::to_valid_utf8(path.native()); }

// The path's components as Rust sees them: no empty trailing part, no inner ".".
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const auto& text = part.native();
        if (text.empty() || text == ".")
            continue;
        parts.push_back(text);
    }
    return parts;
}

// The final component, none for "/" or a path ending in "..".
std::optional<std::string> final_component(const fs::path& path) {
    auto parts = components(path);
    if (parts.empty() || parts.back() == ".." || parts.back() == "/")
        return std::nullopt;
    return parts.back();
}

std::optional<fs::path> parent_of(const fs::path& path) {
    auto parts = components(path);
    if (parts.empty() || (parts.size() == 1 && parts[0] == "/"))
        return std::nullopt;
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        parent /= parts[i];
    return parent;
}

const std::ctype<wchar_t>* unicode_ctype() {
    static const std::ctype<wchar_t>* facet = [] {
        try {
            static const std::locale locale("C.UTF-8");
            return &std::use_facet<std::ctype<wchar_t>>(locale);
        } catch (const std::exception&) {
            return &std::use_facet<std::ctype<wchar_t>>(std::locale::classic());
        }
    }();
    return facet;
}

std::string decode_lossy(std::string_view bytes, const char* encoding) {
    iconv_t cd = iconv_open("UTF-8", encoding);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return util::to_valid_utf8(bytes);
    std::string out;
    std::vector<char> buffer(bytes.size() * 4 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out_ptr = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t done = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        out.append(buffer.data(), static_cast<std::size_t>(out_ptr - buffer.data()));
        if (done != static_cast<std::size_t>(-1))
            break;
        if (errno == E2BIG)
            continue;
        out += "\xEF\xBF\xBD";
        if (errno == EINVAL)
            break;
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    return decode_lossy(bytes, little_endian ? "UTF-16LE" : "UTF-16BE");
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

// The value, or null when absent.
template <class T>
util::Json or_null(const std::optional<T>& value) {
    return value ? util::Json(*value) : util::Json(nullptr);
}

}  // namespace

util::Result<EntryMetadata> read_metadata(const fs::path& path, bool follow_links) {
    struct stat info {};
    const int rc = follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (rc != 0)
        return util::fail(errno_text(errno));
    EntryMetadata metadata;
    metadata.is_directory = S_ISDIR(info.st_mode);
    metadata.is_regular = S_ISREG(info.st_mode);
    metadata.size = static_cast<std::uint64_t>(info.st_size);
    metadata.modified_seconds = info.st_mtim.tv_sec;
    metadata.modified_nanos = info.st_mtim.tv_nsec;
    return metadata;
}

util::Json to_json(const WorkspaceEntry& entry) {
    util::Json json = util::Json::object();
    json["path"] = entry.path;
    json["name"] = entry.name;
    json["kind"] = entry.kind;
    json["extension"] = or_null(entry.extension);
    json["size"] = or_null(entry.size);
    json["modified_at"] = or_null(entry.modified_at);
    json["has_children"] = entry.has_children;
    return json;
}

util::Json to_json(const WorkspaceMoveResult& result) {
    util::Json json = util::Json::object();
    json["source_path"] = result.source_path;
    json["entry"] = to_json(result.entry);
    return json;
}

util::Json to_json(const WorkspaceFileContent& content) {
    util::Json json = util::Json::object();
    json["path"] = content.path;
    json["name"] = content.name;
    json["extension"] = or_null(content.extension);
    json["content_type"] = content.content_type;
    json["text_content"] = or_null(content.text_content);
    json["image_src"] = or_null(content.image_src);
    json["video_src"] = or_null(content.video_src);
    json["pdf_src"] = or_null(content.pdf_src);
    json["audio_src"] = or_null(content.audio_src);
    json["size"] = or_null(content.size);
    json["modified_at"] = or_null(content.modified_at);
    return json;
}

util::Json to_json(const WorkspaceFolderSummary& summary) {
    util::Json json = util::Json::object();
    json["path"] = summary.path;
    json["name"] = summary.name;
    json["item_count"] = summary.item_count;
    json["folder_count"] = summary.folder_count;
    json["file_count"] = summary.file_count;
    return json;
}

util::Result<std::string> path_to_string(const fs::path& path) {
    if (!util::is_valid_utf8(path.native()))
        return util::fail(bilingual("路径包含无效字符：{}", "The path contains invalid characters: {}", shown(path)));
    return path.native();
}

std::optional<std::string> extract_extension(const fs::path& path) {
    auto name = final_component(path);
    if (!name || !util::is_valid_utf8(*name))
        return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    return unicode_lower(std::string_view(*name).substr(dot + 1));
}

std::optional<std::string> metadata_modified_at(const EntryMetadata& metadata) {
    if (!metadata.modified_seconds)
        return std::nullopt;
    const auto time = task_database::Clock::time_point(std::chrono::duration_cast<task_database::Clock::duration>(
        std::chrono::seconds(*metadata.modified_seconds) + std::chrono::nanoseconds(metadata.modified_nanos)));
    return task_database::format_rfc3339(time);
}

util::Result<WorkspaceEntry> map_workspace_entry(const fs::path& path, const EntryMetadata& metadata) {
    auto name = final_component(path);
    if (!name || !util::is_valid_utf8(*name))
        return util::fail(bilingual("无法读取文件名：{}", "Unable to read the file name: {}", shown(path)));
    WorkspaceEntry entry;
    entry.path = RDZ_TRY(path_to_string(path));
    entry.name = std::move(*name);
    entry.kind = metadata.is_directory ? "directory" : "file";
    if (metadata.is_regular)
        entry.size = metadata.size;
    if (!metadata.is_directory)
        entry.extension = extract_extension(path);
    entry.modified_at = metadata_modified_at(metadata);
    if (metadata.is_directory) {
        if (DIR* dir = ::opendir(path.c_str())) {
            errno = 0;
            while (dirent* item = ::readdir(dir)) {
                if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                    continue;
                entry.has_children = true;
                break;
            }
            if (!entry.has_children && errno != 0)
                entry.has_children = true;
            ::closedir(dir);
        }
    }
    return entry;
}

util::Result<WorkspaceEntry> map_workspace_entry_from_path(const fs::path& path) {
    auto metadata = read_metadata(path, true);
    if (!metadata)
        return util::fail(bilingual("读取文件信息失败：{}", "Failed to read file information: {}", metadata.error()));
    return map_workspace_entry(path, *metadata);
}

void sort_entries(std::vector<WorkspaceEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(unicode_lower(entries[i].name), i);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const bool a_dir = entries[a].kind == "directory";
        const bool b_dir = entries[b].kind == "directory";
        if (a_dir != b_dir)
            return a_dir;
        return keys[a].first < keys[b].first;
    });
    std::vector<WorkspaceEntry> sorted;
    sorted.reserve(entries.size());
    for (auto index : order)
        sorted.push_back(std::move(entries[index]));
    entries = std::move(sorted);
}

bool is_supported_image_extension(const std::optional<std::string>& extension) {
    static constexpr std::string_view table[] = {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"};
    return extension && std::find(std::begin(table), std::end(table), *extension) != std::end(table);
}

bool is_supported_video_extension(const std::optional<std::string>& extension) {
    static constexpr std::string_view table[] = {"mp4", "mov", "avi", "mkv", "webm"};
    return extension && std::find(std::begin(table), std::end(table), *extension) != std::end(table);
}

bool is_supported_audio_extension(const std::optional<std::string>& extension) {
    static constexpr std::string_view table[] = {"mp3", "wav", "ogg", "m4a", "aac", "flac"};
    return extension && std::find(std::begin(table), std::end(table), *extension) != std::end(table);
}

bool is_supported_text_extension(const std::optional<std::string>& extension, std::string_view file_name) {
    if (file_name == "Makefile" || file_name == "Dockerfile")
        return true;
    static constexpr std::string_view table[] = {"txt", "md",   "json", "yaml", "yml", "toml", "xml",
                                                 "html", "css", "scss", "js",   "jsx", "ts",   "tsx",
                                                 "rs",  "sh",   "sql",  "env",  "lock", "gitignore"};
    return extension && std::find(std::begin(table), std::end(table), *extension) != std::end(table);
}

std::string image_mime_type(std::string_view extension) {
    if (extension == "jpg" || extension == "jpeg")
        return "image/jpeg";
    if (extension == "svg")
        return "image/svg+xml";
    return fmt::format("image/{}", extension);
}

bool is_likely_text_file(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file)
        return false;
    char buffer[8192];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        return false;
    if (n == 0)
        return true;
    const std::string_view sample(buffer, n);
    const bool utf8 = util::is_valid_utf8(sample);
    std::size_t printable = 0;
    std::size_t control = 0;
    for (unsigned char c : sample) {
        if (c == 0)
            return false;
        if (c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E))
            ++printable;
        else if (c < 0x20)
            ++control;
        else if (c >= 0x80 && utf8)
            ++printable;
    }
    return static_cast<double>(printable) / static_cast<double>(n) > 0.85 &&
           static_cast<double>(control) / static_cast<double>(n) < 0.10;
}

bool is_valid_decoded_text(std::string_view text) {
    if (text.empty())
        return false;
    const auto* ctype = unicode_ctype();
    std::size_t total = 0;
    std::size_t good = 0;
    for (char32_t c : util::decode_utf8_lossy(text)) {
        ++total;
        const bool ascii_punct = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                                 (c >= 0x7B && c <= 0x7E);
        const auto wide = static_cast<wchar_t>(c);
        if (ascii_punct || util::is_white_space(c) ||
            (c != 0xFFFD && ctype->is(std::ctype_base::alpha | std::ctype_base::digit, wide)))
            ++good;
    }
    return static_cast<double>(good) / static_cast<double>(total) > 0.7;
}

std::string read_text_file_with_encoding_detection(std::string_view bytes) {
    if (util::is_valid_utf8(bytes))
        return std::string(bytes);
    if (starts_with_bytes(bytes, "\xFF\xFE"))
        return decode_utf16(bytes.substr(2), true);
    if (starts_with_bytes(bytes, "\xFE\xFF"))
        return decode_utf16(bytes.substr(2), false);
    if (starts_with_bytes(bytes, "\xEF\xBB\xBF")) {
        auto rest = bytes.substr(3);
        if (starts_with_bytes(rest, "\xFF\xFE"))
            return decode_utf16(rest.substr(2), true);
        if (starts_with_bytes(rest, "\xFE\xFF"))
            return decode_utf16(rest.substr(2), false);
        if (starts_with_bytes(rest, "\xEF\xBB\xBF"))
            rest = rest.substr(3);
        return util::to_valid_utf8(rest);
    }
    for (const char* encoding : {"GB18030", "BIG5", "EUC-JP", "EUC-KR", "WINDOWS-1252"}) {
        auto decoded = decode_lossy(bytes, encoding);
        if (is_valid_decoded_text(decoded))
            return decoded;
    }
    return util::to_valid_utf8(bytes);
}

std::string unicode_lower(std::string_view text) {
    const auto* ctype = unicode_ctype();
    std::string out;
    out.reserve(text.size());
    for (char32_t c : util::decode_utf8_lossy(text)) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        util::append_utf8(out, static_cast<char32_t>(ctype->tolower(static_cast<wchar_t>(c))));
    }
    return out;
}


util::Result<void> ensure_directory_path(const fs::path& path) {
    auto metadata = read_metadata(path, true);
    if (!metadata)
        return util::fail(bilingual("目录不存在：{}", "Directory does not exist: {}", shown(path)));
    if (!metadata->is_directory)
        return util::fail(bilingual("不是目录：{}", "Not a directory: {}", shown(path)));
    return {};
}

util::Result<std::string> validate_workspace_entry_name(std::string_view name, std::string_view label) {
    const auto trimmed = util::trim(name);
    if (trimmed.empty())
        return util::fail(bilingual("{}不能为空", "{} cannot be empty", label));
    if (trimmed == "." || trimmed == "..")
        return util::fail(bilingual("{}不能是 \".\" 或 \"..\"", "{} cannot be \".\" or \"..\"", label));
    if (trimmed.find('/') != std::string_view::npos || trimmed.find('\\') != std::string_view::npos)
        return util::fail(bilingual("{}不能包含路径分隔符", "{} cannot contain path separators", label));
    // The system cuts a name at U+0000; other control characters make names no one can type.
    if (std::ranges::any_of(trimmed, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return util::fail(bilingual("{}不能包含控制字符", "{} cannot contain control characters", label));
    return std::string(trimmed);
}

std::optional<std::string> final_component_of(const fs::path& path) { return final_component(path); }
std::optional<fs::path> parent_path_of(const fs::path& path) { return parent_of(path); }

bool is_within(const fs::path& path, const fs::path& root) {
    auto path_parts = components(path);
    auto root_parts = components(root);
    if (root_parts.size() > path_parts.size())
        return false;
    return std::equal(root_parts.begin(), root_parts.end(), path_parts.begin());
}

fs::path normalize_lexical(const fs::path& path) {
    std::vector<std::string> kept;
    bool absolute = false;
    for (const auto& part : components(path)) {
        if (part == "/") {
            absolute = true;
            continue;
        }
        if (part == "..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    fs::path out = absolute ? fs::path("/") : fs::path();
    for (auto& part : kept)
        out /= part;
    return out;
}

namespace {

util::Result<fs::path> canonical_target(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec)
        return util::fail(bilingual("无法解析目标路径：{}", "Failed to resolve the target path: {}", ec.message()));
    return resolved;
}

std::string outside_message() { return bilingual("目标路径不在当前工作区内", "The target path is outside the current workspace"); }

}  // namespace

util::Result<void> validate_path_within(const fs::path& path, const fs::path& root) {
    fs::path candidate;
    if (read_metadata(path, true)) {
        candidate = RDZ_TRY(canonical_target(path));
    } else {
        auto parent_opt = parent_of(path);
        const bool has_parent = parent_opt && !parent_opt->empty();
        fs::path parent = has_parent ? *parent_opt : path;
        if (read_metadata(parent, true))
            parent = RDZ_TRY(canonical_target(parent));
        else
            parent = normalize_lexical(parent);
        auto name = final_component(path);
        candidate = has_parent && name ? parent / *name : parent;
    }
    if (!candidate.is_absolute() || !is_within(candidate, root))
        return util::fail(outside_message());
    return {};
}

util::Result<void> validate_target_path_within(const fs::path& path, const fs::path& root) {
    auto parent = parent_of(path);
    auto parts = components(path);
    if (!parent || parent->empty() || parts.empty() || parts.back() == "..")
        return util::fail(bilingual("无效的目标路径：{}", "Invalid target path: {}", shown(path)));
    RDZ_TRY_VOID(ensure_directory_path(*parent));
    RDZ_TRY_VOID(validate_path_within(*parent, root));
    return {};
}

util::Result<WorkspaceEntry> move_entry_within(const fs::path& source, const fs::path& target_folder,
                                               const fs::path& root) {
    RDZ_TRY_VOID(validate_target_path_within(source, root));
    auto source_metadata = read_metadata(source, true);
    if (!source_metadata)
        return util::fail(bilingual("要移动的项目不存在", "The item to move does not exist"));
    RDZ_TRY_VOID(validate_path_within(target_folder, root));
    RDZ_TRY_VOID(ensure_directory_path(target_folder));
    if (components(source) == components(target_folder))
        return util::fail(bilingual("不能将项目移动到自身", "Cannot move an item into itself"));
    if (source_metadata->is_directory) {
        std::error_code ec;
        auto canonical_source = fs::canonical(source, ec);
        if (ec)
            return util::fail(bilingual("无法解析源路径：{}", "Failed to resolve the source path: {}", ec.message()));
        auto canonical_target_folder = RDZ_TRY(canonical_target(target_folder));
        if (is_within(canonical_target_folder, canonical_source))
            return util::fail(bilingual("不能将目录移动到它自己的子目录中", "Cannot move a directory into its own subdirectory"));
    }
    auto name = final_component(source);
    if (!name)
        return util::fail(bilingual("无法获取源文件名", "Unable to get the source file name"));
    const fs::path destination = target_folder / *name;
    const auto clash = [] {
        return bilingual("目标目录中已存在同名项目", "An item with the same name already exists in the target directory");
    };
    if (read_metadata(destination, true))
        return util::fail(clash());
    // Exclusive: an entry that appeared at the destination since the check is never replaced.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return util::fail(clash());
        return util::fail(bilingual("移动失败：{}", "Move failed: {}", errno_text(error)));
    }
    return map_workspace_entry_from_path(destination);
}

util::Result<fs::path> canonical_workspace_root(const std::string& workspace) {
    std::error_code ec;
    auto root = fs::canonical(workspace, ec);
    if (ec)
        return util::fail(bilingual("无法解析工作区目录：{}", "Failed to resolve the workspace directory: {}", ec.message()));
    return root;
}

}  // namespace rudevezivi::workspace
