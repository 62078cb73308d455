#include "workspace/attachment_service.hpp"

#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "workspace/messages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <system_error>

namespace rudevezivi::workspace::attachment_service {

namespace {

std::atomic<std::uint64_t> temp_seq{0};

std::string errno_text(int error) { return std::generic_category().message(error); }
std::string shown(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

struct Candidate {
    std::string name;
    std::string media_type;
    std::string data;
    bool document = false;
};

struct Classification {
    enum class Kind { Image, Document, Refused, Unrecognised } kind;
    std::string media_type_or_error;
};

std::string mb(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0); }

std::string too_large(std::string_view name, std::uint64_t size, std::uint64_t limit) {
    return bilingual("附件 {} 过大（{}，上限 {}）。", "Attachment {} is too large ({}, limit {}).", name, mb(size), mb(limit));
}

std::string unsupported(std::string_view name) {
    return bilingual("不支持的文件格式：{}。支持图片（PNG/JPG/GIF/WebP）和纯文本/代码文件。",
                     "Unsupported file format: {}. Images (PNG/JPG/GIF/WebP) and plain-text/code files are supported.",
                     name);
}

Classification classify(std::string_view name, const std::optional<std::string>& declared) {
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string_view::npos ? "" : util::to_lower_ascii(name.substr(dot + 1));
    const std::string mt = declared ? util::to_lower_ascii(*declared) : "";
    using K = Classification::Kind;
    if (ext == "pdf" || mt == "application/pdf")
        return {K::Refused, bilingual("不支持 PDF 附件（{}）。请转换为 txt 或粘贴文本。",
                                      "PDF attachments are not supported ({}). Convert it to txt or paste the text.", name)};
    if (ext == "jpg" || ext == "jpeg")
        return {K::Image, "image/jpeg"};
    if (ext == "png" || ext == "gif" || ext == "webp")
        return {K::Image, "image/" + ext};
    if (mt.starts_with("image/")) {
        if (mt == "image/png" || mt == "image/jpeg" || mt == "image/gif" || mt == "image/webp")
            return {K::Image, mt};
        return {K::Refused, bilingual("不支持的图片格式：{}（支持 PNG/JPG/GIF/WebP）。",
                                      "Unsupported image format: {} (PNG/JPG/GIF/WebP are supported).", name)};
    }
    static constexpr std::string_view documents[] = {"c",   "h",   "md",   "js",   "ts",   "rs",   "py",
                                                      "go",  "txt", "csv",  "tsx",  "jsx",  "cpp",  "yml",
                                                      "xml", "htm", "java", "json", "yaml", "toml", "html"};
    if (std::find(std::begin(documents), std::end(documents), ext) != std::end(documents)) {
        if (ext == "htm" || ext == "html")
            return {K::Document, "text/html"};
        if (ext == "xml")
            return {K::Document, "text/xml"};
        return {K::Document, "text/plain"};
    }
    if (mt.starts_with("text/"))
        return {K::Document, "text/plain"};
    return {K::Unrecognised, {}};
}

util::Result<Candidate> finish_candidate(std::string name, std::string media_type, bool document, std::string data,
                                         bool from_base64) {
    const std::uint64_t limit = document && !from_base64 ? path_document_limit : image_limit;
    if (data.size() > limit)
        return util::fail(too_large(name, data.size(), limit));
    if (document && !util::is_valid_utf8(data))
        return util::fail(bilingual("附件 {} 不是 UTF-8 文本，无法作为文档读取。",
                                    "Attachment {} is not UTF-8 text and cannot be read as a document.", name));
    return Candidate{std::move(name), std::move(media_type), std::move(data), document};
}

util::Result<Candidate> examine(const AttachmentInput& input) {
    using K = Classification::Kind;
    if (input.source == AttachmentInput::Source::Path) {
        const std::filesystem::path path(input.path);
        auto name = sanitize_name(util::to_valid_utf8(path.filename().native()));
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0)
            return util::fail(bilingual("无法读取附件 {}：{}", "Cannot read attachment {}: {}", name, errno_text(errno)));
        if (!S_ISREG(info.st_mode))
            return util::fail(bilingual("附件 {} 不是普通文件，已跳过。", "Attachment {} is not a regular file and was skipped.", name));
        auto kind = classify(name, std::nullopt);
        if (kind.kind == K::Refused)
            return util::fail(kind.media_type_or_error);
        if (kind.kind == K::Unrecognised)
            return util::fail(unsupported(name));
        const bool document = kind.kind == K::Document;
        const std::uint64_t limit = document ? path_document_limit : image_limit;
        if (static_cast<std::uint64_t>(info.st_size) > limit)
            return util::fail(too_large(name, static_cast<std::uint64_t>(info.st_size), limit));
        auto data = util::read_file(path);
        if (!data)
            return util::fail(bilingual("无法读取附件 {}：{}", "Cannot read attachment {}: {}", name, data.error()));
        return finish_candidate(std::move(name), std::move(kind.media_type_or_error), document, std::move(*data), false);
    }
    auto name = sanitize_name(input.name);
    const std::size_t length = input.base64.size();
    const std::uint64_t estimate = (length < 2 ? 0 : length - 2) * 3 / 4;
    if (estimate > base64_document_limit)
        return util::fail(too_large(name, estimate, base64_document_limit));
    auto data = util::base64_decode(input.base64);
    if (!data)
        return util::fail(bilingual("解码附件 {} 失败：{}", "Failed to decode attachment {}: {}", name, data.error()));
    auto kind = classify(name, input.media_type);
    if (kind.kind == K::Refused)
        return util::fail(kind.media_type_or_error);
    if (kind.kind == K::Unrecognised) {
        const auto dot = name.rfind('.');
        const bool has_extension = dot != std::string::npos && dot + 1 < name.size();
        if (has_extension || !util::is_valid_utf8(*data))
            return util::fail(unsupported(name));
        kind = {K::Document, "text/plain"};
    }
    return finish_candidate(std::move(name), std::move(kind.media_type_or_error), kind.kind == K::Document,
                            std::move(*data), true);
}

// Walks `relative` below `workspace` one component at a time without following links.
// Returns false when a component is missing and `create` is off.
util::Result<bool> walk_folder(const std::filesystem::path& workspace, const std::filesystem::path& relative, bool create,
                               bool for_removal) {
    std::filesystem::path current = workspace;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == ".." || part.has_root_path())
            return util::fail(bilingual("无效的附件路径：{}", "Invalid attachment path: {}", shown(relative)));
        current /= part;
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            const int error = errno;
            if (error != ENOENT)
                return util::fail(bilingual("无法检查附件目录 {}：{}", "Cannot inspect the attachment directory {}: {}",
                                            shown(current), errno_text(error)));
            if (!create)
                return false;
            if (::mkdir(current.c_str(), 0777) != 0 && errno != EEXIST)
                return util::fail(bilingual("创建附件目录失败：{}", "Failed to create the attachment directory: {}",
                                            errno_text(errno)));
            continue;
        }
        if (S_ISLNK(info.st_mode))
            return util::fail(for_removal ? bilingual("附件目录是符号链接，拒绝操作：{}",
                                                      "The attachment directory is a symlink; refusing the operation: {}",
                                                      shown(current))
                                          : bilingual("附件目录是符号链接，拒绝写入：{}",
                                                      "The attachment directory is a symlink; refusing to write: {}",
                                                      shown(current)));
        if (!S_ISDIR(info.st_mode))
            return util::fail(bilingual("附件路径不是目录：{}", "The attachment path is not a directory: {}", shown(current)));
    }
    return true;
}

