#pragma once

// Small helpers shared by the card tests.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "base/Owned.h"
#include "base/fixtures/TestSupport.h"
#include "card/CardAccess.h"
#include "card/CardSession.h"
#include "card/ReaderList.h"
#include "card/fixtures/SoftHsmCard.h"
#include "pki/PasswordGuard.h"

namespace cardtest {

using zavtest::clearErrors;
using zavtest::lastError;
using zavtest::thrownCode;

// The module's identifier of the reader at `position` of the current reader
// list: what a request binds its card session to once it has read the card.
inline CK_SLOT_ID slotIdAt(int position) {
    return (*ReaderList::current()).at(static_cast<size_t>(position))->slotId;
}

// PKCS#1 v1.5 signature made by OpenSSL with a key held in the host.
inline std::string hostSign(EVP_PKEY* key, const EVP_MD* md, const std::string& data) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        return "";
    std::string sig(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        return "";
    sig.resize(length);
    return sig;
}

inline bool hostVerify(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const std::string& sig) {
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    ERR_clear_error();
    return ok;
}

// Tests on the scripted module. Every test starts with no session object
// alive, so the module settings take effect at the next session, and with
// no wrong PIN counted from an earlier test (each has its own guard).
class ScriptedCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CardAccess::opened(), 0);
        ScriptedCard::select();
        ScriptedCard::script("");
        clearErrors();
    }
    // Where this test's wrong PINs count; none counted before it.
    PasswordGuard guard;
};

// Tests on the SoftHSM cards.
class SoftHsmCardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { SoftHsmCard::instance(); }
    void SetUp() override {
        ASSERT_EQ(CardAccess::opened(), 0);
        hsm().select();
        clearErrors();
    }
    static const SoftHsmCard& hsm() { return SoftHsmCard::instance(); }
    // Where this test's wrong PINs count; none counted before it.
    PasswordGuard guard;
};

}  // namespace cardtest
