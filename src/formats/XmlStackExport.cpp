/*
 * Exports the linked function table under an unmangled symbol that stays visible.
 */
#include "formats/XmlStack.h"

extern "C" __attribute__((visibility("default"))) const XmlStack* zav_xml_stack() {
    return &linkedXmlStack();
}
