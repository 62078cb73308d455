#include "workspace/file_operations.hpp"

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"
#include "workspace/messages.hpp"
#include "workspace/task_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace rudevezivi::workspace {

namespace {

constexpr std::uint64_t text_preview_limit = 524288;
// Images travel whole as data URLs; a bound keeps a huge file from exhausting memory.
constexpr std::uint64_t image_preview_limit = 50ull * 1024 * 1024;

std::string errno_text(int error) { return std::generic_category().message(error); }
std::string shown(const fs::path& path) { return util::to_valid_utf8(path.native()); }

util::Result<fs::path> root_of(const WindowScope& scope) {
    return active_workspace_root(scope.windows, scope.window_label);
}

util::Result<void> folder_checks(const WindowScope& scope, const fs::path& folder) {
    RDZ_TRY_VOID(ensure_directory_path(folder));
    auto root = RDZ_TRY(root_of(scope));
    return validate_path_within(folder, root);
}

bool is_hidden(std::string_view name) { return util::to_valid_utf8(name).starts_with('.'); }

bool exists_following(const fs::path& path) { return static_cast<bool>(read_metadata(path, true)); }

// Calls `visit(name, metadata)` for each listed entry of `folder` (hidden ones only when asked).
template <class Visit>
util::Result<void> for_each_entry(const fs::path& folder, bool show_hidden, Visit&& visit) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return util::fail(bilingual("读取目录失败：{}", "Failed to read the directory: {}", errno_text(errno)));
    const int dir_fd = ::dirfd(dir);
    util::Result<void> outcome;
    while (true) {
        errno = 0;
        dirent* item = ::readdir(dir);
        if (!item) {
            if (errno != 0)
                outcome = util::fail(bilingual("读取目录项失败：{}", "Failed to read the directory entry: {}", errno_text(errno)));
            break;
        }
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        if (!show_hidden && is_hidden(name))
            continue;
        struct stat info {};
        if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            outcome = util::fail(bilingual("读取文件信息失败：{}", "Failed to read file information: {}", errno_text(errno)));
            break;
        }
        EntryMetadata metadata;
        metadata.is_directory = S_ISDIR(info.st_mode);
        metadata.is_regular = S_ISREG(info.st_mode);
        metadata.size = static_cast<std::uint64_t>(info.st_size);
        metadata.modified_seconds = info.st_mtim.tv_sec;
        metadata.modified_nanos = info.st_mtim.tv_nsec;
        if (auto visited = visit(name, metadata); !visited) {
            outcome = std::move(visited);
            break;
        }
    }
    ::closedir(dir);
    return outcome;
}

util::Result<WorkspaceEntry> create_entry(const WindowScope& scope, const std::string& parent_path,
                                          const std::string& name, bool folder) {
    const auto label = folder ? services::session_constraints::process_msg("文件夹名称", "Folder name")
                              : services::session_constraints::process_msg("文件名", "File name");
    auto trimmed = RDZ_TRY(validate_workspace_entry_name(name, label));
    const fs::path parent(parent_path);
    RDZ_TRY_VOID(folder_checks(scope, parent));
    const auto target = parent / trimmed;
    if (exists_following(target) || ::access(target.c_str(), F_OK) == 0 || fs::is_symlink(target))
        return util::fail(folder ? bilingual("已存在同名文件夹", "A folder with the same name already exists")
                                 : bilingual("已存在同名文件", "A file with the same name already exists"));
    if (folder) {
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec)
            return util::fail(bilingual("创建文件夹失败：{}", "Failed to create the folder: {}", ec.message()));
    } else {
        // O_EXCL: never truncate a file that appeared since the check.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return util::fail(errno == EEXIST ? bilingual("已存在同名文件", "A file with the same name already exists")
                                              : bilingual("创建文件失败：{}", "Failed to create the file: {}", errno_text(errno)));
        ::close(fd);
    }
    return map_workspace_entry_from_path(target);
}

std::vector<std::string> parts_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path)
        if (!part.empty() && part != ".")
            parts.push_back(part.native());
    return parts;
}

bool same_or_below(const fs::path& path, const fs::path& other) { return is_within(path, other); }

}  // namespace

