// The browser suite: each case drives the service through web/zavorori.js
// from a page of a local origin, the way a site would. The driver
// (browser_test.py) calls names() and then run(name, cfg) for each case.
//
// Adding a service is one more entry in CASES: {name, run: async (t) => ...}
// using the named client function and t's checks; a case that cannot run yet
// sets `skip` to the reason.

import * as zav from "/web/zavorori.js";

// Text that trips escaping: Chinese, quotes, backslashes, a slash, control
// characters, a NUL, and characters outside the Basic Multilingual Plane.
const TRICKY = '中文簽章測試 "quoted" \\back\\slash\\ \\" /slash/ tab\tnew\nline\r NUL\u0000 emoji 😀🇹🇼 end';

// ---------------------------------------------------------------------------
// checks

class CheckFailed extends Error {}

function show(value) {
    try {
        return JSON.stringify(value);
    } catch (e) {
        return String(value);
    }
}

class Checks {
    constructor(cfg) {
        this.cfg = cfg;
        this.notes = [];
    }
    ok(condition, what) {
        if (!condition) throw new CheckFailed(what);
    }
    eq(actual, expected, what) {
        if (actual !== expected) throw new CheckFailed(`${what}: got ${show(actual)}, expected ${show(expected)}`);
    }
    match(actual, pattern, what) {
        if (typeof actual !== "string" || !pattern.test(actual))
            throw new CheckFailed(`${what}: ${show(actual)} does not match ${pattern}`);
    }
    // Awaits a call that must fail with `code`; returns the error.
    async fails(promise, code, what) {
        let result;
        try {
            result = await promise;
        } catch (e) {
            if (!(e instanceof zav.ZavororiError)) throw new CheckFailed(`${what}: not a ZavororiError: ${e}`);
            if (e.code !== code) throw new CheckFailed(`${what}: code ${e.code}, expected ${code} (${e.message})`);
            return e;
        }
        throw new CheckFailed(`${what}: succeeded, expected ${code}: ${show(result)}`);
    }
    note(text) {
        this.notes.push(text);
    }
}

// ---------------------------------------------------------------------------
// bytes, certificates and WebCrypto

function hexToBytes(hex) {
    if (hex.length % 2 !== 0 || /[^0-9a-fA-F]/.test(hex)) throw new CheckFailed(`not hexadecimal: ${hex.slice(0, 40)}`);
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
}

function bytesToHex(bytes) {
    return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

function pemToDer(pem) {
    const body = pem.replace(/-----(BEGIN|END) CERTIFICATE-----/g, "").replace(/\s+/g, "");
    const raw = atob(body);
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
}

// One DER element at `pos`: tag, where its content starts and where it ends.
function tlv(der, pos) {
    const tag = der[pos];
    let length = der[pos + 1];
    let p = pos + 2;
    if (length & 0x80) {
        const n = length & 0x7f;
        length = 0;
        for (let i = 0; i < n; i++) length = length * 256 + der[p++];
    }
    return { tag, start: pos, content: p, end: p + length };
}

// The SubjectPublicKeyInfo of a certificate, for crypto.subtle.importKey.
function spkiOf(der) {
    const certificate = tlv(der, 0);
    const tbs = tlv(der, certificate.content);
    const fields = [];
    for (let p = tbs.content; p < tbs.end; ) {
        const field = tlv(der, p);
        fields.push(field);
        p = field.end;
    }
    const first = fields[0].tag === 0xa0 ? 1 : 0; // [0] version
    // serialNumber, signature, issuer, validity, subject, subjectPublicKeyInfo
    const spki = fields[first + 5];
    return der.slice(spki.start, spki.end);
}

async function webCryptoVerifies(certPem, hash, data, signatureHex) {
    const key = await crypto.subtle.importKey(
        "spki",
        spkiOf(pemToDer(certPem)),
        { name: "RSASSA-PKCS1-v1_5", hash },
        false,
        ["verify"],
    );
    return crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, hexToBytes(signatureHex), new TextEncoder().encode(data));
}

async function webCryptoDigest(hash, data) {
    return bytesToHex(await crypto.subtle.digest(hash, new TextEncoder().encode(data)));
}

// ---------------------------------------------------------------------------
// the key world (scripts/demo-keys.sh): users alice (two files) and bob (one
// file), a SoftHSM token as the card

