// ZAVorori client for web pages: one function per service of the local
// signing service, over secure WebSockets. An ES module with no dependencies.
//
//   import * as zav from "./zavorori.js";
//   const users = await zav.list({ type: zav.KEY_FILE });          // deviceList
//   const r = await zav.sign({ type: zav.KEY_FILE, slot: "alice", pin, data: "text" });
//   console.log(r.data.signature, r.data.signer);
//
// Every function takes (request, options): options.timeout (milliseconds
// from the call, time waiting for a connection included), options.signal (an
// AbortSignal) and options.base. It returns a Promise of the service's result
// object with "success" true, "data" an object (empty when the service sent
// none; "signer" beside the wire's "singer") and "messages" an array. It
// rejects with a ZavororiError:
//   ServiceError       the service answered with "success" false ("code" is
//                      its six-character error code, "messages" its texts,
//                      "result" the whole answer, "meaning" an English text,
//                      "retryAfter" the seconds to wait after too many wrong
//                      passwords)
//   UnreachableError   no connection: the service is not running, its
//                      certificate is not trusted, or the browser blocked
//                      the page (Local Network Access); "reason" is
//                      "local-network-access" when the browser says it
//                      blocks this site, else "unknown" (browsers do not
//                      tell the other cases apart)
//   NotImplementedError  this version of the service has no such service
//   NoResultError      the connection closed without an answer (the service
//                      sends none for a message that is not a JSON object)
//   TimeoutError       no answer within the time allowed
//   AbortedError       the caller's AbortSignal fired ("reason" is its reason);
//                      a request already sent may still be carried out
//   RequestTooLargeError  the message is over the service's 100 KB limit
//
// The service takes one request per connection; a page that sends many at
// once is queued here so that only a few connections are open at a time
// (Chromium delays WebSocket opening once several are pending).

/** Key source "type": the PKCS#12 key files of the key store folder. */
export const KEY_FILE = "0";
/** Key source "type": the IC card in a reader. */
export const CARD = "2";

/** The largest request message the service reads, in UTF-8 bytes. */
export const MAX_REQUEST_BYTES = 102400;

const NOT_IMPLEMENTED = "Service not implemented:";

const settings = {
    base: "wss://localhost:9991",
    timeout: 30000,
    maxConnections: 4,
};

/**
 * Changes the defaults of every later call.
 * @param {{base?: string, timeout?: number, maxConnections?: number}} options
 *   base: the service's address, "wss://localhost:9991" by default (a port
 *   other than 9991 is set with WebSocketServer.port in zavorori.properties);
 *   timeout: milliseconds from a call to its answer, waiting for a
 *   connection included (30000; 0: no limit);
 *   maxConnections: connections open at once (4).
 */
export function configure(options = {}) {
    if (options.base !== undefined) settings.base = String(options.base).replace(/\/+$/, "");
    if (options.timeout !== undefined) settings.timeout = Number(options.timeout);
    if (options.maxConnections !== undefined) {
        const n = Math.floor(Number(options.maxConnections));
        if (!(n >= 1)) throw new RangeError("maxConnections must be 1 or more");
        settings.maxConnections = n;
        pump();
    }
    return { ...settings };
}

// ---------------------------------------------------------------------------
// Error codes: the system's own text (as the service writes it into
// "messages") and what it means.

