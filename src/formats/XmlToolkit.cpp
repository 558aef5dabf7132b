/*
 * Reads XML text into a Xerces DOM under fixed bounds, and searches, marks, converts and
 * serialises what it holds. parse() runs the process-wide set-up, then drives a BoundedParser
 * whose callbacks count each construct before the base class adds it to the DOM. A callback
 * refuses by throwing Refused straight through the Xerces parser, while parse() turns Xerces' own
 * exceptions into Refused. The other helpers do not run the set-up themselves, so setUp() or
 * parse() has to come first.
 */
#include "formats/XmlToolkit.h"

#include <mutex>
#include <set>
#include <vector>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xsec/enc/XSCrypt/XSCryptCryptoBase64.hpp>
#include <xsec/utils/XSECPlatformUtils.hpp>

using namespace xercesc;

namespace {

const XMLCh kUtf8[] = u"UTF-8";
const XMLCh kXmlNs[] = u"http://www.w3.org/XML/1998/namespace";

// Used while another failure is being reported: a message that cannot be transcoded must not
// replace that failure with a second exception.
std::string text(const XMLCh* message) {
    try {
        return XmlToolkit::utf8(message);
    } catch (...) {
        return "(unreadable toolkit message)";
    }
}

// Not-well-formed input ends the parse at once.
class ThrowingErrorHandler : public ErrorHandler {
public:
    void warning(const SAXParseException&) override {}
    // Xerces would carry on after a recoverable error; throwing here makes it end the parse as a
    // fatal one does.
    void error(const SAXParseException& e) override { refuse(e); }
    void fatalError(const SAXParseException& e) override { refuse(e); }
    void resetErrors() override {}

private:
    [[noreturn]] static void refuse(const SAXParseException& e) {
        throw XmlToolkit::Refused(XmlToolkit::Refused::NotXml,
                                  "line " + std::to_string(e.getLineNumber()) + ", column " +
                                      std::to_string(e.getColumnNumber()) + ": " + text(e.getMessage()));
    }
};

// Nothing outside the text is ever read: no DTD, no schema, no entity.
class RefusingEntityResolver : public XMLEntityResolver {
public:
    // Throws instead of returning null, which would hand the lookup back to Xerces.
    InputSource* resolveEntity(XMLResourceIdentifier*) override {
        throw XmlToolkit::Refused(XmlToolkit::Refused::NotXml, "external resources are not read");
    }
};

[[noreturn]] void overBound(const std::string& what) {
    throw XmlToolkit::Refused(XmlToolkit::Refused::NotXml, what);
}

// Goes by the name as written, colon included: "xmlns" and "xmlns:a" count, "xmlnsa" is an
// ordinary attribute.
bool isNamespaceDeclaration(const XMLCh* qName) {
    return XMLString::equals(qName, u"xmlns") || XMLString::startsWith(qName, u"xmlns:");
}

// Refuses a document type declaration as soon as it is seen, before its
// internal subset (entity declarations) is read, and bounds the nesting,
// the attributes of an element, the namespace declarations in scope and the
// nodes of the document, each as the scanner hands it over and before the
// DOM is built from it.
class BoundedParser : public XercesDOMParser {
public:
    explicit BoundedParser(unsigned maxDepth) : _maxDepth(maxDepth) {}

    void doctypeDecl(const DTDElementDecl&, const XMLCh* const, const XMLCh* const, const bool,
                     const bool) override {
        throw XmlToolkit::Refused(XmlToolkit::Refused::NotXml, "a document type declaration is not accepted");
    }

