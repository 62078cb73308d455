#include "media/animation/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace rudevezivi::media::animation::schema {

using K = Kind;

// ------------------------------------------------------------------ tables

namespace {

std::uint32_t key_hash(std::string_view key) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (char c : key)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
}

}  // namespace

RecordSpec::RecordSpec(std::string_view record_name, std::vector<FieldSpec> field_list)
    : name(record_name), fields(std::move(field_list)) {
    if (fields.size() > 128)
        throw std::logic_error("record tables hold at most 128 keys");
    std::size_t table = 4;
    while (table < fields.size() * 2)
        table *= 2;
    lookup.assign(table, -1);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (find(fields[i].key) < 0) {  // a repeated key keeps its first entry
            auto at = key_hash(fields[i].key) & (table - 1);
            while (lookup[at] >= 0)
                at = (at + 1) & (table - 1);
            lookup[at] = static_cast<std::int16_t>(i);
        }
        key_order.push_back(static_cast<std::uint16_t>(i));
        for (char c : fields[i].key)
            if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\')
                throw std::logic_error("record keys are written without escapes");
        quoted_keys.push_back('"' + std::string(fields[i].key) + '"');
    }
    std::sort(key_order.begin(), key_order.end(),
              [&](std::uint16_t a, std::uint16_t b) { return fields[a].key < fields[b].key; });
}

int RecordSpec::find(std::string_view key) const {
    const std::size_t mask = lookup.size() - 1;
    for (auto at = key_hash(key) & mask;; at = (at + 1) & mask) {
        const int f = lookup[at];
        if (f < 0 || fields[static_cast<std::size_t>(f)].key == key)
            return f;
    }
}

const RecordSpec& style_block() {
    static const RecordSpec spec("StyleBlock", {{"character_block", K::Text},
                                                {"palette", K::Text},
                                                {"seed", K::U64},
                                                {"moodboard", K::NJsonList}});
    return spec;
}
const RecordSpec& script_block() {
    static const RecordSpec spec(
        "ScriptBlock", {{"hook", K::NText}, {"body", K::NText}, {"cta", K::NText}, {"approved", K::NBool}});
    return spec;
}
const RecordSpec& chapter_block() {
    static const RecordSpec spec("ChapterBlock", {{"project", K::NText}, {"id", K::NText}, {"title", K::NText}});
    return spec;
}
const RecordSpec& review_entry() {
    static const RecordSpec spec("ReviewEntry", {{"state", K::Text}, {"at", K::NText}, {"note", K::NText}});
    return spec;
}
const RecordSpec& chapter_review() {
    static const RecordSpec spec("ChapterReview", {{"animatic", K::NRecord, &review_entry()}});
    return spec;
}
const RecordSpec& chapter_ref() {
    static const RecordSpec spec(
        "ChapterRef", {{"id", K::Text}, {"title", K::Text}, {"order", K::U64}, {"created_at", K::NText}});
    return spec;
}
const RecordSpec& comment() {
    static const RecordSpec spec("Comment", {{"id", K::NJson},
                                             {"stage", K::NJson},
                                             {"text", K::NJson},
                                             {"at", K::NJson},
                                             {"x", K::NJson},
                                             {"y", K::NJson},
                                             {"t", K::NJson}});
    return spec;
}
const RecordSpec& beat() {
    static const RecordSpec spec("Beat", {{"t", K::NJson},
                                          {"camera", K::NText},
                                          {"framing", K::NText},
                                          {"light", K::NText},
                                          {"sound", K::NText},
                                          {"action", K::Text}});
    return spec;
}
const RecordSpec& sketch() {
    static const RecordSpec spec("Sketch", {{"beats", K::RecordList, &beat()}});
    return spec;
}
const RecordSpec& line() {
    static const RecordSpec spec("Line", {{"text", K::Text},
                                          {"text_en", K::NText},
                                          {"speaker", K::NText},
                                          {"voice", K::NText},
                                          {"emotion", K::NText},
                                          {"emotion_scale", K::NU8},
                                          {"voice_instruction", K::NText},
                                          {"delivery", K::NJson}});
    return spec;
}
const RecordSpec& shot_review() {
    static const RecordSpec spec("ShotReview", {{"shot", K::NRecord, &review_entry()},
                                                {"image", K::NRecord, &review_entry()},
                                                {"audio", K::NRecord, &review_entry()},
                                                {"clip", K::NRecord, &review_entry()}});
    return spec;
}
const RecordSpec& shot_version() {
    static const RecordSpec spec("ShotVersion", {{"v", K::U64, nullptr, true},
                                                 {"files", K::TextMap},
                                                 {"at", K::Text},
                                                 {"reason", K::NText},
                                                 {"params", K::NJson}});
    return spec;
}
const RecordSpec& gen_snapshot() {
    static const RecordSpec spec("GenSnapshot",
                                 {{"refs", K::NTextMap}, {"ref_paths", K::NTextMap}, {"text_fp", K::NText}});
    return spec;
}
const RecordSpec& entity_version() {
    static const RecordSpec spec(
        "EntityVersion",
        {{"v", K::U64, nullptr, true}, {"file", K::Text}, {"at", K::Text}, {"reason", K::NText}});
    return spec;
}
const RecordSpec& prop() {
    static const RecordSpec spec("Prop", {{"name", K::Text},
                                          {"desc", K::NText},
                                          {"kind", K::NText},
                                          {"keywords", K::NTextList},
                                          {"sheet", K::NText},
                                          {"updated_at", K::NText},
                                          {"versions", K::NRecordList, &entity_version()},
                                          {"image_confirmed", K::NBool}});
    return spec;
}
const RecordSpec& scene() {
    static const RecordSpec spec("Scene", {{"name", K::Text},
                                           {"desc", K::NText},
                                           {"keywords", K::NTextList},
                                           {"sheet", K::NText},
                                           {"topview_sheet", K::NText},
                                           {"versions", K::NRecordList, &entity_version()},
                                           {"topview_versions", K::NRecordList, &entity_version()},
                                           {"image_confirmed", K::NBool}});
    return spec;
}

