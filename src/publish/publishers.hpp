#pragma once

#include "publish/chunked_upload.hpp"
#include "publish/payload.hpp"
#include "services/vorizevovid/client.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

// The publishers of Instagram, Xiaohongshu, Douyin and TikTok, and the pieces every publisher
// shares: reading a local file, the final command, the Xiaohongshu tag handling.
namespace rudevezivi::publish_to_platform {

using services::vorizevovid::VorizEvovidClient;
using services::vorizevovid::instance_resolver::InternalResolvedTarget;

boost::asio::awaitable<util::Result<util::Json>> publish_ig(const VorizEvovidClient& client,
                                                            const InternalResolvedTarget& target,
                                                            const IgPublishPayload* payload,
                                                            const PublishContext& context);
boost::asio::awaitable<util::Result<util::Json>> publish_xhs(const VorizEvovidClient& client,
                                                             const InternalResolvedTarget& target,
                                                             const XhsPublishPayload* payload,
                                                             const PublishContext& context);
boost::asio::awaitable<util::Result<util::Json>> publish_douyin(const VorizEvovidClient& client,
                                                                const InternalResolvedTarget& target,
                                                                const DouyinPublishPayload* payload,
                                                                const PublishContext& context);
boost::asio::awaitable<util::Result<util::Json>> publish_tiktok(const VorizEvovidClient& client,
                                                                const InternalResolvedTarget& target,
                                                                const TiktokPublishPayload* payload,
                                                                const PublishContext& context);

// The #tags of a note body as topics (empty ids), first appearance first, no duplicates.
std::vector<XhsTopic> extract_hashtags_from_desc(std::string_view desc);
// The body without the topics' #tags, its lines trimmed and blank runs collapsed.
std::string clean_xhs_desc_tags(std::string_view desc, const std::vector<XhsTopic>& topics);

// ---- shared by every publisher ----

// The whole file, or `message_zh`/`message_en` with the path and the system error.
util::Result<std::string> read_whole_file(const std::string& path, std::string_view message_zh,
                                          std::string_view message_en);
// The file's size, or "Failed to read file metadata {}: {}".
util::Result<std::uint64_t> file_size_of(const std::string& path);
// Sends the final publish command (keys sorted). A time-out or a dropped connection leaves the
// publish uncertain in the ledger, so a retry with the same key does not post again.
boost::asio::awaitable<util::Result<util::Json>> dispatch_publish(const VorizEvovidClient& client,
                                                                  const PublishContext& context, std::string msg_type,
                                                                  util::Json payload, std::string instance_id,
                                                                  std::string action);
// Bytes estimated from a Base64 text length (three per four characters).
inline std::uint64_t base64_bytes(std::size_t length) { return static_cast<std::uint64_t>(length) * 3 / 4; }

}  // namespace rudevezivi::publish_to_platform
