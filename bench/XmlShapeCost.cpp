// The CPU cost of verifying XML documents of about 1 MiB of hostile and
// honest shapes: many attributes, many namespace declarations, deep nesting,
// many elements. For each shape the document is signed over the whole
// document when signing accepts it (so verification canonicalises all of
// it and succeeds); when the shape is refused, its bulk is put into a small
// document signed the same way (so verification would have to canonicalise
// all of it before it could fail). Prints the outcome (the code, or "ok")
// and the CPU milliseconds of the verification, the median of a few runs,
// beside the outcome and CPU time of signing the whole document once.
//
//   zav_xml_shapecost [-n RUNS] [-b BYTES] [-s SHAPE NAME PART]

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/CryptoSetup.h"
#include "base/Message.h"
#include "base/Owned.h"
#include "base/ServiceError.h"
#include "formats/XmlSignature.h"
#include "formats/XmlToolkit.h"

namespace {

// This clock counts the CPU time of the calling thread only, so waiting and other processes don't
// show in it. One reading means nothing alone; callers subtract two readings taken on the same
// thread.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Signer {
    ossl::PkeyPtr key;
    ossl::X509Ptr cert;
};

// Makes a fresh RSA key and a certificate for it on each run, so the bench needs no key file. Both
// are owned by the returned Signer, and the calls below only borrow them through get().
Signer makeSigner() {
    Signer signer;
    signer.key.reset(EVP_RSA_gen(2048));
    signer.cert.reset(X509_new());
    X509* cert = signer.cert.get();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("shape bench"), -1, -1, 0);
    // The issuer is the subject itself, since the certificate is signed with its own key below.
    // X509_sign has to come last because it covers the fields set before it.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, signer.key.get());
    X509_sign(cert, signer.key.get(), EVP_sha256());
    return signer;
}

// Turns a refusal into its code, so that a shape that is turned away still gets its row in the
// table. Only ServiceError is caught; another exception passes through to the caller.
std::string code(const std::function<void()>& action) {
    try {
        action();
        return "ok";
    } catch (const ServiceError& e) {
        return e.code();
    }
}

// A shape: the bulk that goes into the document element's start tag, and
// the bulk that goes into its content.
struct Shape {
    const char* name;
    // The argument is the number of bytes wanted. A shape built from a count may ignore it, and
    // the content is then given what the attributes left over.
    std::function<std::string(size_t)> attributes;
    std::function<std::string(size_t)> content;
};

// Appends whole pieces until the text has at least the wanted size, so it may overshoot by part of
// a piece: 10 bytes of "<e/>" give three pieces, 12 bytes. Zero bytes give an empty text. The
// piece gets its index for making distinct names, and must not be empty, or the loop would not
// end.
std::string repeat(size_t bytes, const std::function<std::string(size_t)>& piece) {
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i) text += piece(i);
    return text;
}

