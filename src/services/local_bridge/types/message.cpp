#include "services/local_bridge/types/message.hpp"

#include "util/time.hpp"

#include <fmt/format.h>

namespace rudevezivi::services::local_bridge::types {
namespace {

// Reads only the top-level "id" and "type" of an object without building a document.
class PeekHandler final : public nlohmann::json_sax<util::Json> {
public:
    util::Result<PeekMessage> finish(bool parsed) {
        if (!error_.empty())
            return util::fail(error_);
        if (!parsed)
            return util::fail("invalid JSON");
        if (!has_type_)
            return util::fail("missing field `type`");
        return std::move(message_);
    }

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("an integer"); }
    bool number_unsigned(number_unsigned_t) override { return scalar("an integer"); }
    bool number_float(number_float_t, const string_t&) override { return scalar("a number"); }
    bool binary(binary_t&) override { return scalar("binary data"); }
    bool string(string_t& value) override {
        if (depth_ == 0)
            return fail("expected a JSON object, found a string");
        if (depth_ == 1 && pending_ != Field::None) {
            (pending_ == Field::Id ? message_.id : message_.type) = std::move(value);
            pending_ = Field::None;
        }
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 1 && !container_value())
            return false;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0)
            return fail("expected a JSON object, found an array");
        if (depth_ == 1 && !container_value())
            return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        if (depth_ != 1)
            return true;
        if (name == "id") {
            if (has_id_)
                return fail("duplicate field `id`");
            has_id_ = true;
            pending_ = Field::Id;
        } else if (name == "type") {
            if (has_type_)
                return fail("duplicate field `type`");
            has_type_ = true;
            pending_ = Field::Type;
        } else {
            pending_ = Field::None;
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        if (auto colon = what.rfind(": "); colon != std::string_view::npos)
            what.remove_prefix(colon + 2);
        error_ = fmt::format("{} at byte {}", what, position);
        return false;
    }

private:
    enum class Field { None, Id, Type };

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }
    bool scalar(const char* kind) {
        if (depth_ == 0)
            return fail(fmt::format("expected a JSON object, found {}", kind));
        if (depth_ == 1 && pending_ != Field::None)
            return fail(fmt::format("invalid type: {}, expected a string at `{}`", kind, pending_ == Field::Id ? "id" : "type"));
        return true;
    }
    bool container_value() {
        if (pending_ == Field::None)
            return true;
        return fail(fmt::format("invalid type: a container, expected a string at `{}`", pending_ == Field::Id ? "id" : "type"));
    }

    PeekMessage message_;
    int depth_ = 0;
    Field pending_ = Field::None;
    bool has_id_ = false;
    bool has_type_ = false;
    std::string error_;
};

}  // namespace

std::int64_t now_millis() {
    return util::now_ms();
}

util::Result<PeekMessage> peek_message(std::string_view frame) {
    PeekHandler handler;
    const bool parsed = util::Json::sax_parse(frame, &handler, nlohmann::json::input_format_t::json, /*strict=*/true);
    return handler.finish(parsed);
}

util::Result<std::string> write_json(const util::Json& value) {
    try {
        return value.dump(-1, ' ', false, util::Json::error_handler_t::strict);
    } catch (const std::exception& error) {
        return util::fail(fmt::format("failed to write JSON: {}", error.what()));
    }
}

}  // namespace rudevezivi::services::local_bridge::types
