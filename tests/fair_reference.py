#!/usr/bin/env python3
"""The seeded draws written out from their definition with the standard
library only, as an oracle for the C++ code.

Reads a JSON list of requests on standard input and writes the list of their
results, one per request, as JSON on standard output. A request:
  {"seed": 64 hex digits, "client": text, "nonce": int, "draw": kind, ...}
kinds: "commitment" (needs only "seed"), "u64" (with "count"), "below" (with "n" and "count"), "unit" (with
"count"), "roulette", "slots", "blackjack", "crash".
"""

import hashlib
import hmac
import json
import sys


class Stream:
    def __init__(self, seed_hex, client, nonce):
        self.key = bytes.fromhex(seed_hex)
        self.prefix = f"{client}:{nonce}:"
        self.i = 0
        self.buffer = b""

    def u64(self):
        while len(self.buffer) < 8:
            message = (self.prefix + str(self.i)).encode()
            self.buffer += hmac.new(self.key, message, hashlib.sha256).digest()
            self.i += 1
        x = int.from_bytes(self.buffer[:8], "big")
        self.buffer = self.buffer[8:]
        return x

    def below(self, n):
        while True:
            x = self.u64()
            if x < 2**64 - (2**64 % n):
                return x % n

    def unit(self):
        return (self.u64() >> 11) / 2**53


def crash_point(u):
    u = min(max(u, 0.0), 0.999999999)
    return min(max(0.99 / (1.0 - u), 1.0), 1000.0)


def shoe(stream):
    cards = [rank + suit
             for _ in range(6)
             for suit in "CDHS"
             for rank in ["2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K", "A"]]
    for i in range(311, 0, -1):
        j = stream.below(i + 1)
        cards[i], cards[j] = cards[j], cards[i]
    return cards


def answer(request):
    kind = request["draw"]
    if kind == "commitment":
        return hashlib.sha256(bytes.fromhex(request["seed"])).hexdigest()
    stream = Stream(request["seed"], request["client"], request["nonce"])
    count = request.get("count", 1)
    if kind == "u64":
        return [str(stream.u64()) for _ in range(count)]  # text: beyond a double's precision
    if kind == "below":
        return [str(stream.below(int(request["n"]))) for _ in range(count)]
    if kind == "unit":
        return [stream.unit() for _ in range(count)]
    if kind == "roulette":
        return stream.below(37)
    if kind == "slots":
        return "".join("CLOGDS"[stream.below(6)] for _ in range(15))
    if kind == "blackjack":
        return shoe(stream)
    if kind == "crash":
        return crash_point(stream.unit())
    raise ValueError(f"unknown draw {kind}")


def main():
    json.dump([answer(r) for r in json.load(sys.stdin)], sys.stdout)


if __name__ == "__main__":
    main()