util::Result<std::vector<WorkspaceEntry>> list_workspace_directory(const WindowScope& scope, const std::string& path,
                                                                  bool show_hidden) {
    const fs::path folder(path);
    RDZ_TRY_VOID(folder_checks(scope, folder));
    std::vector<WorkspaceEntry> entries;
    RDZ_TRY_VOID(for_each_entry(folder, show_hidden, [&](std::string_view name, const EntryMetadata& metadata) {
        auto entry = map_workspace_entry(folder / name, metadata);
        if (!entry)
            return util::Result<void>(util::fail(entry.error()));
        entries.push_back(std::move(*entry));
        return util::Result<void>{};
    }));
    sort_entries(entries);
    return entries;
}

util::Result<WorkspaceFolderSummary> get_workspace_folder_summary(const WindowScope& scope, const std::string& path,
                                                                bool show_hidden) {
    const fs::path folder(path);
    RDZ_TRY_VOID(folder_checks(scope, folder));
    WorkspaceFolderSummary summary;
    summary.path = path;
    RDZ_TRY_VOID(for_each_entry(folder, show_hidden, [&](std::string_view, const EntryMetadata& metadata) {
        ++(metadata.is_directory ? summary.folder_count : summary.file_count);
        return util::Result<void>{};
    }));
    auto name = final_component_of(folder);
    summary.name = name && util::is_valid_utf8(*name) ? *name : path;
    summary.item_count = summary.folder_count + summary.file_count;
    return summary;
}

util::Result<WorkspaceFileContent> read_workspace_file(const WindowScope& scope, const std::string& path) {
    const fs::path file(path);
    auto root = RDZ_TRY(root_of(scope));
    RDZ_TRY_VOID(validate_path_within(file, root));
    auto metadata = read_metadata(file, true);
    if (!metadata)
        return util::fail(bilingual("读取文件信息失败：{}", "Failed to read file information: {}", metadata.error()));
    if (!metadata->is_regular)
        return util::fail(bilingual("目标不是文件", "The target is not a file"));
    auto name = final_component_of(file);
    if (!name || !util::is_valid_utf8(*name))
        return util::fail(bilingual("无法读取文件名：{}", "Unable to read the file name: {}", shown(file)));
    WorkspaceFileContent content;
    content.path = path;
    content.name = *name;
    content.extension = extract_extension(file);
    content.size = metadata->size;
    content.modified_at = metadata_modified_at(*metadata);
    if (is_supported_image_extension(content.extension)) {
        content.content_type = "image";
        if (metadata->size > image_preview_limit)
            return util::fail(bilingual("图片过大，无法预览（上限 {} MB）", "The image is too large to preview (limit {} MB)",
                                        image_preview_limit / (1024 * 1024)));
        auto bytes = util::read_file(file);
        if (!bytes)
            return util::fail(bilingual("读取图片文件失败：{}", "Failed to read the image file: {}", bytes.error()));
        content.image_src =
            fmt::format("data:{};base64,{}", image_mime_type(*content.extension), util::base64_encode(*bytes));
    } else if (is_supported_video_extension(content.extension)) {
        content.content_type = "video";
        content.video_src = path;
    } else if (content.extension == std::optional<std::string>("pdf")) {
        content.content_type = "pdf";
        content.pdf_src = path;
    } else if (is_supported_audio_extension(content.extension)) {
        content.content_type = "audio";
        content.audio_src = path;
    } else if (is_supported_text_extension(content.extension, *name) || is_likely_text_file(file)) {
        content.content_type = "text";
        if (metadata->size > text_preview_limit) {
            content.text_content = bilingual("文件过大。v1 不预览超过 512KB 的文本文件。",
                                             "The file is too large. v1 does not preview text files over 512KB.");
        } else {
            auto bytes = util::read_file(file);
            if (!bytes)
                return util::fail(bilingual("读取文本文件失败：{}", "Failed to read the text file: {}", bytes.error()));
            content.text_content = read_text_file_with_encoding_detection(*bytes);
        }
    } else {
        content.content_type = "unsupported";
    }
    return content;
}

