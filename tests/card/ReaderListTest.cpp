// The reader list on the scripted module: records, the two failures, JSON,
// and sessions opened on the module's own slot identifiers.

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "base/ServiceError.h"
#include "card/CardKeys.h"
#include "card/CardKit.h"
#include "card/CardTestSupport.h"
#include "card/ReaderList.h"

using namespace cardtest;

namespace {

using ReaderListTest = ScriptedCardTest;

// A parsed value that is not an array makes extract throw instead of returning a null pointer, so
// callers can use the result without a check of their own.
Poco::JSON::Array::Ptr parseList(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Array::Ptr>();
}

TEST_F(ReaderListTest, ListsEveryReaderWithTheCardInIt) {
    // Settings without a trailing digit, such as slots, concern the module as a whole; those with
    // one concern the reader at that position, starting from 0.
    ScriptedCard::script(
        "slots=2\ncard0=0\ndesc0=Empty Reader\ndesc1=Card Reader\nlabel1=HICOS "
        "CARD\nserial1=TP03000012345678");
    CardAccess session(-1);
    ReaderList::ListPtr list = ReaderList::refresh(session);
    ASSERT_EQ(list->size(), 2u);
    // This is pointer equality: current hands out the very list the refresh built, not a copy with
    // equal contents.
    EXPECT_EQ(list, ReaderList::current());
    const ReaderList::Reader& empty = *(*list)[0];
    const ReaderList::Reader& card = *(*list)[1];
    EXPECT_EQ(empty.readerName, "Empty Reader");
    EXPECT_FALSE(empty.hasCard);
    EXPECT_EQ(empty.serial, "");
    EXPECT_EQ(empty.label, "");
    // The module's identifiers count up from SLOT_BASE in list order, so position 0 has SLOT_BASE
    // and position 1 has SLOT_BASE + 1. Position and identifier are separate numbers and must not
    // be mixed up.
    EXPECT_EQ(empty.slotId, ScriptedCard::SLOT_BASE);
    EXPECT_EQ(card.readerName, "Card Reader");
    EXPECT_TRUE(card.hasCard);
    EXPECT_EQ(card.serial, "TP03000012345678");
    EXPECT_EQ(card.label, "HICOS CARD");
    EXPECT_EQ(card.slotId, ScriptedCard::SLOT_BASE + 1);

    std::string text = "prefix:";
    // toJson appends to its argument. Starting from a non-empty string proves that, and the prefix
    // is cut off again before parsing.
    ReaderList::toJson(text);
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
        // The JSON keeps its own key names: hasCard appears as isReady, and serial, two lines
        // below, as moicaId.
        EXPECT_EQ(entry->getValue<std::string>("isReady"), expected[i].isReady);
        EXPECT_EQ(entry->getValue<std::string>("moicaId"), expected[i].moicaId);
        EXPECT_EQ(entry->getValue<std::string>("cardType"), "");
        EXPECT_EQ(entry->getValue<std::string>("cardATRId"), "");
    }

    // A request names a reader by its position; once it has read the card,
    // its card sessions open on the module's identifier of that reader.
    CardAccess atSecond(1);
    // The session is built on atSecond and CardKeys on the session. Locals are destroyed in
    // reverse order, so each one goes before the object it was built on; keep the declarations in
    // this order.
    CardSession second(atSecond, guard);
    CardKeys impl(1, second);
    second.login("123456");
    EXPECT_EQ(ScriptedCard::lastOpenSlot(), ScriptedCard::SLOT_BASE + 1);
}