std::string none(size_t) { return std::string(); }

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    size_t bytes = 1024 * 1024;
    std::string only;
    // Options are read in pairs of name and value; a last word without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "-n") runs = std::atoi(argv[i + 1]);
        if (arg == "-b") bytes = static_cast<size_t>(std::atol(argv[i + 1]));
        if (arg == "-s") only = argv[i + 1];
    }
    // atoi and atol give 0 for text that is no number, so such a value ends here too.
    if (runs <= 0 || bytes == 0) {
        std::fprintf(stderr, "usage: zav_xml_shapecost [-n RUNS] [-b BYTES] [-s SHAPE NAME PART]\n");
        return 2;
    }
    // The console lines of refused documents go where they cannot mix with the table.
    FILE* table = fdopen(dup(fileno(stdout)), "w");
    // The table has its own duplicate of the descriptor by now, so pointing stdout at /dev/null
    // leaves it writing to the original output. The duplicate must be made first.
    if (!table || !std::freopen("/dev/null", "w", stdout)) return 1;
    CryptoSetup::init();
    XmlToolkit::setUp();
    Signer signer = makeSigner();
    const std::string n = std::to_string(XmlToolkit::kMaxAttributes);

    // Names repeat from element to element but not within one, as XML demands. With two per
    // element, the second element is <e a0="1" a1="1"/>.
    auto attributesOn = [](size_t perElement, size_t bytes) {
        return repeat(bytes, [perElement](size_t i) {
            std::string element = "<e";
            for (size_t a = 0; a < perElement; ++a)
                element += " a" + std::to_string(a) + "=\"" + std::to_string(i) + "\"";
            return element + "/>";
        });
    };
    // Sized by count rather than bytes: every declaration has its own prefix, so all of them stay
    // in scope for the whole content.
    auto inScope = [](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
        return text;
    };
    const std::vector<Shape> shapes = {
        {"attributes, all on one element",
         [](size_t b) { return repeat(b, [](size_t i) { return " a" + std::to_string(i) + "=\"\""; }); },
         none},
        {"attributes, the most per element on every element", none,
         [&](size_t b) { return attributesOn(XmlToolkit::kMaxAttributes, b); }},
        {"namespace declarations, all on one element",
         [](size_t b) {
             return repeat(b, [](size_t i) {
                 return " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
             });
         },
         none},
        {"namespace declarations, one per element", none,
         [](size_t b) {
             // The same prefix is bound to a new URI on each element, and the binding ends with
             // that element, so declarations don't pile up in scope.
             return repeat(b, [](size_t i) { return "<p:e xmlns:p=\"urn:p" + std::to_string(i) + "\"/>"; });
         }},
        {"namespace declarations, the most in scope, many elements below",
         [&](size_t) { return inScope(XmlToolkit::kMaxNamespacesInScope - 1); },
         [](size_t b) { return repeat(b, [](size_t) { return std::string("<e/>"); }); }},
        {"namespace declarations, the most in scope, as many elements below as taken",
         [&](size_t) { return inScope(XmlToolkit::kMaxNamespacesInScope - 1); },
         [](size_t b) {
             // The work reckoned for one element: a fixed 2 plus the weight of each declaration in
             // scope above it.
             size_t each = 2 + XmlToolkit::kNamespaceWeight * (XmlToolkit::kMaxNamespacesInScope - 1);
             // The smaller of what fits into b at 4 bytes an element and 95 percent of what the
             // work bound allows. A quotient of 1000 gives 950 elements, which keeps a margin
             // below the bound.
             size_t count = std::min(b / 4, XmlToolkit::kMaxScopeWork / each * 95 / 100);
             // Each piece is exactly 4 bytes, so count * 4 bytes yield exactly count elements.
             return repeat(count * 4, [](size_t) { return std::string("<e/>"); });
         }},
        {"nesting, as deep as it goes", none,
         [](size_t b) {
             std::string open, close;
             // One level takes 7 bytes, 3 to open and 4 to close, so 70 bytes nest 10 deep.
             for (size_t i = 0; i < b / 7; ++i) open += "<e>", close += "</e>";
             return open + close;
         }},
        {"nesting at the bound, many elements below", none,
         [](size_t b) {
             std::string open, close;
             // Stops eight levels short of the bound, leaving room for the document element and
             // the elements below: a bound of 100 gives 92 levels. Adding to i instead of
             // subtracting from the unsigned bound avoids a wrap if the bound were small.
             for (unsigned i = 0; i + 8 < XmlToolkit::kMaxDepth; ++i) open += "<e>", close += "</e>";
             return open + repeat(b, [](size_t) { return std::string("<e/>"); }) + close;
         }},
        {"nesting at the bound, as many elements below as taken", none,
         [](size_t b) {
             std::string open, close;
             for (unsigned i = 0; i + 8 < XmlToolkit::kMaxDepth; ++i) open += "<e>", close += "</e>";
             // Here an element is charged the full depth bound, slightly more than the depth it
             // really sits at.
             size_t count = std::min(b / 4, XmlToolkit::kMaxScopeWork / XmlToolkit::kMaxDepth * 95 / 100);
             return open + repeat(count * 4, [](size_t) { return std::string("<e/>"); }) + close;
         }},
        {"elements, empty and flat", none,
         [](size_t b) { return repeat(b, [](size_t) { return std::string("<e/>"); }); }},
        {"elements with text, flat", none,
         [](size_t b) { return repeat(b, [](size_t i) { return "<v>" + std::to_string(i) + "</v>"; }); }},
        {"comments and processing instructions", none,
         [](size_t b) { return repeat(b, [](size_t) { return std::string("<!----><?p?>"); }); }},
        {"comments, each in an element of its own", none,
         [](size_t b) { return repeat(b, [](size_t) { return std::string("<c><!----></c>"); }); }},
        {"comments between elements", none,
         [](size_t b) { return repeat(b, [](size_t) { return std::string("<c/><!---->"); }); }},
        {"character references in one text", none,
         [](size_t b) { return repeat(b, [](size_t) { return std::string("&amp;&#x41;"); }); }},
    };

    std::fprintf(
        table,
        "document of about %zu bytes; bounds: %zu attributes per element, %zu namespace declarations "
        "in scope, %u levels, %zu nodes, %zu comments in a row, scope work %zu\n",
        bytes, XmlToolkit::kMaxAttributes, XmlToolkit::kMaxNamespacesInScope, XmlToolkit::kMaxDepth,
        XmlToolkit::kMaxNodes, XmlToolkit::kMaxCommentRun, XmlToolkit::kMaxScopeWork);
    std::fprintf(table, "%-58s %8s %7s %8s | %7s %10s\n", "shape", "bytes", "signing", "cpu ms", "verify",
                 "cpu ms p50");
    for (const Shape& shape : shapes) {
        // Matches any part of the name, case included. Without -s the text is empty, which is
        // found in every name, so all shapes run.
        if (std::string(shape.name).find(only) == std::string::npos) continue;
        const size_t room = bytes - 2048;
        std::string attributes = shape.attributes(room);
        // The attributes can overshoot the room by part of a piece; the test keeps the unsigned
        // subtraction from wrapping and gives the content 0 bytes instead.
        std::string content = shape.content(room > attributes.size() ? room - attributes.size() : 0);
        std::string whole = "<doc" + attributes + ">" + content + "<item Id=\"d\">x</item></doc>";
        std::string document;
        double signStart = cpuMs();
        std::string signing = code([&] {
            XmlSignature::toXMLEnvelopedSign(signer.cert.get(), signer.key.get(), whole, "", "", document);
        });
        double signMs = cpuMs() - signStart;
        if (signing != "ok") {
            // Refused for signing: the bulk goes into a small signed document.
            std::string small;
            XmlSignature::toXMLEnvelopedSign(signer.cert.get(), signer.key.get(),
                                             "<doc><item Id=\"d\">x</item></doc>", "", "", small);
            // The offset just after "<doc", where the ">" of the bare start tag stands. The
            // attributes go in there, and the old ">" is skipped with tag + 1 because a new one is
            // written after them.
            size_t tag = small.find("<doc") + 4;
            document = small.substr(0, tag) + attributes + ">" + content + small.substr(tag + 1);
        }
        std::vector<double> ms;
        std::string outcome;
        for (int r = 0; r < runs; ++r) {
            double start = cpuMs();
            // Every run verifies the same document; the outcome printed is that of the last run.
            outcome = code([&] { XmlSignature::verifyFirst(document); });
            ms.push_back(cpuMs() - start);
        }
        std::sort(ms.begin(), ms.end());
        // With an even number of runs this is the upper of the two middle values: for 4 runs,
        // index 2, the third smallest. The check on runs at the start keeps the list from being
        // empty.
        std::fprintf(table, "%-58s %8zu %7s %8.1f | %7s %10.1f\n", shape.name, document.size(),
                     signing.c_str(), signMs, outcome.c_str(), ms[ms.size() / 2]);
        // Shows each row as soon as its shape is done, since a single shape can take long.
        std::fflush(table);
    }
    std::fclose(table);
    return 0;
}
