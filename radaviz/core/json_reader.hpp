#pragma once

#include "radaviz/core/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A JSON tree that keeps what the engine's record readers must see and a plain parser throws
// away: members repeated inside one object, in file order, and the byte offset of every value
// (for "at line L column C" in reading errors). Record readers work on this tree and report
// faults in the usual JSON-reader wording ("missing field `x`", "invalid type: null, expected
// a boolean", ...).
namespace radaviz::core::json {

enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

struct Node {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;      // Kind::Signed: negative integers only
    std::uint64_t unsigned_value = 0;   // Kind::Unsigned: non-negative integers
    double float_value = 0;             // Kind::Float
    std::string text;                   // Kind::String
    std::vector<Node> items;            // array elements, or object member values
    std::vector<std::string> keys;      // object member names, parallel to `items`
    std::size_t offset = 0;             // byte offset of the value in the parsed text

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_number() const { return kind == Kind::Signed || kind == Kind::Unsigned || kind == Kind::Float; }
    // First member named `key`, or null.
    const Node* find(std::string_view key) const;
};

// A reading fault: the message and the offset where reading stood.
struct ReadError {
    std::string message;
    std::size_t offset = 0;
};

template <class T>
using Read = std::expected<T, ReadError>;

// Parses one JSON value, with white space around it; anything after it is an error. The text
// must be valid UTF-8. Errors read "<reason> at line L column C".
[[nodiscard]] std::expected<Node, std::string> parse(std::string_view text);

// Appends " at line L column C" for `error.offset` inside `text`.
std::string with_position(const ReadError& error, std::string_view text);
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// How readers name a found value: `null`, `boolean `true``, `integer `-1``,
// `floating point `1.5``, `string "x"`, `sequence`, `map`.
std::string describe(const Node& node);

ReadError invalid_type(const Node& node, std::string_view expected);
ReadError invalid_value(const Node& node, std::string_view expected);
ReadError invalid_length(std::size_t count, std::string_view expected, std::size_t offset);
ReadError missing_field(std::string_view name, std::size_t offset);
ReadError duplicate_field(std::string_view name, std::size_t offset);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`", "... expected one of `a`, `b`, `c`".
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> allowed, std::size_t offset);

// The accepted forms of a unit variant: its name as a string, and where the type allows it
// also the one-member object {"<name>": null}.
enum class VariantForm : std::uint8_t { Name, NameOrUnitObject };

// The index of the variant named by `node` within `names`. Anything but an accepted form is
// "invalid type: ..., expected <expected>"; an unknown name is an unknown-variant error.
Read<std::size_t> read_variant_index(const Node& node, std::span<const std::string_view> names, VariantForm form,
                                     std::string_view expected = "variant identifier");

template <class E>
Read<E> read_unit_variant(const Node& node, std::span<const std::string_view> names,
                          VariantForm form = VariantForm::Name) {
    auto index = read_variant_index(node, names, form);
    if (!index)
        return std::unexpected(std::move(index).error());
    return static_cast<E>(*index);
}

// Where an internally tagged enumeration may stand: only as an object, or also as an array
// whose first element is the tag.
enum class TagForm : std::uint8_t { Object, ObjectOrArray };

// The "type" member of an internally tagged enumeration: missing and repeated tags are errors,
// and any other kind of value is "invalid type: ..., expected <expected>".
Read<const Node*> find_type_tag(const Node& node, std::string_view expected, TagForm form);

// Scalar readers; null is a type error for all of them.
Read<std::string> read_string(const Node& node);
Read<bool> read_bool(const Node& node);
Read<std::uint64_t> read_u64(const Node& node);
Read<std::uint32_t> read_u32(const Node& node);
Read<std::uint16_t> read_u16(const Node& node);
Read<std::uint8_t> read_u8(const Node& node);
Read<double> read_f64(const Node& node);
Read<float> read_f32(const Node& node);
Read<std::vector<std::string>> read_string_list(const Node& node);
Read<std::set<std::string>> read_string_set(const Node& node);
// JSON object of strings; a repeated name keeps the later value.
Read<std::map<std::string, std::string>> read_string_map(const Node& node);

// Free-form values: objects keep their members in ascending bytewise key order, and a name
// given twice keeps the later value.
nlohmann::json to_value(const Node& node);
Read<nlohmann::json> read_any(const Node& node);
Node from_value(const nlohmann::json& value);
Node from_value(const nlohmann::ordered_json& value);

// A keyed record read by a table of fields. An object is read by its keys (unknown keys are
// skipped, a repeated field fails under its main name, the alternative name counts as the
// same field); an array is read by position. After the object, the first required field that
// was not seen is reported missing; the others keep what `record` held before.
template <class T>
struct Field {
    std::string_view name;
    std::string_view alt_name;  // empty when the field has one name
    bool required;
    Read<void> (*read)(const Node& value, T& record);
};

struct RecordShape {
    std::string_view struct_name;   // "struct Config"
    std::size_t min_array_length;   // positional form: elements that must be present
};

// Field readers for tables: `assign<&R::member, R, reader>` stores what `reader` gives,
// `assign_optional` does the same with null read as none.
template <auto Member, class R, auto Reader>
Read<void> assign(const Node& value, R& record) {
    auto read = Reader(value);
    if (!read)
        return std::unexpected(std::move(read).error());
    record.*Member = std::move(*read);
    return {};
}

template <auto Member, class R, auto Reader>
Read<void> assign_optional(const Node& value, R& record) {
    if (value.is_null()) {
        record.*Member = std::nullopt;
        return {};
    }
    auto read = Reader(value);
    if (!read)
        return std::unexpected(std::move(read).error());
    record.*Member = std::move(*read);
    return {};
}

// The positional form of a record: `items` are the field values in declaration order.
template <class T>
Read<void> read_record_positional(std::span<const Node> items, std::size_t offset, T& record,
                                  std::span<const Field<T>> fields, const RecordShape& shape) {
    if (items.size() > fields.size())
        return std::unexpected(invalid_length(items.size(), "fewer elements in array", offset));
    if (items.size() < shape.min_array_length)
        return std::unexpected(invalid_length(items.size(),
                                              std::string(shape.struct_name) + " with " +
                                                  std::to_string(fields.size()) +
                                                  (fields.size() == 1 ? " element" : " elements"),
                                              offset));
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (auto done = fields[i].read(items[i], record); !done)
            return done;
    }
    return {};
}

// The keyed form (at most 64 fields).
template <class T>
Read<void> read_record_keyed(const Node& node, T& record, std::span<const Field<T>> fields) {
    assert(fields.size() <= 64 && "a record table has at most 64 fields");
    bool seen[64] = {};
    for (std::size_t m = 0; m < node.items.size(); ++m) {
        const std::string& key = node.keys[m];
        std::size_t index = fields.size();
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (fields[f].name == key || (!fields[f].alt_name.empty() && fields[f].alt_name == key)) {
                index = f;
                break;
            }
        }
        if (index == fields.size())
            continue;
        if (seen[index])
            return std::unexpected(duplicate_field(fields[index].name, node.items[m].offset));
        seen[index] = true;
        if (auto done = fields[index].read(node.items[m], record); !done)
            return done;
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].required && !seen[f])
            return std::unexpected(missing_field(fields[f].name, node.offset));
    }
    return {};
}

template <class T>
Read<void> read_record(const Node& node, T& record, std::span<const Field<T>> fields, const RecordShape& shape) {
    if (node.is_array())
        return read_record_positional<T>(node.items, node.offset, record, fields, shape);
    if (!node.is_object())
        return std::unexpected(invalid_type(node, shape.struct_name));
    return read_record_keyed<T>(node, record, fields);
}

// Reads a record over `record` (by default a value-initialised one) and returns it.
template <class T>
Read<T> read_record_as(const Node& node, std::span<const Field<T>> fields, const RecordShape& shape,
                       T record = T{}) {
    if (auto done = read_record<T>(node, record, fields, shape); !done)
        return std::unexpected(std::move(done).error());
    return record;
}

// The members of one kind of an internally tagged enumeration: the keyed members of an object
// (the tag among them is skipped as an unknown key), or the array elements after the tag.
template <class T>
Read<void> read_tagged_members(const Node& node, T& kind, std::span<const Field<T>> fields, const RecordShape& shape) {
    if (node.is_array())
        return read_record_positional<T>(std::span<const Node>(node.items).subspan(1), node.offset, kind, fields,
                                         shape);
    return read_record_keyed<T>(node, kind, fields);
}

// A whole text read as one object by its keys; nothing when the text is not valid UTF-8 or
// JSON, is not an object, or does not hold the record.
template <class T>
std::optional<T> parse_keyed_record(std::string_view text, std::span<const Field<T>> fields) {
    if (!is_valid_utf8(text))
        return std::nullopt;
    auto tree = parse(text);
    if (!tree || !tree->is_object())
        return std::nullopt;
    T record{};
    if (!read_record_keyed<T>(*tree, record, fields))
        return std::nullopt;
    return record;
}

// A JSON array read element by element with `read`.
template <class T, class F>
Read<std::vector<T>> read_list(const Node& node, F read) {
    if (!node.is_array())
        return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.items.size());
    for (const Node& item : node.items) {
        auto value = read(item);
        if (!value)
            return std::unexpected(std::move(value).error());
        out.push_back(std::move(*value));
    }
    return out;
}

// A JSON object read value by value with `read`; a name given twice keeps the later value.
template <class T, class F>
Read<std::map<std::string, T>> read_map(const Node& node, F read) {
    if (!node.is_object())
        return std::unexpected(invalid_type(node, "a map"));
    std::map<std::string, T> out;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto value = read(node.items[i]);
        if (!value)
            return std::unexpected(std::move(value).error());
        out.insert_or_assign(node.keys[i], std::move(*value));
    }
    return out;
}

}  // namespace radaviz::core::json
