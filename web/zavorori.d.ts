// Types of web/zavorori.js, the ZAVorori client for web pages.

/** Key source: "0" the user's PKCS#12 key files, "2" the IC card. */
export type KeySource = "0" | "2";
export declare const KEY_FILE: "0";
export declare const CARD: "2";
/** The largest request message the service reads, in UTF-8 bytes (102400). */
export declare const MAX_REQUEST_BYTES: number;

export interface Options {
    /** The service's address; "wss://localhost:9991" unless configured. */
    base?: string;
    /** Milliseconds from the call to the answer, time waiting for a
     *  connection included; 0: no limit. */
    timeout?: number;
    /** Rejects the call with an AbortedError when it fires (a request already
     *  sent may still be carried out by the service). */
    signal?: AbortSignal;
}

export interface Settings {
    base: string;
    timeout: number;
    /** Connections open at once (4). */
    maxConnections: number;
}
export declare function configure(options?: Partial<Settings>): Settings;
export declare function stats(options?: { resetPeak?: boolean }): { open: number; peak: number; waiting: number };

/** The error codes of the service (ERROR_CODES, and the README's table). */
export type ServiceErrorCode =
    | "EC0001"
    | "EM0004"
    | "EM0005"
    | "EM0006"
    | "EM0008"
    | "EM0009"
    | "EM0010"
    | "EM0011"
    | "EM0012"
    | "EM0014"
    | "EM0015"
    | "EM0016"
    | "EM0019"
    | "EM0020"
    | "EM0022"
    | "EM0023"
    | "EM0025"
    | "EM0029"
    | "EM0031"
    | "EM0043"
    | "EM0044"
    | "EM0056"
    | "EM0060"
    | "EM0063"
    | "EM0064"
    | "EM0065"
    | "EM0066"
    | "EM0067"
    | "EM0068"
    | "EM0069"
    | "EM0070"
    | "EM0071"
    | "EM0072"
    | "EM0073"
    | "EM0074"
    | "EM0075"
    | "EM0076"
    | "EM0077"
    | "EM0078"
    | "EM0079"
    | "EM0081"
    | "EM0082"
    | "EM0083"
    | "EM0084"
    | "EM0085"
    | "EM0086"
    | "EM0087"
    | "EM0088"
    | "EM0089"
    | "EM0090"
    | "EM0091"
    | "EM0092"
    | "EM0093"
    | "EM0094"
    | "EM0095"
    | "EM0096"
    | "ES0003"
    | "ES0007"
    | "ES0008";
/** What went wrong on the page's side of the connection. */
export type ClientErrorCode =
    | "UNREACHABLE"
    | "NOT_IMPLEMENTED"
    | "NO_RESULT"
    | "TIMEOUT"
    | "ABORTED"
    | "TOO_LARGE"
    | "BAD_ANSWER";
export type ErrorCode = ServiceErrorCode | ClientErrorCode;

/** One answer of the service, as parseResult reads it. */
export interface Result<D = Record<string, unknown>> {
    /** Present when the service put anything into it (always after success). */
    data?: D;
    /** Six-character error code, when success is false. */
    error?: ServiceErrorCode;
    /** The service's texts, oldest first (empty when it sent none). */
    messages: string[];
    success: boolean;
    /** Local time of the answer, e.g. "2017-03-01T14:05:09+08:00". */
    transaction: string;
}
/** What a call resolves with: the service said yes, and "data" is there. */
export interface Success<D = Record<string, unknown>> extends Result<D> {
    success: true;
    data: D;
    error?: undefined;
}

export declare const ERROR_CODES: Readonly<Record<ServiceErrorCode, { text: string; meaning: string }>>;
/** English meaning of an error code ("" when unknown). */
export declare function describeError(code: string): string;
export declare function parseResult(text: string): Result;