/** @type {Record<string, {text: string, meaning: string}>} */
export const ERROR_CODES = Object.freeze({
    EC0001: { text: "解密錯誤", meaning: "The S/MIME message could not be read or deciphered." },
    EM0004: { text: "憑證不存在", meaning: "No such key store user, key file or partner certificate (check \"slot\" or \"remoteDn\")." },
    EM0005: { text: "驗章失敗", meaning: "The signature does not verify." },
    EM0006: { text: "憑證密碼錯誤", meaning: "Wrong key file password, or no password given, or a wrong card PIN when the card tells no tries left (\"登入失敗，密碼錯誤\"); after five wrong ones in a row the file or card is refused for a while (the message says how many seconds)." },
    EM0008: { text: "不支援此種憑證", meaning: "Key source not supported here: \"type\" is not \"0\" or \"2\", the service does not work with the card, or the card has no id." },
    EM0009: { text: "簽章值為空", meaning: "\"sign\" (the signature) is empty." },
    EM0010: { text: "簽章格式解析錯誤", meaning: "The signature text cannot be parsed." },
    EM0011: { text: "憑證已過期", meaning: "The signing certificate has expired." },
    EM0012: { text: "憑證尚未合法", meaning: "The signing certificate is not valid yet." },
    EM0014: { text: "憑證讀取錯誤", meaning: "A key file could not be opened." },
    EM0015: { text: "簽章失敗", meaning: "Signing failed." },
    EM0016: { text: "憑證鍊驗證失敗", meaning: "The certificate chain does not verify against the CA certificates of the partner file (TP.pfx), or a certificate in it carries the name of another certificate of TP.pfx or TP-deleted.pem." },
    EM0019: { text: "不合法的keyUsage", meaning: "The certificate is not meant for signing (no digitalSignature key usage)." },
    EM0020: { text: "交易夥伴憑證不存在或無合法的交易夥伴憑證", meaning: "The partner certificate file TP.pfx is missing or unreadable." },
    EM0022: { text: "XML格式解析失敗", meaning: "The XML text cannot be parsed." },
    EM0023: { text: "簽章欄位不存在", meaning: "The XML document has no Signature element." },
    EM0025: { text: "憑證內無金鑰", meaning: "The key file holds no private key." },
    EM0029: { text: "查無此演算法", meaning: "Unknown hash algorithm in \"algo\" (sha1, sha256, cert or default)." },
    EM0031: { text: "建立憑證失敗", meaning: "A PKCS#12 file could not be built." },
    EM0043: { text: "憑證金鑰毀損", meaning: "The key file is damaged (not PKCS#12)." },
    EM0044: { text: "取得憑證簽章演算法失敗", meaning: "The certificate's signature algorithm cannot be read." },
    EM0056: { text: "更改密碼發生錯誤", meaning: "The password could not be changed." },
    EM0060: { text: "傳入資料長度為0", meaning: "\"data\" is empty." },
    EM0063: { text: "無被加密的資料欄", meaning: "\"ciph\" (the ciphertext) is empty." },
    EM0064: { text: "選取設備無效", meaning: "No reader at that \"slot\" position." },
    EM0065: { text: "選取設備無憑證", meaning: "The chosen reader has no usable card, or the list could not be made." },
    EM0066: { text: "找不到讀卡機設備", meaning: "No card reader found, or the card's library cannot be used." },
    EM0067: { text: "憑證使用者列表讀取失敗", meaning: "The key store's user list could not be read." },
    EM0068: { text: "憑證無法讀取, 無讀取權限", meaning: "The key file is not readable (permissions), or a file or folder of the key store may be changed by another account (the messages name it and the fix)." },
    EM0069: { text: "憑證無法讀取, 無法開啟檔案", meaning: "The key file cannot be opened." },
    EM0070: { text: "憑證讀取失敗，憑證尚未發回", meaning: "The key file holds no certificate." },
    EM0071: { text: "進行資料加密, 過程錯誤", meaning: "Encryption failed (the data must be shorter than the RSA key size less 11 bytes)." },
    EM0072: { text: "登入失敗，密碼錯誤，剩餘一次機會", meaning: "Wrong card PIN; one try left before the card locks." },
    EM0073: { text: "登入失敗，密碼錯誤，剩餘兩次機會", meaning: "Wrong card PIN; two tries left." },
    EM0074: { text: "已鎖卡", meaning: "The card is locked." },
    EM0075: { text: "已鎖卡或其它錯誤, MOICA 錯誤", meaning: "The card is locked or refused the PIN for another reason." },
    EM0076: { text: "解密失敗", meaning: "Decryption failed (wrong key or damaged data)." },
    EM0077: { text: "進行資料加密, 但無有效金鑰", meaning: "The card has no encipherment certificate." },
    EM0078: { text: "密碼長度不正確，請輸入 6~8 位數密碼", meaning: "The card PIN must have 6 to 8 digits." },
    EM0079: { text: "無法解析簽章者憑證", meaning: "The signed text carries no readable signer certificate." },
    EM0081: { text: "憑證內容解析失敗", meaning: "A certificate could not be read." },
    EM0082: { text: "雜湊值計算失敗", meaning: "The digest could not be computed." },
    EM0083: { text: "交易夥伴憑證名稱為空值", meaning: "\"remoteDn\" (the partner certificate's serial number) is empty." },
    EM0084: { text: "讀取交易夥伴憑證失敗", meaning: "The partner certificates could not be read." },
    EM0085: { text: "加密憑證的keyUsage不合法", meaning: "The certificate is not meant for encryption (no dataEncipherment key usage)." },
    EM0086: { text: "加密憑證尚未合法", meaning: "The encryption certificate is not valid yet." },
    EM0087: { text: "加密憑證已過期", meaning: "The encryption certificate has expired." },
    EM0088: { text: "產生數位信封失敗", meaning: "The envelope could not be made." },
    EM0089: { text: "加密憑證不存在", meaning: "The user has no separate encryption key file." },
    EM0090: { text: "數位信封拆解失敗", meaning: "The envelope could not be opened." },
    EM0091: { text: "傳入 reference id 長度為零", meaning: "\"refId\" is empty." },
    EM0092: { text: "傳入憑證資料長度為0", meaning: "Neither \"authCert\" nor \"confCert\" was given." },
    EM0093: { text: "交易夥伴憑證匯入失敗", meaning: "The partner certificate could not be imported (it copies the name of another certificate of TP.pfx or of TP-deleted.pem; it is too large; pages may not edit the partner file)." },
    EM0094: { text: "憑證刪除失敗", meaning: "The partner certificate could not be deleted (pages may not edit the partner file; TP-deleted.pem is full)." },
    EM0095: { text: "新密碼長度為0", meaning: "\"newPin\" (the new password) is empty." },
    EM0096: { text: "檔案無寫入權限", meaning: "A file in the key store cannot be written." },
    ES0003: { text: "解密錯誤", meaning: "Nothing was decrypted." },
    ES0007: { text: "MoicaImple API啟用錯誤1", meaning: "The card could not be opened." },
    ES0008: { text: "讀取 HISECURE LIB 失敗", meaning: "The card's PKCS#11 library cannot be loaded (not installed?)." },
});