    void startElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const RefVectorOf<XMLAttr>& attrList, const XMLSize_t attrCount, const bool isEmpty,
                      const bool isRoot) override {
        // _inScope has one entry per open element, so its size plus one is the depth of this
        // element. With a bound of 256, the 257th nested element is refused.
        if (_inScope.size() + 1 > _maxDepth)
            overBound("elements nested deeper than " + std::to_string(_maxDepth));
        if (attrCount > XmlToolkit::kMaxAttributes)
            overBound("more than " + std::to_string(XmlToolkit::kMaxAttributes) +
                      " attributes on an element");
        size_t declared = 0;
        for (XMLSize_t i = 0; i < attrCount; ++i)
            if (isNamespaceDeclaration(attrList.elementAt(i)->getQName())) ++declared;
        // The parent's total plus this element's own declarations. A root with 3 and a child with
        // 2 give 5 at the child, while the child's next sibling starts from 3 again. A prefix
        // declared anew counts again, so the figure may exceed the distinct prefixes.
        size_t inScope = (_inScope.empty() ? 0 : _inScope.back()) + declared;
        if (inScope > XmlToolkit::kMaxNamespacesInScope)
            overBound("more than " + std::to_string(XmlToolkit::kMaxNamespacesInScope) +
                      " namespace declarations in scope");
        countNodes(1 + attrCount);
        // Depth plus weighted namespaces: an element at depth 3 with 4 declarations in scope adds
        // 3 + 5 * 4 = 23. The total is never reduced when elements close, as it bounds the work
        // over the whole document.
        _scopeWork += _inScope.size() + 1 + XmlToolkit::kNamespaceWeight * inScope;
        if (_scopeWork > XmlToolkit::kMaxScopeWork)
            overBound("elements too many for their depth and namespaces in scope");
        _commentRun = 0;
        // An empty element gets no endElement call.
        if (!isEmpty) _inScope.push_back(inScope);
        XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
    }

    void endElement(const XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const elemPrefix) override {
        // Drops this element's total, so that a following sibling builds on the parent's.
        if (!_inScope.empty()) _inScope.pop_back();
        _commentRun = 0;
        // Text after an end tag starts a new node: in "<a>x<b/>y</a>" and "<a>x<b>z</b>y</a>"
        // alike, y is counted separately from x.
        _inText = false;
        XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
    }

    // A text reaches the parser in pieces (at every reference, at buffer
    // ends); the DOM joins the pieces of one run into one node.
    void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override {
        // "a&amp;b" may come in three pieces but counts once; "a", a CDATA section and "c" count
        // as three, since a section is a node of its own and ends the run. The flag is set after
        // countNodes(), which clears it.
        if (!_inText || cdataSection) countNodes(1);
        _inText = !cdataSection;
        XercesDOMParser::docCharacters(chars, length, cdataSection);
    }

    void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length,
                             const bool cdataSection) override {
        // Shares the flag with docCharacters(), so whitespace and text that follow each other
        // count as one node.
        if (!_inText) countNodes(1);
        _inText = true;
        XercesDOMParser::ignorableWhitespace(chars, length, cdataSection);
    }

    void docComment(const XMLCh* const comment) override {
        countComment();
        XercesDOMParser::docComment(comment);
    }

    void docPI(const XMLCh* const target, const XMLCh* const data) override {
        countComment();
        XercesDOMParser::docPI(target, data);
    }

private:
    // Comments and processing instructions share one run. Start and end tags reset it but text
    // does not, so putting a space between comments does not get past the bound.
    void countComment() {
        countNodes(1);
        if (++_commentRun > XmlToolkit::kMaxCommentRun)
            overBound("more than " + std::to_string(XmlToolkit::kMaxCommentRun) +
                      " comments and processing instructions in a row");
    }

    // Whatever is counted ends the current text run; the text callbacks set the flag again
    // afterwards. One call adds at most 257 (an element with 256 attributes), because
    // startElement() checks the attributes first.
    void countNodes(size_t more) {
        _inText = false;
        _nodes += more;
        if (_nodes > XmlToolkit::kMaxNodes)
            overBound("more than " + std::to_string(XmlToolkit::kMaxNodes) + " nodes");
    }

    unsigned _maxDepth;
    // Namespace declarations in scope at each open element.
    std::vector<size_t> _inScope;
    size_t _commentRun = 0;
    // Sum over all elements started so far; it only grows.
    size_t _scopeWork = 0;
    size_t _nodes = 0;
    // True while the last thing handed over was plain text, so that the next piece joins its node.
    bool _inText = false;
};

const XMLCh kXmlnsNs[] = u"http://www.w3.org/2000/xmlns/";

bool isIdName(const XMLCh* local) {
    return XMLString::equals(local, u"Id") || XMLString::equals(local, u"ID") ||
           XMLString::equals(local, u"id");
}

// What an identifier attribute is to this service.
enum class IdKind {
    None,
    Id,        // "Id", "ID", "id" or xml:id: a same-document reference resolves to it
    LookAlike  // a prefixed "Id", "ID" or "id" (wsu:Id, ...): what another reader may take for one
};