#include "media/animation/schema_tables.inc"

// ------------------------------------------------------------------ record access

namespace {

bool is_plain(Kind kind) {
    return kind <= Kind::RecordList;
}

[[noreturn]] void misuse(std::string_view what, std::string_view key) {
    throw std::logic_error(fmt::format("{} `{}`", what, key));
}

}  // namespace

const Slot* Record::find(std::string_view key) const {
    const int f = spec_->find(key);
    if (f < 0)
        misuse("unknown key", key);
    auto it = std::lower_bound(slots_.begin(), slots_.end(), f,
                               [](const Slot& s, int field) { return s.field < field; });
    return it != slots_.end() && it->field == f ? &*it : nullptr;
}

Slot& Record::slot(std::string_view key) {
    const int f = spec_->find(key);
    if (f < 0)
        misuse("unknown key", key);
    auto it = std::lower_bound(slots_.begin(), slots_.end(), f,
                               [](const Slot& s, int field) { return s.field < field; });
    if (it != slots_.end() && it->field == f) {
        it->null = false;
        it->value = nullptr;
        it->records.clear();
        it->record_map.clear();
        return *it;
    }
    Slot fresh;
    fresh.field = static_cast<std::uint16_t>(f);
    return *slots_.insert(it, std::move(fresh));
}

State Record::state(std::string_view key) const {
    const Slot* s = find(key);
    if (!s)
        return is_plain(spec_->fields[static_cast<std::size_t>(spec_->find(key))].kind) ? State::Value : State::Absent;
    return s->null ? State::Null : State::Value;
}

std::optional<std::string> Record::text(std::string_view key) const {
    const Slot* s = find(key);
    if (!s)
        return is_plain(spec_->fields[static_cast<std::size_t>(spec_->find(key))].kind) ? std::optional<std::string>("")
                                                                                     : std::nullopt;
    if (s->null || !s->value.is_string())
        return std::nullopt;
    return s->value.get<std::string>();
}

std::optional<bool> Record::flag(std::string_view key) const {
    const Slot* s = find(key);
    if (!s || s->null || !s->value.is_boolean())
        return std::nullopt;
    return s->value.get<bool>();
}

std::optional<double> Record::number(std::string_view key) const {
    const Slot* s = find(key);
    if (!s || s->null || !s->value.is_number())
        return std::nullopt;
    return s->value.get<double>();
}

