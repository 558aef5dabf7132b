#pragma once

// Owning handles for library objects. Every OpenSSL object the service
// creates is held by one of these, so that no path can forget to free it;
// XML toolkit objects that are given back with release() use XmlOwned.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace ossl {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};

// An object freed by `Free`. For the handful of types not named below,
// declare the alias where it is used: Owned<X509_SIG, X509_SIG_free>.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
inline void freeX509StackOnly(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void freeBio(BIO* b) { BIO_free_all(b); }
inline void freeOpensslBytes(unsigned char* p) { OPENSSL_free(p); }
inline void freeOpensslText(char* p) { OPENSSL_free(p); }

using X509Ptr = Owned<X509, X509_free>;
using PkeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BioPtr = Owned<BIO, freeBio>;
using Pkcs12Ptr = Owned<PKCS12, PKCS12_free>;
using StorePtr = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using CmsPtr = Owned<CMS_ContentInfo, CMS_ContentInfo_free>;
using BignumPtr = Owned<BIGNUM, BN_free>;
using X509NamePtr = Owned<X509_NAME, X509_NAME_free>;
using X509ExtensionPtr = Owned<X509_EXTENSION, X509_EXTENSION_free>;
// Bytes and texts that OpenSSL allocated for the caller.
using BytesPtr = Owned<unsigned char, freeOpensslBytes>;
using TextPtr = Owned<char, freeOpensslText>;
// A certificate list that owns its certificates.
using X509StackPtr = Owned<STACK_OF(X509), freeX509Stack>;
// A list whose certificates are lent by another object (CMS_get0_signers):
// only the list is freed.
using X509StackView = Owned<STACK_OF(X509), freeX509StackOnly>;

// A new reference to a certificate (X509_up_ref), owned by the result.
inline X509Ptr share(X509* cert) {
    if (cert) X509_up_ref(cert);
    return X509Ptr(cert);
}

inline PkeyPtr share(EVP_PKEY* key) {
    if (key) EVP_PKEY_up_ref(key);
    return PkeyPtr(key);
}

}  // namespace ossl

namespace xml {

// Xerces and xml-security-c objects that the caller gives back with
// release() (documents, parsers made by the DOM implementation).
template <typename T>
struct Releaser {
    void operator()(T* p) const {
        if (p) p->release();
    }
};
template <typename T>
using XmlOwned = std::unique_ptr<T, Releaser<T>>;

}  // namespace xml