TEST_F(ReaderListTest, ARequestKeepsTheReaderWhoseCardItRead) {
    ScriptedCard::script("slots=3");
    CardAccess lister(-1);
    ReaderList::ListPtr list = ReaderList::refresh(lister);
    CardAccess request(1);
    auto session = std::make_unique<CardSession>(request, guard);
    // Takes the record from the list read above, along with its position. From here on the
    // identifier SLOT_BASE + 1 matters, and position 1 may come to mean another reader.
    CardKeys card((*list)[1], 1, *session);

    // Another request refreshes meanwhile: the module now lists one more
    // reader in front, so position 1 names another reader. The request's
    // reader keeps its card (a session would refuse another).
    ScriptedCard::script("slots=4\nslotBase=" + std::to_string(ScriptedCard::SLOT_BASE - 1) +
                         "\nserial2=0000000000000001\nlabel2=SCRIPTED CARD 1");
    // Lowering the base by one and adding a reader shifts the old ones back by a place: SLOT_BASE
    // + 1 was at position 1 and is now at position 2, where the script repeats the serial and
    // label of its card.
    ReaderList::ListPtr moved = ReaderList::refresh(lister);
    // Without this shift the test would prove nothing, as position and identifier would still lead
    // to the same reader.
    ASSERT_EQ((*moved)[1]->slotId, ScriptedCard::SLOT_BASE);

    // Both the request's own logins and the card operations stay on the
    // reader it read.
    session->login("123456");
    // A login that looked up position 1 again would have opened SLOT_BASE instead.
    EXPECT_EQ(ScriptedCard::lastOpenSlot(), ScriptedCard::SLOT_BASE + 1);
    // close ends the card session but leaves the CardSession object in place, which card was built
    // on and sign still needs. Do not replace it with a reset of the pointer.
    session->close();
    std::string signature;
    card.sign("data", signature, "123456", CardKit::Hash::CERTIFICATES_OWN);
    EXPECT_EQ(ScriptedCard::lastOpenSlot(), ScriptedCard::SLOT_BASE + 1);
}

TEST_F(ReaderListTest, RefreshFailures) {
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
        CardAccess session(-1);
        // Also shows that the module works before the failure is scripted, so the error below
        // belongs to the second refresh alone.
        ASSERT_EQ(ReaderList::refresh(session)->size(), 2u);
        ScriptedCard::script(c.script);
        // Needed because errorList is compared as a whole below; a message left from earlier would
        // make it differ.
        clearErrors();
        std::string code;
        // Caught by hand because the test needs the exception itself, for its messages as well as
        // its code.
        try {
            ReaderList::refresh(session);
        } catch (const ServiceError& thrown) {
            zavtest::keepErrors(thrown);
            code = thrown.code();
        }
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(zavtest::errorList(), std::vector<std::string>{c.message});
        EXPECT_TRUE(ReaderList::current()->empty());
        std::string text;
        // An empty list still gives a valid JSON array, so a client can parse the answer after a
        // failed refresh.
        EXPECT_EQ(ReaderList::toJson(text), "[]");
    }
}

TEST_F(ReaderListTest, ReaderNamesAreEscapedInJson) {
    // The escapes here are resolved by the C++ compiler, so the module receives a real tab and a
    // real 0x01 byte, which JSON allows inside a string only in escaped form.
    const std::string names[] = {
        "Reader \"Quoted\" 0",
        "Back\\slash\\",
        "Tab\there and \x01 control",
        "讀卡機 \"甲\"",
    };
    std::string script = "slots=4\n";
    for (int i = 0; i < 4; ++i) script += "desc" + std::to_string(i) + "=" + names[i] + "\n";
    ScriptedCard::script(script);
    CardAccess session(-1);
    ReaderList::refresh(session);
    std::string text;
    Poco::JSON::Array::Ptr json;
    // toJson fills text before the parser runs, so the message can show the JSON even when parsing
    // throws.
    ASSERT_NO_THROW(json = parseList(ReaderList::toJson(text))) << text;
    ASSERT_EQ(json->size(), 4u);
    // Parsing undoes the escaping, so getting each name back unchanged shows that nothing was
    // lost, doubled or left out.
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(json->getObject(i)->getValue<std::string>("readerName"), names[i]);
}

TEST_F(ReaderListTest, ARecordTakenBeforeARefreshStaysValid) {
    ScriptedCard::script("slots=1\ndesc0=First\nserial0=AAAA");
    CardAccess session(-1);
    ReaderList::ListPtr before = ReaderList::refresh(session);
    // Held apart from the list, as a request holds the reader it chose while others refresh.
    ReaderList::Record record = (*before)[0];
    ScriptedCard::script("slots=3\ndesc0=Second\nserial0=BBBB");
    // Both the reader count and the data of reader 0 change, so the old list and the old record
    // are each told apart from the new ones.
    ReaderList::ListPtr after = ReaderList::refresh(session);
    EXPECT_EQ(after->size(), 3u);
    EXPECT_EQ((*after)[0]->readerName, "Second");
    EXPECT_EQ(record->readerName, "First");
    EXPECT_EQ(record->serial, "AAAA");
    // The refresh puts a new list in place of the old one and does not resize it, so a holder can
    // go on indexing the list it took.
    EXPECT_EQ(before->size(), 1u);
}

}  // namespace
