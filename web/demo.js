// The demo page: every button calls the service through zavorori.js and
// shows the answer the way a person reads it. `scripts/run.sh --demo`
// serves this folder and starts the service with a demo key store; the port
// comes from the address (?port=9992), 9991 otherwise.

import * as zav from "./zavorori.js";

// The demo key store of scripts/demo-keys.sh: throw-away values, no secrets.
const DEMO = { passwords: { alice: "alice-1234", bob: "bob-5678" }, pin: "123456" };

const port = new URLSearchParams(location.search).get("port") || "9991";
zav.configure({ base: `wss://localhost:${port}` });

const $ = (id) => document.getElementById(id);

// A DOM element; children are nodes or text (never parsed as HTML).
function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, v);
    for (const child of children.flat()) {
        if (child === null || child === undefined || child === false) continue;
        el.append(child instanceof Node ? child : String(child));
    }
    return el;
}

const tick = (text) => h("div", { class: "ok" }, "✔ ", text);
const cross = (text) => h("div", { class: "bad" }, "✘ ", text);
const hexBox = (text) => h("div", { class: "hex" }, text);

// What went wrong, in words.
function failure(e) {
    if (e instanceof zav.NotImplementedError)
        return h("div", { class: "later" }, "⏳ Not available yet: this version of the service does not offer ", e.path, ".");
    if (e instanceof zav.UnreachableError) return h("div", {}, cross(e.message), h("div", { class: "muted" }, e.hint));
    if (e instanceof zav.ServiceError)
        return h(
            "div",
            {},
            cross(`${e.code}: ${e.meaning || "failed"}`),
            e.messages.length ? h("div", { class: "muted" }, "The service says: ", e.messages.join(" / ")) : null,
        );
    return cross(e.message || String(e));
}

// Runs `work` for a button and puts what it returns (or the failure) into `out`.
async function into(out, work) {
    const target = $(out);
    target.dataset.busy = "1";
    target.replaceChildren(h("div", { class: "muted" }, "Working…"));
    try {
        target.replaceChildren(...[await work()].flat());
    } catch (e) {
        target.replaceChildren(failure(e));
    } finally {
        delete target.dataset.busy;
    }
}

// --- whose keys ---

function source() {
    return document.querySelector("input[name=source]:checked").value;
}

function keys() {
    if (source() === zav.CARD) return { type: zav.CARD, slot: Number($("reader").value), pin: $("pin").value };
    return { type: zav.KEY_FILE, slot: $("user").value, pin: $("password").value };
}

function keysName() {
    return source() === zav.CARD ? `the card in reader ${$("reader").selectedOptions[0]?.textContent || ""}` : $("user").value;
}

// Buttons marked with a key source (data-source) are offered only while that
// source is chosen: the card signs no XML, and only the card encrypts here.
function offer() {
    const chosen = source();
    for (const button of document.querySelectorAll("button[data-source]")) button.hidden = button.dataset.source !== chosen;
    $("cardOnly").textContent =
        chosen === zav.CARD
            ? "Uses the reader chosen above and its PIN."
            : "Encryption and decryption here use a card: choose a card reader above.";
}

// Puts `value` back into `select` when the new list still has it.
function keepChoice(select, value) {
    if ([...select.options].some((o) => o.value === value)) select.value = value;
}

async function lists() {
    const [users, readers] = await Promise.allSettled([zav.list({ type: zav.KEY_FILE }), zav.list({ type: zav.CARD })]);
    const parts = [];
    // A new listing keeps the user and the reader chosen before.
    const chosenUser = $("user").value;
    const chosenReader = $("reader").value;
    $("user").replaceChildren();
    if (users.status === "fulfilled") {
        const names = users.value.data.deviceList.map((u) => u.filename).sort();
        for (const name of names) $("user").append(h("option", { value: name }, name));
        keepChoice($("user"), chosenUser);
        parts.push(h("div", {}, `Key store users: ${names.length ? names.join(", ") : "none"}`));
    } else parts.push(failure(users.reason));
    $("reader").replaceChildren();
    if (readers.status === "fulfilled") {
        const rows = readers.value.data.deviceList.map((r, i) =>
            h("tr", {}, h("td", {}, i), h("td", {}, r.readerName), h("td", {}, r.moicaId ? `card ${r.moicaId}` : "no card")),
        );
        readers.value.data.deviceList.forEach((r, i) => {
            if (r.moicaId) $("reader").append(h("option", { value: i }, `${i}: ${r.readerName}`));
        });
        keepChoice($("reader"), chosenReader);
        parts.push(h("div", {}, "Card readers:"), h("table", {}, rows));
    } else parts.push(failure(readers.reason));
    return parts;
}

function fillDemo() {
    $("password").value = DEMO.passwords[$("user").value] || "";
    $("pin").value = DEMO.pin;
}

// --- certificates ---

