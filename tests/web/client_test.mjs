// web/zavorori.js run by node against a scripted WebSocket and a hand-driven
// clock: the connection queue, time-outs, aborts and the result it hands back.
import { test, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";

import * as zav from "../../web/zavorori.js";

let sockets = [];

class ScriptedSocket {
    constructor(url) {
        this.url = url;
        this.sent = [];
        this.closed = false;
        sockets.push(this);
    }
    send(text) {
        this.sent.push(text);
    }
    close() {
        this.closed = true;
    }
    answer(text) {
        this.onopen();
        this.onmessage({ data: text });
    }
    // The connection fails before it opens, as a browser reports it.
    fail() {
        this.onerror({});
        this.onclose({ code: 1006, wasClean: false });
    }
}

// The page's navigator for one test: its Local Network Access permission
// query answers `answer` (a state, or a function that throws).
function withNavigator(answer) {
    const permissions = {
        query: async ({ name }) => {
            assert.equal(name, "loopback-network");
            if (typeof answer === "function") return answer();
            return { state: answer };
        },
    };
    Object.defineProperty(globalThis, "navigator", { value: { permissions }, configurable: true, writable: true });
}

// Timers that run only when the test moves the clock.
const clock = {
    now: 0,
    timers: new Map(),
    next: 1,
    advance(ms) {
        const until = this.now + ms;
        for (;;) {
            const due = [...this.timers].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
            if (!due) break;
            this.timers.delete(due[0]);
            this.now = due[1].at;
            due[1].fn();
        }
        this.now = until;
    },
};
const real = { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout };

beforeEach(() => {
    sockets = [];
    clock.now = 0;
    clock.timers.clear();
    globalThis.WebSocket = ScriptedSocket;
    globalThis.setTimeout = (fn, ms) => {
        const id = clock.next++;
        clock.timers.set(id, { fn, at: clock.now + ms });
        return id;
    };
    globalThis.clearTimeout = (id) => clock.timers.delete(id);
    zav.configure({ maxConnections: 1, timeout: 30000 });
});

afterEach(() => {
    delete globalThis.navigator;
    globalThis.setTimeout = real.setTimeout;
    globalThis.clearTimeout = real.clearTimeout;
    assert.deepEqual(zav.stats(), { ...zav.stats(), open: 0, waiting: 0 }, "a call left a connection or a waiter");
    assert.equal(clock.timers.size, 0, "a call left a timer running");
});

const settled = async (promise) => {
    let state = "pending";
    promise.then(
        () => (state = "resolved"),
        () => (state = "rejected"),
    );
    await new Promise((r) => setImmediate(r));
    return state;
};

const OK = '{"data":{"func":"echo"},"success":true,"transaction":"t"}';

test("the time-out counts from the call, time waiting for a connection included", async () => {
    const first = zav.echo({}, { timeout: 0 });
    const waiting = zav.echo({}, { timeout: 2000 });
    assert.equal(sockets.length, 1);
    assert.equal(zav.stats().waiting, 1);

    clock.advance(1999);
    assert.equal(await settled(waiting), "pending");
    clock.advance(1);
    await assert.rejects(waiting, (e) => e instanceof zav.TimeoutError && e.code === "TIMEOUT");
    assert.equal(zav.stats().waiting, 0, "the timed-out call left the queue");

    // A call that waited 600 ms of its 1000 has 400 left once connected.
    const late = zav.echo({}, { timeout: 1000 });
    clock.advance(600);
    sockets[0].answer(OK);
    await first;
    assert.equal(sockets.length, 2, "the waiting call got the connection");
    clock.advance(399);
    assert.equal(await settled(late), "pending");
    clock.advance(1);
    await assert.rejects(late, zav.TimeoutError);
    assert.equal(sockets[1].closed, true);
    assert.equal(sockets.length, 2, "the call that timed out while waiting never connected");
});

test("an AbortSignal ends a call before, while and after it waits for a connection", async () => {
    const before = new AbortController();
    before.abort("gone");
    await assert.rejects(zav.echo({}, { signal: before.signal }), (e) => e instanceof zav.AbortedError && e.reason === "gone");
    assert.equal(sockets.length, 0);

    const connected = new AbortController();
    const queued = new AbortController();
    const first = zav.echo({}, { signal: connected.signal });
    const second = zav.echo({}, { signal: queued.signal });
    const third = zav.echo({});
    assert.equal(zav.stats().waiting, 2);

    queued.abort();
    await assert.rejects(second, (e) => e.code === "ABORTED");
    assert.equal(zav.stats().waiting, 1);

    connected.abort();
    await assert.rejects(first, zav.AbortedError);
    assert.equal(sockets[0].closed, true);
    // The freed connection goes to the next waiting call, not to the aborted one.
    assert.equal(sockets.length, 2);
    sockets[1].answer(OK);
    assert.equal((await third).data.func, "echo");
    // A signal that fires after the answer changes nothing.
    const late = new AbortController();
    const done = zav.echo({}, { signal: late.signal });
    sockets[2].answer(OK);
    await done;
    late.abort();
    assert.equal(await settled(done), "resolved");
});

test("a result has data, signer beside singer, and a failure its code", async () => {
    const cases = [
        { answer: '{"success":true,"transaction":"t"}', data: {} },
        {
            answer: '{"data":{"func":"verify","singer":"CN=A","verifyResult":true},"success":true,"transaction":"t"}',
            data: { func: "verify", singer: "CN=A", signer: "CN=A", verifyResult: true },
        },
        {
            answer: '{"data":{"func":"sign","signer":"CN=B"},"success":true,"transaction":"t"}',
            data: { func: "sign", signer: "CN=B" },
        },
    ];
    for (const c of cases) {
        const call = zav.call("/ws/x", {});
        sockets.at(-1).answer(c.answer);
        assert.deepEqual((await call).data, c.data, c.answer);
    }

    const failing = zav.kxP7Verify({ type: "0", slot: "a", pin: "p", sign: "s" });
    sockets.at(-1).answer(
        '{"data":{"singer":"CN=A"},"error":"EM0005","messages":"[\\"驗章失敗\\"]","success":false,"transaction":"t"}',
    );
    await assert.rejects(failing, (e) => {
        assert.ok(e instanceof zav.ServiceError);
        assert.equal(e.code, "EM0005");
        assert.deepEqual(e.messages, ["驗章失敗"]);
        assert.equal(e.result.data.signer, "CN=A");
        return true;
    });
});

test("after too many wrong passwords the wait is given in seconds", async () => {
    const cases = [
        { messages: ["密碼錯誤次數過多，請於8秒後再試:/home/a/morvessa/alice/Auth_alice.pfx"], retryAfter: 8 },
        { messages: ["憑證密碼錯誤", "密碼錯誤次數過多，請於300秒後再試:x"], retryAfter: 300 },
        { messages: ["憑證密碼錯誤"], retryAfter: undefined },
        { messages: [], retryAfter: undefined },
    ];
    for (const c of cases) {
        const call = zav.sign({ type: "0", slot: "alice", pin: "p", data: "x" });
        const answer = { error: "EM0006", messages: JSON.stringify(c.messages), success: false, transaction: "t" };
        sockets.at(-1).answer(JSON.stringify(answer));
        await assert.rejects(call, (e) => {
            assert.ok(e instanceof zav.ServiceError, String(e));
            assert.equal(e.code, "EM0006");
            assert.equal(e.retryAfter, c.retryAfter, c.messages.join());
            assert.equal(e.message.includes(`try again in ${c.retryAfter} s`), c.retryAfter !== undefined, e.message);
            return true;
        });
    }
});

test("an unreachable service says when the browser blocks local network access", async () => {
    const cases = [
        { permission: "denied", reason: "local-network-access", hint: /allow it in the site's settings/ },
        { permission: "prompt", reason: "unknown", hint: /^The browser asks whether this site may reach local network devices/ },
        { permission: "granted", reason: "unknown", hint: /^Start the service/ },
        { permission: () => { throw new TypeError("no such permission"); }, reason: "unknown", hint: /^Start the service/ },
        { permission: null, reason: "unknown", hint: /^Start the service/ },
    ];
    for (const c of cases) {
        if (c.permission !== null) withNavigator(c.permission);
        else delete globalThis.navigator;
        const call = zav.echo({});
        sockets.at(-1).fail();
        await assert.rejects(call, (e) => {
            assert.ok(e instanceof zav.UnreachableError, String(e));
            assert.equal(e.code, "UNREACHABLE");
            assert.equal(e.reason, c.reason, String(c.permission));
            assert.match(e.hint, c.hint);
            return true;
        });
        assert.equal(zav.stats().open, 0, "the connection was given back");
    }
    // A connection that opened and closed without an answer is no question of access.
    withNavigator("denied");
    const call = zav.echo({});
    sockets.at(-1).onopen();
    sockets.at(-1).onclose({ code: 1000, wasClean: true });
    await assert.rejects(call, zav.NoResultError);
});