// Sorts by namespace first: Id and xml:id give Id, xml:Id gives None, wsu:Id gives LookAlike.
IdKind idKind(const DOMAttr* attr) {
    const XMLCh* ns = attr->getNamespaceURI();
    const XMLCh* local = attr->getLocalName();
    // The DOM has no local name for an attribute created without namespace support.
    if (!local) return IdKind::None;
    if (!ns || !*ns) return isIdName(local) ? IdKind::Id : IdKind::None;
    if (XMLString::equals(ns, kXmlNs)) return XMLString::equals(local, u"id") ? IdKind::Id : IdKind::None;
    // xmlns:id="..." declares a prefix that happens to be called id; without this line it would
    // pass for a look-alike.
    if (XMLString::equals(ns, kXmlnsNs)) return IdKind::None;
    return isIdName(local) ? IdKind::LookAlike : IdKind::None;
}

}  // namespace

DOMImplementation* XmlToolkit::setUp() {
    static std::once_flag once;
    static DOMImplementation* implementation = nullptr;
    // Threads that arrive during the set-up wait for it to finish. If it throws, the flag stays
    // unset and the next call tries again.
    std::call_once(once, [] {
        // Xerces comes first, as xml-security-c is built on it.
        XMLPlatformUtils::Initialize("en_US");
        XSECPlatformUtils::Initialise();
        implementation = DOMImplementationRegistry::getDOMImplementation(u"Core");
    });
    return implementation;
}

xml::XmlOwned<DOMDocument> XmlToolkit::parse(const std::string& text, unsigned maxDepth) {
    // Has to precede the construction of any Xerces object below.
    setUp();
    if (text.size() > kMaxDocumentBytes)
        throw Refused(Refused::NotXml,
                      "document larger than " + std::to_string(kMaxDocumentBytes) + " bytes");
    try {
        BoundedParser parser(maxDepth);
        // The parser keeps plain pointers to the handlers and limits, so they have to live until
        // parse() returns.
        ThrowingErrorHandler errors;
        RefusingEntityResolver entities;
        SecurityManager limits;
        // A second limit behind doctypeDecl(), which already keeps entities from being declared.
        limits.setEntityExpansionLimit(16);
        parser.setErrorHandler(&errors);
        parser.setXMLEntityResolver(&entities);
        parser.setSecurityManager(&limits);
        // idKind() and findElement() compare namespace URIs and local names, which the DOM has
        // only with this on.
        parser.setDoNamespaces(true);
        parser.setValidationScheme(XercesDOMParser::Val_Never);
        parser.setDoSchema(false);
        parser.setLoadSchema(false);
        parser.setLoadExternalDTD(false);
        parser.setSkipDTDValidation(true);
        parser.setDisableDefaultEntityResolution(true);
        parser.setCreateEntityReferenceNodes(false);
        parser.setDoXInclude(false);
        // The last argument leaves the buffer with `text`: the source reads it in place and does
        // not free it.
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), u"request",
                                 false);
        parser.parse(source);
        // Takes the document away from the parser, whose destructor would otherwise release it.
        xml::XmlOwned<DOMDocument> document(parser.adoptDocument());
        if (!document || !document->getDocumentElement())
            throw Refused(Refused::NotXml, "no document element");
        return document;
    } catch (const Refused&) {
        // Refusals from the callbacks and from the check above keep their kind and message.
        throw;
    } catch (const XMLException& e) {
        // The parameter `text` hides the helper of that name, hence the "::".
        throw Refused(Refused::ToolkitError, ::text(e.getMessage()));
    } catch (const DOMException& e) {
        throw Refused(Refused::ToolkitError, ::text(e.getMessage()));
    } catch (const OutOfMemoryException&) {
        // OutOfMemoryException is not derived from XMLException, so it needs its own handler.
        throw Refused(Refused::ToolkitError, "out of memory");
    }
}

