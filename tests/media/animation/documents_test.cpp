#include "media/animation/codec.hpp"
#include "media/animation/schema.hpp"
#include "util/crypto.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <random>

namespace rudevezivi::media::animation {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string keys_of(const std::string& text) {
    auto value = Value::parse(text);
    std::string out;
    // Top-level keys in written order.
    std::size_t depth = 0;
    bool in_string = false, escaped = false, key = true;
    std::string current;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"') {
                in_string = false;
                if (depth == 1 && key)
                    out += (out.empty() ? "" : ",") + current;
            } else
                current += c;
            continue;
        }
        if (c == '"') {
            in_string = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
            key = c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':') {
            key = false;
        } else if (c == ',' && depth == 1) {
            key = true;
        }
    }
    (void)value;
    return out;
}

struct RoundTrip {
    const char* name;
    const schema::RecordSpec& (*spec)();
    const char* input;
    const char* written;  // expected text, or nullptr to only check stability
};

TEST(AnimationDocuments, RoundTripsKeepEveryStateAndTheCanonicalLayout) {
    const RoundTrip cases[] = {
        {"empty project", schema::project_file, "{}",
         "{\n  \"id\": \"\",\n  \"characters\": [],\n  \"props\": [],\n  \"scenes\": [],\n  \"chapters\": []\n}"},
        {"empty chapter", schema::chapter_file, "{}",
         "{\n  \"id\": \"\",\n  \"voices\": {},\n  \"characters\": [],\n  \"props\": [],\n  \"scenes\": [],\n  "
         "\"style\": {\n    \"character_block\": \"\",\n    \"palette\": \"\",\n    \"seed\": 0\n  },\n  \"shots\": []\n}"},
        {"null kept, absent left out", schema::project_file, R"({"title":null})",
         "{\n  \"id\": \"\",\n  \"title\": null,\n  \"characters\": [],\n  \"props\": [],\n  \"scenes\": [],\n  "
         "\"chapters\": []\n}"},
        {"extra keys sorted after the named ones", schema::project_file,
         R"({"workflow":{},"videoLedger":[],"stylePreset":"cel","research":null,"app_session_id":"s","Title":1,"id":"p"})",
         "{\n  \"id\": \"p\",\n  \"characters\": [],\n  \"props\": [],\n  \"scenes\": [],\n  \"chapters\": [],\n  "
         "\"Title\": 1,\n  \"app_session_id\": \"s\",\n  \"research\": null,\n  \"stylePreset\": \"cel\",\n  "
         "\"videoLedger\": [],\n  \"workflow\": {}\n}"},
        {"empty blocks stay empty objects", schema::chapter_file,
         R"({"script":{"logline":1,"hook":"h","approved":null},"chapter":{},"review":{},"style":{"moodboard":[]}})",
         "{\n  \"id\": \"\",\n  \"chapter\": {},\n  \"script\": {\n    \"hook\": \"h\",\n    \"approved\": null,\n    "
         "\"logline\": 1\n  },\n  \"review\": {},\n  \"voices\": {},\n  \"characters\": [],\n  \"props\": [],\n  "
         "\"scenes\": [],\n  \"style\": {\n    \"character_block\": \"\",\n    \"palette\": \"\",\n    \"seed\": 0,\n    "
         "\"moodboard\": []\n  },\n  \"shots\": []\n}"},
        {"chapter refs keep their extras and full range", schema::project_file,
         R"({"chapters":[{"z":1,"id":"ch01","order":18446744073709551615,"created_at":null},{}],"x":3.0})", nullptr},
        {"nested JSON objects sorted", schema::project_file, R"({"design":{"b":1,"a":[2.5,1e2,"x"]}})", nullptr},
        {"speech rate stays a float", schema::chapter_file, R"({"speech_rate":1,"voices":{"b":"v2","a":"v1"}})",
         nullptr},
        {"record states", schema::chapter_file,
         R"({"script":{"approved":null},"chapter":{"project":"p","id":"ch01","x":1},"review":{"animatic":{"state":"ok"}},
            "comments":[{"stage":"image","text":"hi","extra":[1]}]})",
         nullptr},
        {"escapes", schema::chapter_file, "{\"title\":\"\\u4e2d\\t\\u001f/\\u00e9\"}", nullptr},
        {"full shot", schema::chapter_file,
         R"({"shots":[{"id":1,"act":"2","kind":null,"dur":3,"emotion_scale":255,"hero_moment":true,
            "lines":[{"text":"hi","speaker":"A","emotion_scale":3,"zz":null}],
            "sketch":{"beats":[{"t":[0,1],"action":"run"}]},
            "review":{"shot":{"state":"omt","at":null},"clip":null,"other":1},
            "versions":{"image":[{"v":1,"files":{"b":"2","a":"1"},"at":"t"}]},
            "gen":{"image":{"refs":{"k":"v"},"ref_paths":null}},
            "characters":["A"],"custom":{"z":1,"a":2}}],
            "characters":[{"name":"A","versions":[{"v":2,"file":"f","at":"t","reason":null}],"keywords":[]}],
            "props":[{"name":"sword","desc":null}],"scenes":[{"name":"hall","topview_versions":[]}]})",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = codec::from_json_str(c.spec(), c.input);
        ASSERT_TRUE(first) << first.error();
        const auto written = schema::write_pretty(*first);
        if (c.written) {
            EXPECT_EQ(written, c.written);
        }
        auto second = codec::from_json_str(c.spec(), written);
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(schema::write_pretty(*second), written);
        // The value form is what the written text reads as.
        EXPECT_EQ(schema::to_value(*first), Value::parse(written));
        EXPECT_EQ(codec::canonical_digest(*first).value(), codec::canonical_digest(*second).value());
    }
}

