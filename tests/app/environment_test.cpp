#include "app/environment.hpp"

#include "temp_home.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

namespace rudevezivi::app::environment {
namespace {

TEST(PythonVersionTest, ParsesLeadingDigitsOfThreeParts) {
    struct Case {
        const char* text;
        std::array<std::uint32_t, 3> want;
    };
    const Case cases[] = {{"3.12.0rc1", {3, 12, 0}}, {"3", {3, 0, 0}},       {"abc", {0, 0, 0}},
                          {"3.13.0a1", {3, 13, 0}},  {"3.9.99999999999", {3, 9, 0}}, {"2.7.18.5", {2, 7, 18}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_version_tuple(c.text), c.want);
    }
    EXPECT_EQ(extract_version_word("Python 3.12.1"), "3.12.1");
    EXPECT_EQ(extract_version_word("Python 3.13.0a1+ (main)"), "3.13.0a1+");
    EXPECT_FALSE(extract_version_word("Python unknown"));
}

// Fake interpreters: shell scripts answering the probes the way Python would.
class PythonProbeTest : public testing::Test {
protected:
    std::string fake(const std::string& name, const std::string& version_line, bool version_on_stderr,
                     const std::string& xdk_check = "missing", int xdk_version_status = 0) {
        auto path = dir_.path() / name;
        std::string script = "#!/bin/sh\ncase \"$1\" in\n  --version) echo '" + version_line + "'" +
                             (version_on_stderr ? " >&2" : "") +
                             ";;\n  -c) case \"$2\" in\n    *sys.executable*) echo '/opt/fake/" + name +
                             "';;\n    *find_spec*) echo '" + xdk_check + "';;\n    *metadata*) " +
                             (xdk_version_status == 0 ? "echo 1.2.0" : "echo boom >&2; exit 1") +
                             ";;\n  esac;;\nesac\n";
        EXPECT_TRUE(util::write_file_atomic(path, script, std::filesystem::perms::owner_all));
        return path.string();
    }
    PythonSearch search(std::vector<std::string> known) {
        PythonSearch s;
        s.known_locations = std::move(known);
        s.path_variable = (dir_.path() / "bin").string();
        return s;
    }
    test_support::TempDir dir_;
};

TEST_F(PythonProbeTest, ReadyTooOldAndMissing) {
    auto ready = get_python_status(search({fake("python3", "Python 3.9.6", false)}));
    EXPECT_EQ(ready.kind, PythonStatus::Kind::Ready);
    EXPECT_EQ(ready.version, "3.9.6");
    EXPECT_EQ(ready.path, "/opt/fake/python3") << "the path the interpreter reports";

    auto old = get_python_status(search({"/nonexistent/python3", fake("py38", "Python 3.8.10", false)}));
    EXPECT_EQ(old.kind, PythonStatus::Kind::VersionTooOld);
    EXPECT_EQ(to_json(old).dump(), R"({"kind":"version_too_old","current":"3.8.10","required":"3.9","path":"/opt/fake/py38"})");

    auto legacy = get_python_status(search({fake("py2", "Python 2.7.18", true)}));
    EXPECT_EQ(legacy.kind, PythonStatus::Kind::VersionTooOld);
    EXPECT_EQ(legacy.version, "2.7.18");

    auto none = get_python_status(search({"/nonexistent/python3"}));
    EXPECT_EQ(none.kind, PythonStatus::Kind::NotInstalled);
}

TEST_F(PythonProbeTest, XdkStatusFollowsTheImportCheck) {
    auto missing = check_xdk_status(fake("p1", "Python 3.11.0", false, "missing"));
    EXPECT_EQ(to_json(missing).dump(), R"({"kind":"not_installed"})");
    auto ready_unknown = check_xdk_status(fake("p2", "Python 3.11.0", false, "ok", 1));
    EXPECT_EQ(to_json(ready_unknown).dump(), R"({"kind":"ready","version":null})");
    auto ready = check_xdk_status(fake("p3", "Python 3.11.0", false, "ok", 0));
    EXPECT_EQ(to_json(ready).dump(), R"({"kind":"ready","version":"1.2.0"})");
    auto broken = check_xdk_status((dir_.path() / "absent").string());
    EXPECT_EQ(broken.kind, XdkStatus::Kind::Broken);

    auto status = detect_x_api_environment(search({"/nonexistent/python3"}));
    EXPECT_EQ(status.xdk.kind, XdkStatus::Kind::Skipped);
    EXPECT_FALSE(status.x_api_ready);
    EXPECT_EQ(to_json(status).begin().key(), "python");
}

}  // namespace
}  // namespace rudevezivi::app::environment
