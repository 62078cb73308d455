#include "net/detail/http_router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudevezivi::net::detail {
namespace {

struct RouteCase {
    const char* name;
    const char* method;
    const char* path;
    const char* want_pattern;  // "" when no route matches
    std::vector<std::pair<std::string, std::string>> want_params;
    std::vector<std::string> want_allowed;
};

const RouteCase route_cases[] = {
    {"Literal", "GET", "/api/v1/tasks", "/api/v1/tasks", {}, {"GET", "POST"}},
    {"Params", "GET", "/api/v1/tasks/t1/parts/3", "/api/v1/tasks/:id/parts/:n", {{"id", "t1"}, {"n", "3"}}, {"GET"}},
    {"ParamIsDecoded", "GET", "/api/v1/tasks/a%20b/parts/x%2Fy", "/api/v1/tasks/:id/parts/:n",
     {{"id", "a b"}, {"n", "x/y"}}, {"GET"}},
    {"LiteralBeatsParam", "GET", "/api/v1/tasks/new", "/api/v1/tasks/new", {}, {"GET"}},
    {"OtherMethodListsAllowed", "DELETE", "/api/v1/tasks", "", {}, {"GET", "POST"}},
    {"UnknownPath", "GET", "/api/v2/tasks", "", {}, {}},
    {"EmptySegmentIsNoParam", "GET", "/api/v1/tasks//parts/3", "", {}, {}},
    {"ExtraSegmentUnknown", "GET", "/api/v1/tasks/t1/parts/3/x", "", {}, {}},
    {"RestCapturesTail", "GET", "/assets/js/app.js", "/assets/*file", {{"file", "js/app.js"}}, {"GET"}},
    {"RestMayBeEmpty", "GET", "/assets/", "/assets/*file", {{"file", ""}}, {"GET"}},
};

class RouterTest : public testing::TestWithParam<RouteCase> {
protected:
    RouterTest() {
        for (const auto& [method, pattern] : std::vector<std::pair<const char*, const char*>>{
                 {"GET", "/api/v1/tasks"},
                 {"POST", "/api/v1/tasks"},
                 {"GET", "/api/v1/tasks/:id/parts/:n"},
                 {"GET", "/api/v1/tasks/:id"},
                 {"GET", "/api/v1/tasks/new"},
                 {"GET", "/assets/*file"},
             })
            router_.add(Route{method, pattern, [](HttpServerRequest&) { return HttpServerResponse{}; }, {}, {}, {}, {}});
    }
    Router router_;
};

TEST_P(RouterTest, FindsTheMostSpecificRoute) {
    const auto& c = GetParam();
    const auto lookup = router_.find(c.method, c.path);
    EXPECT_EQ(lookup.route ? lookup.route->pattern : std::string(), c.want_pattern);
    if (lookup.route) {
        EXPECT_EQ(lookup.params, c.want_params);
    }
    EXPECT_EQ(lookup.allowed_methods, c.want_allowed);
}

INSTANTIATE_TEST_SUITE_P(All, RouterTest, testing::ValuesIn(route_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QueryParamTest, DecodesTheFirstMatch) {
    EXPECT_EQ(find_query_param("a=1&b=x%20y+z&b=2", "b"), "x y z");
    EXPECT_EQ(find_query_param("flag&a=1", "flag"), "");
    EXPECT_EQ(find_query_param("a=1", "b"), std::nullopt);
    EXPECT_EQ(find_query_param("", "a"), std::nullopt);
}

}  // namespace
}  // namespace rudevezivi::net::detail
