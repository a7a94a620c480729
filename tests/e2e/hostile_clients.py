#!/usr/bin/env python3
"""Hostile peers for the server's end-to-end tests, beside one player who
keeps playing every game and must get every reply in bounded time.

    hostile_clients.py SCENARIO --port P --cert CERT_PEM --server-pid PID [options]

Scenarios (run at the same time as the player):
  idle    many TLS connections that never send a byte, and TCP connections
          whose handshake never finishes (the server must drop those);
  input   over-long request lines and binary garbage, before and inside TLS,
          in waves;
  peers   clients that send requests and never read, and clients that drop
          mid-request (connection reset) with games open.
  load    players of every game on several connections until stopped (the
          crash-consistency script's load; no hostile peers).

The player pins the server's certificate (CERT_PEM), registers its own
account and checks that every reply's balance follows from the last one.
Throughout, the server's resident memory is sampled from /proc. Prints one
summary line per finding and "PASS" at the end; exit status 1 on a failure.
Loopback only: the host is always 127.0.0.1.
"""

import argparse
import asyncio
import json
import os
import random
import resource
import signal
import socket
import ssl
import struct
import sys
import time

HOST = "127.0.0.1"
failures = []


def fail(message):
    failures.append(message)
    print(f"FAIL: {message}", flush=True)


def note(message):
    print(message, flush=True)


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def any_cert_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class MemoryWatch:
    """Samples the server's resident memory until stopped."""

    def __init__(self, pid, server_may_go):
        self.pid = pid
        self.server_may_go = server_may_go
        self.samples = []
        self.marks = {}

    async def run(self, stop):
        while not stop.is_set():
            kib = rss_kib(self.pid)
            if kib is None and not self.server_may_go:
                fail("the server process is gone")
                return
            if kib is not None:
                self.samples.append(kib)
            try:
                await asyncio.wait_for(stop.wait(), 0.25)
            except asyncio.TimeoutError:
                pass

    def mark(self, name):
        self.marks[name] = rss_kib(self.pid) or 0

    @property
    def peak(self):
        return max(self.samples) if self.samples else 0


# ---------------------------------------------------------------------------
# The well-behaved player