TEST(AnimationDocuments, SpecificValuesComeBackInTheirForms) {
    auto chapter = codec::from_json_str(schema::chapter_file(), R"({"speech_rate":1,"voices":{"b":"2","a":"1"},
        "title":"\u4e2d\t\u001f","aspects":null})")
                       .value();
    const auto text = schema::write_pretty(chapter);
    EXPECT_THAT(text, HasSubstr("\"speech_rate\": 1.0"));
    EXPECT_THAT(text, HasSubstr("\"a\": \"1\",\n    \"b\": \"2\""));
    EXPECT_THAT(text, HasSubstr("\"title\": \"中\\t\\u001f\""));
    EXPECT_EQ(chapter.state("aspects"), schema::State::Null);
    EXPECT_EQ(chapter.number("speech_rate"), 1.0);

    // A non-finite float is null in the written text, the value form and the digest alike.
    auto infinite = chapter;
    infinite.set("speech_rate", std::numeric_limits<double>::infinity());
    EXPECT_THAT(schema::write_pretty(infinite), HasSubstr("\"speech_rate\": null"));
    EXPECT_EQ(codec::canonical_digest(infinite).value(), codec::stable_digest(schema::to_value(infinite)).value());

    auto absent = codec::from_json_str(schema::chapter_file(), "{}").value();
    auto null_title = codec::from_json_str(schema::chapter_file(), R"({"title":null})").value();
    EXPECT_NE(codec::canonical_digest(absent).value(), codec::canonical_digest(null_title).value());

    auto reordered = codec::from_json_str(schema::chapter_file(), R"({"voices":{"a":"1","b":"2"},"title":"中\t)"
                                                                  "\\u001f\",\"speech_rate\":1.0,\"aspects\":null}")
                         .value();
    EXPECT_EQ(schema::write_pretty(reordered), text) << "key order of the input does not matter";
    EXPECT_EQ(keys_of(text), "id,title,aspects,speech_rate,voices,characters,props,scenes,style,shots");
}

struct ReadFailure {
    const char* name;
    const schema::RecordSpec& (*spec)();
    const char* input;
    const char* message;  // expected part of the error
};

