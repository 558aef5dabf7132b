// The reader list on the scripted module: records, the two failures, JSON,
// and sessions opened on the module's own slot identifiers.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/ServiceError.h"
#include "card/CardKit.h"
#include "card/CardTestSupport.h"
#include "card/MoicaImpl.h"
#include "card/PCSCDevice.h"

using namespace cardtest;

namespace {

using PCSCDeviceTest = ScriptedCardTest;

// Parser::parse returns a Poco dynamic value, and extract accepts only the exact type held in it.
// Text whose top level is not an array therefore raises an exception, as malformed JSON does, and
// the calling test fails there.
Poco::JSON::Array::Ptr parseList(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Array::Ptr>();
}

TEST_F(PCSCDeviceTest, ListsEveryReaderWithTheCardInIt) {
    // The digit at the end of a script key is a reader's position, counted from 0: card0=0 leaves
    // the first reader without a card, while label1 and serial1 describe the card in the second.
    ScriptedCard::script(
        "slots=2\ncard0=0\ndesc0=Empty Reader\ndesc1=Card Reader\nlabel1=HICOS "
        "CARD\nserial1=TP03000012345678");
    // Position -1 names no reader. That is enough to refresh the list, which covers the readers as
    // a whole.
    MoicaSession session(-1);
    PCSCDevice::ListPtr list = PCSCDevice::refresh_MOICA(session);
    ASSERT_EQ(list->size(), 2u);
    // Compares the pointers, not the readers behind them: the list a refresh returns is the same
    // object that deviceList hands out afterwards.
    EXPECT_EQ(list, PCSCDevice::deviceList());
    const PCSCDevice& empty = *(*list)[0];
    const PCSCDevice& card = *(*list)[1];
    EXPECT_EQ(empty._readerName, "Empty Reader");
    EXPECT_FALSE(empty._isReady);
    EXPECT_EQ(empty._moicaId, "");
    EXPECT_EQ(empty._cardVender, "");
    EXPECT_EQ(empty._slotId, ScriptedCard::SLOT_BASE);
    EXPECT_EQ(card._readerName, "Card Reader");
    EXPECT_TRUE(card._isReady);
    EXPECT_EQ(card._moicaId, "TP03000012345678");
    EXPECT_EQ(card._cardVender, "HICOS CARD");
    EXPECT_EQ(card._slotId, ScriptedCard::SLOT_BASE + 1);

    std::string text = "prefix:";
    // The JSON is added after what the string already holds, so the prefix must survive; substr(7)
    // below skips its seven characters.
    PCSCDevice::listToJson(text);
    ASSERT_EQ(text.rfind("prefix:", 0), 0u);
    Poco::JSON::Array::Ptr json = parseList(text.substr(7));
    ASSERT_EQ(json->size(), 2u);
    const struct {
        const char* readerName;
        const char* isReady;
        const char* moicaId;
    } expected[] = {{"Empty Reader", "false", ""}, {"Card Reader", "true", "TP03000012345678"}};
    for (unsigned i = 0; i < 2; ++i) {
        Poco::JSON::Object::Ptr entry = json->getObject(i);
        EXPECT_EQ(entry->getValue<std::string>("readerName"), expected[i].readerName);
        // getValue converts to the type asked for, so this comparison holds for a JSON boolean as
        // well as for quoted text.
        EXPECT_EQ(entry->getValue<std::string>("isReady"), expected[i].isReady);
        EXPECT_EQ(entry->getValue<std::string>("moicaId"), expected[i].moicaId);
        // Both keys must be present even though they are empty, because getValue throws when a key
        // is missing.
        EXPECT_EQ(entry->getValue<std::string>("cardType"), "");
        EXPECT_EQ(entry->getValue<std::string>("cardATRId"), "");
    }

    // A request names a reader by its position; once it has read the card,
    // its card sessions open on the module's identifier of that reader.
    MoicaSession atSecond(1);
    // Built before the login for its effect on atSecond: reading the card settles which slot the
    // login opens.
    MoicaImpl impl(1, atSecond);
    ASSERT_EQ(atSecond.login("123456"), 0);
    EXPECT_EQ(ScriptedCard::lastOpenSlot(), ScriptedCard::SLOT_BASE + 1);
    atSecond.logout("123456");
}

TEST_F(PCSCDeviceTest, ARequestKeepsTheReaderWhoseCardItRead) {
    ScriptedCard::script("slots=3");
    MoicaSession lister(-1);
    PCSCDevice::ListPtr list = PCSCDevice::refresh_MOICA(lister);
    MoicaSession request(1);
    // With three readers the identifiers run from SLOT_BASE to SLOT_BASE + 2, so the record at
    // position 1 stands for SLOT_BASE + 1.
    MoicaImpl card((*list)[1], 1, request);

    // Another request refreshes meanwhile: the module now lists one more
    // reader in front, so position 1 names another reader. The request's
    // reader keeps its card (a session would refuse another).
    ScriptedCard::script("slots=4\nslotBase=" + std::to_string(ScriptedCard::SLOT_BASE - 1) +
                         "\nserial2=0000000000000001\nlabel2=SCRIPTED CARD 1");
    // The four identifiers now start at SLOT_BASE - 1, so the reader with SLOT_BASE + 1 has moved
    // from position 1 to position 2. That is why the script gives the serial and label of its card
    // under index 2.
    PCSCDevice::ListPtr moved = PCSCDevice::refresh_MOICA(lister);
    // Makes sure that position 1 really changed its meaning; otherwise the slot checks below would
    // pass even for a session that went by position.
    ASSERT_EQ((*moved)[1]->_slotId, ScriptedCard::SLOT_BASE);

    // Both the request's own logins and the card operations stay on the
    // reader it read.
    ASSERT_EQ(request.login("123456"), 0);
    EXPECT_EQ(ScriptedCard::lastOpenSlot(), ScriptedCard::SLOT_BASE + 1);
    // Nested logins share one open card session, so this one is closed first to make sign open its
    // own. The last check then speaks of the slot sign chose.
    request.logout("123456");
    std::string signature;
    card.sign("data", signature, "123456", -1);
    EXPECT_EQ(ScriptedCard::lastOpenSlot(), ScriptedCard::SLOT_BASE + 1);
}

TEST_F(PCSCDeviceTest, RefreshFailures) {
    const struct {
        const char* script;
        const char* code;
        const char* message;  // the kit's own code, where it has one
    } cases[] = {
        {"slots=0", "EM0066", "找不到讀卡機設備"},
        {"slotListRv=0x30", "EM0066", "無任何smartcard讀卡機副程式(PCSC):da000030"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A list from before must not survive a failed refresh.
        ScriptedCard::script("slots=2");
        MoicaSession session(-1);
        // The filled list comes first, so that the empty one checked below can only be the work of
        // the failed refresh. The same session serves both calls, which keeps module loading out
        // of the failure.
        ASSERT_EQ(PCSCDevice::refresh_MOICA(session)->size(), 2u);
        ScriptedCard::script(c.script);
        clearErrors();
        std::string code;
        try {
            PCSCDevice::refresh_MOICA(session);
        } catch (const ServiceError& thrown) {
            // code stays empty when nothing is thrown, so a refresh that wrongly succeeds is
            // caught by the comparison after the handler.
            zavtest::keepErrors(thrown);
            code = thrown.code();
        }
        EXPECT_EQ(code, c.code);
        // The whole error list is compared, so one extra message fails too. A module result of
        // 0x30 shows up as da000030, while an empty reader list is no module error and its message
        // carries no code.
        EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{c.message});
        EXPECT_TRUE(PCSCDevice::deviceList()->empty());
        std::string text;
        EXPECT_EQ(PCSCDevice::listToJson(text), "[]");
    }
}

TEST_F(PCSCDeviceTest, ReaderNamesAreEscapedInJson) {
    // Each name holds something JSON cannot carry as it stands: quotes, a final backslash that
    // would swallow the closing quote, and control characters. The last puts quotes among
    // multi-byte characters. The space after \x01 matters, since a following "c" would be read as
    // another hex digit.
    const std::string names[] = {
        "Reader \"Quoted\" 0",
        "Back\\slash\\",
        "Tab\there and \x01 control",
        "讀卡機 \"甲\"",
    };
    std::string script = "slots=4\n";
    // A line break ends a setting, so a name used here must not contain one.
    for (int i = 0; i < 4; ++i) script += "desc" + std::to_string(i) + "=" + names[i] + "\n";
    ScriptedCard::script(script);
    MoicaSession session(-1);
    PCSCDevice::refresh_MOICA(session);
    std::string text;
    Poco::JSON::Array::Ptr json;
    // On failure the generated JSON is printed, which shows the character that broke the parser.
    ASSERT_NO_THROW(json = parseList(PCSCDevice::listToJson(text))) << text;
    ASSERT_EQ(json->size(), 4u);
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(json->getObject(i)->getValue<std::string>("readerName"), names[i]);
}

TEST_F(PCSCDeviceTest, ARecordTakenBeforeARefreshStaysValid) {
    ScriptedCard::script("slots=1\ndesc0=First\nserial0=AAAA");
    MoicaSession session(-1);
    PCSCDevice::ListPtr before = PCSCDevice::refresh_MOICA(session);
    // Copies the record handle out of the list, so the checks below cover both a single record and
    // the whole old list.
    PCSCDevice::Record record = (*before)[0];
    ScriptedCard::script("slots=3\ndesc0=Second\nserial0=BBBB");
    // Reader 0 gets a new name and serial here, so a refresh that rewrote records in place would
    // show up in the old record.
    PCSCDevice::ListPtr after = PCSCDevice::refresh_MOICA(session);
    EXPECT_EQ(after->size(), 3u);
    EXPECT_EQ((*after)[0]->_readerName, "Second");
    EXPECT_EQ(record->_readerName, "First");
    EXPECT_EQ(record->_moicaId, "AAAA");
    EXPECT_EQ(before->size(), 1u);
}

}  // namespace
