#include "rest_bridge_fixture.hpp"

namespace rudevezivi::services::local_bridge {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using util::Json;
namespace asio = boost::asio;

TEST_F(BridgeTest, UploadsSixtyMebibytesInPartsAndReturnsTheResult) {
    upload_round_trip(*http_, connect(false), 5 * 1024 * 1024, 12);
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge
