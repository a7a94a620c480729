#!/usr/bin/env python3
"""Attacks on the server's slots, logins and console, for the end-to-end
tests. Attackers connect from 127.0.0.2 and up; the player from 127.0.0.1.

    hostile_logins.py SCENARIO --port P [options]

Scenarios:
  flood    dozens of connections of one source pipeline wrong AUTH lines for
           the player's account while the player registers, logs in and
           plays from its own source; the player's login must stay quick and
           the flood must be held back;
  slots    a source over its cap is refused at once, and a connection that
           never logs in is closed after the server's login grace;
  names    REGISTER and AUTH with names that hold ESC, C1 controls, bytes that
           are not UTF-8 and 60,000 characters: the names are refused, the server keeps
           serving;
  hold     a player logs in and opens a crash round, then waits to be
           stopped (the caller sends the server a signal).
Prints one line per finding and "PASS" at the end; exit status 1 on a failure.
"""

import argparse
import asyncio
import os
import ssl
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_clients as hc  # noqa: E402
from hostile_clients import HOST, Player, any_cert_context, fail, note  # noqa: E402


async def tls_from(args, source):
    return await asyncio.wait_for(asyncio.open_connection(
        HOST, args.port, ssl=any_cert_context(), local_addr=(source, 0)), 30)


def p99(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * 0.99))]


async def flooder(stream, user, stop, answered):
    """Pipelines wrong AUTH lines, a few ahead, and counts the replies."""
    reader, writer = stream
    try:
        writer.write(f"AUTH {user} wrong\n".encode() * 4)
        await writer.drain()
        while not stop.is_set():
            line = await asyncio.wait_for(reader.readline(), 120)
            if not line:
                return
            answered.append(line.decode("utf-8", "replace").rstrip("\n"))
            writer.write(f"AUTH {user} wrong\n".encode())
            await writer.drain()
    except (asyncio.TimeoutError, ConnectionError, ssl.SSLError, OSError):
        return
    finally:
        writer.close()


async def scenario_flood(args):
    player = Player(args, "victim")
    await player.connect()
    await player.login()
    player.writer.close()

    stop = asyncio.Event()
    answered = []
    streams = await asyncio.gather(*(tls_from(args, "127.0.0.2") for _ in range(args.connections)))
    flood = [asyncio.create_task(flooder(s, "victim", stop, answered)) for s in streams]
    await asyncio.sleep(args.warmup)

    # The player logs in again and again from its own source, and plays.
    logins = []
    started = time.monotonic()
    while time.monotonic() - started < args.seconds:
        p = Player(args, "victim")
        await p.connect()
        t = time.monotonic()
        reply = await p.request(f"AUTH victim {p.password}", args.max_reply)
        logins.append(time.monotonic() - t)
        if reply != "OK victim":
            fail(f"the player's login was answered: {reply}")
            break
        p.balance = int((await p.request("INFO")).split()[3])
        await p.play_slots()
        await p.play_blackjack()
        p.writer.close()
    stop.set()
    flood_replies = len(answered)
    for task in flood:
        task.cancel()
    await asyncio.gather(*flood, return_exceptions=True)

    # The flooding source is in the penalty box by now: a fresh connection's
    # login is held far longer than a password check takes.
    reader, writer = await tls_from(args, "127.0.0.2")
    writer.write(b"AUTH victim wrong\n")
    await writer.drain()
    try:
        line = await asyncio.wait_for(reader.readline(), args.held_at_least)
        fail(f"a login from the flooding source was answered at once: {line!r}")
    except asyncio.TimeoutError:
        note(f"flood: a further login from 127.0.0.2 held beyond {args.held_at_least} s")
    writer.close()

    note(f"flood: {args.connections} connections from 127.0.0.2, {flood_replies} replies in "
         f"{args.warmup + args.seconds:.0f} s; player: {len(logins)} logins, "
         f"p99 {p99(logins) * 1000:.0f} ms, max {max(logins) * 1000:.0f} ms")
    wrong = [r for r in answered if r != "ERROR Invalid credentials"]
    if wrong:
        fail(f"the flood got other replies than the protocol's: {wrong[:3]}")
    if max(logins) > args.max_reply:
        fail(f"a login of the player took {max(logins):.1f} s")
    # Five failures, then holds of 1, 2, 4... seconds: a flood that were not
    # held would get several replies a second for every worker.
    if flood_replies > args.max_flood_replies:
        fail(f"the flooding source got {flood_replies} replies: it was not held back")


