#include "publish/video_metadata.hpp"

#include "publish/media_checks.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"
#include "util/spawn.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace rudevezivi::publish_to_platform {

namespace {

constexpr util::LogTarget module_log("rudevezivi::publish_to_platform");
using services::session_constraints::process_msg;
using util::Json;

// ---- the ISO base media file reader ----

struct Cursor {
    const unsigned char* p;
    std::size_t n;
    bool ok = true;
    std::uint64_t u(std::size_t width) {
        if (n < width) {
            ok = false;
            n = 0;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v = (v << 8) | p[i];
        p += width;
        n -= width;
        return v;
    }
    void skip(std::size_t width) {
        if (n < width) {
            ok = false;
            n = 0;
            return;
        }
        p += width;
        n -= width;
    }
};

struct Box {
    std::string type;
    const unsigned char* body;
    std::size_t size;
};

// The child boxes laid out in [data, data + size); a box that runs past the end is an error.
util::Result<std::vector<Box>> children(const unsigned char* data, std::size_t size) {
    std::vector<Box> out;
    Cursor c{data, size};
    while (c.n >= 8) {
        const auto start = c.p;
        std::uint64_t length = c.u(4);
        std::string type(reinterpret_cast<const char*>(c.p), 4);
        c.skip(4);
        std::size_t header = 8;
        if (length == 1) {
            length = c.u(8);
            header = 16;
        } else if (length == 0) {
            length = static_cast<std::uint64_t>(data + size - start);
        }
        if (!c.ok || length < header || length > static_cast<std::uint64_t>(data + size - start))
            return util::fail(fmt::format("box {} runs past its parent", type));
        out.push_back({type, start + header, static_cast<std::size_t>(length - header)});
        c.p = start + length;
        c.n = static_cast<std::size_t>(data + size - c.p);
    }
    return out;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const auto& box : boxes)
        if (box.type == type)
            return &box;
    return nullptr;
}

struct Track {
    std::string handler;
    std::uint32_t width = 0, height = 0;
    std::uint64_t timescale = 0, duration = 0;
    std::uint64_t sample_count = 0, sample_bytes = 0;
    std::string entry;  // first sample entry type
    // mp4a
    int object_type = -1;
    int freq_index = -1, channel_config = -1;
    std::uint32_t avg_bitrate = 0;
};

// Reads an MPEG-4 descriptor length (up to four 7-bit groups).
std::size_t descriptor_length(Cursor& c) {
    std::size_t length = 0;
    for (int i = 0; i < 4 && c.ok; ++i) {
        const auto b = c.u(1);
        length = (length << 7) | (b & 0x7f);
        if (!(b & 0x80))
            break;
    }
    return length;
}

void read_esds(const unsigned char* data, std::size_t size, Track& track) {
    Cursor c{data, size};
    c.skip(4);  // version, flags
    while (c.ok && c.n > 2) {
        const auto tag = c.u(1);
        const auto length = descriptor_length(c);
        if (!c.ok)
            return;
        if (tag == 3) {  // ES_Descriptor
            c.skip(2);
            const auto flags = c.u(1);
            if (flags & 0x80)
                c.skip(2);
            if (flags & 0x40)
                c.skip(c.u(1));
            if (flags & 0x20)
                c.skip(2);
            continue;
        }
        if (tag == 4) {  // DecoderConfigDescriptor
            track.object_type = static_cast<int>(c.u(1));
            c.skip(1 + 3 + 4);  // stream type, buffer size, max bitrate
            track.avg_bitrate = static_cast<std::uint32_t>(c.u(4));
            continue;
        }
        if (tag == 5) {  // DecoderSpecificInfo: AudioSpecificConfig
            if (length < 2 || c.n < 2)
                return;
            const auto bits = static_cast<std::uint32_t>(c.u(2));
            track.freq_index = static_cast<int>((bits >> 7) & 0xf);
            track.channel_config = static_cast<int>((bits >> 3) & 0xf);
            return;
        }
        c.skip(length);
    }
}

void read_stsd(const unsigned char* data, std::size_t size, Track& track) {
    Cursor c{data, size};
    c.skip(4);
    const auto count = c.u(4);
    if (!c.ok || count == 0)
        return;
    auto entries = children(c.p, c.n);
    if (!entries || entries->empty())
        return;
    const auto& entry = entries->front();
    track.entry = entry.type;
    if (entry.type != "mp4a")
        return;
    // SampleEntry (8) + AudioSampleEntry (20), then child boxes (a QuickTime v1/v2 entry is longer).
    Cursor e{entry.body, entry.size};
    e.skip(8);
    const auto version = e.u(2);
    std::size_t fixed = 28;
    if (version == 1)
        fixed += 16;
    else if (version == 2)
        fixed += 36;
    if (entry.size <= fixed)
        return;
    auto inner = children(entry.body + fixed, entry.size - fixed);
    if (!inner)
        return;
    const Box* esds = find(*inner, "esds");
    if (!esds)
        if (const Box* wave = find(*inner, "wave"))
            if (auto w = children(wave->body, wave->size))
                esds = find(*w, "esds");
    if (esds)
        read_esds(esds->body, esds->size, track);
}

util::Result<Track> read_trak(const Box& trak) {
    Track track;
    auto boxes = RDZ_TRY(children(trak.body, trak.size));
    if (const Box* tkhd = find(boxes, "tkhd"); tkhd && tkhd->size >= (tkhd->body[0] == 1 ? 96u : 84u)) {
        const std::size_t at = tkhd->body[0] == 1 ? 88 : 76;
        Cursor c{tkhd->body + at, tkhd->size - at};
        track.width = static_cast<std::uint32_t>(c.u(4) >> 16);
        track.height = static_cast<std::uint32_t>(c.u(4) >> 16);
    }
    const Box* mdia = find(boxes, "mdia");
    if (!mdia)
        return util::fail("track without mdia");
    auto media = RDZ_TRY(children(mdia->body, mdia->size));
    if (const Box* mdhd = find(media, "mdhd")) {
        Cursor c{mdhd->body, mdhd->size};
        const bool v1 = c.u(1) == 1;
        c.skip(3);
        c.skip(v1 ? 16 : 8);
        track.timescale = c.u(4);
        track.duration = c.u(v1 ? 8 : 4);
        if (!c.ok)
            return util::fail("short mdhd");
    }
    if (const Box* hdlr = find(media, "hdlr"); hdlr && hdlr->size >= 12)
        track.handler.assign(reinterpret_cast<const char*>(hdlr->body + 8), 4);
    const Box* minf = find(media, "minf");
    if (!minf)
        return track;
    auto info = RDZ_TRY(children(minf->body, minf->size));
    const Box* stbl = find(info, "stbl");
    if (!stbl)
        return track;
    auto table = RDZ_TRY(children(stbl->body, stbl->size));
    if (const Box* stsd = find(table, "stsd"))
        read_stsd(stsd->body, stsd->size, track);
    if (const Box* stsz = find(table, "stsz")) {
        Cursor c{stsz->body, stsz->size};
        c.skip(4);
        const auto uniform = c.u(4);
        track.sample_count = c.u(4);
        if (uniform != 0) {
            track.sample_bytes = uniform * track.sample_count;
        } else {
            for (std::uint64_t i = 0; i < track.sample_count && c.ok; ++i)
                track.sample_bytes += c.u(4);
        }
    } else if (const Box* stz2 = find(table, "stz2")) {
        Cursor c{stz2->body, stz2->size};
        c.skip(8);
        track.sample_count = c.u(4);
    }
    return track;
}

// Reads the top-level boxes by their headers only and loads "moov" (wherever it is).
util::Result<std::vector<unsigned char>> load_moov(std::ifstream& in, std::uint64_t file_size) {
    std::uint64_t offset = 0;
    bool saw_ftyp = false;
    while (offset + 8 <= file_size) {
        in.seekg(static_cast<std::streamoff>(offset));
        std::array<unsigned char, 16> head{};
        in.read(reinterpret_cast<char*>(head.data()), 8);
        if (in.gcount() != 8)
            return util::fail("short box header");
        Cursor c{head.data(), 8};
        std::uint64_t length = c.u(4);
        const std::string type(reinterpret_cast<const char*>(head.data() + 4), 4);
        std::uint64_t header = 8;
        if (length == 1) {
            in.read(reinterpret_cast<char*>(head.data() + 8), 8);
            if (in.gcount() != 8)
                return util::fail("short box header");
            Cursor l{head.data() + 8, 8};
            length = l.u(8);
            header = 16;
        } else if (length == 0) {
            length = file_size - offset;
        }
        if (length < header)
            return util::fail(fmt::format("box {} has a bad size", type));
        if (offset == 0 && type != "ftyp" && type != "moov" && type != "wide" && type != "free" && type != "mdat" &&
            type != "skip")
            return util::fail("not an ISO base media file");
        saw_ftyp = saw_ftyp || type == "ftyp";
        if (type == "moov") {
            if (offset + length > file_size)
                return util::fail("moov is truncated");
            if (length - header > (std::uint64_t{256} << 20))
                return util::fail("moov is too large");
            std::vector<unsigned char> body(static_cast<std::size_t>(length - header));
            in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
            if (static_cast<std::size_t>(in.gcount()) != body.size())
                return util::fail("moov is truncated");
            return body;
        }
        offset += length;
    }
    return util::fail("no moov box");
}

Json zeros() { return Json{{"durationMs", 0}, {"height", 0}, {"width", 0}}; }

Json full(std::uint64_t duration_ms, std::uint64_t width, std::uint64_t height, std::string codec, double fps,
          std::uint64_t bitrate, std::string audio_codec, std::uint64_t sample_rate, std::uint64_t channels,
          std::uint64_t audio_bitrate) {
    return Json{{"audioBitrate", audio_bitrate},
                {"audioChannels", channels},
                {"audioCodec", std::move(audio_codec)},
                {"audioSampleRate", sample_rate},
                {"bitrate", bitrate},
                {"codec", std::move(codec)},
                {"durationMs", duration_ms},
                {"frameRate", std::isfinite(fps) ? Json(fps) : Json(nullptr)},
                {"height", height},
                {"width", width}};
}

std::uint64_t bits_per_second(std::uint64_t bytes, std::uint64_t duration, std::uint64_t timescale) {
    if (duration == 0 || timescale == 0)
        return 0;
    return static_cast<std::uint64_t>(static_cast<long double>(bytes) * 8 * timescale / duration);
}

}  // namespace

