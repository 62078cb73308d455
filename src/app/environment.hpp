#pragma once

#include "util/json.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Finding a usable Python 3 (3.9 or later) and whether the X SDK package `xdk` is importable.
// Every call probes the machine afresh; all of it blocks on child processes.
namespace rudevezivi::app::environment {

struct PythonStatus {
    enum class Kind { Ready, NotInstalled, VersionTooOld };
    Kind kind = Kind::NotInstalled;
    std::string version;              // Ready: as printed; VersionTooOld: `current`
    std::optional<std::string> path;  // the interpreter's own executable path
};

struct XdkStatus {
    enum class Kind { Ready, NotInstalled, Broken, Skipped };
    Kind kind = Kind::Skipped;
    std::optional<std::string> version;  // Ready
    std::string reason;                  // Broken, Skipped: in the interface language
};

struct EnvironmentStatus {
    PythonStatus python;
    XdkStatus xdk;
    bool x_api_ready = false;
};

util::Json to_json(const PythonStatus& status);
util::Json to_json(const XdkStatus& status);
util::Json to_json(const EnvironmentStatus& status);

// Where to look: the known locations first, then the folders of `path_variable`.
struct PythonSearch {
    std::vector<std::string> known_locations;
    std::optional<std::string> path_variable;
    std::vector<std::string> commands = {"python3", "python"};
};
PythonSearch default_python_search();  // the fixed locations and the process's PATH

PythonStatus get_python_status(const PythonSearch& search = default_python_search());
bool check_python_available();
std::array<std::uint32_t, 3> parse_version_tuple(std::string_view text);
// The first white-space-separated word that starts with a digit ("Python 3.12.1" -> "3.12.1").
std::optional<std::string> extract_version_word(std::string_view output);

XdkStatus check_xdk_status(const std::optional<std::string>& python_path);
EnvironmentStatus detect_x_api_environment(const PythonSearch& search = default_python_search());

}  // namespace rudevezivi::app::environment