TEST(AnimationDocuments, ReadFailuresNameTheFault) {
    const ReadFailure cases[] = {
        {"named key twice", schema::project_file, R"({"title":"a","title":"b"})", "duplicate field `title`"},
        {"named key twice, null counts", schema::chapter_file, R"({"title":null,"title":"x"})", "duplicate field `title`"},
        {"second shots", schema::chapter_file, R"({"shots":[],"shots":[]})", "duplicate field `shots`"},
        {"duplicate inside a shot", schema::chapter_file, R"({"shots":[{"id":1,"kind":"a","kind":"b"}]})",
         "duplicate field `kind`"},
        {"duplicate inside a chapter ref", schema::project_file, R"({"chapters":[{"id":"a","id":"b"}]})",
         "duplicate field `id`"},
        {"not an object", schema::project_file, "[]", "expected struct ProjectFile"},
        {"chapters null", schema::project_file, R"({"chapters":null})", "invalid type: null"},
        {"characters object", schema::project_file, R"({"characters":{}})", "expected a sequence"},
        {"id null", schema::project_file, R"({"id":null})", "expected a string"},
        {"schema_version negative", schema::project_file, R"({"schema_version":-1})", "invalid value"},
        {"schema_version fraction", schema::project_file, R"({"schema_version":1.5})", "invalid type"},
        {"schema_version too large", schema::chapter_file, R"({"schema_version":4294967296})", "invalid value"},
        {"schema_version text", schema::chapter_file, R"({"schema_version":"1"})", "invalid type"},
        {"style null in a chapter", schema::chapter_file, R"({"style":null})", "expected struct StyleBlock"},
        {"style string in a project", schema::project_file, R"({"style":"x"})", "expected struct StyleBlock"},
        {"voice id number", schema::chapter_file, R"({"voices":{"a":1}})", "expected a string"},
        {"speech_rate text", schema::chapter_file, R"({"speech_rate":"1"})", "invalid type"},
        {"native_voiceover text", schema::chapter_file, R"({"native_voiceover":"yes"})", "expected a boolean"},
        {"script array", schema::chapter_file, R"({"script":[]})", "expected struct ScriptBlock"},
        {"shot without id", schema::chapter_file, R"({"shots":[{"kind":"a"}]})", "missing field `id`"},
        {"order fraction", schema::project_file, R"({"chapters":[{"order":1.5}]})", "invalid type"},
        {"order negative", schema::project_file, R"({"chapters":[{"order":-1}]})", "invalid value"},
        {"sketch string", schema::chapter_file, R"({"shots":[{"id":1,"sketch":"s"}]})", "expected struct Sketch"},
        {"comments object", schema::chapter_file, R"({"comments":{}})", "expected a sequence"},
        {"trailing text", schema::project_file, R"({} x)", "trailing characters"},
        {"empty text", schema::project_file, "", "EOF"},
        {"not null", schema::project_file, R"({"title":nul})", "expected ident"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = codec::from_json_str(c.spec(), c.input);
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error(), StartsWith("解析 JSON 失败: "));
        EXPECT_THAT(read.error(), HasSubstr(c.message));
        EXPECT_THAT(read.error(), HasSubstr(" at line 1 column "));
    }
}

TEST(AnimationDocuments, RepeatedUnknownKeysKeepTheirLastValue) {
    auto project = codec::from_json_str(schema::project_file(), R"({"foo":1,"foo":{"b":1,"b":2}})").value();
    EXPECT_EQ(project.extras().at("foo"), Value::parse(R"({"b":2})"));
    const auto text = schema::write_pretty(project);
    EXPECT_EQ(text.find("\"foo\""), text.rfind("\"foo\"")) << "written once";
    auto shot = codec::from_json_str(schema::chapter_file(), R"({"shots":[{"id":1,"x":1,"x":2}]})").value();
    EXPECT_EQ(shot.records("shots")->at(0).extras().at("x"), 2);
}

struct ValueCase {
    const char* name;
    const schema::RecordSpec& (*spec)();
    const char* input;
    const char* error;  // nullptr: converts
};

