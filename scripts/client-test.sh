#!/usr/bin/env bash
# Checks the JavaScript client for web pages: its behaviour with node (a
# scripted WebSocket, tests/web/), and that the README's examples type-check
# with `tsc --strict` against web/zavorori.d.ts (TypeScript from npm, into a
# temporary folder).
set -euo pipefail
cd "$(dirname "$0")/.."

node --test tests/web/

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
npm install --prefix "$work/ts" --no-audit --no-fund --loglevel=error typescript >/dev/null
cp web/zavorori.js web/zavorori.d.ts "$work/"
# What the examples take from the page around them.
cat > "$work/page.d.ts" <<'TS'
declare const pin: string;
declare const data: string;
declare const sign: string;
declare function showHelp(hint: string): void;
declare function askForThePasswordAgain(): void;
TS
# Every indented block of the README that imports the client is one module.
python3 - README.md "$work" <<'PY'
import re, sys
blocks, block = [], None
for line in open(sys.argv[1], encoding="utf-8").read().splitlines() + [""]:
    if line.startswith("    ") or (block is not None and line == ""):
        block = (block or []) + [line[4:]]
    else:
        if block:
            blocks.append("\n".join(block).strip() + "\n")
        block = None
examples = [b for b in blocks if 'from "./zavorori.js"' in b]
if not examples:
    sys.exit("no README example imports ./zavorori.js")
for i, text in enumerate(examples):
    open(f"{sys.argv[2]}/example{i}.ts", "w", encoding="utf-8").write(text)
print(f"{len(examples)} README example(s)")
PY
# A mistyped error code must not compile.
cat > "$work/typo.ts" <<'TS'
import * as zav from "./zavorori.js";
export function wrongPassword(e: unknown) {
    return e instanceof zav.ServiceError && e.code === "EM006";
}
TS
typo=$("$work/ts/node_modules/.bin/tsc" --strict --noEmit --target es2022 --module es2022 --moduleResolution bundler \
       "$work/typo.ts" || true)
if grep -q "TS2367" <<<"$typo"; then
  echo "[   OK ] a mistyped error code does not compile"
else
  echo "[ FAIL ] a mistyped error code does not compile"
  exit 1
fi
if "$work/ts/node_modules/.bin/tsc" --strict --noEmit --target es2022 --module es2022 --moduleResolution bundler \
     --lib es2022,dom "$work"/page.d.ts "$work"/example*.ts; then
  echo "[   OK ] the README's client examples type-check with tsc --strict"
else
  echo "[ FAIL ] the README's client examples type-check with tsc --strict"
  exit 1
fi
