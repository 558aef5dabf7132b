#include "card/ReaderList.h"

#include <cstdio>
#include <mutex>

#include "base/Message.h"
#include "base/ServiceError.h"
#include "base/TextCodec.h"
#include "card/CardAccess.h"
#include "card/CardCache.h"
#include "card/CardKit.h"

ReaderList::ListPtr ReaderList::_current = std::make_shared<const ReaderList::List>();

namespace {

std::mutex& listMutex() {
    static std::mutex lock;
    return lock;
}

constexpr unsigned long MAX_SLOTS = 10;

}  // namespace

ReaderList::ListPtr ReaderList::current() {
    std::lock_guard<std::mutex> guard(listMutex());
    return _current;
}

ReaderList::ListPtr ReaderList::refresh(CardAccess& access) {
    // One refresh reads the module at a time, and never between another
    // request's login and logout.
    CardAccess::CardLock card(access);
    CardKit::Handle& kit = access.kit();

    Message::info("讀取smartcard讀取設備內容");

    CK_SLOT_ID ids[MAX_SLOTS];
    unsigned long count = MAX_SLOTS;
    CardKit::Rc rc = CardKit::GetSlotID(kit, ids, count);
    if (rc != 0) {
        {
            // A failed listing leaves no readers. A successful one replaces
            // the list only when complete, so readers never see it half-built
            // or empty in between.
            std::lock_guard<std::mutex> guard(listMutex());
            _current = std::make_shared<const List>();
        }
        // The kit's code goes with the error; the request learns there is no reader.
        throw ServiceError(
            "EM0066", "找不到讀卡機設備",
            {Message::error("無任何smartcard讀卡機副程式(PCSC):%x", static_cast<unsigned>(rc))});
    }

    // A card pulled and put back (or another one put in) since the last
    // look: what was kept for that reader goes, whatever the card says now.
    const std::string module = kit.path();
    std::vector<CK_SLOT_ID> events;
    CardKit::PollSlotEvents(kit, events);
    for (CK_SLOT_ID id : events) CardCache::drop(module, id);

    auto list = std::make_shared<List>();
    for (unsigned long i = 0; i < count; ++i) {
        auto record = std::make_shared<Reader>();
        CardKit::SlotState state;
        CardKit::GetSlotState(kit, ids[i], state);
        record->readerName = state.description.substr(0, 64);
        record->slotId = ids[i];
        record->hasCard = state.present;
        Message::info("Reader(Slot) %lu\n\tID = [%lu]\n\tDesc = [%s], ready=%x\n", i,
                      static_cast<unsigned long>(ids[i]), record->readerName.c_str(),
                      record->hasCard ? 1u : 0u);
        if (record->hasCard) {
            record->label = state.card.label.substr(0, 32);
            record->serial = state.card.serial.substr(0, 16);
            Message::info("IC card(Token)\n\tLabel = [%s]\n\tSerial Number = [%s]\n", record->label.c_str(),
                          record->serial.c_str());
        }
        // The card the reader holds now decides whether its kept certificates stay.
        CardCache::seen(module, ids[i], record->card());
        list->push_back(std::move(record));
    }
    CardCache::retain(module, std::vector<CK_SLOT_ID>(ids, ids + count));

    ListPtr published = std::move(list);
    {
        std::lock_guard<std::mutex> guard(listMutex());
        _current = published;
    }
    if (published->empty()) {
        Message::raise("EM0066", "找不到讀卡機設備");
    }
    return published;
}

std::string& ReaderList::Reader::toJson(std::string& out) const {
    out += "{";
    out += "\"readerName\":\"";
    TextCodec::jsonEscape(readerName, out);
    out += "\",\n";
    out += "\"isReady\":\"";
    out += hasCard ? "true" : "false";
    out += "\",\n";
    out += "\"cardType\":\"";
    TextCodec::jsonEscape(cardType, out);
    out += "\",\n";
    out += "\"cardATRId\":\"";
    TextCodec::jsonEscape(atr, out);
    out += "\",\n";
    out += "\"moicaId\":\"";
    TextCodec::jsonEscape(serial, out);
    out += "\"";
    out += "}";
    return out;
}

std::string& ReaderList::toJson(const List& list, std::string& out) {
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ",\n";
        list[i]->toJson(text);
    }
    text += "]";
    Message::debug("產生設備清單: \n%s", text.c_str());
    out += text;
    return out;
}

std::string& ReaderList::toJson(std::string& out) {
    ListPtr list = current();
    return toJson(*list, out);
}