class Player:
    """One connection playing slots, roulette, crash and blackjack in turn."""

    ROULETTE = '{"chips":[{"target":{"bet":"outside","kind":"red"},"amount":2}]}'

    def __init__(self, args, name, pinned_der=None):
        self.args = args
        self.name = name
        self.password = "p" * 64
        self.pinned_der = pinned_der
        self.balance = None
        self.latencies = []
        self.plays = 0
        self.pushed = 0
        self.reconnects = 0

    async def connect(self):
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection(HOST, self.args.port, ssl=any_cert_context()), 30)
        if self.pinned_der is not None:
            der = self.writer.get_extra_info("ssl_object").getpeercert(binary_form=True)
            if der != self.pinned_der:
                raise RuntimeError("the server presented another certificate")

    async def request(self, line, limit=None):
        limit = limit or self.args.max_reply
        started = time.monotonic()
        self.writer.write(line.encode() + b"\n")
        await self.writer.drain()
        while True:
            raw = await asyncio.wait_for(self.reader.readline(), limit)
            if not raw:
                raise ConnectionError(f"connection closed awaiting the reply to {line.split()[0]}")
            reply = raw.decode("utf-8", "replace").rstrip("\r\n")
            if reply.lstrip().startswith("CRASH_BUSTED "):
                self.pushed += 1
                self.follow(json.loads(reply.split(" ", 1)[1])["balance"])
                continue
            self.latencies.append(time.monotonic() - started)
            return reply

    def follow(self, balance):
        self.balance = balance

    async def login(self):
        reply = await self.request(f"REGISTER {self.name} {self.password}", 60)
        if reply not in (f"REGISTERED {self.name}", "ERROR User already exists"):
            raise RuntimeError(f"register: {reply}")
        reply = await self.request(f"AUTH {self.name} {self.password}", 60)
        if reply != f"OK {self.name}":
            raise RuntimeError(f"login: {reply}")
        self.balance = int((await self.request("INFO")).split()[3])

    def expect(self, reply, keyword):
        if not reply.startswith(keyword + " "):
            raise RuntimeError(f"expected {keyword}, got: {reply[:200]}")
        return reply

    def settle(self, balance, spent, what, bet=1):
        """A reply's balance must follow from the last one: `spent` lower at
        the most, and never more above that than a game can pay on `bet`
        (crash's cap, 1000 times the stake)."""
        low = self.balance - spent
        if not low <= balance <= low + 1000 * bet:
            raise RuntimeError(f"{what}: balance went from {self.balance} to {balance} having spent {spent}")
        self.balance = balance

    async def play_slots(self):
        fields = self.expect(await self.request("PLAY_START slots 1"), "GAME_RESULT").split(" ")
        self.settle(int(fields[4]), 1, "slots")

    async def play_roulette(self):
        fields = self.expect(await self.request(f"PLAY_START roulette 2 {self.ROULETTE}"),
                             "ROULETTE_RESULT").split(" ")
        self.settle(int(fields[4]), 2, "roulette", 2)

    async def think(self):
        """A pause with a game open, so a kill finds stakes reserved."""
        if self.args.think > 0:
            await asyncio.sleep(random.uniform(0, self.args.think / 1000))

    async def play_crash(self):
        start = json.loads(self.expect(await self.request("PLAY_START crash 1"), "CRASH_START")[12:])
        self.settle(start["balance"], 1, "crash start")
        await self.think()
        reply = await self.request(f"CRASH_CASHOUT {start['session_id']}")
        if reply.startswith("CRASH_STATE "):
            self.settle(json.loads(reply[12:])["balance"], 0, "crash cash-out")
        elif reply not in ("ERROR Session not found", "ERROR Round already ended"):
            raise RuntimeError(f"cash-out: {reply}")  # a bust pushed first is fine

    async def play_blackjack(self):
        state = json.loads(self.expect(await self.request("PLAY_START blackjack 1"), "BLACKJACK_STATE")[16:])
        self.settle(state["balance"], 1, "blackjack deal")
        while state["phase"] != "done":
            await self.think()
            action = "hit" if state["player_total"] < 12 else "stand"
            reply = await self.request(f"BLACKJACK_ACTION {state['session_id']} {action}")
            state = json.loads(self.expect(reply, "BLACKJACK_STATE")[16:])
            self.settle(state["balance"], 0, "blackjack action")

    async def play(self, stop):
        games = [self.play_slots, self.play_roulette, self.play_crash, self.play_blackjack]
        while not stop.is_set():
            if self.balance is not None and self.balance < 10:
                note(f"{self.name}: out of Kr after {self.plays} plays")
                return
            await games[self.plays % len(games)]()
            self.plays += 1
            if self.plays % 20 == 0:
                info = int((await self.request("INFO")).split()[3])
                if info != self.balance:
                    raise RuntimeError(f"INFO says {info} Kr, the replies said {self.balance}")


async def run_player(player, stop, started):
    """Plays until stopped. With --reconnect a lost connection (the server was
    killed) is opened again and the player logs in anew; otherwise it is a
    finding."""
    while not stop.is_set():
        try:
            await player.connect()
            await player.login()
            started.set()
            await player.play(stop)
            return
        except (ConnectionError, ssl.SSLError, OSError, asyncio.IncompleteReadError) as e:
            if not player.args.reconnect:
                fail(f"{player.name}: {type(e).__name__}: {e}")
                return
            player.reconnects += 1
            await asyncio.sleep(0.2)
        except (asyncio.TimeoutError, TimeoutError):
            if not player.args.reconnect:
                fail(f"{player.name}: no reply within {player.args.max_reply} s")
                return
            player.reconnects += 1
        except Exception as e:  # noqa: BLE001 - every other failure of the player is a finding
            fail(f"{player.name}: {type(e).__name__}: {e}")
            return
        finally:
            started.set()
            if hasattr(player, "writer"):
                player.writer.close()


def summarise(player):
    if not player.latencies:
        return
    lat = sorted(player.latencies)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    note(f"{player.name}: {player.plays} plays, {len(lat)} replies, {player.pushed} pushed busts, "
         f"{player.reconnects} reconnections, "
         f"max reply {lat[-1] * 1000:.0f} ms, p99 {p99 * 1000:.0f} ms, balance {player.balance} Kr")


# ---------------------------------------------------------------------------
# Hostile peers


async def closed_by_server(reader, limit):
    """True when the server closes the connection within `limit` seconds."""
    try:
        while True:
            data = await asyncio.wait_for(reader.read(65536), limit)
            if not data:
                return True
    except (ConnectionError, ssl.SSLError, OSError):
        return True
    except asyncio.TimeoutError:
        return False


def attacker_source(i, sources):
    """The i-th of `sources` attacker addresses, 127.0.0.2 and up (the player
    has 127.0.0.1 to itself)."""
    return f"127.0.0.{2 + i % sources}"