/** English meaning of an error code ("" when unknown). */
export function describeError(code) {
    const entry = Object.prototype.hasOwnProperty.call(ERROR_CODES, code) ? ERROR_CODES[code] : null;
    return entry ? entry.meaning : "";
}

// ---------------------------------------------------------------------------
// Errors

export class ZavororiError extends Error {
    constructor(code, message, extra = {}) {
        super(message);
        this.name = new.target.name;
        /** Six-character service code, or one of UNREACHABLE, NOT_IMPLEMENTED,
         *  NO_RESULT, TIMEOUT, ABORTED, TOO_LARGE, BAD_ANSWER. */
        this.code = code;
        /** Texts of the service ("messages"), oldest first. */
        this.messages = extra.messages || [];
        /** The whole result object when there was one. */
        this.result = extra.result || null;
        /** The path that was called. */
        this.path = extra.path || "";
    }
}

// The service's text when a key file is refused for a while after wrong
// passwords: "...請於<seconds>秒後再試:<file>".
const BACK_OFF = /請於(\d+)秒後再試/;

/** The service answered and "success" is false. */
export class ServiceError extends ZavororiError {
    constructor(path, result) {
        const code = result.error || "";
        const meaning = describeError(code);
        const texts = result.messages.length ? ": " + result.messages.join("; ") : "";
        const wait = result.messages.map((m) => BACK_OFF.exec(m)).find((m) => m);
        const retryAfter = wait ? Number(wait[1]) : undefined;
        const again = retryAfter !== undefined ? ` (try again in ${retryAfter} s)` : "";
        super(code, `${path}: ${code || "failed"}${meaning ? " " + meaning : ""}${again}${texts}`, {
            messages: result.messages,
            result,
            path,
        });
        /** English meaning of the code ("" when unknown). */
        this.meaning = meaning;
        /** After too many wrong passwords: seconds until the key file is tried again. */
        if (retryAfter !== undefined) this.retryAfter = retryAfter;
    }
}