TEST(AnimationDocuments, RecordsFromValuesFollowTheTextRules) {
    const ValueCase cases[] = {
        {"empty shot", schema::shot, "{}", "missing field `id`"},
        {"empty character", schema::character, "{}", nullptr},
        {"empty line", schema::line, "{}", nullptr},
        {"empty version", schema::shot_version, "{}", "missing field `v`"},
        {"empty entity version", schema::entity_version, "{}", "missing field `v`"},
        {"id float", schema::shot, R"({"id":1.0})", "invalid type: floating point `1`, expected i64"},
        {"id too large", schema::shot, R"({"id":9223372036854775808})", "invalid value"},
        {"id negative", schema::shot, R"({"id":-5})", nullptr},
        {"act padded text", schema::shot, R"({"id":1,"act":" 12 "})", nullptr},
        {"act ideographic space", schema::shot, "{\"id\":1,\"act\":\"\u30003\u3000\"}", nullptr},
        {"act plus", schema::shot, R"({"id":1,"act":"+7"})", nullptr},
        {"act fraction text", schema::shot, R"({"id":1,"act":"1.5"})", "act 必须是整数或数字字符串"},
        {"act lone sign", schema::shot, R"({"id":1,"act":"+"})", "act 必须是整数或数字字符串"},
        {"act empty", schema::shot, R"({"id":1,"act":""})", "act 必须是整数或数字字符串"},
        {"act overflow text", schema::shot, R"({"id":1,"act":"9223372036854775808"})", "act 必须是整数或数字字符串"},
        {"act float", schema::shot, R"({"id":1,"act":12.0})",
         "data did not match any variant of untagged enum NumberOrText"},
        {"act bool", schema::shot, R"({"id":1,"act":true})",
         "data did not match any variant of untagged enum NumberOrText"},
        {"act too large", schema::shot, R"({"id":1,"act":9223372036854775808})",
         "data did not match any variant of untagged enum NumberOrText"},
        {"emotion 256", schema::shot, R"({"id":1,"emotion_scale":256})", "invalid value"},
        {"emotion -1", schema::shot, R"({"id":1,"emotion_scale":-1})", "invalid value"},
        {"emotion 2.0", schema::shot, R"({"id":1,"emotion_scale":2.0})", "invalid type"},
        {"dur text", schema::shot, R"({"id":1,"dur":"3"})", "invalid type"},
        {"hero text", schema::shot, R"({"id":1,"hero_moment":"true"})", "expected a boolean"},
        {"null in a text list", schema::shot, R"({"id":1,"characters":["a",null]})", "expected a string"},
        {"number as a line", schema::shot, R"({"id":1,"lines":[1]})", "expected struct Line"},
        {"files null", schema::shot_version, R"({"v":1,"files":null})", "expected a map"},
        {"shot as text", schema::shot, R"("s")", "expected struct Shot"},
        {"first bad key in key order", schema::shot, R"({"id":1,"zz_extra":1,"angle":1,"kind":2})",
         "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = schema::read_value(c.spec(), Value::parse(c.input));
        if (!c.error) {
            EXPECT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_THAT(read.error(), HasSubstr(c.error));
        }
    }
    auto shot = schema::read_value(schema::shot(), Value::parse(R"({"id":3,"kind":null,"act":" 12 ","dur":3,
        "x":{"b":1}})"))
                    .value();
    auto copy = shot;
    EXPECT_EQ(copy.state("kind"), schema::State::Null);
    EXPECT_EQ(copy.state("framing"), schema::State::Absent);
    EXPECT_EQ(copy.integer("act"), 12);
    EXPECT_EQ(copy.number("dur"), 3.0);
    EXPECT_EQ(copy.extras().at("x"), Value::parse(R"({"b":1})"));
    EXPECT_EQ(schema::nullable_integer(Value("-0")).value(), 0);
    EXPECT_FALSE(schema::nullable_integer(Value(nullptr)).value().has_value());
}

TEST(AnimationDocuments, CanonicalTextIsFixedToTheByte) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"b":[1,2.0],"a":null})", R"({"a":null,"b":[1,2]})"},
        {R"({"b":1,"B":2,"a":3,"aa":4})", R"({"B":2,"a":3,"aa":4,"b":1})"},
        {"[0.30000000000000004,100.5,0.1,1e-7,-0.0]", "[0.30000000000000004,100.5,0.1,0.0000001,0]"},
        {"[9223372036854775808.0,18446744073709551616.0,-9223372036854775808.0]",
         "[9223372036854775807,18446744073709551615,-9223372036854775808]"},
        {"[-1e20]", "[-100000000000000000000]"},
        {"\"\\u001f\\u00e9/\\b\\n\"", "\"\\u001fé/\\b\\n\""},
    };
    for (const auto& [input, canonical] : cases) {
        std::string out;
        ASSERT_TRUE(codec::write_canonical(Value::parse(input), out));
        EXPECT_EQ(out, canonical) << input;
    }
    Value with_nan = Value::parse(R"({"a":{"b":[1]}})");
    with_nan["a"]["b"].push_back(std::nan(""));
    auto refused = codec::stable_digest(with_nan);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), StartsWith("非有限数字: "));
    auto digest = codec::stable_digest(Value::parse(R"({"x":2.0})")).value();
    EXPECT_EQ(digest, codec::stable_digest(Value::parse(R"({ "x" : 2 })")).value());
    EXPECT_EQ(digest.size(), 71u);
    EXPECT_FALSE(codec::ensure_revision("sha256:ab", "sha256:AB") == std::nullopt);
    EXPECT_EQ(codec::ensure_revision("a", "b")->text(), "revision conflict: expected a, actual b");
}

