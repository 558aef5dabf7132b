#pragma once

#include <string>

// What the configuration says, read once at start and handed to the
// constructors of the objects that need it; nothing changes it afterwards
// (a change of the configuration takes a restart). Empty texts mean the
// defaults of the objects that use them.
struct Settings {
    // KeyStore.folder: the key store folder; empty for "morvessa" in the
    // home folder.
    std::string keyStoreFolder;
    // KeyStore.partnerEdits: whether pages may import into and delete from
    // the partner file ("pages"), or only the administrator ("off").
    bool partnerEditsByPages = true;
    // Card.moduleFolder and Card.moduleName: where the card's PKCS#11 module
    // is looked for.
    std::string cardModuleFolder;
    std::string cardModuleName;
};
