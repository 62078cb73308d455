#include "net/http_client.hpp"

#include "util/text.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fcntl.h>

namespace rudevezivi::net {
namespace {

// Children started later must not inherit the connection.
int close_socket_on_exec(void*, curl_socket_t fd, curlsocktype) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Host part of a URL, for error texts that must not carry the query (it may hold a signature).
std::string host_of(const std::string& url) {
    auto rest = std::string_view(url);
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    return std::string(rest);
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// State of one transfer, reached from curl's callbacks.
struct Transfer {
    HttpResponse response;
    const BodyChunkHandler* on_chunk = nullptr;
    const ResponseHeadHandler* on_head = nullptr;
    const CancelCheck* cancel = nullptr;
    std::size_t max_body = 0;
    bool head_delivered = false;
    bool stopped_by_receiver = false;
    bool cancelled = false;
    bool too_large = false;
    std::string callback_error;

    void deliver_head() {
        if (head_delivered)
            return;
        head_delivered = true;
        if (on_head && *on_head)
            (*on_head)(response.status, response.headers);
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) or redirect response came before; start over.
        transfer.response.headers = {};
        const auto space = line.find(' ');
        transfer.response.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return size * count;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    transfer.response.headers.add(std::string(line.substr(0, colon)), std::string(value));
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer.deliver_head();
    const bool streamed = transfer.on_chunk && *transfer.on_chunk && transfer.response.ok();
    if (streamed) {
        if (!(*transfer.on_chunk)(std::string_view(data, bytes))) {
            transfer.stopped_by_receiver = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }
    if (transfer.max_body != 0 && transfer.response.body.size() + bytes > transfer.max_body) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.response.body.append(data, bytes);
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.cancel && *transfer.cancel && (*transfer.cancel)()) {
        transfer.cancelled = true;
        return 1;
    }
    return 0;
}

}  // namespace

std::string effective_no_proxy() {
    std::string list = env_or_empty("no_proxy");
    if (list.empty())
        list = env_or_empty("NO_PROXY");
    if (list == "*")
        return list;
    if (!list.empty())
        list += ",";
    return list + "localhost,127.0.0.1,::1";
}

struct HttpClient::Impl {
    HttpClientOptions options;
    std::mutex mutex;
    std::vector<Easy> idle;  // finished handles keep their connections for reuse

    Easy take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                Easy handle = std::move(idle.back());
                idle.pop_back();
                curl_easy_reset(handle.get());
                return handle;
            }
        }
        return Easy(curl_easy_init());
    }

    void give_back(Easy handle) {
        std::lock_guard lock(mutex);
        if (idle.size() < 16)
            idle.push_back(std::move(handle));
    }

    util::Result<HttpResponse> perform(const HttpRequest& request, const BodyChunkHandler* on_chunk,
                                       const CancelCheck& cancel, const ResponseHeadHandler* on_head);
};

util::Result<HttpResponse> HttpClient::Impl::perform(const HttpRequest& request, const BodyChunkHandler* on_chunk,
                                                     const CancelCheck& cancel, const ResponseHeadHandler* on_head) {
    const std::string host = host_of(request.url);
    if (cancel && cancel())
        return util::fail(std::string(http_cancelled_error));
    Easy handle = take();
    if (!handle)
        return util::fail(fmt::format("HTTP request to {} failed: could not create a transfer", host));
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.on_chunk = on_chunk;
    transfer.on_head = on_head;
    transfer.cancel = &cancel;
    transfer.max_body = request.max_response_bytes;

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &close_socket_on_exec);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.stall_timeout.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>((request.stall_timeout.count() + 999) / 1000)));
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify_tls ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify_tls ? 2L : 0L);
    if (options.ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file->c_str());

    // Setting NOPROXY replaces curl's reading of no_proxy, so the environment's list is merged in.
    const std::string no_proxy = effective_no_proxy();
    if (request.proxy) {
        curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy->c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, request.proxy->empty() ? "*" : no_proxy.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    }

    const std::string method = request.method.empty() ? std::string("GET") : util::to_upper_ascii(request.method);
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || !request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        if (method != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Slist headers;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        has_content_type = has_content_type || iequals(name, "Content-Type");
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (!appended)
            return util::fail(fmt::format("HTTP request to {} failed: out of memory", host));
        headers.release();
        headers.reset(appended);
    }
    if (!has_content_type && !request.body.empty()) {
        // curl would otherwise label the body as a form.
        curl_slist* appended = curl_slist_append(headers.get(), "Content-Type: application/octet-stream");
        headers.release();
        headers.reset(appended);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    char* effective_url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK && effective_url)
        transfer.response.effective_url = effective_url;
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
        transfer.response.status = static_cast<int>(status);
    // Drop the references to this call's header list and buffers before the handle is reused.
    curl_easy_reset(curl);
    give_back(std::move(handle));

    if (transfer.cancelled)
        return util::fail(std::string(http_cancelled_error));
    if (transfer.stopped_by_receiver)
        return std::move(transfer.response);
    if (transfer.too_large)
        return util::fail(fmt::format("HTTP response from {} is larger than {} bytes", host, request.max_response_bytes));
    if (code != CURLE_OK) {
        const std::string reason = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
        if (code == CURLE_OPERATION_TIMEDOUT)
            return util::fail(fmt::format("HTTP request to {} timed out: {}", host, reason));
        return util::fail(fmt::format("HTTP request to {} failed: {}", host, reason));
    }
    transfer.deliver_head();
    return std::move(transfer.response);
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = std::move(options);
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

util::Result<HttpResponse> HttpClient::send(const HttpRequest& request, const CancelCheck& cancel) const {
    return impl_->perform(request, nullptr, cancel, nullptr);
}

util::Result<HttpResponse> HttpClient::stream(const HttpRequest& request, const BodyChunkHandler& on_chunk,
                                              const CancelCheck& cancel, const ResponseHeadHandler& on_head) const {
    return impl_->perform(request, &on_chunk, cancel, &on_head);
}

}  // namespace rudevezivi::net
