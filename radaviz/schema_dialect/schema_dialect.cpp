#include "radaviz/schema_dialect/schema_dialect.hpp"

#include "radaviz/schema_dialect/keyword.hpp"
#include "radaviz/schema_dialect/quirks.hpp"

#include <fmt/format.h>

#include <vector>

namespace radaviz::schema_dialect {

nlohmann::json normalize(const nlohmann::json& schema, const DialectSpec& spec) {
    return dialect::apply_with_quirks(schema, spec, quirks::learned_for(spec.name));
}

RecoveryOutcome recover_from_error(std::string_view error, const DialectSpec& spec) {
    using K = RecoveryOutcome::Kind;
    const auto name = spec.name;
    auto rejection = rejection::classify(error);
    if (!rejection) {
        if (rejection::is_schema_error(error))
            return {K::Unrecoverable, fmt::format("provider `{}` rejected the tool schemas but did not name the "
                                                  "construct; the raw error is the only diagnostic available",
                                                  name)};
        return {K::NotSchemaError, {}};
    }
    std::vector<std::string> learned;
    for (const auto& keyword : rejection->keywords) {
        if (!keyword::is_droppable(keyword))
            return {K::Unrecoverable,
                    fmt::format("provider `{}` rejected the load-bearing keyword `{}`, which cannot be stripped "
                                "without changing what the tool accepts; the dialect's transforms need a real fix",
                                name, keyword)};
        if (quirks::record(name, keyword, std::nullopt))
            learned.push_back(fmt::format("keyword `{}`", keyword));
    }
    if (rejection->format && quirks::record(name, std::nullopt, *rejection->format))
        learned.push_back(fmt::format("format `{}`", *rejection->format));
    if (learned.empty()) {
        std::optional<std::string> construct;
        if (!rejection->keywords.empty())
            construct = fmt::format("keyword `{}`", rejection->keywords.front());
        else if (rejection->format)
            construct = fmt::format("format `{}`", *rejection->format);
        if (!construct)
            return {K::Unrecoverable,
                    fmt::format("provider `{}` reported a schema error naming no actionable construct", name)};
        return {K::Unrecoverable, fmt::format("provider `{}` rejected {} again after it was already being stripped, "
                                              "so the construct is not what actually failed",
                                              name, *construct)};
    }
    std::string joined;
    for (const auto& item : learned) {
        if (!joined.empty())
            joined += " and ";
        joined += item;
    }
    const std::string context = rejection->tool ? fmt::format(" (from tool `{}`)", *rejection->tool) : std::string();
    return {K::StripAndRetry, fmt::format("provider `{}` rejected {}{}; stripping it and retrying, and remembering it "
                                          "for future requests",
                                          name, joined, context)};
}

}  // namespace radaviz::schema_dialect
