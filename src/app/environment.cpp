#include "app/environment.hpp"

#include "app/process_run.hpp"
#include "app_context/language.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

namespace rudevezivi::app::environment {

namespace {
constexpr util::LogTarget python_log("rudevezivi::services::python_checker");
constexpr util::LogTarget xdk_log("rudevezivi::services::xdk_checker");
constexpr util::LogTarget environment_log("rudevezivi::commands::environment");

constexpr std::array<std::uint32_t, 3> minimum_version = {3, 9, 0};
constexpr std::string_view minimum_text = "3.9";

std::string trim(std::string_view text) {
    return std::string(util::trim_ascii(text));
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::string> resolve_command(const PythonSearch& search, const std::string& command) {
    for (const auto& location : search.known_locations)
        if (is_regular_file(location)) {
            python_log.info("[python_checker] Found at known location: {}", location);
            return location;
        }
    if (search.path_variable) {
        std::string_view rest = *search.path_variable;
        while (true) {
            auto colon = rest.find(':');
            std::string_view folder = rest.substr(0, colon);
            if (!folder.empty()) {
                std::string candidate = (std::filesystem::path(std::string(folder)) / command).string();
                if (is_regular_file(candidate)) {
                    python_log.info("[python_checker] Found in PATH: {}", candidate);
                    return candidate;
                }
            }
            if (colon == std::string_view::npos)
                break;
            rest.remove_prefix(colon + 1);
        }
    }
    python_log.warn("[python_checker] '{}' not found in known locations or PATH", command);
    python_log.info("[python_checker] No '{}' found in PATH or common locations", command);
    return std::nullopt;
}

std::string exit_text(const ProcessOutput& output) {
    return output.exit_code ? std::to_string(*output.exit_code) : std::string("none");
}

struct Candidate {
    std::string version;
    std::string path;
};

// One probe command; nullopt when it is unusable.
std::optional<Candidate> probe(const PythonSearch& search, const std::string& command) {
    python_log.info("[python_checker] Probing command: {}", command);
    auto file = resolve_command(search, command);
    if (!file)
        return std::nullopt;
    python_log.info("[python_checker] Resolved '{}' to real path: {}", command, *file);
    auto version_run = run_process(*file, {"--version"});
    if (!version_run) {
        python_log.info("[python_checker] Failed to run '{} --version': {}", command, version_run.error());
        return std::nullopt;
    }
    if (version_run->exit_code != 0) {
        python_log.warn("[python_checker] '{} --version' exited with status {}", command, exit_text(*version_run));
        return std::nullopt;
    }
    std::string text = trim(version_run->stdout_text.empty() ? version_run->stderr_text : version_run->stdout_text);
    auto version = extract_version_word(text);
    if (!version) {
        python_log.warn("[python_checker] Unable to parse Python version from command={} output='{}'", command, text);
        return std::nullopt;
    }
    auto executable_run = run_process(*file, {"-c", "import sys; print(sys.executable)"});
    if (!executable_run) {
        python_log.warn("[python_checker] Failed to query sys.executable for command={}: {}", command,
                     executable_run.error());
        return std::nullopt;
    }
    if (executable_run->exit_code != 0) {
        python_log.warn("[python_checker] sys.executable lookup failed for command={} status={}", command,
                     exit_text(*executable_run));
        return std::nullopt;
    }
    std::string path = trim(executable_run->stdout_text);
    if (path.empty()) {
        python_log.warn("[python_checker] sys.executable returned empty path for command={}", command);
        return std::nullopt;
    }
    python_log.info("[python_checker] Probe succeeded: command={} version={} path={}", command, *version, path);
    return Candidate{*version, path};
}

std::string python_kind(PythonStatus::Kind kind) {
    switch (kind) {
    case PythonStatus::Kind::Ready: return "ready";
    case PythonStatus::Kind::NotInstalled: return "not_installed";
    case PythonStatus::Kind::VersionTooOld: return "version_too_old";
    }
    return "not_installed";
}

std::string xdk_kind(XdkStatus::Kind kind) {
    switch (kind) {
    case XdkStatus::Kind::Ready: return "ready";
    case XdkStatus::Kind::NotInstalled: return "not_installed";
    case XdkStatus::Kind::Broken: return "broken";
    case XdkStatus::Kind::Skipped: return "skipped";
    }
    return "skipped";
}

}  // namespace

util::Json to_json(const PythonStatus& status) {
    util::Json json{{"kind", python_kind(status.kind)}};
    if (status.kind == PythonStatus::Kind::Ready) {
        json["version"] = status.version;
        json["path"] = status.path.value_or("");
    } else if (status.kind == PythonStatus::Kind::VersionTooOld) {
        json["current"] = status.version;
        json["required"] = minimum_text;
        json["path"] = status.path ? util::Json(*status.path) : util::Json(nullptr);
    }
    return json;
}

util::Json to_json(const XdkStatus& status) {
    util::Json json{{"kind", xdk_kind(status.kind)}};
    if (status.kind == XdkStatus::Kind::Ready)
        json["version"] = status.version ? util::Json(*status.version) : util::Json(nullptr);
    else if (status.kind == XdkStatus::Kind::Broken || status.kind == XdkStatus::Kind::Skipped)
        json["reason"] = status.reason;
    return json;
}

util::Json to_json(const EnvironmentStatus& status) {
    return util::Json{{"python", to_json(status.python)}, {"xdk", to_json(status.xdk)}, {"x_api_ready", status.x_api_ready}};
}

PythonSearch default_python_search() {
    PythonSearch search;
    search.known_locations = {
        "/Library/Frameworks/Python.framework/Versions/3.13/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.12/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.11/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.10/bin/python3",
        "/Library/Frameworks/Python.framework/Versions/3.9/bin/python3",
        "/opt/homebrew/bin/python3",
        "/opt/homebrew/bin/python3.13",
        "/opt/homebrew/bin/python3.12",
        "/opt/homebrew/bin/python3.11",
        "/opt/homebrew/bin/python3.10",
        "/opt/homebrew/bin/python3.9",
        "/usr/local/bin/python3",
        "/usr/local/bin/python3.13",
        "/usr/local/bin/python3.12",
        "/usr/local/bin/python3.11",
        "/usr/local/bin/python3.10",
        "/usr/local/bin/python3.9",
        "/usr/bin/python3",
    };
    if (const char* path = std::getenv("PATH"))
        search.path_variable = path;
    return search;
}

std::array<std::uint32_t, 3> parse_version_tuple(std::string_view text) {
    std::array<std::uint32_t, 3> out{0, 0, 0};
    for (std::size_t i = 0; i < 3 && !text.empty(); ++i) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        std::size_t digits = 0;
        while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9')
            ++digits;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + digits, value);
        out[i] = (digits == 0 || ec != std::errc()) ? 0 : value;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return out;
}

std::optional<std::string> extract_version_word(std::string_view output) {
    std::size_t i = 0;
    while (i < output.size()) {
        while (i < output.size() && std::isspace(static_cast<unsigned char>(output[i])))
            ++i;
        std::size_t start = i;
        while (i < output.size() && !std::isspace(static_cast<unsigned char>(output[i])))
            ++i;
        if (i > start && output[start] >= '0' && output[start] <= '9')
            return std::string(output.substr(start, i - start));
    }
    return std::nullopt;
}

PythonStatus get_python_status(const PythonSearch& search) {
    python_log.info("[python_checker] Starting Python environment detection");
    std::optional<Candidate> best;
    for (const auto& command : search.commands) {
        auto candidate = probe(search, command);
        if (!candidate) {
            python_log.info("[python_checker] Command unavailable or unusable: {}", command);
            continue;
        }
        if (parse_version_tuple(candidate->version) >= minimum_version) {
            python_log.info("[python_checker] Python ready: command={} version={} path={}", command, candidate->version,
                         candidate->path);
            return PythonStatus{PythonStatus::Kind::Ready, candidate->version, candidate->path};
        }
        python_log.warn("[python_checker] Python version too old: command={} version={} path={} required={}", command,
                     candidate->version, candidate->path, minimum_text);
        if (!best || parse_version_tuple(candidate->version) > parse_version_tuple(best->version))
            best = candidate;
    }
    if (!best) {
        python_log.warn("[python_checker] Python not found on PATH");
        return PythonStatus{PythonStatus::Kind::NotInstalled, {}, std::nullopt};
    }
    python_log.warn("[python_checker] No supported Python found, best available version={} path={} required={}",
                 best->version, best->path, minimum_text);
    return PythonStatus{PythonStatus::Kind::VersionTooOld, best->version, best->path};
}

bool check_python_available() { return get_python_status().kind == PythonStatus::Kind::Ready; }

XdkStatus check_xdk_status(const std::optional<std::string>& python_path) {
    using app_context::process_msg;
    if (!python_path) {
        xdk_log.info("[xdk_checker] Python not ready, skipping xdk check");
        return XdkStatus{XdkStatus::Kind::Skipped, std::nullopt,
                         process_msg("Python 3.9+ 未就绪，暂不检查 xdk",
                                     "Python 3.9+ is not ready; skipping the xdk check for now")};
    }
    xdk_log.info("[xdk_checker] Checking xdk importability via python={}", *python_path);
    auto check = run_process(
        *python_path, {"-c", "import importlib.util; print('ok' if importlib.util.find_spec('xdk') else 'missing')"});
    if (!check) {
        std::string reason = process_msg(fmt::format("执行 xdk 检查失败：{}", check.error()),
                                         fmt::format("Failed to run the xdk check: {}", check.error()));
        xdk_log.warn("[xdk_checker] {}", reason);
        return XdkStatus{XdkStatus::Kind::Broken, std::nullopt, reason};
    }
    if (check->exit_code != 0) {
        std::string detail = trim(check->stderr_text);
        if (detail.empty())
            detail = trim(check->stdout_text);
        std::string reason = process_msg(fmt::format("xdk 检查执行失败：{}", detail),
                                         fmt::format("The xdk check failed: {}", detail));
        xdk_log.warn("[xdk_checker] {}", reason);
        return XdkStatus{XdkStatus::Kind::Broken, std::nullopt, reason};
    }
    if (trim(check->stdout_text) != "ok") {
        xdk_log.info("[xdk_checker] xdk not installed for python={}", *python_path);
        return XdkStatus{XdkStatus::Kind::NotInstalled, std::nullopt, {}};
    }
    std::optional<std::string> version;
    auto query = run_process(*python_path, {"-c", "import importlib.metadata; print(importlib.metadata.version('xdk'))"});
    if (!query) {
        xdk_log.warn("[xdk_checker] Failed to execute xdk version check: {}", query.error());
    } else if (query->exit_code != 0) {
        std::string detail = trim(query->stderr_text);
        xdk_log.warn("[xdk_checker] Failed to read xdk version: {}", detail.empty() ? trim(query->stdout_text) : detail);
    } else if (std::string text = trim(query->stdout_text); !text.empty()) {
        version = text;
    }
    xdk_log.info("[xdk_checker] xdk ready: version={}", version.value_or("None"));
    return XdkStatus{XdkStatus::Kind::Ready, version, {}};
}

EnvironmentStatus detect_x_api_environment(const PythonSearch& search) {
    environment_log.info("[environment] Starting X API environment check");
    EnvironmentStatus status;
    status.python = get_python_status(search);
    environment_log.info("[environment] Python status: {}", util::to_compact_json(to_json(status.python)));
    const bool python_ready = status.python.kind == PythonStatus::Kind::Ready;
    status.xdk = check_xdk_status(python_ready ? status.python.path : std::nullopt);
    environment_log.info("[environment] xdk status: {}", util::to_compact_json(to_json(status.xdk)));
    status.x_api_ready = python_ready && status.xdk.kind == XdkStatus::Kind::Ready;
    environment_log.info("[environment] X API environment result: {}", util::to_compact_json(to_json(status)));
    return status;
}

}  // namespace rudevezivi::app::environment
