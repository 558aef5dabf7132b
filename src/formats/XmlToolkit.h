#pragma once

// Process-wide set-up of Xerces-C and xml-security-c, and the one way the
// service reads XML from outside: a parser that loads no DTD, resolves no
// entity, follows no URI, and bounds the size and nesting of a document.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <xercesc/util/XMLString.hpp>

#include "base/Owned.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
class DOMElement;
class DOMImplementation;
class DOMNode;
XERCES_CPP_NAMESPACE_END

namespace xml {

// A toolkit (UTF-16) string allocated by Xerces, freed with XMLString::release.
struct TextReleaser {
    void operator()(XMLCh* p) const {
        if (p) xercesc::XMLString::release(&p);
    }
};
using XmlText = std::unique_ptr<XMLCh, TextReleaser>;

}  // namespace xml

class XmlToolkit {
public:
    // Larger documents are refused before they are parsed.
    static constexpr size_t kMaxDocumentBytes = 16u * 1024 * 1024;
    // Deepest element nesting accepted. Well above what signed business
    // documents use, well below what would exhaust a worker's stack in the
    // DOM's recursive copy and release.
    static constexpr unsigned kMaxDepth = 256;
    // Attributes of one element, namespace declarations included. The DOM
    // and the canonicaliser both spend time that grows with the square of
    // an element's attributes.
    static constexpr size_t kMaxAttributes = 256;
    // Namespace declarations in scope at any element: canonicalisation looks
    // at every one of them at every element below.
    static constexpr size_t kMaxNamespacesInScope = 64;
    // Nodes of a document: elements, attributes, texts, comments and
    // processing instructions.
    // Every 1 MiB document of an ordinary shape fits.
    static constexpr size_t kMaxNodes = 300000;
    // Comments and processing instructions in a row (with nothing but text
    // between them): the serializer spends time that grows with the square
    // of such a run.
    static constexpr size_t kMaxCommentRun = 256;
    // Canonicalisation visits, at every element, each of its ancestors and
    // each namespace declaration in scope. The sum over all elements of the
    // element's depth plus five times its namespaces in scope (measured five
    // times as costly) is bounded, which bounds that work.
    static constexpr size_t kMaxScopeWork = 4000000;
    static constexpr size_t kNamespaceWeight = 5;

    // Why a text was not accepted as a document.
    class Refused : public std::runtime_error {
    public:
        enum Kind {
            NotXml,       // not well-formed, empty, over a bound, or with a DOCTYPE
            ToolkitError  // Xerces itself failed (out of memory, transcoding, DOM error)
        };
        Refused(Kind kind, const std::string& reason) : std::runtime_error(reason), _kind(kind) {}
        Kind kind() const { return _kind; }

    private:
        Kind _kind;
    };

    // Initialises Xerces ("en_US") and xml-security-c once per process and
    // returns the DOM implementation for the feature "Core". Thread-safe; the
    // toolkit stays up until the process ends, so no request can ever see it
    // torn down under it.
    static xercesc::DOMImplementation* setUp();

    // Parses `text` with namespaces on and everything that could reach
    // outside the document switched off. A document type declaration is
    // refused outright (so no entity, internal or external, is ever
    // declared); so are texts over kMaxDocumentBytes, elements nested
    // deeper than `maxDepth`, and documents over the attribute, namespace or
    // node bounds, each refused as soon as the parser reaches the excess,
    // before the DOM holds it. Throws Refused.
    static xml::XmlOwned<xercesc::DOMDocument> parse(const std::string& text, unsigned maxDepth = kMaxDepth);

    // Marks every "Id", "ID", "id" and xml:id attribute of the document as
    // an XML ID, the only attributes a same-document reference ("#name")
    // resolves to. Returns false when two identifiers carry the same value,
    // counting those and prefixed look-alikes (wsu:Id, p:id, ...) together:
    // a reference to that value would be ambiguous, to this service or to
    // whoever reads the document after it.
    static bool markIds(xercesc::DOMDocument* document);

    // The first element in document order with this namespace and local name.
    static xercesc::DOMElement* findElement(xercesc::DOMNode* root, const XMLCh* ns, const XMLCh* localName);

    // UTF-8 to the toolkit's UTF-16 and back. Invalid UTF-8 throws Refused
    // (ToolkitError).
    static std::u16string utf16(const std::string& utf8);
    static std::string utf8(const XMLCh* text);

    // The document as UTF-8 with the implementation's LS serializer at its
    // default settings, appended to `out`. A serializer that writes nothing
    // throws Refused (ToolkitError); Xerces' own exceptions pass through.
    static void serialize(xercesc::DOMImplementation* implementation, xercesc::DOMDocument* document,
                          std::string& out);

    // Base64 with the toolkit's own encoder (its line breaks), as UTF-16.
    static xml::XmlText base64(const unsigned char* bytes, size_t length);
};
