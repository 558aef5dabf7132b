#pragma once

// What the test PKCS#11 modules share: their settings text and the shape of
// the answers every module gives alike.

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace p11module {

// A blank padded text field, cut to its size.
inline void pad(CK_UTF8CHAR* field, size_t size, const std::string& value) {
    std::memset(field, ' ', size);
    std::memcpy(field, value.data(), std::min(size, value.size()));
}

// "key=value" lines, split at `separator`, into `values` (a later line wins;
// a line without "=" is skipped).
inline void parseSettings(const std::string& text, char separator,
                          std::map<std::string, std::string>& values) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line, separator)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

// C_GetSlotList's answer for the slots `ids`: their count without a list,
// CKR_BUFFER_TOO_SMALL (and the count) when the list is too short.
inline CK_RV slotList(const std::vector<CK_SLOT_ID>& ids, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list && *count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list) std::copy(ids.begin(), ids.end(), list);
    *count = ids.size();
    return CKR_OK;
}

}  // namespace p11module