// What a certificate's key usage extension allows, from its PEM: "signing",
// "encryption", "signing and encryption", or "" when it has none.
function keyUsage(pem) {
    const der = pemToDer(pem);
    const oid = [0x06, 0x03, 0x55, 0x1d, 0x0f]; // 2.5.29.15
    for (let i = 0; i + oid.length < der.length; i++) {
        if (!oid.every((b, k) => der[i + k] === b)) continue;
        let p = i + oid.length;
        if (der[p] === 0x01) p += 3; // critical
        if (der[p] !== 0x04 || der[p + 2] !== 0x03) return "";
        const bits = der[p + 5] || 0; // OCTET STRING, BIT STRING, its unused-bits byte, then the bits
        const signing = (bits & 0xc0) !== 0; // digitalSignature, nonRepudiation
        const encryption = (bits & 0x30) !== 0; // keyEncipherment, dataEncipherment
        return [signing && "signing", encryption && "encryption"].filter(Boolean).join(" and ");
    }
    return "";
}

function certTable(title, info, use) {
    const from = new Date(info.notBeforeDate.replace(" GMT", "Z").replace(" ", "T"));
    const to = new Date(info.notAfterDate.replace(" GMT", "Z").replace(" ", "T"));
    const now = new Date();
    const valid = !isNaN(from) && !isNaN(to) && from <= now && now <= to;
    return h(
        "div",
        { class: "row" },
        h("strong", {}, title),
        h(
            "table",
            {},
            h("tr", {}, h("th", {}, "Subject"), h("td", { class: "subject" }, info.subjectRevDN)),
            h("tr", {}, h("th", {}, "Issuer"), h("td", {}, info.issuerRevDN)),
            h(
                "tr",
                {},
                h("th", {}, "Valid"),
                h("td", {}, `${info.notBeforeDate} to ${info.notAfterDate} `, valid ? tick("valid now") : cross("not valid now")),
            ),
            h("tr", {}, h("th", {}, "Serial"), h("td", {}, info.serialNumberHex)),
            h("tr", {}, h("th", {}, "Algorithm"), h("td", {}, info.sigAlogName)),
            h("tr", {}, h("th", {}, "Use"), h("td", { class: "use" }, use)),
        ),
    );
}

async function showCert() {
    const r = await zav.cert(keys());
    const byFlag = (info) => (info.usageSignature === "1" ? "signing" : "encryption");
    const use = keyUsage(r.data.certPem) || byFlag(r.data.certInfo);
    if (!r.data.certInfoConf) {
        // One key file for everything: named by what its key may do.
        const title = `${use[0].toUpperCase()}${use.slice(1)} certificate`;
        return [certTable(title, r.data.certInfo, use)];
    }
    return [
        certTable("Signing certificate", r.data.certInfo, use),
        certTable("Encryption certificate", r.data.certInfoConf, byFlag(r.data.certInfoConf)),
    ];
}

// --- WebCrypto: the signature checked in this page too ---

function pemToDer(pem) {
    const body = pem.replace(/-----(BEGIN|END) CERTIFICATE-----/g, "").replace(/\s+/g, "");
    return Uint8Array.from(atob(body), (c) => c.charCodeAt(0));
}

function tlv(der, pos) {
    let length = der[pos + 1];
    let p = pos + 2;
    if (length & 0x80) {
        const n = length & 0x7f;
        length = 0;
        for (let i = 0; i < n; i++) length = length * 256 + der[p++];
    }
    return { tag: der[pos], start: pos, content: p, end: p + length };
}

function spkiOf(der) {
    const tbs = tlv(der, tlv(der, 0).content);
    const fields = [];
    for (let p = tbs.content; p < tbs.end; p = fields[fields.length - 1].end) fields.push(tlv(der, p));
    const spki = fields[(fields[0].tag === 0xa0 ? 1 : 0) + 5];
    return der.slice(spki.start, spki.end);
}

async function pageVerifies(certPem, algorithm, text, signatureHex) {
    const hash = /sha1/i.test(algorithm) ? "SHA-1" : /sha512/i.test(algorithm) ? "SHA-512" : "SHA-256";
    const key = await crypto.subtle.importKey("spki", spkiOf(pemToDer(certPem)), { name: "RSASSA-PKCS1-v1_5", hash }, false, [
        "verify",
    ]);
    const signature = Uint8Array.from(signatureHex.match(/../g) || [], (b) => parseInt(b, 16));
    return crypto.subtle.verify("RSASSA-PKCS1-v1_5", key, signature, new TextEncoder().encode(text));
}

// --- sign and verify ---

let signed = null; // {keys, text, signature, signer, certPem, algorithm}

async function sign() {
    const k = keys();
    const text = $("text").value;
    const r = await zav.sign({ ...k, data: text });
    signed = { keys: k, text, signature: r.data.signature, signer: r.data.signer, certPem: r.data.certPem };
    const c = signed.certPem ? null : await zav.cert(k);
    if (c) signed.certPem = c.data.certPem;
    const algorithm = c ? c.data.certInfo.sigAlogName : "sha256";
    let inPage;
    try {
        inPage = (await pageVerifies(signed.certPem, algorithm, text, signed.signature))
            ? tick("The signature also checks out in this page (WebCrypto).")
            : cross("WebCrypto in this page does not accept the signature.");
    } catch (e) {
        inPage = h("div", { class: "muted" }, `WebCrypto could not check it here: ${e.message}`);
    }
    return [
        tick(`Signed by ${signed.signer}`),
        inPage,
        h("div", { class: "muted" }, "Signature (hexadecimal):"),
        hexBox(signed.signature),
    ];
}

