#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::net {

// HTTP header fields in arrival order. Names compare case-insensitively; repeated names are kept.
class HttpHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

    // Appends a field, keeping any earlier one of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // The first value of `name`, if present.
    [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }
    // Every value of `name`, in order.
    [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;

    [[nodiscard]] bool empty() const { return fields_.empty(); }
    [[nodiscard]] std::size_t size() const { return fields_.size(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// ASCII case-insensitive comparison, the way header names and tokens compare.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

// Decodes %XX escapes (and '+' as space when `plus_is_space`). Invalid escapes are kept as they are.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_is_space = false);
// Escapes everything but unreserved characters (RFC 3986).
[[nodiscard]] std::string percent_encode(std::string_view text);

// The first value of `name` in a query string ("a=1&b=2"), decoded; '+' reads as a space.
[[nodiscard]] std::optional<std::string> find_query_param(std::string_view query, std::string_view name);

// True for a header whose value is a credential and must never be logged.
[[nodiscard]] bool is_secret_header(std::string_view name);

}  // namespace rudevezivi::net