util::Result<WorkspaceEntry> rename_workspace_entry(const WindowScope& scope, const std::string& path,
                                                    const std::string& new_name) {
    auto trimmed = RDZ_TRY(validate_workspace_entry_name(new_name, services::session_constraints::process_msg("名称", "Name")));
    const fs::path source(path);
    auto root = RDZ_TRY(root_of(scope));
    RDZ_TRY_VOID(validate_target_path_within(source, root));
    if (!exists_following(source))
        return util::fail(bilingual("要重命名的项目不存在", "The item to rename does not exist"));
    const auto destination = *parent_path_of(source) / trimmed;
    const auto clash = [] {
        return bilingual("当前目录中已存在同名项目", "An item with the same name already exists in the current directory");
    };
    if (exists_following(destination))
        return util::fail(clash());
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST)
            return util::fail(clash());
        return util::fail(bilingual("重命名失败：{}", "Rename failed: {}", errno_text(error)));
    }
    return map_workspace_entry_from_path(destination);
}

util::Result<WorkspaceEntry> create_workspace_folder(const WindowScope& scope, const std::string& parent_path,
                                                     const std::string& name) {
    return create_entry(scope, parent_path, name, true);
}

util::Result<WorkspaceEntry> create_workspace_file(const WindowScope& scope, const std::string& parent_path,
                                                   const std::string& name) {
    return create_entry(scope, parent_path, name, false);
}

util::Result<WorkspaceEntry> move_workspace_entry(const WindowScope& scope, const std::string& source,
                                                  const std::string& target_parent) {
    auto root = RDZ_TRY(root_of(scope));
    return move_entry_within(source, target_parent, root);
}

util::Result<std::vector<WorkspaceMoveResult>> move_workspace_entries(const WindowScope& scope,
                                                                      const std::vector<std::string>& sources,
                                                                      const std::string& target_parent) {
    if (sources.empty())
        return util::fail(bilingual("没有要移动的项目", "There are no items to move"));
    const fs::path target(target_parent);
    auto root = RDZ_TRY(root_of(scope));
    RDZ_TRY_VOID(validate_path_within(target, root));
    RDZ_TRY_VOID(ensure_directory_path(target));

    std::vector<fs::path> ordered(sources.begin(), sources.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const fs::path& a, const fs::path& b) { return parts_of(a).size() < parts_of(b).size(); });
    std::vector<fs::path> kept;
    for (auto& source : ordered) {
        const bool covered =
            std::any_of(kept.begin(), kept.end(), [&](const fs::path& other) { return same_or_below(source, other); });
        if (!covered)
            kept.push_back(source);
    }

    std::set<std::string> claimed;
    for (const auto& source : kept) {
        RDZ_TRY_VOID(validate_target_path_within(source, root));
        auto metadata = read_metadata(source, true);
        if (!metadata)
            return util::fail(bilingual("要移动的项目不存在：{}", "The item to move does not exist: {}", shown(source)));
        if (parts_of(source) == parts_of(target))
            return util::fail(bilingual("不能将项目移动到自身", "Cannot move an item into itself"));
        if (metadata->is_directory) {
            std::error_code ec;
            auto canonical_source = fs::canonical(source, ec);
            if (ec)
                return util::fail(bilingual("无法解析源路径：{}", "Failed to resolve the source path: {}", ec.message()));
            auto canonical_target = fs::canonical(target, ec);
            if (ec)
                return util::fail(bilingual("无法解析目标路径：{}", "Failed to resolve the target path: {}", ec.message()));
            if (is_within(canonical_target, canonical_source))
                return util::fail(bilingual("不能将目录移动到它自己的子目录中", "Cannot move a directory into its own subdirectory"));
        }
        auto name = final_component_of(source);
        if (!name)
            return util::fail(bilingual("无法获取源文件名", "Unable to get the source file name"));
        const auto destination = target / *name;
        if (exists_following(destination))
            return util::fail(bilingual("目标目录中已存在同名项目：{}",
                                        "An item with the same name already exists in the target directory: {}",
                                        util::to_valid_utf8(*name)));
        auto destination_text = RDZ_TRY(path_to_string(destination));
        (void)RDZ_TRY(path_to_string(source));
        if (!claimed.insert(destination_text).second)
            return util::fail(bilingual("批量移动包含重复的目标名称，无法继续", "Batch move contains duplicate target names and cannot continue"));
    }

    std::vector<WorkspaceMoveResult> results;
    for (const auto& source : kept) {
        auto source_text = RDZ_TRY(path_to_string(source));
        auto entry = RDZ_TRY(move_entry_within(source, target, root));
        results.push_back({std::move(source_text), std::move(entry)});
    }
    return results;
}