async def idle_connections(args, count, hold, during=None):
    """TLS connections from the attacker sources that complete the handshake
    and then say nothing. Returns, per source, how many were opened and how
    many of those were still open after `hold` seconds (and `during`, awaited
    while they are held)."""
    opened = []

    async def one(i):
        source = attacker_source(i, args.sources)
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                HOST, args.port, ssl=any_cert_context(), local_addr=(source, 0)), 60)
            opened.append((source, reader, writer))
        except (OSError, ssl.SSLError, asyncio.TimeoutError):
            pass

    for i in range(0, count, 50):
        await asyncio.gather(*(one(j) for j in range(i, min(i + 50, count))))
    note(f"idle: {len(opened)} of {count} TLS connections from {args.sources} sources open and silent")
    if during is not None:
        await during
    await asyncio.sleep(hold)
    per_source = {}
    for source, reader, writer in opened:
        tally = per_source.setdefault(source, [0, 0])
        tally[0] += 1
        try:
            # An immediate read notices a close the server made meanwhile.
            data = await asyncio.wait_for(reader.read(1), 0.05)
            closed = not data
        except asyncio.TimeoutError:
            closed = False
        except (ConnectionError, ssl.SSLError, OSError):
            closed = True
        if not closed:
            tally[1] += 1
        writer.close()
    return per_source


async def late_player(args, games=8):
    """A player who connects, registers, logs in and plays while the attack
    goes on."""
    p = Player(args, "late")
    try:
        await p.connect()
        await p.login()
        for _ in range(games):
            await [p.play_slots, p.play_roulette, p.play_crash, p.play_blackjack][p.plays % 4]()
            p.plays += 1
        note(f"late player: connected, logged in and played {p.plays} games during the attack")
    except Exception as e:  # noqa: BLE001 - any failure of the player is a finding
        fail(f"late player: {type(e).__name__}: {e}")
    finally:
        if hasattr(p, "writer"):
            p.writer.close()


async def stalled_handshakes(args, count, limit):
    """TCP connections that send part of a ClientHello, or nothing, and stop.
    The server must give up on them by itself."""
    hello = bytes.fromhex("16030100f4010000f00303") + os.urandom(20)
    conns = []
    for i in range(count):
        try:
            # Sources of their own, apart from the player's and the idle ones.
            reader, writer = await asyncio.open_connection(
                HOST, args.port, local_addr=(f"127.0.0.{10 + i % 2}", 0))
        except OSError:
            continue
        if i % 2:
            writer.write(hello)
        conns.append((reader, writer))
    results = await asyncio.gather(*(closed_by_server(r, limit) for r, _ in conns))
    for _, w in conns:
        w.close()
    dropped = sum(results)
    note(f"stalled handshakes: server dropped {dropped} of {len(conns)} within {limit} s")
    if dropped != len(conns):
        fail(f"{len(conns) - dropped} unfinished handshakes were kept longer than {limit} s")


async def long_line(args, megabytes):
    """A request line with no end: the server must close before it is done."""
    reader, writer = await asyncio.open_connection(HOST, args.port, ssl=any_cert_context())
    chunk = b"A" * (1 << 20)
    sent = 0
    try:
        for _ in range(megabytes):
            writer.write(chunk)
            await asyncio.wait_for(writer.drain(), 15)
            sent += 1
    except (ConnectionError, ssl.SSLError, OSError, asyncio.TimeoutError):
        pass
    closed = await closed_by_server(reader, 15)
    writer.close()
    if not closed:
        fail(f"a request line of {sent} MiB without an end did not close the connection")
    elif sent >= megabytes:
        fail(f"the server read all of a {sent} MiB request line before closing")
    return sent


async def garbage_inside_tls(args, size):
    """Random bytes, lines of them included, over a finished handshake: the
    server answers what it can read as lines and keeps serving."""
    reader, writer = await asyncio.open_connection(HOST, args.port, ssl=any_cert_context())
    junk = bytearray(os.urandom(size))
    for i in range(0, size, 97):
        junk[i] = 0x0A
    writer.write(bytes(junk))
    try:
        await asyncio.wait_for(writer.drain(), 15)
        writer.write(b"\nPING\n")
        await asyncio.wait_for(writer.drain(), 15)
        # The answers come in order; PING's is the last.
        while True:
            line = await asyncio.wait_for(reader.readline(), 15)
            if not line:
                fail("the server dropped a connection that sent binary lines within the limit")
                break
            if line == b"PONG\n":
                break
    except (asyncio.TimeoutError, ConnectionError, ssl.SSLError, OSError) as e:
        fail(f"binary lines: {type(e).__name__}: {e}")
    writer.close()