export declare class ZavororiError extends Error {
    /** A six-character service code, or what went wrong on the page's side. */
    code: ErrorCode | "";
    messages: string[];
    result: Result | null;
    path: string;
}
export declare class ServiceError extends ZavororiError {
    /** "" only when the service named no code. */
    code: ServiceErrorCode | "";
    result: Result;
    /** English meaning of the code ("" when unknown). */
    meaning: string;
    /** After too many wrong passwords ("EM0006"): seconds until the key file is tried again. */
    retryAfter?: number;
}
/** Not running, certificate not trusted, blocked by the browser, or a site the service's allowed origins leave out. */
export declare class UnreachableError extends ZavororiError {
    code: "UNREACHABLE";
    url: string;
    /** "local-network-access" when the browser blocks this site from reaching
     *  local network devices (its "loopback-network" permission is denied). */
    reason: "local-network-access" | "unknown";
    /** What the user can try, in English. */
    hint: string;
}
export declare class NotImplementedError extends ZavororiError {
    code: "NOT_IMPLEMENTED";
}
export declare class NoResultError extends ZavororiError {
    code: "NO_RESULT";
}
export declare class TimeoutError extends ZavororiError {
    code: "TIMEOUT";
}
export declare class AbortedError extends ZavororiError {
    code: "ABORTED";
    /** The reason the signal gave. */
    reason: unknown;
}
export declare class RequestTooLargeError extends ZavororiError {
    code: "TOO_LARGE";
    bytes: number;
}
export declare class BadAnswerError extends ZavororiError {
    code: "BAD_ANSWER";
}

export declare function call<D = Record<string, unknown>>(
    path: string,
    request?: object,
    options?: Options,
): Promise<Success<D>>;

// --- request members ---------------------------------------------------------

/** The key source: a key store user ("0", slot = the user's name) or a card
 *  reader ("2", slot = its position in list({type: "2"})). */
export interface KeyRequest {
    type: KeySource;
    slot: string | number;
    /** Key file password or card PIN. */
    pin: string;
}
export interface DataRequest extends KeyRequest {
    /** The text; its UTF-8 bytes are used exactly as sent. */
    data: string;
}
export interface SignedRequest extends KeyRequest {
    /** The signature or signed text to check. */
    sign: string;
}

/** A certificate description. */
export interface CertInfo {
    cardType?: string;
    serialNumber: string;
    serialNumberHex: string;
    sigAlogName: string;
    issuerCN?: string;
    /** "CN=..., O=..., C=..." */
    issuerRevDN: string;
    notBeforeDate: string;
    notAfterDate: string;
    subjectCN?: string;
    subjectRevDN: string;
    ocsp?: string;
    citizenID?: string;
    companyID?: string;
    /** "1" for a signature certificate, "0" for an encipherment one. */
    usageSignature: string;
    filler: string;
}
export interface Reader {
    readerName: string;
    isReady: "true" | "false";
    cardType: string;
    cardATRId: string;
    moicaId: string;
}
/** A certificate of the partner file (listTpCert, listTpAuthCert). */
export interface PartnerCert {
    /** "CN=..., O=..., C=..." */
    subject: string;
    subjectCn: string;
    /** Serial number in upper-case hexadecimal: the "remoteDn" of verify,
     *  kxEnvelope, delTpCert and verifyCert. */
    serialNo: string;
    /** "2026-01-31 08:00:00 GMT" */
    notBefore: string;
    notAfter: string;
    isCA: "true" | "false";
}
/** A certificate with its usage (listAllTpFileCert, listUserTpCert, kxLogin). */
export interface PartnerCertUsage extends PartnerCert {
    issuer: string;
    issuerCn: string;
    isConf: "true" | "false";
    isAuth: "true" | "false";
    usage: "Signature, Encipherment" | "Signature" | "Encipherment" | "";
}
interface Func<F extends string> {
    func: F;
}
/** Subject line of the signer: "singer" as the service spells it, and "signer" (the same). */
interface Singer {
    singer: string;
    signer: string;
}
interface Verified extends Singer {
    verifyResult: true;
    data: string;
}

type Svc<R, D> = (request: R, options?: Options) => Promise<Success<D>>;
type OptionalSvc<R, D> = (request?: R, options?: Options) => Promise<Success<D>>;

export declare const PATHS: Readonly<Record<string, string>>;

export declare const echo: OptionalSvc<object, Func<"echo"> & { echo: string }>;
export declare const time: OptionalSvc<object, Func<"time"> & { ts: string }>;
export declare const version: OptionalSvc<object, Func<"version"> & { version: string; hiCOS: string }>;

export declare const list: Svc<{ type: KeySource }, Func<"list"> & { deviceList: Array<Reader | { filename: string }> }>;
export declare const cert: Svc<
    { type: KeySource; slot: string | number; pin?: string },
    Func<"cert"> & { certInfo: CertInfo; certPem: string; certInfoConf?: CertInfo }
>;

export declare const sign: Svc<DataRequest, Func<"sign"> & { signature: string; signer: string; certPem?: string }>;
export declare const verify: Svc<
    DataRequest & { sign: string; /** partner certificate serial, upper-case hex */ remoteDn: string },
    Func<"verify"> & Verified