/** No connection could be opened. `localNetworkAccess` is the page's
 *  "loopback-network" permission state ("granted", "denied", "prompt"),
 *  "" when the browser has none. */
export class UnreachableError extends ZavororiError {
    constructor(path, url, localNetworkAccess = "") {
        const blocked = localNetworkAccess === "denied";
        super(
            "UNREACHABLE",
            blocked
                ? `service unreachable: the browser blocks this site from reaching local network devices: ${url}`
                : `service unreachable (not running, certificate not trusted, or blocked by the browser): ${url}`,
            { path },
        );
        this.url = url;
        /** "local-network-access" when the browser blocks this site from
         *  reaching the service (Local Network Access), else "unknown". */
        this.reason = blocked ? "local-network-access" : "unknown";
        const status = url.replace(/^wss:/, "https:").replace(/\/ws\/.*$/, "/");
        /** What the user can try. */
        this.hint = blocked
            ? "This browser blocks this site from reaching local network devices, the service among them: " +
              "allow it in the site's settings (the icon left of the address), then reload the page."
            : (localNetworkAccess === "prompt"
                  ? "The browser asks whether this site may reach local network devices: allow it. "
                  : "") +
              "Start the service, open " +
              status +
              " in a tab to see whether the browser trusts its certificate, and allow this site to reach " +
              "local network devices if the browser asks. A site that is not a page of this machine must " +
              "also be listed in the service's WebSocketServer.allowedOrigins setting.";
    }
}

// The page's Local Network Access permission as the browser tells it; "" when
// it knows no such permission (other browsers, older versions).
async function localNetworkAccess() {
    try {
        if (typeof navigator === "undefined" || !navigator.permissions || !navigator.permissions.query) return "";
        const status = await navigator.permissions.query({ name: "loopback-network" });
        return status && typeof status.state === "string" ? status.state : "";
    } catch (e) {
        return "";
    }
}

async function unreachable(path, url) {
    return new UnreachableError(path, url, await localNetworkAccess());
}

/** The service has no such service. */
export class NotImplementedError extends ZavororiError {
    constructor(path, text) {
        super("NOT_IMPLEMENTED", text, { path });
    }
}

/** The connection opened but closed without an answer. */
export class NoResultError extends ZavororiError {
    constructor(path) {
        super("NO_RESULT", `${path}: the service closed the connection without an answer`, { path });
    }
}

export class TimeoutError extends ZavororiError {
    constructor(path, ms) {
        super("TIMEOUT", `${path}: no answer within ${ms} ms`, { path });
    }
}

/** The caller's AbortSignal fired before the answer came. */
export class AbortedError extends ZavororiError {
    constructor(path, reason) {
        super("ABORTED", `${path}: aborted`, { path });
        /** The signal's reason. */
        this.reason = reason;
    }
}

export class RequestTooLargeError extends ZavororiError {
    constructor(path, bytes) {
        super("TOO_LARGE", `${path}: request of ${bytes} bytes is over the service's ${MAX_REQUEST_BYTES}-byte limit`, {
            path,
        });
        this.bytes = bytes;
    }
}

/** The answer is neither a result message nor the not-implemented text. */
export class BadAnswerError extends ZavororiError {
    constructor(path, text) {
        super("BAD_ANSWER", `${path}: unexpected answer: ${String(text).slice(0, 200)}`, { path });
    }
}

// ---------------------------------------------------------------------------
// The connection queue: calls waiting for a connection, each a function that
// starts its exchange.

const waiting = [];
let open = 0;
let peak = 0;

function pump() {
    while (open < settings.maxConnections && waiting.length > 0) {
        open++;
        if (open > peak) peak = open;
        waiting.shift()();
    }
}

function release() {
    open--;
    pump();
}

/**
 * Connections open now, the most open at once so far, and calls waiting.
 * @param {{resetPeak?: boolean}} [options] resetPeak: start counting the
 *   peak again from now (after reading it).
 */
