// Uses web/demo.html as a person would: clicks its buttons and reads what it
// shows. Imported into the demo page by the driver; check() resolves with the
// list of problems found (empty when the demo works).

const $ = (id) => document.getElementById(id);

async function settled(id) {
    // Every button's work ends by dropping the busy mark; the driver bounds the wait.
    await new Promise((resolve) => setTimeout(resolve, 0));
    while ($(id).dataset.busy) await new Promise((resolve) => setTimeout(resolve, 20));
    return $(id).textContent;
}

async function click(button, out) {
    $(button).click();
    return settled(out);
}

export async function check() {
    const problems = [];
    const expect = (text, wanted, what) => {
        if (!text.includes(wanted)) problems.push(`${what}: "${wanted}" not in "${text.slice(0, 300)}"`);
    };
    expect($("status").textContent, "Service 1.2.0", "status line");
    expect(await settled("lists"), "Key store users: alice, bob", "users");
    expect($("lists").textContent, "card ", "a reader with a card");

    // A new listing keeps the user chosen.
    $("user").value = "bob";
    expect(await click("refresh", "lists"), "Key store users: alice, bob", "listed again");
    if ($("user").value !== "bob") problems.push(`the listing reset the chosen user to ${$("user").value}`);
    $("fill").click();
    // bob's one key file signs and encrypts: named by its key usage.
    const bobCert = await click("showCert", "certOut");
    expect(bobCert, "Signing and encryption certificate", "one-file heading");
    if ($("certOut").querySelector(".use")?.textContent !== "signing and encryption")
        problems.push(`one-file use: ${$("certOut").querySelector(".use")?.textContent}`);
    if (bobCert.includes("Encryption certificate")) problems.push("one-file user shown with two certificates");

    $("user").value = "alice";
    $("fill").click();
    expect(await click("showCert", "certOut"), "CN=Alice Signing, O=ZAVorori Demo, C=TW", "signing certificate");
    expect($("certOut").textContent, "Signing certificate", "two-file heading");
    expect($("certOut").textContent, "CN=Alice Encryption", "encryption certificate");
    expect($("certOut").textContent, "valid now", "validity");
    expect(await click("sign", "signOut"), "✔ Signed by CN=Alice Signing", "sign");
    expect($("signOut").textContent, "checks out in this page (WebCrypto)", "WebCrypto tick");
    expect(await click("verify", "signOut"), "✔ Signature verified", "verify");
    expect(await click("tamper", "signOut"), "✘ The signature does not match", "changed text");
    expect(await click("digest", "digestOut"), "sha256", "digest");

    const hidden = (selector) => document.querySelector(selector).hidden;
    if (!hidden("#encrypt") || !hidden("#decrypt")) problems.push("card encryption offered for key files");
    if (hidden("[data-format=xml]")) problems.push("XML signatures not offered for key files");

    document.querySelector("input[name=source][value='2']").click();
    if (!hidden("[data-format=xml]")) problems.push("XML signatures offered for the card");
    if (hidden("#encrypt") || hidden("#decrypt")) problems.push("card encryption not offered for the card");
    expect(await click("sign", "signOut"), "✔ Signed by CN=Demo Card Signature", "card sign");
    expect($("signOut").textContent, "checks out in this page (WebCrypto)", "card WebCrypto tick");
    expect(await click("encrypt", "cipherOut"), "✔ Encrypted for", "encrypt");
    expect(await click("decrypt", "cipherOut"), "✔ Decrypted: the text came back unchanged", "decrypt");

    document.querySelector("input[name=source][value='0']").click();
    for (const button of document.querySelectorAll("[data-format]")) {
        button.click();
        const text = await settled("formatOut");
        // Made and verified again through the service.
        if (!/✔ .* verified: signed by/.test(text))
            problems.push(`${button.dataset.format}: ${text.slice(0, 300)}`);
    }
    return problems;
}
