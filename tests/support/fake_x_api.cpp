#include "fake_x_api.hpp"

#include "net/http_headers.hpp"
#include "util/crypto.hpp"

#include <fmt/format.h>

namespace rudevezivi::test_support {
namespace {

std::map<std::string, std::string> form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= body.size()) {
        auto end = body.find('&', start);
        auto pair = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto eq = pair.find('=');
        if (!pair.empty())
            out[net::percent_decode(pair.substr(0, eq), true)] =
                eq == std::string::npos ? "" : net::percent_decode(pair.substr(eq + 1), true);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

net::HttpServerResponse error(int status, const char* code) {
    return net::json_response(status, util::Json{{"error", code}, {"error_description", code}});
}

}  // namespace

FakeXApi::FakeXApi(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
    server_.on("POST", "/2/oauth2/token", [this](net::HttpServerRequest& r) { return token(r); });
    server_.on("POST", "/2/oauth2/revoke", [this](net::HttpServerRequest& r) {
        auto fields = form(r.body);
        std::lock_guard lock(mutex_);
        revoked_.insert(fields["token"]);
        return net::json_response(200, util::Json{{"revoked", true}});
    });
    server_.on("GET", "/2/users/me", [this](net::HttpServerRequest& r) {
        if (!valid_access(r))
            return error(401, "Unauthorized");
        std::lock_guard lock(mutex_);
        return net::json_response(
            200, util::Json{{"data",
                             {{"id", user.id},
                              {"username", user.username},
                              {"name", user.name},
                              {"profile_image_url", user.profile_image_url},
                              {"public_metrics",
                               {{"followers_count", user.followers},
                                {"following_count", 12},
                                {"tweet_count", 34},
                                {"listed_count", 5}}}}}});
    });
    server_.on("GET", "/2/users/:id/tweets", [this](net::HttpServerRequest& r) {
        if (!valid_access(r))
            return error(401, "Unauthorized");
        std::lock_guard lock(mutex_);
        int from = 0;
        if (auto token = net::find_query_param(r.query, "pagination_token"); token && !token->empty())
            from = std::stoi(*token);
        util::Json data = util::Json::array();
        for (int i = from; i < tweet_count_ && i < from + page_size_; ++i)
            data.push_back({{"id", std::to_string(9000 + tweet_count_ - i)}, {"text", fmt::format("post {}", i)}});
        util::Json meta{{"result_count", data.size()}};
        if (from + page_size_ < tweet_count_)
            meta["next_token"] = std::to_string(from + page_size_);
        return net::json_response(200, util::Json{{"data", data}, {"meta", meta}});
    });
}

std::string FakeXApi::authorize(const std::string& code_challenge, const std::string& redirect_uri) {
    std::lock_guard lock(mutex_);
    auto code = fmt::format("code-{}", codes_.size() + 1);
    codes_[code] = Grant{code_challenge, redirect_uri};
    return code;
}

std::string FakeXApi::grant_refresh_token() {
    std::lock_guard lock(mutex_);
    auto refresh = fmt::format("refresh-granted-{}", ++issued_);
    refresh_.insert(refresh);
    return refresh;
}

void FakeXApi::revoke_all() {
    std::lock_guard lock(mutex_);
    revoked_.insert(access_.begin(), access_.end());
    revoked_.insert(refresh_.begin(), refresh_.end());
}

void FakeXApi::set_tweets(int count, int page_size) {
    std::lock_guard lock(mutex_);
    tweet_count_ = count;
    page_size_ = page_size;
}

std::set<std::string> FakeXApi::revoked() const {
    std::lock_guard lock(mutex_);
    return revoked_;
}

int FakeXApi::refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
}

bool FakeXApi::valid_access(const net::HttpServerRequest& request) const {
    const std::string header(request.headers.get("Authorization").value_or(""));
    if (!header.starts_with("Bearer "))
        return false;
    auto token = header.substr(7);
    std::lock_guard lock(mutex_);
    return access_.contains(token) && !revoked_.contains(token);
}

net::HttpServerResponse FakeXApi::issue(const std::string& user_id) {
    ++issued_;
    auto access = fmt::format("access-{}-{}", user_id, issued_);
    auto refresh = fmt::format("refresh-{}-{}", user_id, issued_);
    access_.insert(access);
    refresh_.insert(refresh);
    return net::json_response(200, util::Json{{"token_type", "bearer"},
                                              {"expires_in", 7200},
                                              {"access_token", access},
                                              {"refresh_token", refresh},
                                              {"scope", "tweet.read users.read offline.access"}});
}

net::HttpServerResponse FakeXApi::token(const net::HttpServerRequest& request) {
    auto fields = form(request.body);
    std::lock_guard lock(mutex_);
    if (fields["client_id"] != client_id_ || fields["client_secret"] != client_secret_)
        return error(401, "unauthorized_client");
    if (fields["grant_type"] == "authorization_code") {
        auto it = codes_.find(fields["code"]);
        if (it == codes_.end() || it->second.redirect_uri != fields["redirect_uri"])
            return error(400, "invalid_grant");
        auto digest = util::sha256(fields["code_verifier"]);
        auto challenge = digest ? util::base64url_encode(*digest) : std::string();
        while (challenge.ends_with('='))
            challenge.pop_back();
        if (challenge != it->second.challenge)
            return error(400, "invalid_grant");
        codes_.erase(it);  // one use
        return issue(user.id);
    }
    if (fields["grant_type"] == "refresh_token") {
        const auto& old = fields["refresh_token"];
        if (!refresh_.contains(old) || revoked_.contains(old))
            return error(400, "invalid_grant");
        // Rotation: the old refresh token is spent.
        refresh_.erase(old);
        ++refreshes_;
        return issue(user.id);
    }
    return error(400, "unsupported_grant_type");
}

}  // namespace rudevezivi::test_support