util::Result<void> write_atomic(const std::filesystem::path& target, std::string_view data, const std::string& stored) {
    const auto seq = temp_seq.fetch_add(1);
    std::string uuid = util::uuid_v4();
    std::erase(uuid, '-');
    auto temp = target;
    temp.replace_extension(fmt::format("tmp-{}-{}-{}", ::getpid(), seq, uuid));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return util::fail(bilingual("创建附件临时文件失败：{}", "Failed to create the attachment temp file: {}", errno_text(errno)));
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = n == 0 ? EIO : errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return util::fail(bilingual("写入附件失败：{}", "Failed to write attachment: {}", errno_text(error)));
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return util::fail(bilingual("保存附件 {} 失败：{}", "Failed to save attachment {}: {}", stored, errno_text(error)));
    }
    return {};
}

}  // namespace

std::string_view to_string(AttachmentKind kind) { return kind == AttachmentKind::Image ? "image" : "document"; }

util::Result<AttachmentInput> attachment_input_from_json(const util::Json& json) {
    AttachmentInput input;
    auto source = RDZ_TRY(util::read_string(json, "source"));
    if (source == "path") {
        input.source = AttachmentInput::Source::Path;
        input.path = RDZ_TRY(util::read_string(json, "path"));
        return input;
    }
    if (source != "bytes")
        return util::fail(fmt::format("unknown variant `{}`, expected `path` or `bytes`", source));
    input.source = AttachmentInput::Source::Bytes;
    input.name = RDZ_TRY(util::read_string(json, "name"));
    input.base64 = RDZ_TRY(util::read_string(json, "base64"));
    if (auto it = json.find("media_type"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            return util::fail("media_type: invalid type, expected a string");
        input.media_type = it->get<std::string>();
    }
    return input;
}

util::Json to_json(const PreparedAttachment& attachment) {
    auto optional = [](const std::optional<std::string>& value) { return value ? util::Json(*value) : util::Json(nullptr); };
    util::Json json = util::Json::object();
    json["name"] = attachment.name;
    json["media_type"] = attachment.media_type;
    json["bytes"] = attachment.bytes;
    json["kind"] = to_string(attachment.kind);
    json["rel_path"] = optional(attachment.rel_path);
    json["abs_path"] = optional(attachment.abs_path);
    json["base64"] = optional(attachment.base64);
    return json;
}

std::string sanitize_name(std::string_view raw) {
    const auto cut = raw.find_last_of("/\\");
    if (cut != std::string_view::npos)
        raw = raw.substr(cut + 1);
    std::string kept;
    for (char32_t c : util::decode_utf8_lossy(raw)) {
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            continue;
        if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|')
            continue;
        util::append_utf8(kept, c);
    }
    std::string_view trimmed = util::trim(kept);
    while (!trimmed.empty() && trimmed.front() == '.')
        trimmed.remove_prefix(1);
    std::string name = util::truncate_chars(trimmed, 120);
    return name.empty() ? "attachment" : name;
}

std::string size_text(std::uint64_t bytes) {
    if (bytes < 1024)
        return fmt::format("{} B", bytes);
    if (bytes < 1048576)
        return fmt::format("{} KB", static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(bytes) / 1024.0)));
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

