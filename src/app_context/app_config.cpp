#include "app_context/app_config.hpp"

#include "app_context/asset_table.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace rudevezivi::app_context {
namespace {

util::Result<std::uint64_t> parse_number(std::string_view part, std::string_view whole) {
    std::uint64_t value = 0;
    if (part.empty() || (part.size() > 1 && part.front() == '0'))
        return util::fail(fmt::format("invalid version `{}`: bad number `{}`", whole, part));
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size())
        return util::fail(fmt::format("invalid version `{}`: bad number `{}`", whole, part));
    return value;
}

// Pre-release identifiers compare numerically when both are numbers, else as text.
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    // A release ranks above any of its pre-releases.
    if (a.empty() || b.empty())
        return a.empty() == b.empty() ? std::strong_ordering::equal
                                      : (a.empty() ? std::strong_ordering::greater : std::strong_ordering::less);
    while (!a.empty() || !b.empty()) {
        if (a.empty())
            return std::strong_ordering::less;
        if (b.empty())
            return std::strong_ordering::greater;
        auto next = [](std::string_view& s) {
            auto dot = s.find('.');
            std::string_view head = s.substr(0, dot);
            s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
            return head;
        };
        std::string_view x = next(a), y = next(b);
        bool x_num = !x.empty() && x.find_first_not_of("0123456789") == std::string_view::npos;
        bool y_num = !y.empty() && y.find_first_not_of("0123456789") == std::string_view::npos;
        std::strong_ordering order = std::strong_ordering::equal;
        if (x_num && y_num)
            order = x.size() != y.size() ? x.size() <=> y.size() : x.compare(y) <=> 0;
        else if (x_num != y_num)
            order = x_num ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = x.compare(y) <=> 0;
        if (order != 0)
            return order;
    }
    return std::strong_ordering::equal;
}

std::string env_or(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::move(fallback);
}

}  // namespace

util::Result<SemVer> SemVer::parse(std::string_view text) {
    SemVer version;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (version.pre.empty())
            return util::fail(fmt::format("invalid version `{}`: empty pre-release", text));
    }
    auto first = rest.find('.');
    auto second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return util::fail(fmt::format("invalid version `{}`: expected major.minor.patch", text));
    version.major = RDZ_TRY(parse_number(rest.substr(0, first), text));
    version.minor = RDZ_TRY(parse_number(rest.substr(first + 1, second - first - 1), text));
    version.patch = RDZ_TRY(parse_number(rest.substr(second + 1), text));
    return version;
}

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0)
        return c;
    if (auto c = minor <=> other.minor; c != 0)
        return c;
    if (auto c = patch <=> other.patch; c != 0)
        return c;
    return compare_pre(pre, other.pre);
}

UpdaterConfig configured_updater() {
    std::string base = env_or("RUDEVEZIVI_UPDATE_BASE_URL", RDZ_UPDATE_BASE_URL);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return UpdaterConfig{base + std::string(update_manifest_path), env_or("RUDEVEZIVI_UPDATE_PUBKEY", RDZ_UPDATE_PUBKEY)};
}

util::Result<AppContext> build_context(const AssetSource& assets) {
    AppContext context;
    context.config.windows.push_back(WindowConfig{});
    context.config.updater = configured_updater();
    context.package.name = context.config.product_name;
    context.package.version = RDZ_TRY(SemVer::parse(context.config.version));
    context.package.authors = "Rudevezivi Team";
    context.package.description = "Rudevezivi - AI-powered Twitter automation tool";
    context.package.crate_name = "rudevezivi";
    context.capabilities = RDZ_TRY(Capabilities::build());
    context.default_window_icon = application_icon();
    context.assets = &assets;
    return context;
}

}  // namespace rudevezivi::app_context
