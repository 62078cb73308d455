// Saving a chat attachment where the user chooses: "save_attachment" writes bytes the page holds,
// "save_attachment_from_path" copies a file of a workspace's attachments folder.
#include "commands/chat_commands.hpp"

#include "runtime/one_shot.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell.hpp"
#include "util/crypto.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <cstring>
#include <fstream>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace logging = services::logging;
using services::session_constraints::process_msg;

constexpr std::string_view kTarget = "rudevezivi::commands::ai";

// The user's choice in the save dialog: a path, nothing when cancelled, or an error text.
asio::awaitable<util::Result<std::optional<std::string>>> ask_save_path(const CommandArgs& args,
                                                                        const std::string& filename) {
    if (!args.app())
        co_return util::fail(std::string("The save dialog is not available"));
    shell::FileDialogOptions options;
    options.save = true;
    options.title = process_msg("保存附件", "Save Attachment");
    options.default_path = filename;
    auto [sender, receiver] = runtime::make_one_shot<util::Result<std::optional<std::vector<std::string>>>>();
    auto shared = std::make_shared<decltype(sender)>(std::move(sender));
    args.app()->shell().file_dialog(std::move(options), [shared](auto picked) { (void)shared->set(std::move(picked)); });
    auto answer = co_await receiver.wait();
    if (!answer)
        co_return util::fail(answer.error());
    if (!*answer)
        co_return util::fail(answer->error());
    if (!**answer || (**answer)->empty())
        co_return std::optional<std::string>{};
    co_return std::optional<std::string>((**answer)->front());
}

// Whether the resolved path has the components ".rudevezivi" then "attachments".
bool inside_attachments(const fs::path& resolved) {
    bool previous = false;
    for (const auto& part : resolved) {
        if (previous && part == "attachments")
            return true;
        previous = part == ".rudevezivi";
    }
    return false;
}

asio::awaitable<util::Result<Json>> save_attachment(CommandArgs args) {
    auto filename = args.required<std::string>("filename");
    auto data = args.required<std::string>("base64Data");
    if (!filename || !data)
        co_return util::fail(!filename ? filename.error() : data.error());
    logging::info(kTarget, "[ai] save_attachment: called for '{}'", *filename);
    auto bytes = util::base64_decode(*data);
    if (!bytes) {
        auto message = fmt::format("Failed to decode base64 for '{}': {}", *filename, bytes.error());
        logging::error(kTarget, "[ai] save_attachment: {}", message);
        co_return util::fail(message);
    }
    logging::info(kTarget, "[ai] save_attachment: decoded {} bytes for '{}'", bytes->size(), *filename);
    auto chosen = co_await ask_save_path(args, *filename);
    if (!chosen || !*chosen) {
        if (!chosen)
            logging::error(kTarget, "[ai] save_attachment: {}", chosen.error());
        else
            logging::info(kTarget, "[ai] save_attachment: user cancelled dialog for '{}'", *filename);
        co_return chosen ? Json(false) : util::Result<Json>(util::fail(chosen.error()));
    }
    const std::string& path = **chosen;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) {
        auto message = process_msg(fmt::format("写入文件失败 '{}' -> {}: {}", *filename, path, std::strerror(errno)),
                                   fmt::format("Failed to write file '{}' -> {}: {}", *filename, path, std::strerror(errno)));
        logging::error(kTarget, "[ai] save_attachment: {}", message);
        co_return util::fail(message);
    }
    logging::info(kTarget, "[ai] save_attachment: saved '{}' ({} bytes) to {}", *filename, bytes->size(), path);
    co_return Json(true);
}

asio::awaitable<util::Result<Json>> save_attachment_from_path(CommandArgs args) {
    auto path = args.required<std::string>("path");
    auto filename = args.required<std::string>("filename");
    if (!path || !filename)
        co_return util::fail(!path ? path.error() : filename.error());
    std::error_code error;
    const auto resolved = fs::canonical(*path, error);
    if (error) {
        auto message = process_msg(fmt::format("附件文件不存在：{}", *path), fmt::format("Attachment file does not exist: {}", *path));
        logging::error(kTarget, "[ai] save_attachment_from_path: {} ({})", message, error.message());
        co_return util::fail(message);
    }
    if (!inside_attachments(resolved)) {
        logging::error(kTarget, "[ai] save_attachment_from_path rejected path: {}", *path);
        co_return util::fail(process_msg("只能导出工作区附件目录中的文件。",
                                         "Only files inside the workspace attachments directory can be exported."));
    }
    const auto status = fs::symlink_status(*path, error);
    if (error) {
        auto message = process_msg(fmt::format("附件文件不存在：{}", *path), fmt::format("Attachment file does not exist: {}", *path));
        logging::error(kTarget, "[ai] save_attachment_from_path: {} ({})", message, error.message());
        co_return util::fail(message);
    }
    if (!fs::is_regular_file(status)) {
        logging::error(kTarget, "[ai] save_attachment_from_path rejected path: {}", *path);
        co_return util::fail(process_msg(fmt::format("附件路径不是普通文件：{}", *filename),
                                         fmt::format("The attachment path is not a regular file: {}", *filename)));
    }
    auto chosen = co_await ask_save_path(args, *filename);
    if (!chosen) {
        logging::error(kTarget, "[ai] save_attachment_from_path: {}", chosen.error());
        co_return util::fail(chosen.error());
    }
    if (!*chosen) {
        logging::info(kTarget, "[ai] save_attachment_from_path: user cancelled dialog for '{}'", *filename);
        co_return Json(false);
    }
    fs::copy_file(resolved, **chosen, fs::copy_options::overwrite_existing, error);
    if (error) {
        auto message = process_msg(fmt::format("写入文件失败 '{}' -> {}: {}", *filename, **chosen, error.message()),
                                   fmt::format("Failed to write file '{}' -> {}: {}", *filename, **chosen, error.message()));
        logging::error(kTarget, "[ai] save_attachment_from_path: {}", message);
        co_return util::fail(message);
    }
    logging::info(kTarget, "[ai] save_attachment_from_path: copied '{}' to {}", *filename, **chosen);
    co_return Json(true);
}

}  // namespace

void register_chat_attachment_commands(CommandRegistry& registry) {
    registry.add_async("save_attachment", save_attachment);
    registry.add_async("save_attachment_from_path", save_attachment_from_path);
}

}  // namespace rudevezivi::commands