async function verify(text) {
    if (!signed) return h("div", { class: "muted" }, "Sign something first.");
    try {
        const r = await zav.selfVerify({ ...signed.keys, data: text, sign: signed.signature });
        return tick(`Signature verified: signed by ${r.data.singer}`);
    } catch (e) {
        if (e.code === "EM0005") return cross(`The signature does not match this text (${e.code}).`);
        throw e;
    }
}

// --- digest ---

async function digest() {
    const algo = $("algo").value;
    const request = algo ? { data: $("text").value, algo } : { ...keys(), data: $("text").value };
    const r = await zav.digest(request);
    return [
        h("div", {}, `${r.data.algorithm || "digest"} (${r.data.hashEng === "MOICA" ? "on the card" : "in the service"}):`),
        hexBox(r.data.digest),
    ];
}

// --- card ciphers ---

let cipherText = "";

async function encrypt() {
    const k = keys();
    if (k.type !== zav.CARD) return h("div", { class: "muted" }, "Choose a card reader above: encryption always uses the card.");
    const r = await zav.encrypt({ type: zav.CARD, slot: k.slot, data: $("text").value });
    cipherText = r.data.cipherText;
    return [tick(`Encrypted for ${r.data.receiver}`), hexBox(cipherText)];
}

async function decrypt() {
    const k = keys();
    if (!cipherText) return h("div", { class: "muted" }, "Encrypt something first.");
    const r = await zav.decrypt({ ...k, type: zav.CARD, ciph: cipherText });
    const same = r.data.data === $("text").value;
    return [
        same ? tick("Decrypted: the text came back unchanged.") : cross("Decrypted, but the text differs:"),
        h("div", { class: "hex" }, r.data.data),
    ];
}

// --- formats ---

const FORMATS = {
    kx: { label: "KX signed data", make: (k, text) => zav.kxP7Sign({ ...k, data: text }), check: (k, s) => zav.kxP7Verify({ ...k, sign: s }) },
    p7: { label: "PKCS#7", make: (k, text) => zav.p7Sign({ ...k, data: text }), check: (k, s) => zav.p7Verify({ ...k, sign: s }) },
    p7detach: {
        label: "PKCS#7 detached",
        make: (k, text) => zav.p7SignDetach({ ...k, data: text }),
        check: (k, s, text) => zav.p7VerifyDetach({ ...k, sign: s, data: text }),
    },
    smime: { label: "S/MIME", make: (k, text) => zav.smimeSign({ ...k, data: text }), check: (k, s) => zav.smimeVerify({ ...k, sign: s }) },
    xml: {
        label: "XML signature",
        xml: true,
        make: (k, text) => zav.xmlEnvelopingSign({ ...k, data: text }),
        check: (k, s) => zav.xmlVerify({ ...k, sign: s }),
    },
};

function xmlText(text) {
    const escaped = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
    return `<Document><Text>${escaped}</Text></Document>`;
}

async function format(name) {
    const f = FORMATS[name];
    const k = keys();
    const text = f.xml ? xmlText($("text").value) : $("text").value;
    const made = await f.make(k, text);
    const signature = made.data.signature;
    const parts = [tick(`${f.label} made by ${made.data.signer || made.data.singer}`), hexBox(signature)];
    try {
        const checked = await f.check(k, signature, text);
        parts.push(tick(`${f.label} verified: signed by ${checked.data.singer}`));
    } catch (e) {
        parts.push(failure(e));
    }
    return parts;
}

// --- start ---

async function status() {
    try {
        const v = await zav.version();
        $("status").textContent = `Service ${v.data.version} on localhost:${port} · card library: ${v.data.hiCOS}`;
        return true;
    } catch (e) {
        $("status").replaceChildren(failure(e));
        return false;
    }
}

$("fill").onclick = fillDemo;
for (const radio of document.querySelectorAll("input[name=source]")) radio.onchange = offer;
offer();
$("user").onchange = () => {
    if ($("password").value && Object.values(DEMO.passwords).includes($("password").value)) fillDemo();
};
$("refresh").onclick = () => into("lists", lists);
$("showCert").onclick = () => into("certOut", showCert);
$("sign").onclick = () => into("signOut", sign);
$("verify").onclick = () => into("signOut", () => verify($("text").value));
$("tamper").onclick = () => into("signOut", () => verify($("text").value + " (changed)"));
$("digest").onclick = () => into("digestOut", digest);
$("encrypt").onclick = () => into("cipherOut", encrypt);
$("decrypt").onclick = () => into("cipherOut", decrypt);
for (const button of document.querySelectorAll("[data-format]"))
    button.onclick = () => into("formatOut", () => format(button.dataset.format));

(async () => {
    if (await status()) {
        await into("lists", lists);
        if (new URLSearchParams(location.search).has("demo")) fillDemo();
    }
    document.body.dataset.ready = "1";
})();
