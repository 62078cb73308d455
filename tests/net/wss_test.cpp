#include "fake_http_server.hpp"
#include "net/ws_client.hpp"
#include "temp_home.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <string>

namespace rudevezivi::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

struct Pem {
    std::string certificate;
    std::string key;
};

std::string to_pem(auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed certificate for "localhost".
Pem make_certificate() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return Pem{to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert.get()); }),
               to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// Accepts TLS WebSocket connections and echoes each message once.
asio::awaitable<void> echo_server(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                  std::shared_ptr<asio::ssl::context> tls) {
    constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
    while (true) {
        auto [accept_error, socket] = co_await acceptor->async_accept(as_tuple);
        if (accept_error)
            co_return;
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls);
        if (auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, as_tuple); ec)
            continue;
        if (auto [ec] = co_await ws.async_accept(as_tuple); ec)
            continue;
        beast::flat_buffer buffer;
        if (auto [ec, bytes] = co_await ws.async_read(buffer, as_tuple); ec)
            continue;
        co_await ws.async_write(buffer.data(), as_tuple);
        co_await ws.async_close(websocket::close_code::normal, as_tuple);
    }
}

TEST(WssClientTest, ConnectsOverTlsAndVerifiesTheServer) {
    test_support::TempDir dir;
    const auto pem = make_certificate();
    const auto ca_file = dir.path() / "ca.pem";
    std::ofstream(ca_file) << pem.certificate;

    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain(asio::buffer(pem.certificate));
    tls->use_private_key(asio::buffer(pem.key), asio::ssl::context::pem);
    test_support::IoThreads io{2};
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        io.executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor->local_endpoint().port();
    asio::co_spawn(io.executor(), echo_server(acceptor, tls), asio::detached);
    const auto url = "wss://localhost:" + std::to_string(port) + "/feed";

    auto untrusted = WsClient::connect_blocking(io.executor(), url);
    ASSERT_FALSE(untrusted);
    EXPECT_THAT(untrusted.error(), testing::HasSubstr("TLS handshake"));

    WsClientOptions options;
    options.ca_file = ca_file;
    auto client = WsClient::connect_blocking(io.executor(), url, options);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->send("over tls"));
    auto echoed = (*client)->wait_message(5s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->data, "over tls");
    auto closed = (*client)->wait_closed(5s);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->code, ws_close_normal);
    asio::post(io.executor(), [acceptor] { acceptor->close(); });
}

}  // namespace
}  // namespace rudevezivi::net
