#include <Poco/Exception.h>
#include <Poco/SharedLibrary.h>

#include <mutex>
#include <string>

#include "base/Message.h"
#include "base/Platform.h"
#include "formats/XmlStack.h"

namespace {

// Where the module is, beside the executable: the build folder holds both,
// an installed service has it under lib/zavorori beside bin.
const char* const kModuleName = "zav_xml.so";
const char* const kInstalledFolder = "../lib/zavorori/";

const XmlStack* load() {
    const std::string folder = Platform::executableFolder();
    std::string why = "the program's folder is not known";
    // Kept loaded for the life of the process: what it made may be in use
    // anywhere.
    static Poco::SharedLibrary library;
    if (!folder.empty()) {
        for (const std::string& path : {folder + kModuleName, folder + kInstalledFolder + kModuleName}) {
            try {
                library.load(path, Poco::SharedLibrary::SHLIB_GLOBAL);
                auto entry = reinterpret_cast<const XmlStack* (*)()>(library.getSymbol("zav_xml_stack"));
                if (const XmlStack* stack = entry()) return stack;
                why = path + " hands out nothing";
            } catch (const Poco::Exception& e) {
                why = e.displayText();
            }
        }
    }
    Message::warning("Warning: the XML signature module cannot be loaded (%s); XML requests fail",
                     why.c_str());
    return nullptr;
}

}  // namespace

const XmlStack* XmlStack::get() {
    static std::once_flag once;
    static const XmlStack* stack = nullptr;
    std::call_once(once, [] { stack = load(); });
    return stack;
}