std::optional<std::int64_t> Record::integer(std::string_view key) const {
    const Slot* s = find(key);
    if (!s)
        return is_plain(spec_->fields[static_cast<std::size_t>(spec_->find(key))].kind) ? std::optional<std::int64_t>(0)
                                                                                     : std::nullopt;
    if (s->null || !s->value.is_number_integer())
        return std::nullopt;
    return s->value.get<std::int64_t>();
}

std::optional<std::uint64_t> Record::unsigned_integer(std::string_view key) const {
    const Slot* s = find(key);
    if (!s)
        return is_plain(spec_->fields[static_cast<std::size_t>(spec_->find(key))].kind)
                   ? std::optional<std::uint64_t>(0)
                   : std::nullopt;
    if (s->null || !s->value.is_number_unsigned())
        return std::nullopt;
    return s->value.get<std::uint64_t>();
}

const Value* Record::json(std::string_view key) const {
    const Slot* s = find(key);
    return s && !s->null ? &s->value : nullptr;
}

const Record* Record::record(std::string_view key) const {
    const Slot* s = find(key);
    return s && !s->null && !s->records.empty() ? &s->records.front() : nullptr;
}

Record* Record::record(std::string_view key) {
    return const_cast<Record*>(std::as_const(*this).record(key));
}

const std::vector<Record>* Record::records(std::string_view key) const {
    const Slot* s = find(key);
    return s && !s->null ? &s->records : nullptr;
}

std::vector<Record>* Record::records(std::string_view key) {
    const int f = spec_->find(key);
    if (f >= 0 && spec_->fields[static_cast<std::size_t>(f)].kind == Kind::RecordList && !find(key))
        slot(key);  // plain lists exist, empty, from the start
    return const_cast<std::vector<Record>*>(std::as_const(*this).records(key));
}

const std::map<std::string, std::vector<Record>>* Record::record_map(std::string_view key) const {
    const Slot* s = find(key);
    return s && !s->null ? &s->record_map : nullptr;
}

void Record::set(std::string_view key, Value value) {
    slot(key).value = std::move(value);
}

void Record::set_record(std::string_view key, Record record) {
    slot(key).records.push_back(std::move(record));
}

void Record::set_records(std::string_view key, std::vector<Record> records) {
    slot(key).records = std::move(records);
}

void Record::set_null(std::string_view key) {
    const int f = spec_->find(key);
    if (f >= 0 && is_plain(spec_->fields[static_cast<std::size_t>(f)].kind))
        misuse("key cannot be null:", key);
    slot(key).null = true;
}

void Record::clear(std::string_view key) {
    const int f = spec_->find(key);
    if (f < 0)
        misuse("unknown key", key);
    std::erase_if(slots_, [&](const Slot& s) { return s.field == f; });
}

bool operator==(const Record& a, const Record& b) {
    return a.spec_ == b.spec_ && write_pretty(a) == write_pretty(b);
}

// ------------------------------------------------------------------ reading

