#include "media/animation/codec.hpp"

#include "util/crypto.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <cmath>
#include <fcntl.h>
#include <openssl/evp.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace rudevezivi::media::animation {

std::string RevisionConflict::text() const {
    return fmt::format("revision conflict: expected {}, actual {}", expected, actual);
}

namespace codec {
namespace {

void canonical_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t run = 0;;) {
        const std::size_t i = plain_run_end(text, run);
        out.append(text.data() + run, i - run);
        if (i == text.size())
            break;
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default: out += fmt::format("\\u00{:02x}", c);
        }
        run = i + 1;
    }
    out += '"';
}

void canonical_float(std::string& out, double d) {
    constexpr double two63 = 9223372036854775808.0;
    constexpr double two64 = 18446744073709551616.0;
    if (d == std::trunc(d) && std::fabs(d) <= two63) {
        if (d >= two63)
            out += "9223372036854775807";
        else
            out += std::to_string(static_cast<std::int64_t>(d));
        return;
    }
    if (d == std::trunc(d) && d > two63 && d <= two64) {
        if (d >= two64)
            out += "18446744073709551615";
        else
            out += std::to_string(static_cast<std::uint64_t>(d));
        return;
    }
    char buffer[400];
    auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
    out.append(buffer, static_cast<std::size_t>(p - buffer));
}

util::Result<void> canonical(const Value& value, std::string& out) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Value::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d))
            return util::fail(fmt::format("非有限数字: {}", value.dump()));
        canonical_float(out, d);
        break;
    }
    case Value::value_t::string: canonical_string(out, value.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            RDZ_TRY_VOID(canonical(item, out));
        }
        out += ']';
        break;
    }
    case Value::value_t::object: {
        // The value model keeps object keys in byte order already.
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            canonical_string(out, it.key());
            out += ':';
            RDZ_TRY_VOID(canonical(it.value(), out));
        }
        out += '}';
        break;
    }
    }
    return {};
}

// The canonical text of a value as the value form holds it: a non-finite float is null there.
void canonical_lenient(const Value& value, std::string& out) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        out += "null";
        return;
    }
    if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            canonical_lenient(item, out);
        }
        out += ']';
        return;
    }
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            canonical_string(out, it.key());
            out += ':';
            canonical_lenient(it.value(), out);
        }
        out += '}';
        return;
    }
    (void)canonical(value, out);
}

// Canonical text on its way to the hash: a buffer hashed and emptied each time it fills, so a
// whole document is never held at once. Without a hash the text simply accumulates.
struct CanonicalOut {
    static constexpr std::size_t kChunk = 32 * 1024;
    std::string text;
    EVP_MD_CTX* hash = nullptr;
    bool failed = false;

    void flush_if_full() {
        if (hash && text.size() >= kChunk)
            flush();
    }
    void flush() {
        if (EVP_DigestUpdate(hash, text.data(), text.size()) != 1)
            failed = true;
        text.clear();
    }
};

void canonical_record(const schema::Record& record, CanonicalOut& out);

void canonical_records(const std::vector<schema::Record>& records, CanonicalOut& out) {
    out.text += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i)
            out.text += ',';
        canonical_record(records[i], out);
        out.flush_if_full();
    }
    out.text += ']';
}

// The record a single-record key holds: its first element, or the record read from {}.
void canonical_first(const schema::FieldSpec& field, const std::vector<schema::Record>& records, CanonicalOut& out) {
    if (records.empty())
        canonical_record(schema::Record(*field.record), out);
    else
        canonical_record(records.front(), out);
}

void canonical_field(const schema::FieldSpec& field, const schema::Slot* slot, CanonicalOut& out) {
    using K = schema::Kind;
    if (!slot) {  // a plain key at its default
        switch (field.kind) {
        case K::Text: out.text += "\"\""; break;
        case K::TextMap: out.text += "{}"; break;
        case K::RecordList: out.text += "[]"; break;
        case K::Record: canonical_record(schema::Record(*field.record), out); break;
        default: out.text += '0';
        }
        return;
    }
    if (slot->null) {
        out.text += "null";
        return;
    }
    switch (field.kind) {
    case K::Record:
    case K::NRecord: canonical_first(field, slot->records, out); break;
    case K::RecordList:
    case K::NRecordList: canonical_records(slot->records, out); break;
    case K::NRecordMap:
    case K::NRecordListMap: {
        out.text += '{';
        bool first = true;
        for (const auto& [key, list] : slot->record_map) {
            if (!first)
                out.text += ',';
            first = false;
            canonical_string(out.text, key);
            out.text += ':';
            if (field.kind == K::NRecordMap)
                canonical_first(field, list, out);
            else
                canonical_records(list, out);
        }
        out.text += '}';
        break;
    }
    default: canonical_lenient(slot->value, out.text);
    }
}