export function stats(options = {}) {
    const now = { open, peak, waiting: waiting.length };
    if (options.resetPeak) peak = open;
    return now;
}

// ---------------------------------------------------------------------------
// One request

/** The result object with "messages" as an array (empty when absent), "data"
 *  an object when "success" is true, and "signer" beside "singer". */
export function parseResult(text) {
    const result = JSON.parse(text);
    if (result === null || typeof result !== "object" || Array.isArray(result) || typeof result.success !== "boolean")
        throw new SyntaxError("not a result message");
    // The service sends the message list as JSON text inside the JSON.
    if (typeof result.messages === "string") {
        let list;
        try {
            list = JSON.parse(result.messages);
        } catch (e) {
            list = [result.messages];
        }
        result.messages = Array.isArray(list) ? list.map(String) : [String(list)];
    } else if (!Array.isArray(result.messages)) {
        result.messages = [];
    }
    // The service leaves "data" out when it has nothing to put there.
    if (result.success && (result.data === null || typeof result.data !== "object")) result.data = {};
    // The service spells the signer "singer" in most results; "signer" in the others.
    const data = result.data;
    if (data && typeof data === "object" && typeof data.singer === "string" && data.signer === undefined)
        data.signer = data.singer;
    return result;
}

function utf8Length(text) {
    return new TextEncoder().encode(text).length;
}

/**
 * Sends one request to a service path and resolves with its result.
 * @param {string} path e.g. "/ws/sign"
 * @param {object} request the request members
 * @param {{timeout?: number, base?: string, signal?: AbortSignal}} [options]
 *   timeout counts from this call, time in the connection queue included.
 */
export function call(path, request = {}, options = {}) {
    const base = (options.base || settings.base).replace(/\/+$/, "");
    const timeout = options.timeout !== undefined ? Number(options.timeout) : settings.timeout;
    const signal = options.signal;
    const text = JSON.stringify(request === undefined ? {} : request);
    const bytes = utf8Length(text);
    if (bytes > MAX_REQUEST_BYTES) return Promise.reject(new RequestTooLargeError(path, bytes));
    if (signal && signal.aborted) return Promise.reject(new AbortedError(path, signal.reason));
    const url = base + path;

    return new Promise((resolve, reject) => {
        let done = false;
        let timer = null;
        let queued = null; // our entry while waiting for a connection
        let holding = false; // we hold one of the connections
        let ws = null;
        const onAbort = () => finish(new AbortedError(path, signal.reason));
        const finish = (error, result) => {
            if (done) return;
            done = true;
            if (timer !== null) clearTimeout(timer);
            if (signal) signal.removeEventListener("abort", onAbort);
            if (queued) {
                const at = waiting.indexOf(queued);
                if (at >= 0) waiting.splice(at, 1);
                queued = null;
            }
            if (ws) {
                try {
                    ws.close();
                } catch (e) {
                    // already closing
                }
            }
            if (error) reject(error);
            else resolve(result);
            if (holding) {
                holding = false;
                release();
            }
        };
        const start = () => {
            queued = null;
            holding = true;
            let opened = false;
            try {
                ws = new WebSocket(url);
            } catch (e) {
                // A malformed address, or a scheme the page may not use.
                return void unreachable(path, url).then((error) => finish(error));
            }
            ws.onopen = () => {
                opened = true;
                ws.send(text);
            };
            ws.onmessage = (event) => {
                if (typeof event.data !== "string") return finish(new BadAnswerError(path, "(binary frame)"));
                if (event.data.startsWith(NOT_IMPLEMENTED)) return finish(new NotImplementedError(path, event.data));
                let result;
                try {
                    result = parseResult(event.data);
                } catch (e) {
                    return finish(new BadAnswerError(path, event.data));
                }
                if (result.success) finish(null, result);
                else finish(new ServiceError(path, result));
            };
            // An error is always followed by close; close says which case it was.
            ws.onerror = () => {};
            ws.onclose = () => {
                if (opened) finish(new NoResultError(path));
                else unreachable(path, url).then((error) => finish(error));
            };
        };
        if (signal) signal.addEventListener("abort", onAbort);
        // From the call: a page that sends many requests at once must not
        // wait longer than it asked for because of the queue.
        if (timeout > 0) timer = setTimeout(() => finish(new TimeoutError(path, timeout)), timeout);
        queued = start;
        waiting.push(start);
        pump();
    });
}