util::Result<Json> read_mp4_metadata(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!in || ec)
        return util::fail(process_msg(fmt::format("打开文件失败 {}: {}", path.string(), ec ? ec.message() : std::strerror(errno)),
                                      fmt::format("Failed to open file {}: {}", path.string(),
                                                  ec ? ec.message() : std::strerror(errno))));
    auto parse = [&]() -> util::Result<Json> {
        auto moov = RDZ_TRY(load_moov(in, size));
        auto boxes = RDZ_TRY(children(moov.data(), moov.size()));
        const Box* mvhd = find(boxes, "mvhd");
        if (!mvhd)
            return util::fail("no mvhd box");
        Cursor c{mvhd->body, mvhd->size};
        const bool v1 = c.u(1) == 1;
        c.skip(3);
        c.skip(v1 ? 16 : 8);
        const auto timescale = c.u(4);
        const auto duration = c.u(v1 ? 8 : 4);
        if (!c.ok)
            return util::fail("short mvhd");
        const std::uint64_t duration_ms =
            timescale == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(duration) * 1000 / timescale);
        std::uint64_t width = 0, height = 0, bitrate = 0, sample_rate = 0, channels = 0, audio_bitrate = 0;
        double fps = 0;
        std::string codec, audio_codec;
        bool video_seen = false, audio_seen = false;
        for (const auto& box : boxes) {
            if (box.type != "trak")
                continue;
            auto track = read_trak(box);
            if (!track)
                return util::fail(track.error());
            if (track->handler == "vide" && !video_seen) {
                video_seen = true;
                width = track->width;
                height = track->height;
                codec = track->entry == "avc1" ? "h264" : track->entry == "hev1" ? "hevc" : track->entry == "vp09" ? "vp9" : "";
                const std::uint64_t track_ms =
                    track->timescale == 0
                        ? 0
                        : static_cast<std::uint64_t>(static_cast<unsigned __int128>(track->duration) * 1000000 /
                                                     track->timescale / 1000);
                fps = track_ms == 0 ? 0 : static_cast<double>(track->sample_count) * 1000.0 / static_cast<double>(track_ms);
                bitrate = bits_per_second(track->sample_bytes, track->duration, track->timescale);
            } else if (track->handler == "soun" && !audio_seen && track->entry == "mp4a" && track->freq_index >= 0 &&
                       track->freq_index <= 12 && track->channel_config >= 1 && track->channel_config <= 7) {
                static constexpr std::array<std::uint64_t, 13> rates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                                        22050, 16000, 12000, 11025, 8000,  7350};
                static constexpr std::array<std::uint64_t, 8> layouts = {0, 1, 2, 3, 4, 5, 6, 8};
                audio_seen = true;
                const auto ot = track->object_type;
                audio_codec = (ot == 0x40 || ot == 0x66 || ot == 0x67 || ot == 0x68) ? "aac" : "";
                sample_rate = rates[static_cast<std::size_t>(track->freq_index)];
                channels = layouts[static_cast<std::size_t>(track->channel_config)];
                audio_bitrate = track->avg_bitrate != 0 ? track->avg_bitrate
                                                        : bits_per_second(track->sample_bytes, track->duration,
                                                                          track->timescale);
            }
        }
        return full(duration_ms, width, height, std::move(codec), fps, bitrate, std::move(audio_codec), sample_rate,
                    channels, audio_bitrate);
    };
    auto parsed = parse();
    if (!parsed)
        return util::fail(process_msg(fmt::format("mp4 解析失败 {}: {}", path.string(), parsed.error()),
                                      fmt::format("Failed to parse mp4 {}: {}", path.string(), parsed.error())));
    return parsed;
}

