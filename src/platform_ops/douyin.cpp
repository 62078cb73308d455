#include "platform_ops/implementations.hpp"
#include "publish/publishers.hpp"

namespace rudevezivi::platform_ops {

boost::asio::awaitable<util::Result<util::Json>> DouyinOps::publish_payload(const VorizEvovidClient& client,
                                                                       const PublishRequest& request) const {
    const auto target = resolved_target_with_account(PostSyncPlatform::Douyin, request.instance_id, request.account_id);
    const auto context = context_of(request);
    co_return co_await publish_to_platform::publish_douyin(client, target,
                                                  payload_as<publish_to_platform::DouyinPublishPayload>(request), context);
}

}  // namespace rudevezivi::platform_ops
