#pragma once

// X's OAuth 2.0 and user endpoints on loopback, for tests of the X sign-in, token refresh and
// post fetching: authorization codes bound to a PKCE challenge, refresh tokens that rotate,
// revocation, the signed-in user and a user's tweets in pages.
#include "fake_http_server.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>

namespace rudevezivi::test_support {

class FakeXApi {
public:
    struct User {
        std::string id = "42000001";
        std::string username = "oauth_alice";
        std::string name = "OAuth Alice";
        std::string profile_image_url = "https://pbs.example/oauth_alice.jpg";
        std::int64_t followers = 321;
    };

    explicit FakeXApi(std::string client_id = "client-e2e", std::string client_secret = "secret-e2e");
    FakeXApi(const FakeXApi&) = delete;
    FakeXApi& operator=(const FakeXApi&) = delete;

    [[nodiscard]] std::string base_url() const { return server_.base_url(); }
    FakeHttpServer& server() { return server_; }

    // The browser step: X issues a code for this challenge and redirect URI (what the user's
    // consent does).
    std::string authorize(const std::string& code_challenge, const std::string& redirect_uri);
    // A refresh token issued as if by an earlier sign-in.
    std::string grant_refresh_token();
    // Every token issued so far stops working.
    void revoke_all();
    // Tweets of the signed-in user (newest first); pages hold `page_size` each.
    void set_tweets(int count, int page_size);

    User user;
    [[nodiscard]] std::set<std::string> revoked() const;
    [[nodiscard]] int refreshes() const;

private:
    net::HttpServerResponse token(const net::HttpServerRequest& request);
    net::HttpServerResponse issue(const std::string& user_id);
    bool valid_access(const net::HttpServerRequest& request) const;

    std::string client_id_, client_secret_;
    mutable std::mutex mutex_;
    struct Grant {
        std::string challenge, redirect_uri;
    };
    std::map<std::string, Grant> codes_;
    std::set<std::string> access_, refresh_, revoked_;
    int issued_ = 0;
    int refreshes_ = 0;
    int tweet_count_ = 0;
    int page_size_ = 10;
    FakeHttpServer server_;
};

}  // namespace rudevezivi::test_support