namespace {

[[noreturn]] void invalid_type(const DocNode& node, std::string_view expected) {
    throw DocError(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.offset);
}

[[noreturn]] void invalid_value(const DocNode& node, std::string_view expected) {
    throw DocError(fmt::format("invalid value: {}, expected {}", describe(node), expected), node.offset);
}

std::string read_string(DocNode& node) {
    if (node.type != DocNode::Type::String)
        invalid_type(node, "a string");
    return std::move(node.text);
}

std::uint64_t read_unsigned(const DocNode& node, std::uint64_t max, std::string_view expected) {
    if (node.type == DocNode::Type::Int) {
        if (node.int_value < 0 || static_cast<std::uint64_t>(node.int_value) > max)
            invalid_value(node, expected);
        return static_cast<std::uint64_t>(node.int_value);
    }
    if (node.type == DocNode::Type::UInt) {
        if (node.uint_value > max)
            invalid_value(node, expected);
        return node.uint_value;
    }
    invalid_type(node, expected);
}

std::int64_t read_signed(const DocNode& node) {
    if (node.type == DocNode::Type::Int)
        return node.int_value;
    if (node.type == DocNode::Type::UInt)
        invalid_value(node, "i64");
    invalid_type(node, "i64");
}

Value read_text_map(DocNode& node) {
    if (node.type != DocNode::Type::Object)
        invalid_type(node, "a map");
    Value out = Value::object();
    for (auto& [key, member] : node.members)
        out[key] = read_string(member);
    return out;
}

Value read_text_list(DocNode& node) {
    if (node.type != DocNode::Type::Array)
        invalid_type(node, "a sequence");
    Value out = Value::array();
    for (auto& item : node.items)
        out.push_back(read_string(item));
    return out;
}

bool is_space(std::string_view text, std::size_t at, std::size_t& width);

// Trims Unicode white space (ASCII, NEL, NBSP, U+1680, U+2000-U+200A, U+2028/9, U+202F,
// U+205F, U+3000) from both ends.
std::string_view trim_unicode(std::string_view text) {
    auto space_at = [&](std::size_t at, std::size_t& width) { return is_space(text, at, width); };
    std::size_t start = 0, width = 0;
    while (start < text.size() && space_at(start, width))
        start += width;
    std::size_t end = text.size();
    while (end > start) {
        // Step back over one UTF-8 sequence.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
            --back;
        if (!space_at(back, width) || back + width != end)
            break;
        end = back;
    }
    return text.substr(start, end - start);
}

bool is_space(std::string_view text, std::size_t at, std::size_t& width) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        width = 1;
        return true;
    }
    unsigned cp = 0;
    if ((c & 0xE0) == 0xC0 && at + 1 < text.size()) {
        cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu);
        width = 2;
    } else if ((c & 0xF0) == 0xE0 && at + 2 < text.size()) {
        cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6) |
             (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
        width = 3;
    } else {
        return false;
    }
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

constexpr const char* kActText = "act 必须是整数或数字字符串";
constexpr const char* kActKind = "data did not match any variant of untagged enum NumberOrText";

std::int64_t read_act(const DocNode& node) {
    if (node.type == DocNode::Type::Int)
        return node.int_value;
    if (node.type != DocNode::Type::String)
        throw DocError(kActKind, node.offset);
    std::string_view text = trim_unicode(node.text);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw DocError(kActText, node.offset);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size())
        throw DocError(kActText, node.offset);
    return value;
}

Record read_record(const RecordSpec& spec, DocNode& node);

// Fills the slot of a named key from its value.
void read_field(Slot& slot, const FieldSpec& field, DocNode& node) {
    if (node.type == DocNode::Type::Null && !is_plain(field.kind)) {
        slot.null = true;
        return;
    }
    switch (field.kind) {
    case K::Text:
    case K::NText: slot.value = read_string(node); break;
    case K::U64: slot.value = read_unsigned(node, UINT64_MAX, "u64"); break;
    case K::I64:
    case K::NI64: slot.value = read_signed(node); break;
    case K::NU8: slot.value = read_unsigned(node, 255, "u8"); break;
    case K::NU32: slot.value = read_unsigned(node, UINT32_MAX, "u32"); break;
    case K::NBool:
        if (node.type != DocNode::Type::Bool)
            invalid_type(node, "a boolean");
        slot.value = node.boolean;
        break;
    case K::NFloat:
        if (node.type == DocNode::Type::Int)
            slot.value = static_cast<double>(node.int_value);
        else if (node.type == DocNode::Type::UInt)
            slot.value = static_cast<double>(node.uint_value);
        else if (node.type == DocNode::Type::Float)
            slot.value = node.float_value;
        else
            invalid_type(node, "f64");
        break;
    case K::NAct: slot.value = read_act(node); break;
    case K::NJson: slot.value = value_from_doc(std::move(node)); break;
    case K::NJsonList:
        if (node.type != DocNode::Type::Array)
            invalid_type(node, "a sequence");
        slot.value = value_from_doc(std::move(node));
        break;
    case K::NTextList: slot.value = read_text_list(node); break;
    case K::TextMap:
    case K::NTextMap: slot.value = read_text_map(node); break;
    case K::Record:
    case K::NRecord: slot.records.push_back(read_record(*field.record, node)); break;
    case K::RecordList:
    case K::NRecordList:
        if (node.type != DocNode::Type::Array)
            invalid_type(node, "a sequence");
        slot.records.reserve(node.items.size());
        for (auto& item : node.items)
            slot.records.push_back(read_record(*field.record, item));
        break;
    case K::NRecordMap:
        if (node.type != DocNode::Type::Object)
            invalid_type(node, "a map");
        for (auto& [key, member] : node.members) {
            std::vector<Record> one;
            one.push_back(read_record(*field.record, member));
            slot.record_map.insert_or_assign(key, std::move(one));
        }
        break;
    case K::NRecordListMap:
        if (node.type != DocNode::Type::Object)
            invalid_type(node, "a map");
        for (auto& [key, member] : node.members) {
            if (member.type != DocNode::Type::Array)
                invalid_type(member, "a sequence");
            std::vector<Record> list;
            list.reserve(member.items.size());
            for (auto& item : member.items)
                list.push_back(read_record(*field.record, item));
            slot.record_map.insert_or_assign(key, std::move(list));
        }
        break;
    }
}