// ---------------------------------------------------------------------------
// The services. Request members are strings unless told otherwise. Common ones:
//   type  key source: KEY_FILE ("0", the user's PKCS#12 files) or CARD ("2")
//   slot  the key store user's name (a folder of the key store) for "0";
//         the reader's position in list({type: CARD}) (a number) for "2"
//   pin   the key file password or the card PIN
//   data  the text to work on; its UTF-8 bytes are signed, hashed or
//         encrypted exactly as sent
// Subject lines in results read "CN=..., O=..., C=..." (last name first).

/** Paths of the services, by function name. */
export const PATHS = Object.freeze({
    echo: "/ws/echo",
    list: "/ws/list",
    time: "/ws/time",
    cert: "/ws/cert",
    sign: "/ws/sign",
    verify: "/ws/verify",
    selfVerify: "/ws/selfVerify",
    encrypt: "/ws/encrypt",
    decrypt: "/ws/decrypt",
    digest: "/ws/digest",
    kxP7Sign: "/ws/KX_P7Sign",
    kxP7Verify: "/ws/KX_P7Verify",
    kxEnvelope: "/ws/KX_Envelope",
    kxDeEnvelope: "/ws/KX_DeEnvelope",
    p7Sign: "/ws/P7_Sign",
    p7SignDetach: "/ws/P7_Sign_Detach",
    p7Verify: "/ws/P7_Verify",
    p7VerifyDetach: "/ws/P7_Verify_Detach",
    smimeSign: "/ws/SMIME_Sign",
    smimeVerify: "/ws/SMIME_Verify",
    smimeEncrypt: "/ws/SMIME_Encrypt",
    smimeDecrypt: "/ws/SMIME_Decrypt",
    xmlEnvelopingSign: "/ws/XML_EnvelopingSign",
    xmlEnvelopedSign: "/ws/XML_EnvelopedSign",
    xmlVerify: "/ws/XML_Verify",
    version: "/ws/version",
    listTpCert: "/ws/listTpCert",
    listTpAuthCert: "/ws/listTpAuthCert",
    importCert: "/ws/importCert",
    listAllTpFileCert: "/ws/listAllTpFileCert",
    listUserTpCert: "/ws/listUserTpCert",
    delTpCert: "/ws/delTpCert",
    verifyCert: "/ws/verifyCert",
    kxLogin: "/ws/KX_Login",
    chgPwd: "/ws/chgPwd",
});

// --- basic ---

/** Answers with the request message as the service received it.
 *  Any members. Result data: echo (the message text). */
export const echo = (request = {}, options) => call(PATHS.echo, request, options);

/** The service's local time. No members. Result data: ts ("2017-03-01T14:05:09+08:00"). */
export const time = (request = {}, options) => call(PATHS.time, request, options);

/** The service's version and its card library. No members.
 *  Result data: version ("1.2.0"), hiCOS (the card library's description,
 *  or "HiCOS3 Not installed"). */
export const version = (request = {}, options) => call(PATHS.version, request, options);

// --- keys and certificates ---

/** Lists the key store's users (type "0") or the card readers (type "2").
 *  Members: type. Result data: deviceList, an array of
 *  {filename} (users) or {readerName, isReady, cardType, cardATRId, moicaId} (readers). */
export const list = (request, options) => call(PATHS.list, request, options);

/** Describes the signature and encipherment certificates of a user or card.
 *  Members: type, slot, pin (key files only).
 *  Result data: certInfo (signature certificate: subjectRevDN, subjectCN,
 *  issuerRevDN, serialNumberHex, notBeforeDate, notAfterDate, sigAlogName, ...),
 *  certPem (that certificate as PEM), certInfoConf (encipherment certificate,
 *  when there is a separate one). */
export const cert = (request, options) => call(PATHS.cert, request, options);

