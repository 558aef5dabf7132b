/*
 * Binds the XmlSignature functions into one constant table, built on the first call.
 */
#include "formats/XmlSignature.h"
#include "formats/XmlStack.h"

const XmlStack& linkedXmlStack() {
    static const XmlStack table{&XmlSignature::toXMLEnvelopingSign, &XmlSignature::toXMLEnvelopedSign,
                                &XmlSignature::verifyFirst};
    return table;
}
