// What the service's TLS accepts, asked of the real server by the openssl client.

#include <gtest/gtest.h>

#include "base/fixtures/TestSupport.h"
#include "server/fixtures/TestServer.h"

namespace {

struct Handshake {
    std::string output;
    bool done = false;      // a suite was agreed
    bool refused = false;   // the server answered with an alert (not the client giving up)
};

Handshake handshake(const std::string& options) {
    const std::string command = "echo | timeout 30 openssl s_client -connect 127.0.0.1:" +
                                std::to_string(TestServer::shared().port()) + " " + options + " 2>&1";
    Handshake h;
    h.output = zavtest::output(command);
    h.done = h.output.find("Cipher is (NONE)") == std::string::npos && h.output.find(", Cipher is ") != std::string::npos;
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
        {"static RSA, AES-GCM", "-tls1_2 -cipher AES128-GCM-SHA256@SECLEVEL=0"},
        {"static RSA, CBC", "-tls1_2 -cipher AES256-SHA256@SECLEVEL=0"},
        {"ECDHE with CBC and SHA-1", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0"},
        {"ECDHE with CBC and SHA-384", "-tls1_2 -cipher ECDHE-RSA-AES256-SHA384@SECLEVEL=0"},
        {"finite-field DHE with GCM", "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256@SECLEVEL=0"},
        {"CCM with an 8-byte tag", "-tls1_2 -cipher AES128-CCM8@SECLEVEL=0"},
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
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        {"-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "Cipher is ECDHE-RSA-AES256-GCM-SHA384"},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "Cipher is ECDHE-RSA-CHACHA20-POLY1305"},
        {"-tls1_2", "Cipher is ECDHE-RSA-"},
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