// --- raw signatures ---

/** Signs "data" (PKCS#1 v1.5, hash from the certificate's algorithm).
 *  Members: type, slot, pin, data.
 *  Result data: signature (hexadecimal), signer (subject line),
 *  certPem (card only: the signature certificate). */
export const sign = (request, options) => call(PATHS.sign, request, options);

/** Verifies a signature with a trading partner's certificate.
 *  Members: type, slot, pin (the user's key source must open), data, sign
 *  (the signature in hexadecimal), remoteDn (the partner certificate's serial
 *  number in upper-case hexadecimal, as listTpCert shows it).
 *  Result data: verifyResult (true), singer (subject line), data. */
export const verify = (request, options) => call(PATHS.verify, request, options);

/** Verifies a signature with the user's own signing certificate.
 *  Members: type, slot, pin, data, sign (hexadecimal).
 *  Result data: verifyResult (true), singer (subject line), data. */
export const selfVerify = (request, options) => call(PATHS.selfVerify, request, options);

/** Hashes "data". Members: data, algo ("sha1" or "sha256": in the host, no key
 *  needed); or, without algo ("" / "cert" / "default"), type, slot, pin: the
 *  hash of the user's signing certificate (on the card for type "2").
 *  Result data: digest (hexadecimal), algorithm, hashEng ("OPENSSL" or "MOICA"). */
export const digest = (request, options) => call(PATHS.digest, request, options);

// --- raw ciphers (always the card; a failed check still reports failure
// even when the work was done, so send type "2") ---

/** Encrypts "data" to the card's encipherment certificate (RSA PKCS#1 v1.5;
 *  at most the key size less 11 bytes). Members: type ("2": the reader check
 *  reads it), slot (reader), data.
 *  Result data: cipherText (hexadecimal), receiver (subject line). */
export const encrypt = (request, options) => call(PATHS.encrypt, request, options);

/** Decrypts with the card's encipherment key. Members: type ("2"), slot
 *  (reader), pin, ciph (hexadecimal ciphertext; or sign, which is used when
 *  not empty).
 *  Result data: data (the plaintext as it is; a byte sequence that is not
 *  UTF-8 arrives as U+FFFD), decryptResult (true), receiver. */
export const decrypt = (request, options) => call(PATHS.decrypt, request, options);

/** Changes the password of a user's key files (key files only).
 *  Members: type ("0"), slot, pin (the current password), newPin.
 *  The old files are kept as time-stamped backups. */
export const chgPwd = (request, options) => call(PATHS.chgPwd, request, options);

// --- KX signed data and envelopes ---

/** Makes a KX signed-data text. Members: type, slot, pin, data.
 *  Result data: signature (the signed-data text), signer. */
export const kxP7Sign = (request, options) => call(PATHS.kxP7Sign, request, options);

/** Verifies a KX signed-data text. Members: type, slot, pin, sign (the text).
 *  Result data: verifyResult (true), singer, data (the signed text). */
export const kxP7Verify = (request, options) => call(PATHS.kxP7Verify, request, options);

/** Signs "data" and envelopes it for a trading partner.
 *  Members: type, slot, pin, data, remoteDn (the receiver's certificate serial).
 *  Result data: signature (the envelope text), sender, receiver. */
export const kxEnvelope = (request, options) => call(PATHS.kxEnvelope, request, options);

/** Opens an envelope addressed to the user and verifies it.
 *  Members: type, slot, pin, sign (the envelope text).
 *  Result data: verifyResult (true), data, singer, sender, receiver. */
export const kxDeEnvelope = (request, options) => call(PATHS.kxDeEnvelope, request, options);

// --- PKCS#7 / CMS and S/MIME ---

/** CMS signature with the content inside, PEM body (no header lines).
 *  Members: type, slot, pin, data. Result data: signature, signer. */
export const p7Sign = (request, options) => call(PATHS.p7Sign, request, options);

/** Detached CMS signature (the content left out). Members: type, slot, pin, data.
 *  Result data: signature, signer. */
export const p7SignDetach = (request, options) => call(PATHS.p7SignDetach, request, options);

