// Programs the application starts see only their standard streams, whatever this process holds.
#include "app/process_run.hpp"
#include "unified_timer/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

namespace rudevezivi {
namespace {

// `ls` lists the shell's descriptors ("... 22:26 3 -> socket:[123]" per line).
const std::string list_descriptors = "ls -l /proc/$$/fd";

TEST(ChildDescriptorsTest, SpawnedProgramsInheritNothingAboveStandardError) {
    // Descriptors as a careless library leaves them: no close-on-exec.
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_GE(socket, 0);

    struct Case {
        const char* name;
        std::function<std::string()> run;
    };
    const Case cases[] = {
        {"ProcessRun",
         [] {
             auto output = app::run_process("/bin/sh", {"-c", list_descriptors});
             return output ? output->stdout_text : output.error();
         }},
        {"TimerChildProcess",
         [] {
             unified_timer::ChildProcessOptions options;
             options.program = "/bin/sh";
             options.arguments = {"-c", list_descriptors};
             auto outcome = unified_timer::run_child_process(options, nullptr);
             return outcome ? outcome->stdout_bytes : outcome.error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto listing = c.run();
        EXPECT_THAT(listing, testing::HasSubstr(" 0 -> "));
        EXPECT_THAT(listing, testing::HasSubstr(" 2 -> "));
        EXPECT_THAT(listing, testing::Not(testing::HasSubstr("socket:"))) << listing;
        EXPECT_THAT(listing, testing::Not(testing::ContainsRegex(" ([3-9]|[1-9][0-9]+) -> "))) << listing;
    }
    ::close(socket);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

}  // namespace
}  // namespace rudevezivi
