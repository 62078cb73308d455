#include "app/media_dependencies.hpp"

#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>

namespace rudevezivi::app::media_dependencies {
namespace {

using commands::DependencyStatus;
using environment::PythonStatus;

void script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

std::string row_text(const DependencyStatus& r) {
    return r.key + "|" + (r.ready ? "ready" : "no") + "|" + r.version + "|" + r.install_hint + "|" +
           (r.installable ? "installable" : "-");
}

TEST(MediaDependencies, FiveRowsInOrderWithInstallableOnlyForMissingPieces) {
    test_support::ScopedEnv english("LC_ALL", "en_US.UTF-8");
    test_support::TempDir bin;
    script(bin.path() / "ffmpeg", "echo 'ffmpeg version 9.9 Copyright'; echo second");
    script(bin.path() / "ffprobe", "exit 3");
    script(bin.path() / "python3", R"(case "$2" in *PIL*) echo ' 10.1.0 ';; *) echo "No module named 'torch'" >&2; exit 1;; esac)");
    const std::string python = (bin.path() / "python3").string();

    struct Case {
        const char* name;
        PythonStatus python;
        std::string path_variable;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        {"python ready, tools on PATH",
         PythonStatus{PythonStatus::Kind::Ready, "3.11.2", python},
         bin.path().string(),
         {"python|ready|3.11.2 (" + python + ")||-", "ffmpeg|ready|ffmpeg version 9.9 Copyright||-",
          "ffprobe|no||ffprobe -version failed|-", "pillow|ready|10.1.0||-", "funasr|no||PyTorch is not installed|installable"}},
        {"nothing installed",
         PythonStatus{PythonStatus::Kind::NotInstalled, "", std::nullopt},
         "/nonexistent",
         {"python|no||Python is not installed. Ask AI to help install it|installable",
          "ffmpeg|no||ffmpeg not found: No such file or directory. Install ffmpeg or add it to PATH.|installable",
          "ffprobe|no||ffprobe not found: No such file or directory. Install ffmpeg or add it to PATH.|installable",
          "pillow|no||Python is not ready|-", "funasr|no||Python is not ready|-"}},
        {"python too old",
         PythonStatus{PythonStatus::Kind::VersionTooOld, "3.7.1", "/usr/bin/python3.7"},
         "",
         {"python|no|3.7.1|Python version is too old (current 3.7.1); version 3.9 or later is required|installable",
          "ffmpeg|no||ffmpeg not found: No such file or directory. Install ffmpeg or add it to PATH.|installable",
          "ffprobe|no||ffprobe not found: No such file or directory. Install ffmpeg or add it to PATH.|installable",
          "pillow|no||Python is not ready|-", "funasr|no||Python is not ready|-"}},
    };
    for (const auto& c : cases) {
        Probes probes;
        probes.python = [&c] { return c.python; };
        probes.path_variable = c.path_variable;
        probes.home = bin.path().string();
        std::vector<std::string> rows;
        for (const auto& r : check(probes))
            rows.push_back(row_text(r));
        EXPECT_EQ(rows, c.rows) << c.name;
    }
}

}  // namespace
}  // namespace rudevezivi::app::media_dependencies