util::Result<void> delete_workspace_entry(const WindowScope& scope, const std::string& path) {
    const fs::path entry(path);
    auto root = RDZ_TRY(root_of(scope));
    RDZ_TRY_VOID(validate_target_path_within(entry, root));
    auto followed = read_metadata(entry, true);
    if (!followed)
        return util::fail(bilingual("要删除的项目不存在", "The item to delete does not exist"));
    auto own = read_metadata(entry, false);
    const bool is_link = own && !own->is_directory && !own->is_regular && fs::is_symlink(entry);
    if (followed->is_directory && !is_link) {
        std::error_code ec;
        fs::remove_all(entry, ec);
        if (ec)
            return util::fail(bilingual("删除文件夹失败：{}", "Failed to delete the folder: {}", ec.message()));
        return {};
    }
    if (::unlink(entry.c_str()) != 0)
        return util::fail(bilingual("删除文件失败：{}", "Failed to delete the file: {}", errno_text(errno)));
    return {};
}

util::Result<void> check_reveal_target(const WindowScope& scope, const std::string& path) {
    auto root = RDZ_TRY(root_of(scope));
    return validate_target_path_within(path, root);
}

bool is_under_task_output_dir(const std::string& path, const std::string& open_workspace,
                              const std::vector<task_database::MonetizeTask>& tasks) {
    const auto normalized = normalize_lexical(path);
    for (const auto& task : tasks) {
        std::string output = ".rudevezivi/media_outputs";
        if (task.compose_config.is_object()) {
            auto it = task.compose_config.find("outputDir");
            if (it != task.compose_config.end() && it->is_string()) {
                auto trimmed = util::trim(it->get_ref<const std::string&>());
                if (!trimmed.empty())
                    output = std::string(trimmed);
            }
        }
        fs::path output_root(output);
        if (!output_root.is_absolute())
            output_root = fs::path(open_workspace) / output_root;
        if (is_within(normalized, normalize_lexical(output_root)))
            return true;
    }
    return false;
}

util::Result<void> reveal_in_file_manager(const std::string& path) {
    const fs::path entry(path);
    if (!exists_following(entry))
        return util::fail(bilingual("要打开的项目不存在", "The item to open does not exist"));
    auto parent = parent_path_of(entry);
    if (!parent || parent->empty())
        return util::fail(bilingual("无法定位父目录", "Unable to locate the parent directory"));
    // The freedesktop file-manager interface shows the entry selected (a reply is awaited, so a
    // missing file manager is noticed); otherwise the parent folder is opened.
    const std::string uri = "file://" + fs::absolute(entry).string();
    std::vector<std::string> show_items = {"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
                                           "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                           "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri, "string:"};
    std::vector<std::string> open_parent = {"xdg-open", parent->string()};
    std::vector<const std::vector<std::string>*> attempts;
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr)
        attempts.push_back(&show_items);
    attempts.push_back(&open_parent);
    std::string failure;
    for (const auto* argv : attempts) {
        std::vector<char*> args;
        for (const auto& arg : *argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        util::close_inherited_descriptors(actions);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            failure = fmt::format("{}: {}", (*argv)[0], errno_text(rc));
            continue;
        }
        // A helper that is still running after a few seconds has handed the folder to an
        // application; one that exits reports through its status.
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; waited < 100; ++waited) {
            done = ::waitpid(pid, &status, WNOHANG);
            if (done != 0 && !(done < 0 && errno == EINTR))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (done == 0) {
            std::thread([pid] {
                int ignored = 0;
                while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
                }
            }).detach();
            return {};
        }
        if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return {};
        failure = fmt::format("{} exited with status {}", (*argv)[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return util::fail(bilingual("没有可用的文件管理器打开此位置（{}）", "No file manager could show this location ({})", failure));
}

}  // namespace rudevezivi::workspace