// Strings are scanned several bytes at a time: a byte to escape or to check must be found
// wherever it falls in a longer string.
TEST(AnimationDocuments, StringsEscapeAndCheckEveryByteWhereverItFalls) {
    const std::string specials[] = {std::string(1, '\0'), "\x01", "\x1f", "\"", "\\", "\n", "\x7f", "é", "中",
                                    "\xF0\x9F\x98\x80"};
    std::string blank_canonical;
    ASSERT_TRUE(codec::write_canonical(
        schema::to_value(codec::from_json_str(schema::chapter_file(), "{}").value()), blank_canonical));
    for (std::size_t at = 0; at < 20; ++at) {
        for (const auto& special : specials) {
            const std::string text = std::string(at, 'a') + special + std::string(19 - at, 'b');
            const std::string quoted = Value(text).dump();
            auto record = codec::from_json_str(schema::chapter_file(), R"({"id":)" + quoted + "}");
            ASSERT_TRUE(record) << quoted << ": " << record.error();
            EXPECT_EQ(record->text("id"), text) << quoted;
            EXPECT_THAT(schema::write_pretty(*record), HasSubstr("\"id\": " + quoted + ","));
            std::string canonical = blank_canonical;
            canonical.replace(canonical.find(R"("id":"")"), 7, R"("id":)" + quoted);
            EXPECT_EQ(codec::canonical_digest(*record).value(), "sha256:" + util::sha256_hex(canonical).value())
                << quoted;
        }
        const std::string column = fmt::format("at line 1 column {}", 8 + at);
        const std::string before(at, 'a'), after(19 - at, 'b');
        EXPECT_THAT(codec::from_json_str(schema::chapter_file(), R"({"id":")" + before + "\x01" + after + "\"}")
                        .error(),
                    HasSubstr("control character (\\u0000-\\u001F) found while parsing a string " + column));
        EXPECT_THAT(codec::from_json_str(schema::chapter_file(), R"({"id":")" + before + "\xE4\xB8" + after + "\"}")
                        .error(),
                    HasSubstr("invalid unicode code point " + column));
    }
}

TEST(AnimationDocuments, AspectComesFromTheProjectThenTheChapter) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {R"({"aspect":" 16:9 "})", R"({"aspect":"1:1"})", "16:9"},
        {R"({"aspect":"  "})", R"({"aspect":"1:1"})", "1:1"},
        {R"({"aspect":null})", R"({})", "9:16"},
        {R"({})", R"({"aspect":null})", "9:16"},
    };
    for (const auto& [project, chapter, expected] : cases) {
        auto p = codec::from_json_str(schema::project_file(), project).value();
        auto c = codec::from_json_str(schema::chapter_file(), chapter).value();
        EXPECT_EQ(schema::resolve_aspect(p, &c), expected) << project << " " << chapter;
    }
}

// Random documents: every key of the tables in random states, random extra keys and values.
class DocumentFuzzer {
public:
    explicit DocumentFuzzer(unsigned seed) : rng_(seed) {}

