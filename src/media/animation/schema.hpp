#pragma once

// The records of animation project and chapter documents. Each record type is a table of named
// keys (its `RecordSpec`); a `Record` holds the keys that are present, in three states (absent,
// null, value), plus the extra keys it does not name. Reading keeps every state and every extra
// key, so a document read and written back keeps its shape.

#include "media/animation/doc_json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rudevezivi::media::animation::schema {

enum class Kind : std::uint8_t {
    // Plain keys: never null, always written.
    Text,         // string, default ""
    U64,          // unsigned 64-bit integer, default 0
    I64,          // signed 64-bit integer
    TextMap,      // object of strings, default {}
    Record,       // one record, default: the record read from {}
    RecordList,   // array of records, default []
    // Tri-state keys: absent / null / value; written unless absent.
    NText,
    NBool,
    NFloat,       // any number, held as double
    NU8,
    NU32,
    NI64,
    NAct,         // integer or a string holding one
    NJson,        // any value but null
    NJsonList,    // array of any values
    NTextList,
    NTextMap,
    NRecord,
    NRecordList,
    NRecordMap,      // object of records
    NRecordListMap,  // object of arrays of records
};

struct RecordSpec;

struct FieldSpec {
    std::string_view key;
    Kind kind;
    const RecordSpec* record = nullptr;  // element record of the record kinds
    bool required = false;
};

struct RecordSpec {
    std::string_view name;  // "Shot", named as "struct Shot" in errors
    std::vector<FieldSpec> fields;
    std::vector<std::int16_t> lookup;  // field indices by key hash, open addressing; -1 is empty
    std::vector<std::uint16_t> key_order;  // field indices in byte order of their keys
    std::vector<std::string> quoted_keys;  // each key as written: in quotes (keys need no escapes)

    RecordSpec(std::string_view record_name, std::vector<FieldSpec> field_list);
    int find(std::string_view key) const;
};

class Record;

enum class State : std::uint8_t { Absent, Null, Value };

// One present key. Scalars, lists of text/JSON and text maps live in `value` (a JSON value);
// nested records in `records` (one for a single record) or `record_map` (keyed).
struct Slot {
    std::uint16_t field = 0;
    bool null = false;
    Value value;
    std::vector<Record> records;
    std::map<std::string, std::vector<Record>> record_map;
};

class Record {
public:
    explicit Record(const RecordSpec& spec) : spec_(&spec) {}

    const RecordSpec& spec() const { return *spec_; }
    State state(std::string_view key) const;
    bool has_value(std::string_view key) const { return state(key) == State::Value; }

    // Typed reads of a key's value; nullopt unless it holds a value (plain keys: their default).
    std::optional<std::string> text(std::string_view key) const;
    std::optional<bool> flag(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<std::uint64_t> unsigned_integer(std::string_view key) const;
    const Value* json(std::string_view key) const;  // the held JSON form of a scalar/list/map key
    const Record* record(std::string_view key) const;
    Record* record(std::string_view key);
    const std::vector<Record>* records(std::string_view key) const;
    std::vector<Record>* records(std::string_view key);
    const std::map<std::string, std::vector<Record>>* record_map(std::string_view key) const;

    // Writes. Setting a value of the wrong kind for the key is a programming error (throws).
    void set(std::string_view key, Value value);  // scalar / JSON / text list / text map keys
    void set_record(std::string_view key, Record record);
    void set_records(std::string_view key, std::vector<Record> records);
    void set_null(std::string_view key);
    void clear(std::string_view key);  // back to absent (plain keys: their default)

    std::map<std::string, Value>& extras() { return extras_; }
    const std::map<std::string, Value>& extras() const { return extras_; }

    const std::vector<Slot>& slots() const { return slots_; }
    std::vector<Slot>& slots() { return slots_; }

    friend bool operator==(const Record& a, const Record& b);

private:
    const Slot* find(std::string_view key) const;
    Slot& slot(std::string_view key);

    const RecordSpec* spec_;
    std::vector<Slot> slots_;  // sorted by field index
    std::map<std::string, Value> extras_;
};

// ---- record tables ----
const RecordSpec& style_block();
const RecordSpec& script_block();
const RecordSpec& chapter_block();
const RecordSpec& chapter_review();
const RecordSpec& chapter_ref();
const RecordSpec& comment();
const RecordSpec& sketch();
const RecordSpec& beat();
const RecordSpec& shot();
const RecordSpec& line();
const RecordSpec& shot_review();
const RecordSpec& review_entry();
const RecordSpec& shot_version();
const RecordSpec& gen_snapshot();
const RecordSpec& character();
const RecordSpec& prop();
const RecordSpec& scene();
const RecordSpec& entity_version();
const RecordSpec& project_file();
const RecordSpec& chapter_file();

// ---- reading ----
// From document text: repeated named keys are refused ("duplicate field `k`"); errors name
// line and column.
[[nodiscard]] util::Result<Record> read_text(const RecordSpec& spec, std::string_view text);
// From an in-memory value (members in key order).
[[nodiscard]] util::Result<Record> read_value(const RecordSpec& spec, const Value& value);
// The tri-state `act` reader: nullopt for null.
[[nodiscard]] util::Result<std::optional<std::int64_t>> nullable_integer(const Value& value);

// The frame aspect ratio for media: the project's "aspect" when it holds non-blank text, else the
// chapter's, else "9:16"; trimmed.
std::string resolve_aspect(const Record& project, const Record* chapter);

// ---- writing ----
// The document text: two-space indentation, named keys in table order, extra keys sorted, no
// trailing newline.
std::string write_pretty(const Record& record);
void write_pretty(const Record& record, std::string& out);
// The value form: what reading the written text as a plain JSON value gives.
Value to_value(const Record& record);

}  // namespace rudevezivi::media::animation::schema