async def garbage_before_tls(args, size):
    """Bytes that are no TLS at all: the server drops the connection."""
    reader, writer = await asyncio.open_connection(HOST, args.port)
    writer.write(os.urandom(size))
    try:
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    if not await closed_by_server(reader, 15):
        fail("a peer that sent no TLS was kept")
    writer.close()


async def never_reads(args, seconds):
    """Requests as fast as the socket takes them, replies never read. A small
    receive window makes the server's replies back up at once, as they would
    from a peer far away, and long unknown lines (answered by their echo) fill
    the server's send buffer within a few hundred requests even on a slow
    (sanitizer) build."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.setblocking(False)
    await asyncio.get_running_loop().sock_connect(sock, (HOST, args.port))
    reader, writer = await asyncio.open_connection(sock=sock, ssl=any_cert_context(), server_hostname=HOST)
    batch = (b"PING\nINFO\nGAME_LIST\n" + b"x" * 8192 + b"\n") * 64
    deadline = time.monotonic() + seconds
    sent = 0
    dropped = False
    try:
        while time.monotonic() < deadline:
            writer.write(batch)
            await asyncio.wait_for(writer.drain(), max(0.1, deadline - time.monotonic()))
            sent += len(batch)
    except asyncio.TimeoutError:
        pass
    except (ConnectionError, ssl.SSLError, OSError):
        dropped = True
    # The server gives up a write time-out after its replies backed up, so a
    # busy machine (or a sanitizer build) may take well past `seconds`: wait
    # for the drop a while, poking the connection so a reset is noticed.
    give_up = time.monotonic() + 60
    while not dropped and time.monotonic() < give_up:
        try:
            writer.write(b"PING\n")
            await asyncio.wait_for(writer.drain(), 5)
            await asyncio.sleep(1)
        except asyncio.TimeoutError:
            pass
        except (ConnectionError, ssl.SSLError, OSError):
            dropped = True
    writer.transport.abort()
    return sent, dropped


def reset(writer):
    """Drops the connection with a reset rather than a goodbye."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def abrupt_player(args, name, half_line):
    """Logs in, opens a crash round and a blackjack hand, sends half a request
    (or a whole one) and resets the connection. The server must settle both
    games."""
    p = Player(args, name)
    await p.connect()
    await p.login()
    p.expect(await p.request("PLAY_START crash 5", 60), "CRASH_START")
    hand = json.loads(p.expect(await p.request("PLAY_START blackjack 5", 60), "BLACKJACK_STATE")[16:])
    if half_line:
        p.writer.write(f"BLACKJACK_ACTION {hand['session_id']} do".encode())
    else:  # a whole request whose reply finds nobody
        p.writer.write(f"BLACKJACK_ACTION {hand['session_id']} double\n".encode())
    await p.writer.drain()
    await asyncio.sleep(random.random() * 0.2)
    reset(p.writer)


# ---------------------------------------------------------------------------
# Scenarios


async def scenario_idle(args, watch):
    limit = raise_fd_limit(args.idle + 200)
    count = min(args.idle, limit - 150)
    if count < args.idle:
        note(f"idle: only {count} connections fit under the open-file limit {limit}")
    hold = args.seconds
    stalled = asyncio.create_task(stalled_handshakes(args, 40, args.handshake_limit))
    per_source = await idle_connections(args, count, hold, late_player(args))
    watch.mark("idle")
    await stalled
    opened = sum(o for o, _ in per_source.values())
    alive = sum(a for _, a in per_source.values())
    note(f"idle: {alive} of {opened} still open after {hold} s")
    # Each source keeps at most its cap; below the total limit none is evicted.
    held_everywhere = args.sources * args.per_source
    for source, (_, still) in sorted(per_source.items()):
        if still > args.per_source:
            fail(f"{source} holds {still} connections, above its cap of {args.per_source}")
    if count >= held_everywhere and held_everywhere <= args.max_connections and alive != held_everywhere:
        fail(f"{alive} idle connections held, expected each source's cap: {held_everywhere}")
    if alive > args.max_connections:
        fail(f"{alive} idle connections held, above the server's limit of {args.max_connections}")