    Value record(const schema::RecordSpec& spec, int depth) {
        Value out = Value::object();
        for (const auto& field : spec.fields) {
            if (!field.required && pick(3) == 0)
                continue;
            out[std::string(field.key)] = value_for(field, depth);
        }
        for (int i = pick(3); i > 0; --i)
            out["x_" + word()] = any(depth + 1);
        return out;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string word() {
        static const char* words[] = {"a", "b", "中文", "tab\t", "q\"", "z", "é", "\u001f"};
        return words[pick(8)];
    }
    Value any(int depth) {
        switch (depth > 3 ? pick(5) : pick(7)) {
        case 0: return nullptr;
        case 1: return pick(2) == 0;
        case 2: return pick(1000) - 500;
        case 3: return pick(1000) / 8.0;
        case 4: return word();
        case 5: {
            Value a = Value::array();
            for (int i = pick(3); i > 0; --i)
                a.push_back(any(depth + 1));
            return a;
        }
        default: {
            Value o = Value::object();
            for (int i = pick(3); i > 0; --i)
                o[word()] = any(depth + 1);
            return o;
        }
        }
    }
    Value value_for(const schema::FieldSpec& field, int depth) {
        using K = schema::Kind;
        const bool nullable = field.kind > K::RecordList;
        if (nullable && pick(4) == 0)
            return nullptr;
        switch (field.kind) {
        case K::Text:
        case K::NText: return word();
        case K::U64:
        case K::NU32: return std::uint64_t(pick(1000));
        case K::NU8: return std::uint64_t(pick(256));
        case K::I64:
        case K::NI64:
        case K::NAct: return pick(100) - 50;
        case K::NBool: return pick(2) == 1;
        case K::NFloat: return pick(100) / 4.0;
        case K::NJson: {
            Value v = any(depth + 1);
            return v.is_null() ? Value(1) : v;
        }
        case K::NJsonList: return Value::array({any(depth + 1)});
        case K::NTextList: return Value::array({word(), word()});
        case K::TextMap:
        case K::NTextMap: return Value{{word(), word()}};
        case K::Record:
        case K::NRecord: return record(*field.record, depth + 1);
        case K::RecordList:
        case K::NRecordList: {
            Value a = Value::array();
            for (int i = depth > 2 ? 0 : pick(3); i > 0; --i)
                a.push_back(record(*field.record, depth + 1));
            return a;
        }
        case K::NRecordMap: return Value{{word(), record(*field.record, depth + 1)}};
        case K::NRecordListMap: return Value{{word(), Value::array({record(*field.record, depth + 1)})}};
        }
        return nullptr;
    }
    std::mt19937 rng_;
};

TEST(AnimationDocuments, GeneratedDocumentsRoundTripByteForByte) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        DocumentFuzzer fuzz(seed);
        const auto& spec = seed % 2 ? schema::chapter_file() : schema::project_file();
        const Value generated = fuzz.record(spec, 0);
        auto from_value = schema::read_value(spec, generated);
        ASSERT_TRUE(from_value) << "seed " << seed << ": " << from_value.error();
        const auto text = schema::write_pretty(*from_value);
        auto from_text = codec::from_json_str(spec, text);
        ASSERT_TRUE(from_text) << "seed " << seed << ": " << from_text.error();
        EXPECT_EQ(schema::write_pretty(*from_text), text) << "seed " << seed;
        EXPECT_EQ(schema::to_value(*from_text), Value::parse(text)) << "seed " << seed;
        EXPECT_EQ(codec::canonical_digest(*from_text).value(), codec::canonical_digest(*from_value).value());
        EXPECT_EQ(codec::canonical_digest(*from_text).value(), codec::stable_digest(Value::parse(text)).value())
            << "the digest is that of the value the written text reads as";
        // Compact input with another member order gives the same document.
        auto compact = codec::from_json_str(spec, generated.dump());
        ASSERT_TRUE(compact) << compact.error();
        EXPECT_EQ(schema::write_pretty(*compact), text) << "seed " << seed;
    }
}

// Damaged text never crashes the reader; whatever it accepts writes back stably.
TEST(AnimationDocuments, DamagedTextIsRefusedOrReadConsistently) {
    DocumentFuzzer fuzz(7);
    const auto generated = fuzz.record(schema::chapter_file(), 0);
    const auto text = schema::write_pretty(schema::read_value(schema::chapter_file(), generated).value());
    std::mt19937 rng(11);
    std::size_t accepted = 0;
    for (int round = 0; round < 400; ++round) {
        std::string damaged = text;
        if (round % 2 == 0) {
            damaged.resize(std::uniform_int_distribution<std::size_t>(0, text.size())(rng));
        } else {
            const auto at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
            damaged[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
        }
        auto read = codec::from_json_str(schema::chapter_file(), damaged);
        if (!read) {
            EXPECT_THAT(read.error(), StartsWith("解析 JSON 失败: "));
            continue;
        }
        ++accepted;
        const auto written = schema::write_pretty(*read);
        EXPECT_EQ(schema::write_pretty(codec::from_json_str(schema::chapter_file(), written).value()), written);
    }
    EXPECT_LT(accepted, 400u);
    EXPECT_FALSE(codec::from_json_str(schema::chapter_file(), std::string(100000, '[')).has_value())
        << "deep nesting is refused, not a stack overflow";
}

}  // namespace
}  // namespace rudevezivi::media::animation
