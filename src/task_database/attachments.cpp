#include "task_database/ai_storage.hpp"
#include "util/log_target.hpp"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iterator>

namespace rudevezivi::task_database::ai_storage {

namespace {
constexpr util::LogTarget module_log("rudevezivi::task_database::ai_storage");

namespace fs = std::filesystem;

constexpr std::size_t max_images = 20;
constexpr std::size_t base64_budget = 20'971'520;
constexpr std::uintmax_t max_image_bytes = 5'242'880;

std::string base64_encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// Whole-component prefix test on canonical paths.
bool is_inside(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        if (f == file.end() || *f != *d)
            return false;
    }
    return true;
}

}  // namespace

void restore_image_attachments(std::vector<StoredMessage>& messages, const std::string& workspace) {
    std::size_t restored = 0;
    std::size_t restored_chars = 0;
    std::size_t skipped = 0;
    const fs::path workspace_path(workspace);
    const fs::path folder = workspace_path / ".rudevezivi" / "attachments";
    for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
        if (!message->attachments)
            continue;
        for (auto& attachment : *message->attachments) {
            if (attachment.kind != AttachmentKind::Image)
                continue;
            if (restored >= max_images || restored_chars >= base64_budget) {
                ++skipped;
                continue;
            }
            if (!attachment.rel_path) {
                module_log.warn("[ai-storage] image attachment {} has no rel_path; base64 not restored", attachment.name);
                continue;
            }
            std::error_code ec;
            auto canonical_folder = fs::canonical(folder, ec);
            if (ec) {
                module_log.warn("[ai-storage] attachments directory unavailable at {}: {}", folder.string(), ec.message());
                continue;
            }
            const auto joined = workspace_path / *attachment.rel_path;
            auto file = fs::canonical(joined, ec);
            if (ec) {
                module_log.warn("[ai-storage] failed to resolve attachment {} at {}: {}", attachment.name, joined.string(),
                             ec.message());
                continue;
            }
            if (!is_inside(file, canonical_folder)) {
                module_log.warn("[ai-storage] attachment {} resolves outside the attachments directory ({}); base64 not "
                             "restored",
                             attachment.name, file.string());
                continue;
            }
            auto size = fs::file_size(file, ec);
            if (ec) {
                module_log.warn("[ai-storage] failed to read attachment {} at {}: {}", attachment.name, file.string(),
                             ec.message());
                continue;
            }
            if (size > max_image_bytes) {
                module_log.warn("[ai-storage] attachment {} exceeds the image size limit ({} bytes); base64 not restored",
                             attachment.name, size);
                continue;
            }
            std::ifstream in(file, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in && !in.eof()) {
                module_log.warn("[ai-storage] failed to read attachment {} at {}: {}", attachment.name, file.string(),
                             "read error");
                continue;
            }
            attachment.base64 = base64_encode(bytes);
            ++restored;
            restored_chars += attachment.base64->size();
        }
    }
    if (skipped > 0)
        module_log.info(
            "[ai-storage] attachment base64 restore truncated: restored_images={}, restored_bytes={}, skipped_images={}",
            restored, restored_chars, skipped);
}

}  // namespace rudevezivi::task_database::ai_storage
