#!/usr/bin/env python3
"""Players for the crash-consistency run's failing-disk phase.

    ledger_fault_players.py --port P --cert CERT_PEM --told FILE [--players N] [--user PREFIX]

Each player logs in and plays slots, roulette, crash and blackjack in turn
until SIGTERM, then finishes its game and leaves. Refusals caused by the
failing ledger ("ERROR Failed to update balance", a reservation refused, a
game still owed) are expected and counted, never fatal.

Each player prints "NAME: logged in" once it is in (the run starts the
faults after that). Every final outcome a player is told (a slots or roulette result, a crash
state or bust, a finished blackjack hand) is written to FILE as one line
"session_id winnings game", so the run can check each is in the ledger.
Exit status 0 unless a reply could not be understood or the server went away.
Loopback only.
"""

import argparse
import asyncio
import hashlib
import json
import random
import signal
import ssl
import sys

HOST = "127.0.0.1"
ROULETTE = '{"chips":[{"target":{"bet":"outside","kind":"red"},"amount":2}]}'


def tls_context(cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.load_verify_locations(cert)
    ctx.verify_mode = ssl.CERT_NONE  # the certificate is compared below
    return ctx


class Player:
    def __init__(self, args, name, told):
        self.args, self.name, self.told = args, name, told
        self.refused = 0
        self.outcomes = 0

    async def connect(self):
        self.reader, self.writer = await asyncio.open_connection(HOST, self.args.port, ssl=tls_context(self.args.cert))
        der = self.writer.get_extra_info("ssl_object").getpeercert(binary_form=True)
        with open(self.args.cert) as pem:
            pinned = ssl.PEM_cert_to_DER_cert(pem.read())
        if der != pinned:
            raise RuntimeError("the server presented another certificate")

    def tell(self, session, winnings, game):
        self.told.write(f"{session} {winnings} {game}\n")
        self.told.flush()
        self.outcomes += 1

    async def request(self, line):
        self.writer.write(line.encode() + b"\n")
        await self.writer.drain()
        while True:
            raw = await asyncio.wait_for(self.reader.readline(), 30)
            if not raw:
                raise ConnectionError("the server closed the connection")
            reply = raw.decode("utf-8", "replace").rstrip("\r\n")
            if reply.startswith("CRASH_BUSTED "):
                state = json.loads(reply[13:])
                self.tell(state["session_id"], state["payout"], "crash")
                continue
            if reply.startswith("ERROR "):
                self.refused += 1
            return reply

    async def login(self):
        password = hashlib.sha256(self.name.encode()).hexdigest()
        reply = await self.request(f"REGISTER {self.name} {password}")
        if reply not in (f"REGISTERED {self.name}", "ERROR User already exists"):
            raise RuntimeError(f"register: {reply}")
        reply = await self.request(f"AUTH {self.name} {password}")
        if reply != f"OK {self.name}":
            raise RuntimeError(f"login: {reply}")

    async def one_step(self, line, keyword, game):
        reply = await self.request(line)
        if reply.startswith(keyword + " "):
            fields = reply.split(" ")
            self.tell(fields[1], int(fields[2]), game)

    async def crash(self):
        reply = await self.request("PLAY_START crash 5")
        if not reply.startswith("CRASH_START "):
            return
        session = json.loads(reply[12:])["session_id"]
        await asyncio.sleep(random.uniform(0, 1.5))
        reply = await self.request(f"CRASH_CASHOUT {session}")
        if reply.startswith("CRASH_STATE "):
            self.tell(session, json.loads(reply[12:])["payout"], "crash")

    async def blackjack(self):
        reply = await self.request("PLAY_START blackjack 5")
        while reply.startswith("BLACKJACK_STATE "):
            state = json.loads(reply[16:])
            if state["phase"] == "done":
                self.tell(state["session_id"], state["winnings"], "blackjack")
                return
            await asyncio.sleep(random.uniform(0, 0.3))
            action = "hit" if state["player_total"] < 12 else "stand"
            reply = await self.request(f"BLACKJACK_ACTION {state['session_id']} {action}")

    async def play(self, stop):
        await self.connect()
        await self.login()
        print(f"{self.name}: logged in", flush=True)
        games = [
            lambda: self.one_step("PLAY_START slots 1", "GAME_RESULT", "slots"),
            lambda: self.one_step(f"PLAY_START roulette 2 {ROULETTE}", "ROULETTE_RESULT", "roulette"),
            self.crash,
            self.blackjack,
        ]
        turn = 0
        while not stop.is_set():
            await games[turn % len(games)]()
            turn += 1
        self.writer.close()


async def main(args):
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    with open(args.told, "a") as told:
        players = [Player(args, f"{args.user}{i}", told) for i in range(args.players)]
        results = await asyncio.gather(*(p.play(stop) for p in players), return_exceptions=True)
    status = 0
    for player, result in zip(players, results):
        if isinstance(result, BaseException):
            print(f"FAIL: {player.name}: {type(result).__name__}: {result}", flush=True)
            status = 1
        print(f"{player.name}: {player.outcomes} outcomes told, {player.refused} refusals", flush=True)
    return status


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--told", required=True)
    parser.add_argument("--players", type=int, default=4)
    parser.add_argument("--user", default="faulty")
    sys.exit(asyncio.run(main(parser.parse_args())))
