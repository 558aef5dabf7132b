#include "formats/XmlStack.h"

// Programs that link the XML libraries: the table is at hand.
const XmlStack* XmlStack::get() { return &linkedXmlStack(); }