const alice = (t) => ({ type: zav.KEY_FILE, slot: "alice", pin: t.cfg.alicePassword });
const bob = (t) => ({ type: zav.KEY_FILE, slot: "bob", pin: t.cfg.bobPassword });
const SUBJECT = {
    aliceSign: "CN=Alice Signing, O=ZAVorori Demo, C=TW",
    aliceEncrypt: "CN=Alice Encryption, O=ZAVorori Demo, C=TW",
    cardSign: "CN=Demo Card Signature, O=ZAVorori Demo, C=TW",
    ca: "CN=ZAVorori Demo CA, O=ZAVorori Demo, C=TW",
};
const TIME = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/;

// The reader that holds the demo card: the one with a card id.
async function cardSlot() {
    const r = await zav.list({ type: zav.CARD });
    const slot = r.data.deviceList.findIndex((reader) => reader.moicaId !== "" && reader.isReady === "true");
    if (slot < 0) throw new CheckFailed(`no card among the readers: ${show(r.data.deviceList)}`);
    return slot;
}
const card = async (t) => ({ type: zav.CARD, slot: await cardSlot(), pin: t.cfg.cardPin });

// ---------------------------------------------------------------------------

const CASES = [
    {
        name: "version and time answer with their data",
        run: async (t) => {
            const v = await zav.version();
            t.eq(v.success, true, "success");
            t.eq(v.data.func, "version", "func");
            t.eq(v.data.version, "1.2.0", "version");
            t.ok(typeof v.data.hiCOS === "string" && v.data.hiCOS !== "HiCOS3 Not installed", `card library: ${v.data.hiCOS}`);
            t.ok(Array.isArray(v.messages) && v.messages.length === 0, "messages is an empty array");
            const now = await zav.time();
            t.match(now.data.ts, TIME, "ts");
            t.match(now.transaction, TIME, "transaction");
        },
    },
    {
        name: "echo returns the message exactly, whatever is in data",
        run: async (t) => {
            const request = { data: TRICKY, other: ["é", 1, null, { "k/ey": "\\" }] };
            const r = await zav.echo(request);
            t.eq(r.data.func, "echo", "func");
            t.eq(r.data.echo, JSON.stringify(request), "echo text");
            t.eq(JSON.parse(r.data.echo).data, TRICKY, "data after a round trip");
        },
    },
    {
        name: "the largest message is answered, a larger one refused before sending",
        run: async (t) => {
            const frame = '{"data":""}'.length;
            // 3-byte characters, so that bytes and not characters are counted
            const fill = "中".repeat(Math.floor((zav.MAX_REQUEST_BYTES - frame) / 3));
            const pad = "x".repeat(zav.MAX_REQUEST_BYTES - frame - fill.length * 3);
            const largest = { data: fill + pad };
            t.eq(new TextEncoder().encode(JSON.stringify(largest)).length, zav.MAX_REQUEST_BYTES, "size");
            const r = await zav.echo(largest);
            t.eq(JSON.parse(r.data.echo).data, largest.data, "echo of the largest message");
            const before = zav.stats();
            const e = await t.fails(zav.echo({ data: largest.data + "x" }), "TOO_LARGE", "one byte more");
            t.eq(e.bytes, zav.MAX_REQUEST_BYTES + 1, "bytes");
            t.eq(zav.stats().open, before.open, "no connection was opened");
        },
    },
    {
        name: "list shows the key store's users and the card readers",
        run: async (t) => {
            const users = await zav.list({ type: zav.KEY_FILE });
            const names = users.data.deviceList.map((u) => u.filename).sort();
            t.eq(names.join(","), "alice,bob", "users");
            const readers = await zav.list({ type: zav.CARD });
            t.ok(readers.data.deviceList.length >= 1, "at least one reader");
            await cardSlot();
        },
    },
    {
        name: "cert describes a user's signing and encryption certificates",
        run: async (t) => {
            const r = await zav.cert(alice(t));
            t.eq(r.data.func, "cert", "func");
            t.eq(r.data.certInfo.subjectRevDN, SUBJECT.aliceSign, "signing subject");
            t.eq(r.data.certInfo.issuerRevDN, SUBJECT.ca, "issuer");
            t.eq(r.data.certInfoConf.subjectRevDN, SUBJECT.aliceEncrypt, "encryption subject");
            t.eq(r.data.certInfo.serialNumberHex, t.cfg.aliceSignSerial, "serial");
            t.match(r.data.certPem, /^-----BEGIN CERTIFICATE-----\n[\s\S]+-----END CERTIFICATE-----\n?$/, "certPem");
            const single = await zav.cert(bob(t));
            t.ok(!("certInfoConf" in single.data), "one file: no separate encryption certificate");
            const onCard = await zav.cert({ type: zav.CARD, slot: await cardSlot() });
            t.eq(onCard.data.certInfo.subjectRevDN, SUBJECT.cardSign, "card signing subject");
        },
    },
    {
        name: "a key file signature verifies in WebCrypto and through selfVerify and verify",
        run: async (t) => {
            const pem = (await zav.cert(alice(t))).data.certPem;
            const s = await zav.sign({ ...alice(t), data: TRICKY });
            t.eq(s.data.signer, SUBJECT.aliceSign, "signer");
            t.ok(await webCryptoVerifies(pem, "SHA-256", TRICKY, s.data.signature), "WebCrypto verifies the signature");
            t.ok(!(await webCryptoVerifies(pem, "SHA-256", TRICKY + " ", s.data.signature)), "WebCrypto refuses other data");

            const self = await zav.selfVerify({ ...alice(t), data: TRICKY, sign: s.data.signature });
            t.eq(self.data.verifyResult, true, "selfVerify");
            t.eq(self.data.singer, SUBJECT.aliceSign, "selfVerify singer");
            t.eq(self.data.data, TRICKY, "selfVerify data");
            const bad = await t.fails(
                zav.selfVerify({ ...alice(t), data: TRICKY.replace("中", "申"), sign: s.data.signature }),
                "EM0005",
                "selfVerify of changed data",
            );
            t.ok(bad.messages.includes("驗章失敗"), `messages: ${show(bad.messages)}`);

            const partner = await zav.verify({
                ...alice(t),
                data: TRICKY,
                sign: s.data.signature,
                remoteDn: t.cfg.aliceSignSerial,
            });
            t.eq(partner.data.verifyResult, true, "verify with the partner certificate");
            await t.fails(
                zav.verify({ ...alice(t), data: TRICKY, sign: s.data.signature, remoteDn: "00" }),
                "EM0004",
                "verify with an unknown partner",
            );
        },
    },
    {
        name: "XML signatures made and verified through the client; the card is refused",
        run: async (t) => {
            const doc = '<order xmlns="urn:demo"><item Id="data1">付款 "1000" &amp; 元 😀</item></order>';
            const enveloping = await zav.xmlEnvelopingSign({ ...alice(t), data: doc });
            t.eq(enveloping.data.singer, SUBJECT.aliceSign, "enveloping singer");
            const parsed = new DOMParser().parseFromString(enveloping.data.signature, "application/xml");
            t.eq(parsed.documentElement.localName, "Signature", "the browser reads a Signature document");
            const verified = await zav.xmlVerify({ ...alice(t), sign: enveloping.data.signature });
            t.eq(verified.data.verifyResult, true, "verifyResult");
            t.eq(verified.data.data, "Verify Success", "data");
            t.eq(verified.data.singer, SUBJECT.aliceSign, "verify singer");

            const enveloped = await zav.xmlEnvelopedSign({ ...alice(t), data: doc, refId: "data1" });
            const root = new DOMParser().parseFromString(enveloped.data.signature, "application/xml").documentElement;
            t.eq(root.lastElementChild.localName, "Signature", "the signature is the last child");
            t.match(root.lastElementChild.getAttribute("Id"), /^SIG\d{17}$/, "its generated Id");
            await zav.xmlVerify({ ...bob(t), sign: enveloped.data.signature });
            await t.fails(
                zav.xmlVerify({ ...alice(t), sign: enveloped.data.signature.replace("1000", "9000") }),
                "EM0005",
                "a changed document",
            );
            await t.fails(zav.xmlEnvelopingSign({ ...alice(t), data: "not xml" }), "EM0022", "not XML");
            await t.fails(
                zav.xmlEnvelopingSign({ type: zav.CARD, slot: 0, pin: t.cfg.cardPin, data: doc }),
                "EM0008",
                "the card",
            );
        },
    },
    {
        name: "KX signed-data and envelopes through the client, with key files and the card",
        run: async (t) => {
            const header =
                "MIME-Version: 1.4\r\nContent-Type: application/x-kxscef\r\nContent-Transfer-Encoding: base64\r\n\r\n";
            const s = await zav.kxP7Sign({ ...alice(t), data: TRICKY });
            t.eq(s.data.signer, SUBJECT.aliceSign, "signer");
            t.ok(s.data.signature.startsWith(header), "the header lines");
            const v = await zav.kxP7Verify({ ...bob(t), sign: s.data.signature });
            t.eq(v.data.verifyResult, true, "verifyResult");
            t.eq(v.data.singer, SUBJECT.aliceSign, "singer");
            t.eq(v.data.data, TRICKY, "data");

            // One byte of the data segment changed: "singer" still comes back.
            const body = Uint8Array.from(atob(s.data.signature.slice(header.length).replace(/\r\n/g, "")), (c) =>
                c.charCodeAt(0),
            );
            const digits = (body[0] - 48) * 10 + (body[1] - 48);
            body[2 + digits] ^= 1;
            const lines = btoa(String.fromCharCode(...body)).match(/.{1,76}/g);
            const bad = await t.fails(
                zav.kxP7Verify({ ...alice(t), sign: header + lines.join("\r\n") + "\r\n" }),
                "EM0005",
                "changed data",
            );
            t.eq(bad.result.data.singer, SUBJECT.aliceSign, "singer of the changed text");

            // The card's signature: no chain check for the card, the demo CA's chain for key files.
            const c = await card(t);
            const onCard = await zav.kxP7Sign({ ...c, data: TRICKY });
            t.eq(onCard.data.signer, SUBJECT.cardSign, "card signer");
            t.eq((await zav.kxP7Verify({ ...c, sign: onCard.data.signature })).data.data, TRICKY, "card verifies");
            t.eq((await zav.kxP7Verify({ ...alice(t), sign: onCard.data.signature })).data.singer, SUBJECT.cardSign,
                "key files verify the card's text");

            // The demo partner file has no encryption certificate to send to.
            await t.fails(
                zav.kxEnvelope({ ...alice(t), data: TRICKY, remoteDn: t.cfg.aliceSignSerial }),
                "EM0085",
                "a partner that may not receive",
            );
            await t.fails(zav.kxDeEnvelope({ ...bob(t), sign: s.data.signature }), "EM0089", "a one-file user");
            await t.fails(zav.kxDeEnvelope({ ...alice(t), sign: s.data.signature }), "EM0010", "signed-data is no envelope");
        },
    },
    {
        name: "a card signature verifies in WebCrypto with the certificate it returns",
        run: async (t) => {
            const c = await card(t);
            const s = await zav.sign({ ...c, data: TRICKY });
            t.eq(s.data.signer, SUBJECT.cardSign, "signer");
            t.ok(await webCryptoVerifies(s.data.certPem, "SHA-256", TRICKY, s.data.signature), "WebCrypto verifies");
            const self = await zav.selfVerify({ ...c, data: TRICKY, sign: s.data.signature });
            t.eq(self.data.verifyResult, true, "selfVerify on the card");
        },
    },
    {
        name: "digest matches WebCrypto in the host and on the card",
        run: async (t) => {
            for (const [algo, hash] of [
                ["sha256", "SHA-256"],
                ["SHA1", "SHA-1"],
            ]) {
                const r = await zav.digest({ data: TRICKY, algo });
                t.eq(r.data.digest.toLowerCase(), await webCryptoDigest(hash, TRICKY), `${algo} digest`);
                t.eq(r.data.hashEng, "OPENSSL", "hashEng");
                t.eq(r.data.algorithm, algo.toLowerCase(), "algorithm");
            }
            const onCard = await zav.digest({ ...(await card(t)), data: TRICKY });
            t.eq(onCard.data.hashEng, "MOICA", "card hashEng");
            t.eq(onCard.data.algorithm, "SHA256", "card algorithm");
            t.eq(onCard.data.digest.toLowerCase(), await webCryptoDigest("SHA-256", TRICKY), "card digest");
            await t.fails(zav.digest({ data: "x", algo: "md5" }), "EM0029", "unknown algorithm");
        },
    },
    {
        name: "encrypt and decrypt with the card give the text back",
        run: async (t) => {
            const c = await card(t);
            const e = await zav.encrypt({ type: zav.CARD, slot: c.slot, data: TRICKY });
            t.match(e.data.cipherText, /^[0-9A-Fa-f]{512}$/, "cipherText of a 2048-bit key");
            t.eq(e.data.receiver, SUBJECT.cardSign, "receiver");
            const d = await zav.decrypt({ ...c, ciph: e.data.cipherText });
            t.eq(d.data.decryptResult, true, "decryptResult");
            t.eq(d.data.data, TRICKY, "plaintext");
            await t.fails(zav.encrypt({ type: zav.CARD, slot: c.slot, data: "x".repeat(300) }), "EM0071", "data longer than a block");
        },
    },
    {
        name: "PKCS#7 and S/MIME signatures verify through their own paths; S/MIME envelopes open on the card",
        run: async (t) => {
            // No line ends: CMS signs text with CR LF, so the content comes back as sent.
            const text = 'PKCS#7 簽章 "quoted" \\ / 😀 end';
            for (const [sign, verify, detached] of [
                [zav.p7Sign, zav.p7Verify, false],
                [zav.p7SignDetach, zav.p7VerifyDetach, true],
                [zav.smimeSign, zav.smimeVerify, false],
            ]) {
                const s = await sign({ ...alice(t), data: text });
                t.eq(s.data.signer, SUBJECT.aliceSign, `${s.data.func} signer`);
                const v = await verify({ ...alice(t), sign: s.data.signature, ...(detached ? { data: text } : {}) });
                t.eq(v.data.verifyResult, true, `${v.data.func} verifyResult`);
                t.eq(v.data.singer, SUBJECT.aliceSign, `${v.data.func} singer`);
                t.eq(v.data.data, text, `${v.data.func} data`);
            }
            const body = (await zav.p7Sign({ ...alice(t), data: text })).data.signature;
            await t.fails(zav.smimeVerify({ ...alice(t), sign: body }), "EM0010", "a PEM body through the S/MIME path");

            const c = await card(t);
            const e = await zav.smimeEncrypt({ type: zav.CARD, slot: c.slot, pin: c.pin, data: text });
            t.match(e.data.cipherText, /application\/(x-)?pkcs7-mime/, "cipherText is S/MIME");
            const d = await zav.smimeDecrypt({ slot: c.slot, pin: c.pin, sign: e.data.cipherText });
            const expected = bytesToHex(new TextEncoder().encode("Content-type: text/plain\r\n\r\n" + text));
            t.eq(d.data.data, expected.toUpperCase(), "deciphered bytes in hexadecimal");
            // A wrong PIN is answered with the card's code, like every other service.
            const wrong = await zav.smimeDecrypt({ slot: c.slot, pin: "000000", sign: e.data.cipherText }).then(
                () => null,
                (err) => err,
            );
            t.ok(wrong instanceof zav.ServiceError, `wrong card PIN: ${wrong}`);
            // SoftHSM passes no status word: no tries left are claimed.
            t.eq(wrong.code, "EM0006", "wrong card PIN code");
            t.ok(wrong.messages.some((m) => m.startsWith("登入失敗")), `messages: ${show(wrong.messages)}`);
        },
    },
    {
        name: "wrong passwords and PINs give their codes with texts and meanings",
        run: async (t) => {
            const e = await t.fails(zav.sign({ ...alice(t), pin: "wrong", data: "x" }), "EM0006", "wrong key file password");
            t.ok(e instanceof zav.ServiceError, "a ServiceError");
            t.ok(e.messages.length > 0 && e.messages[0].startsWith("憑證密碼錯誤"), `messages: ${show(e.messages)}`);
            t.eq(e.meaning, zav.ERROR_CODES.EM0006.meaning, "meaning");
            t.eq(e.result.success, false, "result kept");
            t.eq(e.result.error, "EM0006", "result error");

            const c = await card(t);
            const p = await zav.decrypt({ ...c, pin: "000000", ciph: "00" }).then(
                () => null,
                (err) => err,
            );
            t.ok(p instanceof zav.ServiceError, `wrong card PIN: ${p}`);
            t.eq(p.code, "EM0006", "wrong card PIN code");
            t.ok(p.messages.some((m) => m.startsWith("登入失敗，密碼錯誤")), `messages: ${show(p.messages)}`);
            // the card still works with the right PIN afterwards
            const s = await zav.sign({ ...c, data: "after a wrong PIN" });
            t.ok(s.data.signature.length > 0, "card signs after a wrong PIN");

            await t.fails(zav.sign({ ...alice(t), type: "1", data: "x" }), "EM0008", "unknown key source");
            await t.fails(zav.sign({ ...alice(t), data: "" }), "EM0060", "empty data");
            await t.fails(zav.sign({ ...alice(t), slot: "nobody", data: "x" }), "EM0004", "unknown user");
        },
    },
    {
        name: "chgPwd changes a key file password and back",
        run: async (t) => {
            const old = t.cfg.bobPassword;
            const next = "新密碼 \"2\" \\ 😀";
            const r = await zav.chgPwd({ ...bob(t), newPin: next });
            t.eq(r.data.func, "chgPwd", "func");
            await t.fails(zav.sign({ ...bob(t), data: "x" }), "EM0006", "old password refused");
            const s = await zav.sign({ ...bob(t), pin: next, data: "x" });
            t.ok(s.data.signature.length > 0, "new password signs");
            await zav.chgPwd({ ...bob(t), pin: next, newPin: old });
            await zav.sign({ ...bob(t), data: "x" });
            await t.fails(zav.chgPwd({ ...bob(t), type: zav.CARD, newPin: "x" }), "EM0008", "card PINs are not changed");
        },
    },
    {
        name: "partner certificates are imported, listed, checked and deleted; login registers the user",
        run: async (t) => {
            const user = { type: zav.KEY_FILE, slot: "alice" };
            const bobCert = (await zav.cert(bob(t))).data;
            const serial = bobCert.certInfo.serialNumberHex;
            const listed = async (list) => (await list()).data.certList.map((c) => c.serialNo);
            t.ok(!(await listed(zav.listAllTpFileCert)).includes(serial), "bob is no partner yet");

            t.eq((await zav.importCert({ ...user, authCert: bobCert.certPem })).data.addAuthCert, "Success", "import");
            const again = await zav.importCert({ ...user, authCert: bobCert.certPem, confCert: bobCert.certPem });
            t.eq(again.data.addAuthCert, "Already Exist", "second import");
            t.ok(!("addConfCert" in again.data), "the same text as both is one certificate");
            t.ok((await listed(zav.listTpCert)).includes(serial), "bob can be encrypted to");
            t.ok((await listed(zav.listTpAuthCert)).includes(serial), "bob's signatures are accepted");
            const all = (await zav.listAllTpFileCert()).data.certList;
            t.ok(all.some((c) => c.isCA === "true" && c.subject === SUBJECT.ca), "the CA is listed with isCA");
            t.eq((await zav.verifyCert({ type: zav.KEY_FILE, remoteDn: serial })).data.istrust, "true", "bob chains to the CA");

            t.eq((await zav.delTpCert({ type: zav.KEY_FILE, remoteDn: serial })).data.remove, "true", "delete");
            t.ok(!(await listed(zav.listAllTpFileCert)).includes(serial), "deleted");
            await t.fails(zav.delTpCert({ type: zav.KEY_FILE, remoteDn: serial }), "EM0004", "delete again");

            const login = await zav.kxLogin(alice(t));
            t.eq(login.data.func, "KX_Login", "func");
            t.eq(login.data.certInfo.cardType, "ZIZU12", "cardType of a key file");
            t.eq(login.data.certInfoConf.subjectRevDN, SUBJECT.aliceEncrypt, "encryption certificate");
            const mine = login.data.certList.find((c) => c.subject === SUBJECT.aliceEncrypt);
            t.ok(mine && mine.usage === "Encipherment", `alice's encryption certificate registered: ${show(mine)}`);
            const second = await zav.kxLogin(alice(t));
            t.eq(show(second.data.certList), show(login.data.certList), "a second login adds nothing");
            const usages = (await zav.listUserTpCert(user)).data.certList.map((c) => c.usage);
            t.ok(usages.includes("Signature") && usages.includes("Encipherment"), `usages: ${show(usages)}`);

            const onCard = await zav.kxLogin(await card(t));
            t.ok(!("cardType" in onCard.data.certInfo), "card descriptions have no cardType");
            t.eq(onCard.data.certInfo.subjectRevDN, SUBJECT.cardSign, "card signing certificate");
            await t.fails(zav.kxLogin({ ...alice(t), pin: "wrong" }), "EM0006", "wrong password");
        },
    },
    {
        name: "the queue keeps the open connections to the limit and answers every call",
        run: async (t) => {
            const limit = zav.configure({}).maxConnections;
            try {
                zav.configure({ maxConnections: 2 });
                zav.stats({ resetPeak: true });
                const calls = [];
                for (let i = 0; i < 12; i++) calls.push(zav.echo({ data: `call ${i}` }));
                t.ok(zav.stats().waiting >= 10, `calls wait: ${show(zav.stats())}`);
                const results = await Promise.all(calls);
                results.forEach((r, i) => t.eq(JSON.parse(r.data.echo).data, `call ${i}`, `answer ${i}`));
                const s = zav.stats();
                t.eq(s.peak, 2, "at most 2 open at once");
                t.eq(s.open + s.waiting, 0, "nothing left open or waiting");
            } finally {
                zav.configure({ maxConnections: limit });
            }
        },
    },
    {
        name: "every path of the service answers through the client",
        run: async (t) => {
            // With no members: a result or a service error (a failed check);
            // never "not implemented" and never an unanswered connection.
            const outcome = await Promise.all(
                Object.entries(zav.PATHS).map(([name, path]) =>
                    zav[name]({}).then(
                        (r) => [path, "result"],
                        (e) => [path, e.code, e.message],
                    ),
                ),
            );
            const implemented = [];
            for (const [path, code, message] of outcome) {
                t.ok(code === "result" || /^E[MSC]\d{4}$/.test(code), `${path}: ${code} ${message || ""}`);
                if (code !== "NOT_IMPLEMENTED") implemented.push(path);
            }
            t.eq(implemented.length, outcome.length, "every path of the client is served");
            const unknown = await t.fails(zav.call("/ws/nosuch", {}), "NOT_IMPLEMENTED", "unknown path");
            t.eq(unknown.message, "Service not implemented:/ws/nosuch", "its text");
            t.ok(unknown instanceof zav.NotImplementedError, "a NotImplementedError");
        },
    },
    {
        name: "a message that is not a JSON object gets no result",
        run: async (t) => {
            const e = await t.fails(zav.call("/ws/echo", [1, 2]), "NO_RESULT", "an array");
            t.ok(e instanceof zav.NoResultError, "a NoResultError");
        },
    },
    {
        name: "the service closes every connection normally after its answer",
        run: async (t) => {
            const closed = await new Promise((resolve, reject) => {
                const ws = new WebSocket(`wss://localhost:${t.cfg.port}/ws/echo`);
                let answer = null;
                ws.onopen = () => ws.send("{}");
                ws.onmessage = (e) => (answer = e.data);
                ws.onclose = (e) => resolve({ answer, code: e.code, wasClean: e.wasClean });
                setTimeout(() => reject(new Error("not closed within 20 s")), 20000);
            });
            t.ok(closed.answer !== null && JSON.parse(closed.answer).success, `an answer first: ${closed.answer}`);
            t.eq(closed.code, 1000, "close code");
            t.eq(closed.wasClean, true, "wasClean");
        },
    },
    {
        name: "an unreachable service is told apart from failed requests",
        run: async (t) => {
            const stopped = await t.fails(
                zav.echo({}, { base: `wss://localhost:${t.cfg.closedPort}` }),
                "UNREACHABLE",
                "no service on the port",
            );
            t.ok(stopped instanceof zav.UnreachableError, "an UnreachableError");
            t.eq(stopped.reason, "unknown", "a page of this machine is not blocked by the browser");
            t.ok(stopped.message.startsWith("service unreachable (not running, certificate not trusted, or blocked by the browser)"), stopped.message);
            await t.fails(
                zav.echo({}, { base: `wss://localhost:${t.cfg.untrustedPort}` }),
                "UNREACHABLE",
                "a server whose certificate is not trusted",
            );
            const slow = await t.fails(
                zav.echo({}, { base: `ws://127.0.0.1:${t.cfg.silentPort}`, timeout: 300 }),
                "TIMEOUT",
                "a server that never answers",
            );
            t.ok(slow instanceof zav.TimeoutError, "a TimeoutError");
            const leaving = new AbortController();
            const held = zav.echo({}, { base: `ws://127.0.0.1:${t.cfg.silentPort}`, timeout: 0, signal: leaving.signal });
            leaving.abort("left the page");
            const aborted = await t.fails(held, "ABORTED", "a call whose page moved on");
            t.eq(aborted.reason, "left the page", "the signal's reason");
            t.eq(zav.stats().open, 0, "the connections were given back");
        },
    },
    {
        // Chromium's Local Network Access: a page of a public origin reaches
        // the service on the loopback address only once the user allows it.
        // The driver serves this page from an address Chromium counts as
        // public and sets the permission first.
        name: "a public page without the loopback-network permission is blocked",
        origin: "public",
        permission: "denied",
        run: async (t) => {
            const e = await t.fails(zav.echo({}), "UNREACHABLE", "call from a public page");
            t.eq(e.reason, "local-network-access", "the browser's block is named");
            t.match(e.hint, /allow it in the site's settings/, "hint");
        },
    },
    {
        // Counted for this origin alone, so the other cases' passwords still work.
        name: "after five wrong passwords the page is told how many seconds to wait",
        origin: "public",
        permission: "granted",
        run: async (t) => {
            const refused = [];
            for (let i = 0; i < 12 && !refused.some((e) => e.retryAfter !== undefined); i++)
                refused.push(await t.fails(zav.sign({ ...alice(t), pin: `wrong-${i}`, data: "x" }), "EM0006", `wrong password ${i + 1}`));
            t.ok(refused.slice(0, 5).every((e) => e.retryAfter === undefined), "the first five are tried");
            const waiting = refused.at(-1);
            t.ok(Number.isInteger(waiting.retryAfter) && waiting.retryAfter >= 1 && waiting.retryAfter <= 300,
                `retryAfter: ${waiting.retryAfter} (${waiting.messages.join(" / ")})`);
            t.ok(waiting.message.includes(`try again in ${waiting.retryAfter} s`), waiting.message);
        },
    },
    {
        name: "a public page with the loopback-network permission reaches the service",
        origin: "public",
        permission: "granted",
        run: async (t) => {
            const r = await zav.echo({ data: TRICKY });
            t.eq(JSON.parse(r.data.echo).data, TRICKY, "echo");
        },
    },
    {
        name: "a public page over plain HTTP cannot be allowed at all",
        origin: "public-http",
        run: async (t) => {
            t.eq(window.isSecureContext, false, "not a secure context");
            await t.fails(zav.echo({}), "UNREACHABLE", "call from a plain-HTTP public page");
        },
    },
    {
        name: "a page of a disallowed origin is refused",
        // The driver serves this page from a local origin that the service's
        // WebSocketServer.allowedOrigins leaves out (see browser_test.py): the
        // handshake is refused, so the call fails as UNREACHABLE, while every
        // other case shows the allowed origins answered.
        origin: "disallowed",
        run: async (t) => {
            await t.fails(zav.echo({}), "UNREACHABLE", "call from a disallowed origin");
        },
    },
];

// ---------------------------------------------------------------------------
// driver entry points

// The cases with the origin they run from ("local", unless told) and the
// loopback-network permission the driver sets first.
export function names() {
    return CASES.map((c) => ({ name: c.name, origin: c.origin || "local", permission: c.permission || "" }));
}

export async function run(name, cfg) {
    const c = CASES.find((x) => x.name === name);
    if (!c) return { ok: false, error: `no case named ${name}` };
    if (c.skip) return { ok: true, skipped: c.skip };
    const t = new Checks(cfg);
    zav.configure({ base: `wss://localhost:${cfg.port}`, timeout: cfg.timeout });
    try {
        await c.run(t);
        return { ok: true, notes: t.notes };
    } catch (e) {
        return { ok: false, error: `${e.name}: ${e.message}`, notes: t.notes };
    }
}

// The client's tables, for the driver to compare with the README and the
// service's own path table.
export function tables() {
    return { paths: zav.PATHS, errorCodes: zav.ERROR_CODES };
}

// Time from new WebSocket() to the parsed result, `runs` times in a row.
export async function bench(port, path, request, runs) {
    const text = JSON.stringify(request);
    const times = [];
    for (let i = 0; i < runs; i++) {
        const t0 = performance.now();
        const result = await new Promise((resolve, reject) => {
            const ws = new WebSocket(`wss://localhost:${port}${path}`);
            ws.onopen = () => ws.send(text);
            ws.onmessage = (e) => resolve(JSON.parse(e.data));
            ws.onclose = () => reject(new Error("closed without an answer"));
        });
        times.push(performance.now() - t0);
        if (!result.success) throw new Error(`${path}: ${JSON.stringify(result)}`);
    }
    return times;
}

// The reader position of the demo card, for the driver's figures.
export async function benchCardSlot(port) {
    zav.configure({ base: `wss://localhost:${port}` });
    return cardSlot();
}
