#!/usr/bin/env bash
# Validations per second of HS256, RS256 and ES256 tokens: the JWT validator
# (build/release/bench/bench_kezJWT), OpenSSL's raw verification (the ceiling) and PyJWT's
# jwt.decode on the same kinds of token and keys, in one run; prints the rates (per CPU second)
# and the ratios. About 15 s.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/release/bench/bench_kezJWT
[[ -x "$bench" ]] || { echo "bench-jwt: build release first (scripts/build.sh release)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bench" --benchmark_min_time=1 --benchmark_format=json > "$out" 2> /dev/null
/usr/bin/python3 - "$out" <<'PY'
import json, sys, time
import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

rates = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    rates[b["name"]] = b["items_per_second"]

secret = "a shared secret of more than 32 bytes"
payload = {"sub": "alice", "iss": "bench", "exp": 4102444800}
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_key = ec.generate_private_key(ec.SECP256R1())
cases = {
    "HS256": (secret, secret),
    "RS256": (rsa_key, rsa_key.public_key()),
    "ES256": (ec_key, ec_key.public_key()),
}
print("%-6s %14s %14s %14s %10s %10s" % ("alg", "kez/s", "PyJWT/s", "OpenSSL/s", "kez/PyJWT",
                                          "kez/OpenSSL"))
for alg, (signing, verifying) in cases.items():
    token = jwt.encode(payload, signing, algorithm=alg)
    # CPU time, as Google Benchmark's rates are, so that a busy machine skews neither side.
    count, start = 0, time.process_time()
    while time.process_time() - start < 1.0:
        jwt.decode(token, verifying, algorithms=[alg])
        count += 1
    pyjwt = count / (time.process_time() - start)
    kez = rates["BM_kezJWT_" + alg]
    raw = rates["BM_OpenSSL_" + alg]
    print("%-6s %14.0f %14.0f %14.0f %10.1f %10.2f" % (alg, kez, pyjwt, raw, kez / pyjwt, kez / raw))
PY