double parse_frame_rate_str(std::string_view text) {
    auto number = [](std::string_view part) -> std::optional<double> {
        double value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || part.empty())
            return std::nullopt;
        return value;
    };
    const auto slash = text.find('/');
    const double numerator = number(text.substr(0, slash)).value_or(0);
    double denominator = 1;
    if (slash != std::string_view::npos) {
        auto rest = text.substr(slash + 1);
        rest = rest.substr(0, rest.find('/'));
        denominator = number(rest).value_or(1);
    }
    return denominator == 0 ? 0 : numerator / denominator;
}

namespace {

struct ProgramOutput {
    int status = 0;
    std::string out, err;
};

util::Result<ProgramOutput> run_program(const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return util::fail(std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]), ::close(out_pipe[1]);
        return util::fail(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    util::close_inherited_descriptors(actions);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]), ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]), ::close(err_pipe[0]);
        return util::fail(std::strerror(spawned));
    }
    ProgramOutput result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open = 2;
    std::array<char, 65536> buffer{};
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const auto n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = status;
    return result;
}

std::uint64_t unsigned_text(const Json& value, std::uint64_t max) {
    if (!value.is_string())
        return 0;
    std::string_view text = value.get_ref<const std::string&>();
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || out > max)
        return 0;
    return out;
}