async def scenario_slots(args):
    conns = []
    for _ in range(args.per_source):
        conns.append(await tls_from(args, "127.0.0.3"))
    refused = False
    try:
        reader, writer = await tls_from(args, "127.0.0.3")
        refused = await hc.closed_by_server(reader, 2)
        writer.close()
    except (ConnectionError, ssl.SSLError, OSError):
        refused = True
    if not refused:
        fail(f"a connection over the cap of {args.per_source} of one source was kept")
    else:
        note(f"slots: connection {args.per_source + 1} of 127.0.0.3 refused")

    # Another source is not affected; the cap's connections go after the grace.
    reader, writer = await tls_from(args, "127.0.0.4")
    writer.write(b"PING\n")
    await writer.drain()
    if await asyncio.wait_for(reader.readline(), 10) != b"PONG\n":
        fail("another source was not served")
    started = time.monotonic()
    closed = await asyncio.gather(*(hc.closed_by_server(r, args.grace + 5) for r, _ in conns))
    took = time.monotonic() - started
    if not all(closed):
        fail(f"{closed.count(False)} connections that never logged in outlived the grace of {args.grace} s")
    else:
        note(f"slots: the silent connections were closed after {took:.1f} s (grace {args.grace} s)")
    writer.close()
    for _, w in conns:
        w.close()


HOSTILE_NAMES = ["\x1b]0;pwned\x07", "\x1b[2J\x1b[H", "a\u009b31m", "\u0085", "tab\tname",
                 "x" * 60000]  # a long name within the 64 KiB line limit


async def scenario_names(args):
    reader, writer = await tls_from(args, "127.0.0.5")

    async def ask(line):
        writer.write(line + b"\n")
        await writer.drain()
        return (await asyncio.wait_for(reader.readline(), 30)).decode("utf-8", "replace").rstrip("\n")

    lines = [f"REGISTER {n} pw".encode() for n in HOSTILE_NAMES] + [b"REGISTER \xff\xfe\x1b pw"]
    for line in lines:
        reply = await ask(line)
        if reply != "ERROR Invalid REGISTER format":
            fail(f"REGISTER {line[9:40]!r} was answered {reply[:80]!r}")
    for name in HOSTILE_NAMES[:3]:
        reply = await ask(f"AUTH {name} pw".encode())
        if reply != "ERROR User not found":
            fail(f"AUTH {name!r} was answered {reply[:80]!r}")
    if await ask(b"PING") != "PONG":
        fail("the server stopped serving")
    writer.close()
    note(f"names: {len(lines)} hostile names refused")


async def scenario_hold(args):
    """Logs in (an account made beforehand may be named anything), opens a
    crash round and stays until the server goes away."""
    p = Player(args, args.user)
    p.password = args.password or p.password
    await p.connect()
    if not args.password:
        await p.login()
    else:
        reply = await p.request(f"AUTH {args.user} {p.password}", 60)
        if not reply.startswith("OK "):
            fail(f"login: {reply!r}")
            return
        p.balance = int((await p.request("INFO")).split()[-1])
    p.expect(await p.request("PLAY_START crash 7"), "CRASH_START")
    print("ROUND OPEN", flush=True)
    try:
        while await asyncio.wait_for(p.reader.readline(), 600):
            pass
    except (ConnectionError, ssl.SSLError, OSError, asyncio.TimeoutError):
        pass


SCENARIOS = {"flood": scenario_flood, "slots": scenario_slots, "names": scenario_names,
             "hold": scenario_hold}


async def main(args):
    await SCENARIOS[args.scenario](args)
    if hc.failures:
        sys.exit(1)
    print("PASS", flush=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--connections", type=int, default=40, help="flooding connections")
    parser.add_argument("--warmup", type=float, default=3, help="seconds of flood before the player starts")
    parser.add_argument("--seconds", type=float, default=10, help="seconds the player logs in and plays")
    parser.add_argument("--max-reply", type=float, default=5, help="seconds a player's reply may take")
    parser.add_argument("--max-flood-replies", type=int, default=50,
                        help="one burst of the flood's first lines is answered, then it is held")
    parser.add_argument("--held-at-least", type=float, default=4,
                        help="seconds a login from the flooding source must stay unanswered")
    parser.add_argument("--think", type=float, default=0)
    parser.add_argument("--per-source", type=int, default=4, help="the server's --max-per-source")
    parser.add_argument("--grace", type=float, default=2, help="the server's --login-grace")
    parser.add_argument("--user", default="holder")
    parser.add_argument("--password", default="", help="log in with this password instead of registering")
    args = parser.parse_args()
    asyncio.run(main(args))
