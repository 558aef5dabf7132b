#include "services/ListingCache.h"

#include <atomic>
#include <map>
#include <mutex>

namespace {

// The text made last for one kind, and the version it is of.
struct Kept {
    std::weak_ptr<const void> version;
    std::shared_ptr<const std::string> text;
    // Held while one request renders this kind.
    std::shared_ptr<std::mutex> rendering = std::make_shared<std::mutex>();
};

std::mutex& keptMutex() {
    static std::mutex lock;
    return lock;
}

// Guarded by keptMutex(). A handful of kinds, one entry each.
std::map<std::string, Kept>& kept() {
    static std::map<std::string, Kept> map;
    return map;
}

std::atomic<unsigned long> renders{0};

bool sameVersion(const std::weak_ptr<const void>& kept, const std::shared_ptr<const void>& version) {
    return !kept.owner_before(version) && !version.owner_before(kept) && !kept.expired();
}

WireJson render(const std::function<Poco::Dynamic::Var()>& make) {
    std::string text;
    Reply::writeJson(make(), text);
    ++renders;
    return WireJson{std::make_shared<const std::string>(std::move(text))};
}

}  // namespace

WireJson ListingCache::get(const std::shared_ptr<const void>& version, const std::string& kind,
                           const std::function<Poco::Dynamic::Var()>& make) {
    if (!version) return render(make);
    std::shared_ptr<std::mutex> rendering;
    {
        std::lock_guard<std::mutex> guard(keptMutex());
        Kept& one = kept()[kind];
        if (one.text && sameVersion(one.version, version)) return WireJson{one.text};
        rendering = one.rendering;
    }
    std::lock_guard<std::mutex> renderer(*rendering);
    {
        // Another request may have rendered it while this one waited.
        std::lock_guard<std::mutex> guard(keptMutex());
        Kept& one = kept()[kind];
        if (one.text && sameVersion(one.version, version)) return WireJson{one.text};
    }
    WireJson made = render(make);
    std::lock_guard<std::mutex> guard(keptMutex());
    Kept& one = kept()[kind];
    one.version = version;
    one.text = made.text;
    return made;
}

unsigned long ListingCache::renderCount() { return renders.load(); }
