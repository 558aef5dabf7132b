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
    /** Milliseconds from opening the connection to the answer; 0: no limit. */
    timeout?: number;
}

export interface Settings {
    base: string;
    timeout: number;
    /** Connections open at once (4). */
    maxConnections: number;
}
export declare function configure(options?: Partial<Settings>): Settings;
export declare function stats(options?: { resetPeak?: boolean }): { open: number; peak: number; waiting: number };

/** One answer of the service. */
export interface Result<D = Record<string, unknown>> {
    /** Present when the service put anything into it. */
    data?: D;
    /** Six-character error code, when success is false. */
    error?: string;
    /** The service's texts, oldest first (empty when it sent none). */
    messages: string[];
    success: boolean;
    /** Local time of the answer, e.g. "2017-03-01T14:05:09+08:00". */
    transaction: string;
}

export declare const ERROR_CODES: Readonly<Record<string, { text: string; meaning: string }>>;
export declare function describeError(code: string): string;
export declare function parseResult(text: string): Result;

export declare class ZavororiError extends Error {
    /** A six-character service code, or UNREACHABLE, NOT_IMPLEMENTED, NO_RESULT,
     *  TIMEOUT, TOO_LARGE, BAD_ANSWER. */
    code: string;
    messages: string[];
    result: Result | null;
    path: string;
}
export declare class ServiceError extends ZavororiError {
    result: Result;
    /** English meaning of the code ("" when unknown). */
    meaning: string;
}
/** Not running, certificate not trusted, blocked by the browser, or a site the service's allowed origins leave out. */
export declare class UnreachableError extends ZavororiError {
    url: string;
    hint: string;
}
export declare class NotImplementedError extends ZavororiError {}
export declare class NoResultError extends ZavororiError {}
export declare class TimeoutError extends ZavororiError {}
export declare class RequestTooLargeError extends ZavororiError {
    bytes: number;
}
export declare class BadAnswerError extends ZavororiError {}

export declare function call<D = Record<string, unknown>>(
    path: string,
    request?: object,
    options?: Options,
): Promise<Result<D>>;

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
export interface PartnerCert {
    [member: string]: string;
}
interface Func<F extends string> {
    func: F;
}
interface Verified {
    verifyResult: true;
    /** Subject line of the certificate that verified the signature. */
    singer: string;
    data: string;
}

type Svc<R, D> = (request: R, options?: Options) => Promise<Result<D>>;
type OptionalSvc<R, D> = (request?: R, options?: Options) => Promise<Result<D>>;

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
export declare const smimeEncrypt: Svc<{ slot: number; pin: string; data: string }, { cipherText: string }>;
export declare const smimeDecrypt: Svc<{ slot: number; pin: string; sign?: string; data?: string }, { data: string }>;

export declare const xmlEnvelopingSign: Svc<
    DataRequest & { type: "0" },
    Func<"XML_EnvelopingSign"> & { signature: string; singer: string }
>;
export declare const xmlEnvelopedSign: Svc<
    DataRequest & { type: "0"; refId: string; sigId?: string },
    Func<"XML_EnvelopedSign"> & { signature: string; singer: string }
>;
export declare const xmlVerify: Svc<
    SignedRequest & { type: "0" },
    Func<"XML_Verify"> & { verifyResult: true; data: "Verify Success"; singer: string }
>;

export declare const listTpCert: OptionalSvc<object, Func<"listTpCert"> & { certList: PartnerCert[] }>;
export declare const listTpAuthCert: OptionalSvc<object, Func<"listTpAuthCert"> & { certList: PartnerCert[] }>;
export declare const listAllTpFileCert: OptionalSvc<object, Func<"listAllTpFileCert"> & { certList: PartnerCert[] }>;
export declare const listUserTpCert: Svc<
    { type: KeySource; slot: string | number },
    Func<"listUserTpCert"> & { certList: PartnerCert[] }
>;
export declare const importCert: Svc<
    { type: KeySource; slot: string | number; authCert?: string; confCert?: string },
    Func<"importCert"> & { addAuthCert?: "Success" | "Already Exist"; addConfCert?: "Success" | "Already Exist" }
>;
export declare const delTpCert: Svc<{ type: KeySource; remoteDn: string }, Func<"delTpCert"> & { remove: "true" | "false" }>;
export declare const verifyCert: Svc<{ type: KeySource; remoteDn: string }, Func<"verifyCert"> & { istrust: "true" }>;

export declare const kxLogin: Svc<
    KeyRequest,
    Func<"KX_Login"> & { certInfo: CertInfo; certInfoConf?: CertInfo; certList: PartnerCert[] }
>;