Record read_record(const RecordSpec& spec, DocNode& node) {
    if (node.type != DocNode::Type::Object)
        invalid_type(node, fmt::format("struct {}", spec.name));
    Record record(spec);
    // Slots are kept in table order: the slot of a named key is its rank among the named keys
    // present, known before any value is read, so values are read in document order (and fail
    // in that order) straight into place.
    constexpr std::size_t kInline = 128;
    const std::size_t count = node.members.size();
    std::int16_t inline_fields[kInline];
    std::vector<std::int16_t> many_fields;
    std::int16_t* member_field = inline_fields;
    if (count > kInline) {
        many_fields.resize(count);
        member_field = many_fields.data();
    }
    std::bitset<128> present;
    for (std::size_t i = 0; i < count; ++i) {
        const int f = spec.find(node.members[i].first);
        member_field[i] = static_cast<std::int16_t>(f);
        if (f >= 0)
            present[static_cast<std::size_t>(f)] = true;
    }
    std::uint8_t slot_of[128];
    std::size_t slot_count = 0;
    record.slots().reserve(present.count());
    for (std::size_t f = 0; f < spec.fields.size(); ++f)
        if (present[f]) {
            slot_of[f] = static_cast<std::uint8_t>(slot_count++);
            record.slots().emplace_back().field = static_cast<std::uint16_t>(f);
        }
    std::bitset<128> seen;
    for (std::size_t i = 0; i < count; ++i) {
        auto& [key, member] = node.members[i];
        const int f = member_field[i];
        if (f < 0) {
            record.extras().insert_or_assign(key, value_from_doc(std::move(member)));  // the last one wins
            continue;
        }
        const auto field = static_cast<std::size_t>(f);
        if (seen[field])
            throw DocError(fmt::format("duplicate field `{}`", key), member.offset);
        seen[field] = true;
        read_field(record.slots()[slot_of[field]], spec.fields[field], member);
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
        if (spec.fields[i].required && !seen[i])
            throw DocError(fmt::format("missing field `{}`", spec.fields[i].key), node.offset);
    return record;
}

}  // namespace

util::Result<Record> read_text(const RecordSpec& spec, std::string_view text) {
    try {
        DocNode root = parse_doc(text);
        return read_record(spec, root);
    } catch (const DocError& error) {
        return util::fail(locate(text, error));
    }
}

util::Result<Record> read_value(const RecordSpec& spec, const Value& value) {
    try {
        DocNode root = doc_from_value(value);
        return read_record(spec, root);
    } catch (const DocError& error) {
        return util::fail(error.what());
    }
}

util::Result<std::optional<std::int64_t>> nullable_integer(const Value& value) {
    if (value.is_null())
        return std::optional<std::int64_t>{};
    try {
        return std::optional<std::int64_t>{read_act(doc_from_value(value))};
    } catch (const DocError& error) {
        return util::fail(error.what());
    }
}

std::string resolve_aspect(const Record& project, const Record* chapter) {
    auto usable = [](const Record* record) -> std::optional<std::string> {
        if (!record)
            return std::nullopt;
        auto text = record->text("aspect");
        if (!text)
            return std::nullopt;
        const auto first = text->find_first_not_of(" \t\n\r\f\v");
        if (first == std::string::npos)
            return std::nullopt;
        const auto last = text->find_last_not_of(" \t\n\r\f\v");
        return text->substr(first, last - first + 1);
    };
    if (auto aspect = usable(&project))
        return *aspect;
    if (auto aspect = usable(chapter))
        return *aspect;
    return "9:16";
}