async def scenario_input(args, watch):
    for wave in range(args.waves):
        await asyncio.gather(
            long_line(args, 16),
            long_line(args, 16),
            garbage_inside_tls(args, 256 * 1024),
            garbage_before_tls(args, 4096),
            garbage_before_tls(args, 17),
        )
        watch.mark(f"wave {wave + 1}")
        note(f"input: wave {wave + 1} done, server RSS {watch.marks[f'wave {wave + 1}'] // 1024} MiB")


async def scenario_peers(args, watch):
    readers = [asyncio.create_task(never_reads(args, args.seconds)) for _ in range(4)]
    for wave in range(args.waves):
        await asyncio.gather(*(abrupt_player(args, f"dropper{wave}x{i}", i % 2 == 0) for i in range(3)))
        watch.mark(f"wave {wave + 1}")
    results = await asyncio.gather(*readers)
    dropped = sum(d for _, d in results)
    note(f"peers: {sum(s for s, _ in results) // 1024} KiB of requests sent by {len(results)} clients that "
         f"never read, {dropped} of them dropped by the server; "
         f"{args.waves * 3} connections reset with games open")
    # They outlast the server's write time-out: it must have given up on each.
    if dropped != len(results):
        fail(f"the server kept {len(results) - dropped} of {len(results)} peers that never read")


async def scenario_load(args, watch):
    """Plays until SIGTERM (or --seconds)."""
    stopping = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopping.set)
    try:
        await asyncio.wait_for(stopping.wait(), args.seconds)
    except asyncio.TimeoutError:
        pass


SCENARIOS = {"idle": scenario_idle, "input": scenario_input, "peers": scenario_peers, "load": scenario_load}


async def main(args):
    pinned = ssl.PEM_cert_to_DER_cert(open(args.cert).read()) if args.cert else None
    stop = asyncio.Event()
    watch = MemoryWatch(args.server_pid, args.reconnect)
    watching = asyncio.create_task(watch.run(stop))
    players = [Player(args, f"{args.user}{i}", pinned) for i in range(args.players)]
    started = [asyncio.Event() for _ in players]
    playing = [asyncio.create_task(run_player(p, stop, s)) for p, s in zip(players, started)]
    for s in started:
        await s.wait()
    watch.mark("start")
    note(f"{len(players)} player(s) logged in; scenario {args.scenario} starts")
    await SCENARIOS[args.scenario](args, watch)
    await asyncio.sleep(args.settle)
    stop.set()
    await asyncio.gather(*playing, watching)
    for p in players:
        summarise(p)
        if p.plays == 0:
            fail(f"{p.name} played nothing")
    marks = ", ".join(f"{k} {v // 1024}" for k, v in watch.marks.items())
    note(f"server RSS: peak {watch.peak // 1024} MiB ({marks} MiB)")
    if watch.peak > args.max_rss_mb * 1024:
        fail(f"server memory peaked at {watch.peak // 1024} MiB, above {args.max_rss_mb} MiB")
    if args.scenario in ("input", "peers") and args.waves > 1:
        first, last = watch.marks["wave 1"], watch.marks[f"wave {args.waves}"]
        if last > first + args.growth_mb * 1024:
            fail(f"server memory grew from {first // 1024} to {last // 1024} MiB over {args.waves} waves")
    if failures:
        sys.exit(1)
    print("PASS", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", help="the server's certificate (PEM) the player pins")
    parser.add_argument("--server-pid", type=int, default=0, help="the server whose memory is watched")
    parser.add_argument("--reconnect", action="store_true",
                        help="players reconnect when the server goes away (it is being killed)")
    parser.add_argument("--user", default="player", help="account name prefix of the players")
    parser.add_argument("--players", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=10, help="how long idle or unread peers last")
    parser.add_argument("--settle", type=float, default=1, help="play on this long after the peers")
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--sources", type=int, default=8, help="attacker source addresses, from 127.0.0.2")
    parser.add_argument("--per-source", type=int, default=32, help="the server's --max-per-source")
    parser.add_argument("--max-connections", type=int, default=1024, help="the server's --max-connections")
    parser.add_argument("--waves", type=int, default=3)
    parser.add_argument("--handshake-limit", type=float, default=15,
                        help="seconds within which the server must drop an unfinished handshake")
    parser.add_argument("--think", type=float, default=0,
                        help="players pause up to this many ms with a crash round or blackjack hand open")
    parser.add_argument("--max-reply", type=float, default=5, help="seconds the player waits for a reply")
    parser.add_argument("--max-rss-mb", type=int, default=512)
    parser.add_argument("--growth-mb", type=int, default=32, help="allowed growth from the first wave to the last")
    asyncio.run(main(parser.parse_args()))