>;
export declare const selfVerify: Svc<DataRequest & { sign: string }, Func<"selfVerify"> & Verified>;
export declare const digest: Svc<
    { data: string; algo: "sha1" | "SHA1" | "sha256" | "SHA256" } | (DataRequest & { algo?: "" | "cert" | "default" }),
    Func<"digest"> & { digest: string; algorithm: string; hashEng: "OPENSSL" | "MOICA" }
>;

export declare const encrypt: Svc<
    { type: "2"; slot: number; data: string },
    { cipherText: string; receiver: string }
>;
export declare const decrypt: Svc<
    { type: "2"; slot: number; pin: string; ciph?: string; sign?: string },
    { data: string; decryptResult: boolean; receiver: string }
>;
export declare const chgPwd: Svc<KeyRequest & { type: "0"; newPin: string }, Func<"chgPwd">>;

export declare const kxP7Sign: Svc<DataRequest, Func<"KX_P7Sign"> & { signature: string; signer: string }>;
export declare const kxP7Verify: Svc<SignedRequest, Func<"KX_P7Verify"> & Verified>;
export declare const kxEnvelope: Svc<
    DataRequest & { remoteDn: string },
    Func<"KX_Envelope"> & { signature: string; sender: string; receiver: string }
>;
export declare const kxDeEnvelope: Svc<
    SignedRequest,
    Func<"KX_DeEnvelope"> & Verified & { sender: string; receiver: string }
>;

export declare const p7Sign: Svc<DataRequest, Func<"P7_Sign"> & { signature: string; signer: string }>;
export declare const p7SignDetach: Svc<DataRequest, Func<"P7_Sign_Detach"> & { signature: string; signer: string }>;
export declare const p7Verify: Svc<SignedRequest, Func<"P7_Verify"> & Verified>;
export declare const p7VerifyDetach: Svc<SignedRequest & { data: string }, Func<"P7_Verify_Detach"> & Verified>;
export declare const smimeSign: Svc<DataRequest, Func<"SMIME_Sign"> & { signature: string; signer: string }>;
export declare const smimeVerify: Svc<SignedRequest, Func<"SMIME_Verify"> & Verified>;
export declare const smimeEncrypt: Svc<{ type: "2"; slot: number; pin: string; data: string }, { cipherText: string }>;
export declare const smimeDecrypt: Svc<{ slot: number; pin: string; sign?: string; data?: string }, { data: string }>;

export declare const xmlEnvelopingSign: Svc<
    DataRequest & { type: "0" },
    Func<"XML_EnvelopingSign"> & Singer & { signature: string }
>;
export declare const xmlEnvelopedSign: Svc<
    DataRequest & { type: "0"; refId: string; sigId?: string },
    Func<"XML_EnvelopedSign"> & Singer & { signature: string }
>;
export declare const xmlVerify: Svc<
    SignedRequest & { type: "0" },
    Func<"XML_Verify"> & Singer & { verifyResult: true; data: "Verify Success" }
>;

export declare const listTpCert: OptionalSvc<object, Func<"listTpCert"> & { certList: PartnerCert[] }>;
export declare const listTpAuthCert: OptionalSvc<object, Func<"listTpAuthCert"> & { certList: PartnerCert[] }>;
export declare const listAllTpFileCert: OptionalSvc<object, Func<"listAllTpFileCert"> & { certList: PartnerCertUsage[] }>;
export declare const listUserTpCert: Svc<
    { type: KeySource; slot: string | number },
    Func<"listUserTpCert"> & { certList: PartnerCertUsage[] }
>;
export declare const importCert: Svc<
    { type: KeySource; slot: string | number; authCert?: string; confCert?: string },
    Func<"importCert"> & { addAuthCert?: "Success" | "Already Exist"; addConfCert?: "Success" | "Already Exist" }
>;
export declare const delTpCert: Svc<{ type: KeySource; remoteDn: string }, Func<"delTpCert"> & { remove: "true" | "false" }>;
export declare const verifyCert: Svc<{ type: KeySource; remoteDn: string }, Func<"verifyCert"> & { istrust: "true" }>;

export declare const kxLogin: Svc<
    KeyRequest,
    Func<"KX_Login"> & { certInfo: CertInfo; certInfoConf?: CertInfo; certList: PartnerCertUsage[] }
>;
