// What the service's TLS accepts, asked of the real server by the openssl client.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/fixtures/TestSupport.h"
#include "server/fixtures/ServiceProcess.h"
#include "server/fixtures/TestServer.h"

namespace {

struct Handshake {
    std::string output;
    bool done = false;     // a suite was agreed
    bool refused = false;  // the server answered with an alert (not the client giving up)
};

// What the openssl client says of a connection on which it sends `input`;
// it reads until the server closes the connection when `untilClosed`.
Handshake handshake(const std::string& options, unsigned short port = TestServer::shared().port(),
                    const std::string& input = "", bool untilClosed = false) {
    const std::string command = "printf '" + input +
                                "' | timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " " + options + (untilClosed ? " -ign_eof" : "") + " 2>&1";
    Handshake h;
    h.output = zavtest::output(command);
    h.done = h.output.find("Cipher is (NONE)") == std::string::npos &&
             h.output.find(", Cipher is ") != std::string::npos;
    h.refused = h.output.find(" alert ") != std::string::npos;
    return h;
}

}  // namespace

TEST(Tls, OldProtocolsAndSuitesWithoutForwardSecrecyOrAeadAreRefused) {
    // @SECLEVEL=0 lets this client offer what the system's defaults would
    // not, so that the refusal seen is the server's.
    struct Case {
        const char* label;
        const char* options;
    } cases[] = {
        {"TLS 1.1", "-tls1_1 -cipher DEFAULT@SECLEVEL=0"},
        {"TLS 1.0", "-tls1 -cipher DEFAULT@SECLEVEL=0"},
        {"ECDHE with CBC and SHA-1", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA@SECLEVEL=0"},
        {"ECDHE with CBC and SHA-384", "-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA384@SECLEVEL=0"},
        {"CCM with an 8-byte tag", "-tls1_2 -cipher ECDHE-ECDSA-AES128-CCM8@SECLEVEL=0"},
        {"TLS 1.3 with CCM", "-tls1_3 -ciphersuites TLS_AES_128_CCM_8_SHA256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Handshake h = handshake(c.options);
        EXPECT_FALSE(h.done) << h.output;
        EXPECT_TRUE(h.refused) << h.output;
    }
}

TEST(Tls, EcdheWithAeadAndTls13AreAgreed) {
    struct Case {
        const char* options;
        const char* agreed;
    } cases[] = {
        {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", "Cipher is ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "Cipher is ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", "Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"-tls1_2", "Cipher is ECDHE-ECDSA-"},
        {"-tls1_3", "New, TLSv1.3, Cipher is TLS_"},
        {"", "New, TLSv1.3, Cipher is TLS_"},  // a client's default: the newest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Handshake h = handshake(c.options);
        EXPECT_TRUE(h.done) << h.output;
        EXPECT_NE(h.output.find(c.agreed), std::string::npos) << h.output;
    }
}

TEST(Tls, AnIdentityStoredWithAnRsaKeyIsKeptAndServed) {
    // What a user who installed an earlier version has in the identity folder
    // (with more than the 30 days left before which the service renews it).
    ServiceProcess service({{"SSLInit.sslCert", ""}, {"SSLInit.sslKey", ""}});
    const std::string folder = service.home() + "/.config/zavorori";
    ASSERT_EQ(zavtest::run("mkdir -p " + zavtest::shellQuote(folder) +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 400"
                           " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                           zavtest::shellQuote(folder + "/localhost-key.pem") + " -out " +
                           zavtest::shellQuote(folder + "/localhost-cert.pem") + " 2>/dev/null"),
              0);
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const std::string cert = read(folder + "/localhost-cert.pem");
    const std::string key = read(folder + "/localhost-key.pem");
    ASSERT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
    ASSERT_TRUE(service.start()) << service.output();

    for (const char* options : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(options);
        Handshake h = handshake(options, service.port());
        EXPECT_TRUE(h.done) << h.output;
        EXPECT_NE(h.output.find("Server public key is 2048 bit"), std::string::npos) << h.output;
        EXPECT_NE(h.output.find(cert), std::string::npos) << h.output;
    }
    EXPECT_NE(handshake("-tls1_2", service.port()).output.find("Cipher is ECDHE-RSA-AES"), std::string::npos);
    // The suites an RSA key would also allow are refused as with any key.
    struct Case {
        const char* label;
        const char* options;
    } refused[] = {
        {"static RSA, AES-GCM", "-tls1_2 -cipher AES128-GCM-SHA256@SECLEVEL=0"},
        {"static RSA, CBC", "-tls1_2 -cipher AES256-SHA256@SECLEVEL=0"},
        {"ECDHE with CBC and SHA-1", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0"},
        {"finite-field DHE with GCM", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        Handshake h = handshake(c.options, service.port());
        EXPECT_FALSE(h.done) << h.output;
        EXPECT_TRUE(h.refused) << h.output;
    }
    EXPECT_EQ(read(folder + "/localhost-cert.pem"), cert);
    EXPECT_EQ(read(folder + "/localhost-key.pem"), key);
}

TEST(Tls, KeyExchangeTakesX25519ThenP256ThenP384) {
    struct Case {
        const char* options;
        const char* agreed;  // nullptr: no handshake
    } cases[] = {
        // a client that lists X448 first still gets X25519
        {"-tls1_2 -groups X448:X25519:P-256", "Server Temp Key: X25519"},
        {"-tls1_3 -groups X448:X25519", "Server Temp Key: X25519"},
        {"-tls1_2 -groups P-521:P-384:P-256", "Server Temp Key: ECDH, prime256v1"},
        {"-tls1_3 -groups P-521:P-384", "Server Temp Key: ECDH, secp384r1"},
        {"-tls1_3", "Server Temp Key: X25519"},  // a client's default
        {"-tls1_2 -groups X448:P-521", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Handshake h = handshake(c.options);
        EXPECT_EQ(h.done, c.agreed != nullptr) << h.output;
        if (c.agreed) {
            EXPECT_NE(h.output.find(c.agreed), std::string::npos) << h.output;
        }
    }
}

TEST(Tls, OneSessionTicketPerHandshake) {
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        SCOPED_TRACE(version);
        // The tickets come after the handshake: the client reads on until the
        // server has answered a request and closed the connection.
        Handshake h = handshake(std::string(version) + " -msg", TestServer::shared().port(),
                                "GET / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n", true);
        ASSERT_TRUE(h.done) << h.output;
        size_t tickets = 0;
        for (size_t at = h.output.find("NewSessionTicket"); at != std::string::npos;
             at = h.output.find("NewSessionTicket", at + 1))
            ++tickets;
        EXPECT_EQ(tickets, 1u) << h.output;
    }
}