// The canonical text of a record's value form, written straight from the record.
void canonical_record(const schema::Record& record, CanonicalOut& out) {
    const auto& spec = record.spec();
    const auto& slots = record.slots();
    const auto& extras = record.extras();
    // Every table has well under 128 keys.
    const schema::Slot* by_field[128];
    std::fill_n(by_field, spec.fields.size(), nullptr);
    for (const auto& slot : slots)
        by_field[slot.field] = &slot;
    out.text += '{';
    bool first = true;
    auto separator = [&] {
        if (!first)
            out.text += ',';
        first = false;
    };
    auto extra = extras.begin();
    for (std::uint16_t f : spec.key_order) {
        const auto& field = spec.fields[f];
        const schema::Slot* slot = by_field[f];
        if (!slot && field.kind > schema::Kind::RecordList)
            continue;  // absent
        if (!extras.empty()) {
            for (; extra != extras.end() && std::string_view(extra->first) < field.key; ++extra) {
                separator();
                canonical_string(out.text, extra->first);
                out.text += ':';
                canonical_lenient(extra->second, out.text);
            }
            if (extra != extras.end() && std::string_view(extra->first) == field.key)
                continue;  // an extra of the same name replaces the named key in the value form
        }
        separator();
        out.text += spec.quoted_keys[f];
        out.text += ':';
        canonical_field(field, slot, out);
    }
    for (; extra != extras.end(); ++extra) {
        separator();
        canonical_string(out.text, extra->first);
        out.text += ':';
        canonical_lenient(extra->second, out.text);
    }
    out.text += '}';
}

std::string system_error(const std::error_code& error) {
    return error.message();
}

}  // namespace

util::Result<void> write_canonical(const Value& value, std::string& out) {
    return canonical(value, out);
}

util::Result<void> validate_finite(const Value& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return util::fail(fmt::format("非有限数字: {}", value.dump()));
    if (value.is_structured())
        for (const auto& item : value)
            RDZ_TRY_VOID(validate_finite(item));
    return {};
}

util::Result<std::string> stable_digest(const Value& value) {
    RDZ_TRY_VOID(validate_finite(value));
    std::string text;
    text.reserve(4096);
    RDZ_TRY_VOID(write_canonical(value, text));
    auto hex = util::sha256_hex(text);
    if (!hex)
        return util::fail(hex.error());
    return "sha256:" + *hex;
}

util::Result<std::string> canonical_digest(const schema::Record& document) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
        return util::fail("SHA-256 unavailable");
    CanonicalOut out;
    out.hash = hash.get();
    out.text.reserve(CanonicalOut::kChunk * 2);
    canonical_record(document, out);
    out.flush();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (out.failed || EVP_DigestFinal_ex(hash.get(), digest, &size) != 1)
        return util::fail("SHA-256 failed");
    return "sha256:" + util::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::optional<RevisionConflict> ensure_revision(std::string_view expected, std::string_view actual) {
    if (expected == actual)
        return std::nullopt;
    return RevisionConflict{std::string(expected), std::string(actual)};
}

util::Result<schema::Record> from_json_str(const schema::RecordSpec& spec, std::string_view text) {
    auto record = schema::read_text(spec, text);
    if (!record)
        return util::fail("解析 JSON 失败: " + record.error());
    return record;
}

util::Result<schema::Record> read_json_file(const schema::RecordSpec& spec, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code error(errno, std::generic_category());
        return util::fail(fmt::format("读取 {} 失败: {}", path.string(), system_error(error)));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return util::fail(fmt::format("读取 {} 失败: read error", path.string()));
    const std::string text = buffer.str();
    if (!util::is_valid_utf8(text))
        return util::fail(fmt::format("读取 {} 失败: stream did not contain valid UTF-8", path.string()));
    auto record = from_json_str(spec, text);
    if (!record)
        return util::fail(fmt::format("{}: {}", path.string(), record.error()));
    return record;
}

util::Result<void> write_json_atomic(const std::filesystem::path& target, const schema::Record& document) {
    std::string text;
    text.reserve(128);
    schema::write_pretty(document, text);
    const auto parent = target.parent_path();
    if (parent.empty())
        return util::fail(fmt::format("非法路径: {}", target.string()));
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return util::fail(fmt::format("创建目录 {} 失败: {}", parent.string(), system_error(error)));
    const auto name = target.filename().string();
    if (name.empty())
        return util::fail(fmt::format("非法文件名: {}", target.string()));
    const auto temp = parent / ("." + name + ".tmp-" + util::uuid_v4());
    struct Guard {
        std::filesystem::path path;
        bool armed = true;
        ~Guard() {
            if (armed) {
                std::error_code ignored;
                std::filesystem::remove(path, ignored);
            }
        }
    } guard{temp};
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return util::fail(fmt::format("创建临时文件 {} 失败: {}", temp.string(),
                                      system_error({errno, std::generic_category()})));
    std::size_t written = 0;
    while (written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const std::error_code write_error(errno, std::generic_category());
            ::close(fd);
            return util::fail(
                fmt::format("写入临时文件 {} 失败: {}", temp.string(), system_error(write_error)));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const std::error_code sync_error(errno, std::generic_category());
        ::close(fd);
        return util::fail(fmt::format("同步临时文件 {} 失败: {}", temp.string(), system_error(sync_error)));
    }
    ::close(fd);
    std::filesystem::rename(temp, target, error);
    if (error)
        return util::fail(fmt::format("替换 {} 失败: {}", target.string(), system_error(error)));
    guard.armed = false;
    return {};
}

}  // namespace codec

namespace lineage {

std::optional<std::string> fingerprint_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    auto hex = util::sha256_hex(buffer.str());
    if (!hex)
        return std::nullopt;
    return "sha256:" + hex->substr(0, 16);
}

}  // namespace lineage
}  // namespace rudevezivi::media::animation