std::uint64_t non_negative(const Json& stream, const char* key) {
    const auto it = stream.find(key);
    if (it == stream.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

std::string text_of(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

util::Result<Json> try_ffprobe_metadata(const std::filesystem::path& path) {
    auto ran = run_program({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_streams", "-show_format",
                            path.string()});
    if (!ran)
        return util::fail(process_msg(fmt::format("无法运行 ffprobe: {}", ran.error()),
                                      fmt::format("Failed to run ffprobe: {}", ran.error())));
    if (!WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
        // 127: posix_spawnp's child could not exec the program.
        return util::fail(process_msg(fmt::format("ffprobe 执行失败: {}", ran->err),
                                      fmt::format("ffprobe execution failed: {}", ran->err)));
    }
    auto parsed = util::parse_json(ran->out);
    if (!parsed)
        return util::fail(process_msg(fmt::format("解析 ffprobe 输出失败: {}", parsed.error()),
                                      fmt::format("Failed to parse ffprobe output: {}", parsed.error())));
    std::uint64_t width = 0, height = 0, video_bitrate = 0, sample_rate = 0, channels = 0, audio_bitrate = 0;
    double fps = 0;
    std::string codec, audio_codec;
    if (auto streams = parsed->find("streams"); streams != parsed->end() && streams->is_array()) {
        for (const auto& stream : *streams) {
            if (!stream.is_object())
                continue;
            const auto type = text_of(stream, "codec_type");
            if (type == "video") {
                width = non_negative(stream, "width");
                height = non_negative(stream, "height");
                codec = text_of(stream, "codec_name");
                const double avg = parse_frame_rate_str(text_of(stream, "avg_frame_rate"));
                const double r = parse_frame_rate_str(text_of(stream, "r_frame_rate"));
                fps = avg > 0 ? avg : r > 0 ? r : 0;
                video_bitrate = unsigned_text(stream.value("bit_rate", Json()), std::numeric_limits<std::uint64_t>::max());
            } else if (type == "audio") {
                audio_codec = text_of(stream, "codec_name");
                sample_rate = unsigned_text(stream.value("sample_rate", Json()), std::numeric_limits<std::uint32_t>::max());
                channels = non_negative(stream, "channels");
                audio_bitrate = unsigned_text(stream.value("bit_rate", Json()), std::numeric_limits<std::uint64_t>::max());
            }
        }
    }
    std::uint64_t duration_ms = 0, bitrate = video_bitrate;
    if (auto format = parsed->find("format"); format != parsed->end() && format->is_object()) {
        const auto duration = text_of(*format, "duration");
        double seconds = 0;
        auto [end, ec] = std::from_chars(duration.data(), duration.data() + duration.size(), seconds);
        if (ec == std::errc() && end == duration.data() + duration.size() && std::isfinite(seconds)) {
            const double ms = seconds * 1000;
            duration_ms = ms <= 0 ? 0
                          : ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                              ? std::numeric_limits<std::uint64_t>::max()
                              : static_cast<std::uint64_t>(ms);
        }
        if (bitrate == 0)
            bitrate = unsigned_text(format->value("bit_rate", Json()), std::numeric_limits<std::uint64_t>::max());
    }
    return full(duration_ms, width, height, std::move(codec), fps, bitrate, std::move(audio_codec), sample_rate, channels,
                audio_bitrate);
}

util::Result<Json> extract_video_metadata(const std::filesystem::path& path) {
    const auto ext = path_extension(path.string());
    if (ext == "mp4" || ext == "mov") {
        auto read = read_mp4_metadata(path);
        if (read) {
            module_log.info("[extract_video_metadata] mp4 parsed: {} duration_ms={}", path.string(),
                            (*read)["durationMs"].get<std::uint64_t>());
            return read;
        }
        module_log.warn("[extract_video_metadata] mp4 parse failed, falling back to ffprobe: {} err={}", path.string(),
                        read.error());
    }
    auto probed = try_ffprobe_metadata(path);
    if (probed) {
        module_log.info("[extract_video_metadata] ffprobe parsed: {} duration_ms={}", path.string(),
                        (*probed)["durationMs"].get<std::uint64_t>());
        return probed;
    }
    module_log.warn("[extract_video_metadata] ffprobe unavailable or failed: {} err={}", path.string(), probed.error());
    module_log.warn("[extract_video_metadata] all parsers unavailable, skipping duration check: {}", path.string());
    return zeros();
}

}  // namespace rudevezivi::publish_to_platform
