#include "publish/payload.hpp"

#include "services/vorizevovid/record_reader.hpp"

#include <algorithm>

namespace rudevezivi::publish_to_platform {

namespace records = services::vorizevovid::records;
using records::Field;
using records::ReadError;
using util::Json;

Json sort_keys(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value)
            out.push_back(sort_keys(element));
        return out;
    }
    if (!value.is_object())
        return value;
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it)
        keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& key : keys)
        out[key] = sort_keys(value.at(key));
    return out;
}

namespace {

template <class R>
Field<R> number(std::string_view key, double R::*member) {
    return {key, true, [member](const Json& v, R& r) -> ReadError {
                if (!v.is_number())
                    return records::invalid_type(v, "f64");
                r.*member = v.get<double>();
                return std::nullopt;
            }};
}

template <class R, class T>
Field<R> required(std::string_view key, T R::*member);
template <class R, class T>
Field<R> optional(std::string_view key, std::optional<T> R::*member);
template <class R, class T>
Field<R> defaulted(std::string_view key, T R::*member);

// A plain record read through its table.
template <class R>
struct Table;

template <class R>
util::Result<R> read_as(const Json& value) {
    if (!value.is_object())
        return util::fail(records::invalid_type(value, "struct " + std::string(Table<R>::name)));
    const auto& fields = Table<R>::fields();
    std::vector<bool> seen(fields.size(), false);
    R out{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != it.key())
                continue;
            seen[i] = true;
            if (auto error = fields[i].read(it.value(), out))
                return util::fail(std::move(*error));
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            return util::fail(records::missing_field(fields[i].key));
    return out;
}

ReadError read_into(const Json& v, std::string& out) { return records::read_value(v, out); }
ReadError read_into(const Json& v, std::int64_t& out) { return records::read_value(v, out); }
ReadError read_into(const Json& v, std::int32_t& out) { return records::read_value(v, out); }
ReadError read_into(const Json& v, bool& out) { return records::read_value(v, out); }
template <class R>
    requires requires { Table<R>::name; }
ReadError read_into(const Json& v, R& out) {
    auto read = read_as<R>(v);
    if (!read)
        return std::move(read.error());
    out = std::move(*read);
    return std::nullopt;
}
template <class T>
ReadError read_into(const Json& v, std::vector<T>& out) {
    if (!v.is_array())
        return records::invalid_type(v, "a sequence");
    out.clear();
    for (const auto& element : v) {
        T item{};
        if (auto error = read_into(element, item))
            return error;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}
template <class T>
ReadError read_into(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T item{};
    if (auto error = read_into(v, item))
        return error;
    out = std::move(item);
    return std::nullopt;
}

template <class R, class T>
Field<R> required(std::string_view key, T R::*member) {
    return {key, true, [member](const Json& v, R& r) { return read_into(v, r.*member); }};
}
template <class R, class T>
Field<R> optional(std::string_view key, std::optional<T> R::*member) {
    return {key, false, [member](const Json& v, R& r) { return read_into(v, r.*member); }};
}
template <class R, class T>
Field<R> defaulted(std::string_view key, T R::*member) {
    return {key, false, [member](const Json& v, R& r) { return read_into(v, r.*member); }};
}

#define RDZ_TABLE(Name, ...)                                   \
    template <>                                                \
    struct Table<Name> {                                       \
        static constexpr std::string_view name = #Name;        \
        static const std::vector<Field<Name>>& fields() {     \
            using R = Name;                                    \
            static const std::vector<Field<Name>> f{__VA_ARGS__}; \
            return f;                                          \
        }                                                      \
    };

RDZ_TABLE(PublishTarget, required("platform", &R::platform), optional("instance_id", &R::instance_id),
          optional("account_id", &R::account_id))
RDZ_TABLE(XPublishPayload, required("text", &R::text), defaulted("media_ids", &R::media_ids),
          defaulted("media_paths", &R::media_paths))
RDZ_TABLE(XhsMediaItem, required("base64", &R::base64), required("mimeType", &R::mimeType))
RDZ_TABLE(XhsTopic, required("id", &R::id), required("name", &R::name))
RDZ_TABLE(XhsImageInfo, required("fileId", &R::fileId), required("width", &R::width), required("height", &R::height),
          required("fileSize", &R::fileSize), required("mimeType", &R::mimeType))
RDZ_TABLE(XhsPublishPayload, required("title", &R::title), required("desc", &R::desc), optional("images", &R::images),
          optional("image_paths", &R::image_paths), optional("image_file_infos", &R::image_file_infos),
          optional("video", &R::video), optional("cover", &R::cover), optional("file_path", &R::file_path),
          optional("cover_path", &R::cover_path), optional("privacy_type", &R::privacy_type),
          defaulted("privacy_user_ids", &R::privacy_user_ids), defaulted("topics", &R::topics),
          optional("scheduled_publish_time", &R::scheduled_publish_time))
RDZ_TABLE(IgLocation, required("name", &R::name), number("lat", &R::lat), number("lng", &R::lng))
RDZ_TABLE(IgPublishPayload, required("caption", &R::caption), optional("image_base64", &R::image_base64),
          optional("video_bytes", &R::video_bytes), optional("image_path", &R::image_path),
          optional("image_paths", &R::image_paths), optional("image_base64_list", &R::image_base64_list),
          optional("image_upload_ids", &R::image_upload_ids), optional("video_path", &R::video_path),
          optional("cover_path", &R::cover_path), optional("location", &R::location),
          optional("disable_comments", &R::disable_comments), optional("share_to_threads", &R::share_to_threads))
RDZ_TABLE(MediaItem, required("data", &R::data), required("mime_type", &R::mime_type))
RDZ_TABLE(DouyinPublishPayload, required("title", &R::title), required("desc", &R::desc),
          optional("images", &R::images), optional("image_paths", &R::image_paths), optional("video", &R::video),
          optional("file_path", &R::file_path), optional("cover_path", &R::cover_path),
          optional("visibility_type", &R::visibility_type), defaulted("topics", &R::topics),
          defaulted("mentions", &R::mentions))
RDZ_TABLE(TiktokPublishPayload, required("title", &R::title), required("desc", &R::desc),
          optional("images", &R::images), optional("image_paths", &R::image_paths), optional("video", &R::video),
          optional("file_path", &R::file_path), optional("cover_path", &R::cover_path),
          defaulted("hashtags", &R::hashtags), defaulted("mentions", &R::mentions),
          optional("visibility_type", &R::visibility_type))
RDZ_TABLE(FbPublishPayload, required("title", &R::title), required("desc", &R::desc), optional("video", &R::video),
          optional("images", &R::images), optional("image_paths", &R::image_paths),
          optional("file_path", &R::file_path), defaulted("hashtags", &R::hashtags),
          defaulted("mentions", &R::mentions))
RDZ_TABLE(SphPublishPayload, defaulted("title", &R::title), defaulted("desc", &R::desc),
          optional("video_path", &R::video_path), optional("image_paths", &R::image_paths),
          optional("cover_path", &R::cover_path), defaulted("topics", &R::topics), defaulted("mentions", &R::mentions))
RDZ_TABLE(PublishInput, required("targets", &R::targets), optional("x_payload", &R::x_payload),
          optional("xhs_payload", &R::xhs_payload), optional("ig_payload", &R::ig_payload),
          optional("douyin_payload", &R::douyin_payload), optional("tiktok_payload", &R::tiktok_payload),
          optional("fb_payload", &R::fb_payload), optional("sph_payload", &R::sph_payload))

}  // namespace

util::Result<PublishInput> read_publish_input(const Json& value) {
    return read_as<PublishInput>(sort_keys(value));
}

Json to_json(const XhsMediaItem& item) { return Json{{"base64", item.base64}, {"mimeType", item.mimeType}}; }
Json to_json(const XhsTopic& topic) { return Json{{"id", topic.id}, {"name", topic.name}}; }
Json to_json(const XhsImageInfo& info) {
    return Json{{"fileId", info.fileId},
                {"fileSize", info.fileSize},
                {"height", info.height},
                {"mimeType", info.mimeType},
                {"width", info.width}};
}
Json to_json(const IgLocation& location) {
    return Json{{"lat", location.lat}, {"lng", location.lng}, {"name", location.name}};
}
Json to_json(const MediaItem& item) { return Json{{"data", item.data}, {"mime_type", item.mime_type}}; }
Json to_json(const SphMediaItem& item) {
    Json out{{"data", item.data}};
    if (item.mime_type)
        out["mime_type"] = *item.mime_type;
    return out;
}

}  // namespace rudevezivi::publish_to_platform