// ------------------------------------------------------------------ writing

namespace {

void write_escaped(std::string& out, std::string_view text) {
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
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\u{:04x}", c);
        }
        run = i + 1;
    }
    out += '"';
}

void write_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[64];
    auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view digits(buffer, static_cast<std::size_t>(p - buffer));
    out += digits;
    if (digits.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

void newline(std::string& out, int depth) {
    // A line break and the indentation of up to 31 levels in one append.
    static constexpr std::string_view kBreak =
        "\n                                                              ";
    const std::size_t width = static_cast<std::size_t>(depth) * 2 + 1;
    if (width <= kBreak.size()) {
        out.append(kBreak.data(), width);
        return;
    }
    out += '\n';
    out.append(width - 1, ' ');
}

void write_value(std::string& out, const Value& value, int depth) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: out += "null"; break;
    case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Value::value_t::number_float: write_float(out, value.get<double>()); break;
    case Value::value_t::string: write_escaped(out, value.get_ref<const std::string&>()); break;
    case Value::value_t::array: {
        if (value.empty()) {
            out += "[]";
            break;
        }
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ',';
            first = false;
            newline(out, depth + 1);
            write_value(out, item, depth + 1);
        }
        newline(out, depth);
        out += ']';
        break;
    }
    case Value::value_t::object: {
        if (value.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            newline(out, depth + 1);
            write_escaped(out, it.key());
            out += ": ";
            write_value(out, it.value(), depth + 1);
        }
        newline(out, depth);
        out += '}';
        break;
    }
    }
}

void write_record(std::string& out, const Record& record, int depth);

void write_record_list(std::string& out, const std::vector<Record>& records, int depth) {
    if (records.empty()) {
        out += "[]";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i)
            out += ',';
        newline(out, depth + 1);
        write_record(out, records[i], depth + 1);
    }
    newline(out, depth);
    out += ']';
}

// Writes the value of a present, non-null slot.
void write_slot(std::string& out, const FieldSpec& field, const Slot& slot, int depth) {
    switch (field.kind) {
    case K::Record:
    case K::NRecord:
        if (slot.records.empty())
            write_record(out, Record(*field.record), depth);
        else
            write_record(out, slot.records.front(), depth);
        break;
    case K::RecordList:
    case K::NRecordList: write_record_list(out, slot.records, depth); break;
    case K::NRecordMap:
    case K::NRecordListMap: {
        if (slot.record_map.empty()) {
            out += "{}";
            break;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, list] : slot.record_map) {
            if (!first)
                out += ',';
            first = false;
            newline(out, depth + 1);
            write_escaped(out, key);
            out += ": ";
            if (field.kind != K::NRecordMap)
                write_record_list(out, list, depth + 1);
            else if (list.empty())
                write_record(out, Record(*field.record), depth + 1);
            else
                write_record(out, list.front(), depth + 1);
        }
        newline(out, depth);
        out += '}';
        break;
    }
    default: write_value(out, slot.value, depth);
    }
}

void write_default(std::string& out, const FieldSpec& field, int depth) {
    switch (field.kind) {
    case K::Text: out += "\"\""; break;
    case K::U64:
    case K::I64: out += '0'; break;
    case K::TextMap: out += "{}"; break;
    case K::RecordList: out += "[]"; break;
    case K::Record: write_record(out, Record(*field.record), depth); break;
    default: break;
    }
}

