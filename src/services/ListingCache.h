#pragma once

#include <Poco/Dynamic/Var.h>

#include <functional>
#include <memory>
#include <string>

#include "services/Reply.h"

// Listings of the partner file, rendered once per version of it and shared
// by every request that asks while that version stands: sixteen pages
// listing five thousand partners at once make one text, not sixteen, and
// none of them parses it again.
class ListingCache {
public:
    // The listing `kind` of `version` (what Pkcs12File::version hands out for a
    // version of the partner file, or its partner list) in its wire form.
    // The text made last for `kind` is kept while it is of that version;
    // otherwise `make` renders the listing as a JSON value. One request at a
    // time renders a kind: the others wait and share its text. Without a
    // version (a file the request edited) `make` runs for this request
    // alone. What `make` throws leaves here, and nothing is kept.
    static WireJson get(const std::shared_ptr<const void>& version, const std::string& kind,
                        const std::function<Poco::Dynamic::Var()>& make);

    // Listings rendered by this process so far.
    static unsigned long renderCount();
};
