#pragma once

struct Call;

// Every path the service answers, in the order of the route table, with the
// function that serves it. The functions are declared and the route table
// is built from this one list, so a new service is one line here plus its
// function in a subsystem file.
//
//   SERVICE(path, function)      the first (or only) path of a function
//   ALSO(path, function, flag)   a further path of the same function; the
//                                bool member `flag` of the Call is set
//                                before the call
//
// A path that is not listed is answered "Service not implemented:".
#define ZAV_SERVICES(SERVICE, ALSO)                              \
    SERVICE("/ws/echo", doEchoService)                           \
    SERVICE("/ws/list", doListService)                           \
    SERVICE("/ws/time", doTimeService)                           \
    SERVICE("/ws/cert", doCertService)                           \
    SERVICE("/ws/sign", doSignService)                           \
    SERVICE("/ws/verify", doVerifyService)                       \
    SERVICE("/ws/selfVerify", doSelfVerifyService)               \
    SERVICE("/ws/encrypt", doEncryptService)                     \
    SERVICE("/ws/decrypt", doDecryptService)                     \
    SERVICE("/ws/digest", doHashService)                         \
    SERVICE("/ws/KX_P7Sign", doKXP7SignService)                  \
    SERVICE("/ws/KX_P7Verify", doKXP7VerifyService)              \
    SERVICE("/ws/KX_Envelope", doKXEnvelopeService)              \
    SERVICE("/ws/KX_DeEnvelope", doKXDeEnvelopeService)          \
    SERVICE("/ws/P7_Sign", doP7SignService)                      \
    ALSO("/ws/P7_Sign_Detach", doP7SignService, detached)        \
    SERVICE("/ws/P7_Verify", doP7VerifyService)                  \
    ALSO("/ws/P7_Verify_Detach", doP7VerifyService, detached)    \
    ALSO("/ws/SMIME_Sign", doP7SignService, smime)               \
    ALSO("/ws/SMIME_Verify", doP7VerifyService, smime)           \
    SERVICE("/ws/SMIME_Encrypt", doSmimeEncryptService)          \
    SERVICE("/ws/SMIME_Decrypt", doSmimeDecryptService)          \
    SERVICE("/ws/XML_EnvelopingSign", doXMLEnvelopingSign)       \
    SERVICE("/ws/XML_EnvelopedSign", doXMLEnvelopedSign)         \
    SERVICE("/ws/XML_Verify", doXMLVerify)                       \
    SERVICE("/ws/version", doVersionService)                     \
    SERVICE("/ws/listTpCert", doListTpCertService)               \
    SERVICE("/ws/listTpAuthCert", doListTpAuthCertService)       \
    SERVICE("/ws/importCert", doImportCertService)               \
    SERVICE("/ws/listAllTpFileCert", doListAllTpFileCertService) \
    SERVICE("/ws/listUserTpCert", doListUserTpCertService)       \
    SERVICE("/ws/delTpCert", doDeleteTpCertService)              \
    SERVICE("/ws/verifyCert", doVerifyCertService)               \
    SERVICE("/ws/KX_Login", doLoginService)                      \
    SERVICE("/ws/chgPwd", doChangePwdService)

#define ZAV_DECLARE_SERVICE(path, function) void function(Call& call);
#define ZAV_SKIP_PATH(path, function, flag)
ZAV_SERVICES(ZAV_DECLARE_SERVICE, ZAV_SKIP_PATH)
#undef ZAV_DECLARE_SERVICE
#undef ZAV_SKIP_PATH