/** Verifies a CMS signature from p7Sign. Members: type, slot, pin, sign.
 *  Result data: verifyResult (true), singer, data (the signed content). */
export const p7Verify = (request, options) => call(PATHS.p7Verify, request, options);

/** Verifies a detached CMS signature. Members: type, slot, pin, sign, data
 *  (the signed content). Result data: verifyResult (true), singer, data. */
export const p7VerifyDetach = (request, options) => call(PATHS.p7VerifyDetach, request, options);

/** S/MIME signed message. Members: type, slot, pin, data.
 *  Result data: signature (the S/MIME text), signer. */
export const smimeSign = (request, options) => call(PATHS.smimeSign, request, options);

/** Verifies an S/MIME signed message. Members: type, slot, pin, sign.
 *  Result data: verifyResult (true), singer, data. */
export const smimeVerify = (request, options) => call(PATHS.smimeVerify, request, options);

/** S/MIME envelope of "data" for the card's own certificate (card only).
 *  Members: type ("2": the reader check reads it; without it "slot" is
 *  checked as a key store user's name), slot (reader), pin, data.
 *  Result data: cipherText (the S/MIME text). */
export const smimeEncrypt = (request, options) => call(PATHS.smimeEncrypt, request, options);

/** Opens an S/MIME envelope with the card (card only). Members: slot, pin,
 *  sign (the S/MIME text; or data when sign is empty).
 *  Result data: data (the deciphered bytes in upper-case hexadecimal). */
export const smimeDecrypt = (request, options) => call(PATHS.smimeDecrypt, request, options);

// --- XML signatures (key files only) ---

/** Enveloping XML signature of the XML text "data".
 *  Members: type ("0"), slot, pin, data. Result data: signature (the document), singer. */
export const xmlEnvelopingSign = (request, options) => call(PATHS.xmlEnvelopingSign, request, options);

/** Enveloped XML signature. Members: type ("0"), slot, pin, data, refId (the
 *  Id of the element to sign), sigId (the Signature's Id; optional).
 *  Result data: signature (the signed document), singer. */
export const xmlEnvelopedSign = (request, options) => call(PATHS.xmlEnvelopedSign, request, options);

/** Verifies a signed XML document. Members: type ("0"), slot, pin, sign (the document).
 *  Result data: verifyResult (true), data ("Verify Success"), singer. */
export const xmlVerify = (request, options) => call(PATHS.xmlVerify, request, options);

// --- trading-partner certificates (TP.pfx) ---

/** Partner certificates for encryption. No members. Result data: certList. */
export const listTpCert = (request = {}, options) => call(PATHS.listTpCert, request, options);

/** Partner certificates for signatures. No members. Result data: certList. */
export const listTpAuthCert = (request = {}, options) => call(PATHS.listTpAuthCert, request, options);

/** Every certificate of the partner file, CA certificates included.
 *  No members. Result data: certList. */
export const listAllTpFileCert = (request = {}, options) => call(PATHS.listAllTpFileCert, request, options);

/** The partner file of a user, with each certificate's usage.
 *  Members: type, slot. Result data: certList. */
export const listUserTpCert = (request, options) => call(PATHS.listUserTpCert, request, options);

/** Imports partner certificates. Members: type, slot, authCert and/or confCert
 *  (PEM texts). Result data: addAuthCert, addConfCert ("Success" or "Already Exist"). */
export const importCert = (request, options) => call(PATHS.importCert, request, options);

/** Deletes a partner certificate. Members: type, remoteDn (its serial number).
 *  Result data: remove ("true" or "false"). */
export const delTpCert = (request, options) => call(PATHS.delTpCert, request, options);

/** Checks a partner certificate's chain against the partner file.
 *  Members: type, remoteDn. Result data: istrust ("true"). */
export const verifyCert = (request, options) => call(PATHS.verifyCert, request, options);

// --- login ---

/** Opens the user's key source with the PIN, describes the certificates and
 *  registers them in the partner file. Members: type, slot, pin.
 *  Result data: certInfo, certInfoConf (when separate), certList. */
export const kxLogin = (request, options) => call(PATHS.kxLogin, request, options);
