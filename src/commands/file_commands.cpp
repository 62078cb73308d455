#include "commands/file_commands.hpp"

#include "commands/workspace_commands.hpp"
#include "runtime/runtime.hpp"
#include "workspace/file_operations.hpp"
#include "workspace/messages.hpp"
#include "workspace/task_state.hpp"

namespace rudevezivi::commands {

namespace {

namespace asio = boost::asio;

template <class T>
Json array_of(const std::vector<T>& items) {
    Json list = Json::array();
    for (const auto& item : items)
        list.push_back(workspace::to_json(item));
    return list;
}

// Both values, or the first of their errors.
template <class A, class B>
util::Result<std::pair<A, B>> both(util::Result<A> first, util::Result<B> second) {
    if (!first)
        return util::fail(first.error());
    if (!second)
        return util::fail(second.error());
    return std::pair<A, B>{std::move(*first), std::move(*second)};
}

// Runs one blocking file operation for the calling window and turns its result into JSON.
template <class Operation>
asio::awaitable<util::Result<Json>> in_window(const CommandArgs& args, Operation operation) {
    auto states = workspace_states(args);
    if (!states)
        co_return util::fail(states.error());
    auto job = [windows = states->windows, label = args.window_label(), operation = std::move(operation)]() {
        return operation(workspace::WindowScope{*windows, label});
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

asio::awaitable<util::Result<Json>> list_workspace_directory(CommandArgs args) {
    auto parsed = both(args.required<std::string>("path"), args.required<bool>("showHiddenFiles"));
    if (!parsed)
        co_return util::fail(parsed.error());
    auto operation = [path = std::move(parsed->first),
                      show = parsed->second](const workspace::WindowScope& scope) -> util::Result<Json> {
        return array_of(RDZ_TRY(workspace::list_workspace_directory(scope, path, show)));
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> get_workspace_folder_summary(CommandArgs args) {
    auto parsed = both(args.required<std::string>("path"), args.required<bool>("showHiddenFiles"));
    if (!parsed)
        co_return util::fail(parsed.error());
    auto operation = [path = std::move(parsed->first),
                      show = parsed->second](const workspace::WindowScope& scope) -> util::Result<Json> {
        return workspace::to_json(RDZ_TRY(workspace::get_workspace_folder_summary(scope, path, show)));
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> read_workspace_file(CommandArgs args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    auto operation = [path = *path](const workspace::WindowScope& scope) -> util::Result<Json> {
        return workspace::to_json(RDZ_TRY(workspace::read_workspace_file(scope, path)));
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> rename_workspace_entry(CommandArgs args) {
    auto parsed = both(args.required<std::string>("path"), args.required<std::string>("newName"));
    if (!parsed)
        co_return util::fail(parsed.error());
    auto operation = [path = std::move(parsed->first),
                      name = std::move(parsed->second)](const workspace::WindowScope& scope) -> util::Result<Json> {
        return workspace::to_json(RDZ_TRY(workspace::rename_workspace_entry(scope, path, name)));
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> create_entry(CommandArgs args, bool folder) {
    auto parsed = both(args.required<std::string>("parentPath"), args.required<std::string>("name"));
    if (!parsed)
        co_return util::fail(parsed.error());
    auto operation = [parent = std::move(parsed->first), name = std::move(parsed->second),
                      folder](const workspace::WindowScope& scope) -> util::Result<Json> {
        auto entry = folder ? workspace::create_workspace_folder(scope, parent, name)
                            : workspace::create_workspace_file(scope, parent, name);
        return workspace::to_json(RDZ_TRY(std::move(entry)));
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> create_workspace_folder(CommandArgs args) {
    co_return co_await create_entry(std::move(args), true);
}

asio::awaitable<util::Result<Json>> create_workspace_file(CommandArgs args) {
    co_return co_await create_entry(std::move(args), false);
}

asio::awaitable<util::Result<Json>> move_workspace_entry(CommandArgs args) {
    auto parsed = both(args.required<std::string>("sourcePath"), args.required<std::string>("targetParentPath"));
    if (!parsed)
        co_return util::fail(parsed.error());
    auto operation = [source = std::move(parsed->first),
                      target = std::move(parsed->second)](const workspace::WindowScope& scope) -> util::Result<Json> {
        return workspace::to_json(RDZ_TRY(workspace::move_workspace_entry(scope, source, target)));
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> move_workspace_entries(CommandArgs args) {
    auto parsed = both(args.required<std::vector<std::string>>("sourcePaths"),
                       args.required<std::string>("targetParentPath"));
    if (!parsed)
        co_return util::fail(parsed.error());
    auto operation = [sources = std::move(parsed->first),
                      target = std::move(parsed->second)](const workspace::WindowScope& scope) -> util::Result<Json> {
        return array_of(RDZ_TRY(workspace::move_workspace_entries(scope, sources, target)));
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> delete_workspace_entry(CommandArgs args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    auto operation = [path = *path](const workspace::WindowScope& scope) -> util::Result<Json> {
        RDZ_TRY_VOID(workspace::delete_workspace_entry(scope, path));
        return Json(nullptr);
    };
    co_return co_await in_window(args, std::move(operation));
}

asio::awaitable<util::Result<Json>> reveal_workspace_entry_in_file_manager(CommandArgs args) {
    auto path = args.required<std::string>("path");
    if (!path)
        co_return util::fail(path.error());
    auto states = workspace_states(args);
    if (!states)
        co_return util::fail(states.error());
    auto check_job = [windows = states->windows, label = args.window_label(), path = *path] {
        return workspace::check_reveal_target(workspace::WindowScope{*windows, label}, path);
    };
    auto inside = co_await runtime::spawn_blocking(std::move(check_job));
    if (!inside) {
        // Output folders of the open workspace's monetize tasks may lie outside the workspace.
        bool allowed = false;
        auto guard = co_await states->tasks->get_context();
        if (guard) {
            auto db = guard->task_db();
            auto list_job = [db] {
                auto tasks = db->with([](task_database::TaskDatabase& d) { return d.list_monetize_tasks(); });
                return tasks ? std::move(*tasks) : std::vector<task_database::MonetizeTask>{};
            };
            auto tasks = co_await runtime::spawn_blocking(std::move(list_job));
            const std::string open_workspace = guard->workspace_path();
            guard.unlock();
            allowed = tasks && workspace::is_under_task_output_dir(*path, open_workspace, *tasks);
        }
        if (!allowed)
            co_return util::fail(workspace::bilingual("目标路径不在当前工作区内", "The target path is outside the current workspace"));
    }
    auto reveal_job = [path = *path]() -> util::Result<Json> {
        RDZ_TRY_VOID(workspace::reveal_in_file_manager(path));
        return Json(nullptr);
    };
    co_return co_await runtime::spawn_blocking(std::move(reveal_job));
}

}  // namespace

void register_file_commands(CommandRegistry& registry) {
    registry.add_async("list_workspace_directory", list_workspace_directory);
    registry.add_async("get_workspace_folder_summary", get_workspace_folder_summary);
    registry.add_async("read_workspace_file", read_workspace_file);
    registry.add_async("rename_workspace_entry", rename_workspace_entry);
    registry.add_async("create_workspace_folder", create_workspace_folder);
    registry.add_async("create_workspace_file", create_workspace_file);
    registry.add_async("move_workspace_entry", move_workspace_entry);
    registry.add_async("move_workspace_entries", move_workspace_entries);
    registry.add_async("delete_workspace_entry", delete_workspace_entry);
    registry.add_async("reveal_workspace_entry_in_file_manager", reveal_workspace_entry_in_file_manager);
}

}  // namespace rudevezivi::commands
