// The settings files: an edit of one key leaves the rest of the file as it
// was; the doctor's judgement of a certificate's dates.

#include <gtest/gtest.h>

#include <ctime>

#include "base/fixtures/TestSupport.h"
#include "server/Doctor.h"
#include "server/SSLInit.h"
#include "server/SettingsFiles.h"

// The edit works on text alone, so each case is a pair of whole files. An existing entry is
// rewritten in place as one normal line, whatever its indentation or separator; a missing one is
// appended, after a newline if the last line lacks it.
TEST(SettingsFiles, AnEditReplacesTheKeyAndKeepsEveryOtherLine) {
    const std::string key = SettingsFiles::ORIGINS_KEY;
    // A value continued by a backslash goes with all its lines. Two backslashes at the end are one
    // escaped backslash, so the next line, b = 2, is not part of the value and stays. When the key
    // occurs twice, the first is replaced and the second dropped.
    struct Case {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"empty file", "", key + " = V\n"},
        {"no such key", "# mine\nWebSocketServer.port = 9443\n",
         "# mine\nWebSocketServer.port = 9443\n" + key + " = V\n"},
        {"last line without newline", "WebSocketServer.port = 9443",
         "WebSocketServer.port = 9443\n" + key + " = V\n"},
        {"replaced where it was", "a = 1\n" + key + " = old\nb = 2\n", "a = 1\n" + key + " = V\nb = 2\n"},
        {"colon and spaces", "  " + key + ":old\n", key + " = V\n"},
        {"continued value", key + " = https://a.example, \\\n   https://b.example\nb = 2\n",
         key + " = V\nb = 2\n"},
        {"a backslash that ends the value", key + " = x\\\\\nb = 2\n", key + " = V\nb = 2\n"},
        {"twice", key + " = one\nb = 2\n" + key + " = two\n", key + " = V\nb = 2\n"},
        {"commented out", "#" + key + " = old\n! " + key + " = old\n",
         "#" + key + " = old\n! " + key + " = old\n" + key + " = V\n"},
        {"a longer key", key + "Locked = true\n", key + "Locked = true\n" + key + " = V\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SettingsFiles::withValue(c.before, key, "V"), c.after);
    }
}

TEST(Doctor, CertificateDatesAreJudgedWithTheDaysLeft) {
    zavtest::TempDir dir;
    const std::string cert = dir / "cert.pem";
    // A fresh certificate is made on each run, since a stored one would expire some day.
    zavtest::output(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days "
        "100 -keyout " +
        zavtest::shellQuote(dir / "key.pem") + " -out " + zavtest::shellQuote(cert) + " 2>&1");
    const std::string pem = zavtest::output("cat " + zavtest::shellQuote(cert));
    std::time_t ends = 0;
    ASSERT_TRUE(SSLInit::notAfter(pem, ends));
    const std::time_t day = 24 * 3600;
    // The times are counted back from the certificate's own end, so the real clock plays no part.
    // Days left are rounded down: 29 days and one second gives 29 and a warning, one hour gives 0
    // and still a warning, and only after the end does it fail.
    struct Case {
        std::time_t now;
        Doctor::Outcome outcome;
        std::string says;
    } cases[] = {
        {ends - 100 * day, Doctor::Outcome::OK, "is valid until " + SSLInit::day(ends) + " (100 days left)"},
        {ends - 30 * day, Doctor::Outcome::OK, "(30 days left)"},
        {ends - 29 * day - 1, Doctor::Outcome::WARN,
         "(29 days left): the service renews its own 30 days before"},
        {ends - 3600, Doctor::Outcome::WARN, "(0 days left)"},
        {ends + 1, Doctor::Outcome::FAIL, "expired on " + SSLInit::day(ends) + ": restart the service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Doctor::Check check = Doctor::certificate(pem, "X", c.now);
        EXPECT_EQ(static_cast<int>(check.outcome), static_cast<int>(c.outcome)) << check.text;
        EXPECT_NE(check.text.find(c.says), std::string::npos) << check.text;
    }
    // Text that is no certificate is a failed check, not an exception.
    EXPECT_EQ(Doctor::certificate("not a certificate", "X", ends).outcome, Doctor::Outcome::FAIL);
}