bool XmlToolkit::markIds(DOMDocument* document) {
    std::set<std::u16string> seen;
    bool unique = true;
    // Iterative walk: the nesting is bounded, but a worker's stack is not ours to spend.
    std::vector<DOMElement*> pending;
    if (DOMElement* root = document->getDocumentElement()) pending.push_back(root);
    while (!pending.empty()) {
        DOMElement* element = pending.back();
        pending.pop_back();
        DOMNamedNodeMap* attributes = element->getAttributes();
        for (XMLSize_t i = 0; attributes && i < attributes->getLength(); ++i) {
            DOMAttr* attr = static_cast<DOMAttr*>(attributes->item(i));
            IdKind kind = idKind(attr);
            if (kind == IdKind::None) continue;
            // Lets getElementById find the element; look-alikes are left unmarked and only take
            // part in the comparison below.
            if (kind == IdKind::Id) element->setIdAttributeNode(attr, true);
            // Id="a" and wsu:Id="a" clash, even on the same element. The walk goes on after a
            // clash, so the remaining identifiers still get marked.
            if (!seen.insert(attr->getValue()).second) unique = false;
        }
        for (DOMElement* child = element->getLastElementChild(); child;
             child = child->getPreviousElementSibling())
            pending.push_back(child);
    }
    return unique;
}

// The root itself may match, and it may be a document node as well as an element. A null root
// gives null.
DOMElement* XmlToolkit::findElement(DOMNode* root, const XMLCh* ns, const XMLCh* localName) {
    std::vector<DOMNode*> pending;
    if (root) pending.push_back(root);
    while (!pending.empty()) {
        DOMNode* node = pending.back();
        pending.pop_back();
        if (node->getNodeType() == DOMNode::ELEMENT_NODE && XMLString::equals(node->getNamespaceURI(), ns) &&
            XMLString::equals(node->getLocalName(), localName))
            return static_cast<DOMElement*>(node);
        // Pushed last to first, so that the first child is popped next: for A (holding C) and B
        // the order is A, C, B, which is document order.
        for (DOMNode* child = node->getLastChild(); child; child = child->getPreviousSibling())
            if (child->getNodeType() == DOMNode::ELEMENT_NODE) pending.push_back(child);
    }
    return nullptr;
}

std::u16string XmlToolkit::utf16(const std::string& utf8) {
    if (utf8.empty()) return std::u16string();
    try {
        // The length is passed along, so a zero byte inside the text does not cut it short.
        TranscodeFromStr wide(reinterpret_cast<const XMLByte*>(utf8.data()), utf8.size(), "UTF-8");
        return std::u16string(wide.str(), wide.length());
    } catch (const XMLException& e) {
        throw Refused(Refused::ToolkitError, text(e.getMessage()));
    }
}

// Null and empty both give an empty string. Unlike in utf16(), a Xerces exception leaves here
// unconverted.
std::string XmlToolkit::utf8(const XMLCh* wide) {
    if (!wide || !*wide) return std::string();
    TranscodeToStr narrow(wide, "UTF-8");
    return std::string(reinterpret_cast<const char*>(narrow.str()), narrow.length());
}

void XmlToolkit::serialize(DOMImplementation* implementation, DOMDocument* document, std::string& out) {
    xml::XmlOwned<DOMLSSerializer> serializer(
        static_cast<DOMImplementationLS*>(implementation)->createLSSerializer());
    xml::XmlOwned<DOMLSOutput> output(static_cast<DOMImplementationLS*>(implementation)->createLSOutput());
    MemBufFormatTarget target;
    // The output refers to the target without owning it; both live until the bytes are copied out.
    output->setByteStream(&target);
    // Without this the serializer would go by the encoding the document was read in.
    output->setEncoding(kUtf8);
    if (!serializer->write(document, output.get()))
        throw Refused(Refused::ToolkitError, "the document could not be serialised");
    // Reached only after a complete write, so a failure leaves `out` as it was.
    out.append(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
}

xml::XmlText XmlToolkit::base64(const unsigned char* bytes, size_t length) {
    XSCryptCryptoBase64 encoder;
    // Four characters per three bytes, a line break per 76 characters, and the padding.
    std::vector<unsigned char> encoded(length * 2 + 16);
    encoder.encodeInit();
    // encode() may hold back an incomplete group; encodeFinish() writes the remainder and padding
    // right behind what is already there. For 300 bytes that is 400 characters plus line breaks,
    // in a buffer of 616.
    unsigned int used = encoder.encode(bytes, static_cast<unsigned int>(length), encoded.data(),
                                       static_cast<unsigned int>(encoded.size()));
    used += encoder.encodeFinish(encoded.data() + used, static_cast<unsigned int>(encoded.size() - used));
    // Base64 is plain ASCII, so each byte widens to one UTF-16 unit.
    std::u16string wide(encoded.begin(), encoded.begin() + used);
    // Copied with Xerces' allocator, because XmlText frees it with XMLString::release.
    return xml::XmlText(XMLString::replicate(wide.c_str()));
}