void write_record(std::string& out, const Record& record, int depth) {
    const auto& spec = record.spec();
    const auto& slots = record.slots();
    bool first = true;
    auto open_entry = [&] {
        out += first ? '{' : ',';
        first = false;
        newline(out, depth + 1);
    };
    auto entry = [&](std::string_view key) {
        open_entry();
        write_escaped(out, key);
        out += ": ";
    };
    auto named = [&](std::size_t f) {
        open_entry();
        out += spec.quoted_keys[f];
        out += ": ";
    };
    std::size_t next = 0;
    for (std::size_t f = 0; f < spec.fields.size(); ++f) {
        const FieldSpec& field = spec.fields[f];
        const Slot* slot = next < slots.size() && slots[next].field == f ? &slots[next++] : nullptr;
        if (!slot) {
            if (!is_plain(field.kind))
                continue;
            named(f);
            write_default(out, field, depth + 1);
            continue;
        }
        named(f);
        if (slot->null)
            out += "null";
        else
            write_slot(out, field, *slot, depth + 1);
    }
    for (const auto& [key, value] : record.extras()) {
        entry(key);
        write_value(out, value, depth + 1);
    }
    if (first) {
        out += "{}";
        return;
    }
    newline(out, depth);
    out += '}';
}

Value float_value(double d) {
    return std::isfinite(d) ? Value(d) : Value(nullptr);
}

Value finite(const Value& value) {
    if (value.is_number_float())
        return float_value(value.get<double>());
    if (value.is_array() || value.is_object()) {
        bool clean = true;
        // Fast path: most values hold no float at all.
        for (const auto& item : value)
            if (item.is_number_float() || item.is_structured()) {
                clean = false;
                break;
            }
        if (clean)
            return value;
        Value out = value.is_array() ? Value::array() : Value::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (value.is_array())
                out.push_back(finite(*it));
            else
                out[it.key()] = finite(*it);
        }
        return out;
    }
    return value;
}

Value record_value(const Record& record);

// The value of a single-record key: its first element, or the record read from {}.
Value first_record_value(const FieldSpec& field, const std::vector<Record>& records) {
    return records.empty() ? record_value(Record(*field.record)) : record_value(records.front());
}

Value slot_value(const FieldSpec& field, const Slot& slot) {
    switch (field.kind) {
    case K::Record:
    case K::NRecord: return first_record_value(field, slot.records);
    case K::RecordList:
    case K::NRecordList: {
        Value out = Value::array();
        out.get_ref<Value::array_t&>().reserve(slot.records.size());
        for (const auto& r : slot.records)
            out.push_back(record_value(r));
        return out;
    }
    case K::NRecordMap:
    case K::NRecordListMap: {
        Value out = Value::object();
        for (const auto& [key, list] : slot.record_map) {
            if (field.kind == K::NRecordMap) {
                out[key] = first_record_value(field, list);
            } else {
                Value items = Value::array();
                for (const auto& r : list)
                    items.push_back(record_value(r));
                out[key] = std::move(items);
            }
        }
        return out;
    }
    default: return finite(slot.value);
    }
}

Value default_value(const FieldSpec& field) {
    switch (field.kind) {
    case K::Text: return "";
    case K::U64: return std::uint64_t{0};
    case K::I64: return std::int64_t{0};
    case K::TextMap: return Value::object();
    case K::RecordList: return Value::array();
    case K::Record: return record_value(Record(*field.record));
    default: return nullptr;
    }
}

Value record_value(const Record& record) {
    Value out = Value::object();
    const auto& spec = record.spec();
    const auto& slots = record.slots();
    std::size_t next = 0;
    for (std::size_t f = 0; f < spec.fields.size(); ++f) {
        const FieldSpec& field = spec.fields[f];
        const Slot* slot = next < slots.size() && slots[next].field == f ? &slots[next++] : nullptr;
        std::string key(field.key);
        if (!slot) {
            if (is_plain(field.kind))
                out[key] = default_value(field);
        } else {
            out[key] = slot->null ? Value(nullptr) : slot_value(field, *slot);
        }
    }
    for (const auto& [key, value] : record.extras())
        out[key] = finite(value);
    return out;
}

}  // namespace

std::string write_pretty(const Record& record) {
    // Written into a buffer kept by the thread, so a large document is not regrown from nothing
    // each time, then copied out at its final size.
    thread_local std::string buffer;
    buffer.clear();
    write_record(buffer, record, 0);
    std::string out(buffer);
    if (buffer.capacity() > (std::size_t{16} << 20))
        std::string().swap(buffer);
    return out;
}

void write_pretty(const Record& record, std::string& out) {
    write_record(out, record, 0);
}

Value to_value(const Record& record) {
    return record_value(record);
}

}  // namespace rudevezivi::media::animation::schema
