#!/usr/bin/env python3
"""Players of a service of several server instances behind one balancer.

    service_players.py --port P --cert CERT_PEM [--players N] [--user PREFIX]
                       [--think MS] [--max-reply S] [--reconnect-limit S]
                       [--source ADDR]

Each player connects to the balancer's address (with --source, player i from
loopback address ADDR + i, so that each has an address of its own), pins the
service's one
certificate (every instance must present it), logs in and plays slots,
roulette, crash and blackjack in turn, pausing up to --think ms with a crash
round or blackjack hand open, until SIGTERM; then it finishes its game and
leaves. Every reply's balance must follow from the last one (the checks of
hostile_clients.py's player).

When its instance dies the player's connection drops: it connects again
through the balancer, which sends it to an instance that is alive, logs in
anew and plays on. Until the dead instance's stakes are recovered the ledger
still holds that player's open round or hand, so a start of the same game may
be refused ("ERROR Crash round already in progress", "ERROR Blackjack hand
already in progress"); the player then goes on to the next game. Such a
refusal before any reconnection, a reply later than --max-reply seconds, or a
player who cannot get back in within --reconnect-limit seconds is a failure.

Prints "NAME: logged in" once each player is in, "N player(s) logged in"
when all are in (a player that could not log in prints its "FAIL: " line
first), and at the end one line per player, "REPORT {json}": plays,
reconnections, when the connection was lost and when the player was back,
the longest reply and the longest gap between two replies while connected,
the games finished since the last reconnection, the refusals above and when
the last one came. Exit status 1 on a failure. Loopback only.
"""

import argparse
import asyncio
import ipaddress
import json
import signal
import ssl
import sys
import time

from hostile_clients import HOST, Player, any_cert_context

HELD = ("ERROR Crash round already in progress", "ERROR Blackjack hand already in progress")
LOST = (ConnectionError, ssl.SSLError, OSError, asyncio.IncompleteReadError)


class Held(Exception):
    """The ledger still holds this user's game of a dead instance."""


class ServicePlayer(Player):
    def __init__(self, args, name, pinned_der, source=None):
        super().__init__(args, name, pinned_der)
        self.source = source
        self.turn = 0
        self.lost_at = []
        self.back_at = []
        self.held = 0
        self.last_held = None
        self.max_gap = 0.0
        self.last_reply = None
        self.after = {"slots": 0, "roulette": 0, "crash": 0, "blackjack": 0}

    async def connect(self):
        if self.source is None:
            return await super().connect()
        self.reader, self.writer = await asyncio.wait_for(asyncio.open_connection(
            HOST, self.args.port, ssl=any_cert_context(), local_addr=(self.source, 0)), 30)
        der = self.writer.get_extra_info("ssl_object").getpeercert(binary_form=True)
        if der != self.pinned_der:
            raise RuntimeError("the server presented another certificate")

    async def request(self, line, limit=None):
        reply = await super().request(line, limit)
        now = time.time()
        if self.last_reply is not None:
            self.max_gap = max(self.max_gap, now - self.last_reply)
        self.last_reply = now
        return reply

    def expect(self, reply, keyword):
        if reply in HELD:
            if not self.reconnects:
                raise RuntimeError(f"refused on its only connection: {reply}")
            raise Held(reply)
        return super().expect(reply, keyword)

    async def play_on(self, stop):
        games = [("slots", self.play_slots), ("roulette", self.play_roulette),
                 ("crash", self.play_crash), ("blackjack", self.play_blackjack)]
        while not stop.is_set():
            if self.balance is not None and self.balance < 10:
                raise RuntimeError(f"out of Kr after {self.plays} plays")
            name, game = games[self.turn % len(games)]
            self.turn += 1
            try:
                await game()
            except Held:
                self.held += 1
                self.last_held = time.time()
                await asyncio.sleep(0.2)
                continue
            self.plays += 1
            if self.reconnects:
                self.after[name] += 1

    async def reconnect(self):
        """Back in through the balancer: connected, logged in, balance read."""
        self.lost_at.append(time.time())
        self.reconnects += 1
        self.last_reply = None  # the gap across a reconnection is not a pause of an instance
        deadline = time.monotonic() + self.args.reconnect_limit
        while True:
            try:
                await self.connect()
                await self.login()
                self.back_at.append(time.time())
                self.after = dict.fromkeys(self.after, 0)
                return
            except LOST as e:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"not back in within {self.args.reconnect_limit} s: {e}") from e
                await asyncio.sleep(0.2)

    def report(self):
        lat = sorted(self.latencies)
        return {"name": self.name, "plays": self.plays, "reconnects": self.reconnects,
                "lost_at": self.lost_at, "back_at": self.back_at,
                "max_reply": lat[-1] if lat else None, "max_gap": self.max_gap,
                "after": self.after, "held": self.held, "last_held": self.last_held,
                "balance": self.balance}


async def run(player, stop, started, failures):
    try:
        await player.connect()
        await player.login()
        print(f"{player.name}: logged in", flush=True)
        started.set()
        while True:
            try:
                await player.play_on(stop)
                return
            except TimeoutError:  # an OSError too, but a finding, not a lost connection
                raise
            except LOST:
                if stop.is_set():
                    return
                await player.reconnect()
    except (asyncio.TimeoutError, TimeoutError):
        failures.append(f"{player.name}: no reply within {player.args.max_reply} s")
        print(f"FAIL: {failures[-1]}", flush=True)
    except Exception as e:  # noqa: BLE001 - every other failure of a player is a finding
        failures.append(f"{player.name}: {type(e).__name__}: {e}")
        print(f"FAIL: {failures[-1]}", flush=True)
    finally:
        started.set()
        if hasattr(player, "writer"):
            player.writer.close()


async def main(args):
    pinned = ssl.PEM_cert_to_DER_cert(open(args.cert).read())
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    failures = []
    first = ipaddress.ip_address(args.source) if args.source else None
    players = [ServicePlayer(args, f"{args.user}{i}", pinned, str(first + i) if first else None)
               for i in range(args.players)]
    started = [asyncio.Event() for _ in players]
    tasks = [asyncio.create_task(run(p, stop, s, failures)) for p, s in zip(players, started)]
    for s in started:
        await s.wait()
    print(f"{len(players)} player(s) logged in", flush=True)
    await asyncio.gather(*tasks)
    for p in players:
        print("REPORT " + json.dumps(p.report()), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True, help="the balancer's port on 127.0.0.1")
    parser.add_argument("--cert", required=True, help="the service's certificate (PEM)")
    parser.add_argument("--players", type=int, default=4)
    parser.add_argument("--user", default="player", help="account name prefix")
    parser.add_argument("--think", type=float, default=0,
                        help="players pause up to this many ms with a crash round or blackjack hand open")
    parser.add_argument("--max-reply", type=float, default=5, help="seconds a player waits for a reply")
    parser.add_argument("--reconnect-limit", type=float, default=30,
                        help="seconds a player may take to get back in after its connection drops")
    parser.add_argument("--source", help="loopback address of the first player (one address each)")
    sys.exit(asyncio.run(main(parser.parse_args())))