util::Result<std::string> validate_segment(std::string_view session_id) {
    const bool valid = !session_id.empty() && session_id.size() <= 64 &&
                       std::all_of(session_id.begin(), session_id.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '-' || c == '_';
                       });
    if (!valid)
        return util::fail(bilingual("会话 ID 无效，无法保存附件：{}", "Invalid session id; cannot save attachments: {}",
                                    session_id));
    return std::string(session_id);
}

util::Result<std::vector<PreparedAttachment>> prepare(const std::filesystem::path& workspace, std::string_view session_id,
                                                      const std::vector<AttachmentInput>& inputs) {
    if (inputs.size() > max_attachments)
        return util::fail(bilingual("附件过多（最多 {} 个）。", "Too many attachments (at most {}).", max_attachments));
    std::vector<Candidate> candidates;
    std::vector<std::string> errors;
    for (const auto& input : inputs) {
        auto candidate = examine(input);
        if (candidate)
            candidates.push_back(std::move(*candidate));
        else
            errors.push_back(candidate.error());
    }
    if (!errors.empty())
        return util::fail(util::join(errors, "\n"));
    auto session = RDZ_TRY(validate_segment(session_id));
    std::vector<PreparedAttachment> prepared;
    if (candidates.empty())
        return prepared;
    const std::filesystem::path relative = std::filesystem::path(".rudevezivi") / "attachments" / session;
    (void)RDZ_TRY(walk_folder(workspace, relative, true, false));
    const auto folder = workspace / relative;
    for (auto& candidate : candidates) {
        const auto hash = RDZ_TRY(util::sha256(candidate.data));
        const std::string stored = fmt::format("{}-{}", util::hex_encode(hash.substr(0, 8)), candidate.name);
        const auto target = folder / stored;
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode))
                return util::fail(bilingual("附件目标已存在且不是普通文件：{}",
                                            "The attachment target exists and is not a regular file: {}", stored));
        } else if (errno != ENOENT) {
            return util::fail(bilingual("无法检查附件目标 {}：{}", "Cannot inspect the attachment target {}: {}", stored,
                                        errno_text(errno)));
        } else {
            RDZ_TRY_VOID(write_atomic(target, candidate.data, stored));
        }
        PreparedAttachment attachment;
        attachment.name = candidate.name;
        attachment.media_type = candidate.media_type;
        attachment.bytes = candidate.data.size();
        attachment.kind = candidate.document ? AttachmentKind::Document : AttachmentKind::Image;
        attachment.rel_path = fmt::format(".rudevezivi/attachments/{}/{}", session, stored);
        attachment.abs_path = shown(target);
        if (!candidate.document)
            attachment.base64 = util::base64_encode(candidate.data);
        prepared.push_back(std::move(attachment));
    }
    return prepared;
}

std::string reference_line(const PreparedAttachment& attachment) {
    const auto size = size_text(attachment.bytes);
    if (attachment.kind == AttachmentKind::Image)
        return fmt::format("[Image attachment: {}] ({}) provided to you as an image.", attachment.name, size);
    if (attachment.rel_path)
        return fmt::format(
            "[Attachment: {}] Saved to the workspace at {} ({}). Read on demand: pass this file path directly to Grep "
            "when searching, and read slices with Read's offset/limit. Do not probe this attachment with Bash (e.g. "
            "wc/cat/head); doing so may trigger a permission prompt.",
            attachment.name, *attachment.rel_path, size);
    return fmt::format("[Attachment: {}] ({}) provided to you.", attachment.name, size);
}

util::Result<void> remove_session_files(const std::filesystem::path& workspace, std::string_view session_id) {
    auto session = RDZ_TRY(validate_segment(session_id));
    const std::filesystem::path relative = std::filesystem::path(".rudevezivi") / "attachments" / session;
    const bool exists = RDZ_TRY(walk_folder(workspace, relative, false, true));
    if (!exists)
        return {};
    std::error_code ec;
    std::filesystem::remove_all(workspace / relative, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return util::fail(bilingual("删除附件目录 {} 失败：{}", "Failed to remove the attachment directory {}: {}",
                                    shown(workspace / relative), ec.message()));
    return {};
}

}  // namespace rudevezivi::workspace::attachment_service
