// The engine's request handler, driven as one logged-in connection with a
// clock that moves only when the input says so. After every input the books
// must balance to the Kr (the ledger audit), every balance a reply reports is
// the one the ledger holds, and once the connection is gone no stake may be
// left pending and no game open. Every reply is one line.
//
// Each input starts from the same books: alice and bob with 1000 Kr, no
// plays, the clock at 0, the first crash point from the draw 0.5, blackjack
// dealt from an unshuffled shoe.
//
// Input: lines (LF-separated). A line starting with
//   0x01 t   moves the clock t x 50 ms and polls for pushed lines;
//   0x02     ends the connection (disconnect) and opens the next one, still
//            logged in;
//   0x03 u   sets the next crash point from the uniform u / 256;
//   0x04 ... deals the following blackjack hands from these cards (byte % 52
//            picks a card of one deck);
// any other line is a request, with every "$S" replaced by the session id
// of the latest game reply (ids are random: the fuzzer could not guess one).
#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bin/server/audit.hpp"
#include "blackjack.hpp"
#include "fuzz_check.hpp"
#include "server/core.hpp"
#include "server/database.hpp"
#include "server/database/backend.hpp"
#include "server/games/crash.hpp"
#include "server/games/registry.hpp"
#include "server/password.hpp"

namespace {

namespace core = vantor_bet::server::core;
namespace db = vantor_bet::server::database;
namespace games = vantor_bet::server::games;

constexpr int kCost = 4;  // the lowest bcrypt cost: logins in the input stay cheap

std::filesystem::path ledger_path() {
    std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    return dir / ("vb-fuzz-ledger-" + std::to_string(::getpid()) + ".db");
}

void remove_ledger(const std::filesystem::path& path) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path.string() + suffix, ec);
}

const std::string& alice_hash() {
    static const std::string hash =
        vantor_bet::server::password::hash("alice-password", kCost).value();
    return hash;
}

std::vector<std::string> cards_from(std::string_view bytes) {
    static const std::vector<std::string> shoe = vantor_bet::blackjack::fresh_shoe();
    std::vector<std::string> cards;
    for (char b : bytes) cards.push_back(shoe[static_cast<unsigned char>(b) % 52]);
    return cards;
}

void check_reply(std::string_view reply) {
    VB_FUZZ_CHECK(reply.find('\n') == std::string_view::npos, "a reply of several lines: %.*s",
                  static_cast<int>(reply.size()), reply.data());
}

// The id in a "CRASH_START", "CRASH_STATE" or "BLACKJACK_STATE" reply.
void remember_session(std::string_view reply, std::string& session) {
    constexpr std::string_view key = "\"session_id\":\"";
    auto at = reply.find(key);
    if (at == std::string_view::npos) return;
    auto id = reply.substr(at + key.size());
    session = std::string(id.substr(0, id.find('"')));
}

std::string with_session(std::string_view line, const std::string& session) {
    std::string out;
    for (std::size_t at; (at = line.find("$S")) != std::string_view::npos;
         line.remove_prefix(at + 2))
        out.append(line.substr(0, at)).append(session);
    return out.append(line);
}

// The balance a reply reports, if it reports one.
std::optional<std::int64_t> reported_balance(std::string_view reply) {
    auto field = [&](std::size_t index) -> std::optional<std::int64_t> {
        std::size_t start = 0;
        for (std::size_t i = 0; i < index; ++i) {
            start = reply.find(' ', start);
            if (start == std::string_view::npos) return std::nullopt;
            ++start;
        }
        auto text = std::string(reply.substr(start, reply.find(' ', start) - start));
        return std::stoll(text);
    };
    if (reply.starts_with("INFO ")) return field(3);
    if (reply.starts_with("GAME_RESULT ") || reply.starts_with("ROULETTE_RESULT ")) return field(4);
    constexpr std::string_view key = "\"balance\":";
    if (reply.starts_with("CRASH_") || reply.starts_with("BLACKJACK_STATE ")) {
        auto at = reply.find(key);
        if (at == std::string_view::npos) return std::nullopt;
        return std::stoll(std::string(reply.substr(at + key.size(), 24)));
    }
    return std::nullopt;
}

// What the player is told is what the ledger holds.
void check_reported_balance(SQLite::Database& view, const core::Login& login,
                            std::string_view reply) {
    auto told = reported_balance(reply);
    if (!told || !login) return;
    SQLite::Statement q(view, "SELECT balance FROM users WHERE username = ?1");
    q.bind(1, *login);
    VB_FUZZ_CHECK(q.executeStep(), "no balance for %s", login->c_str());
    auto held = q.getColumn(0).getInt64();
    VB_FUZZ_CHECK(*told == held, "told %lld Kr, the ledger holds %lld: %.*s",
                  static_cast<long long>(*told), static_cast<long long>(held),
                  static_cast<int>(reply.size()), reply.data());
}

void check_books(db::Backend& ledger, bool all_closed) {
    auto report = vantor_bet::bin::server::audit_ledger(ledger);
    VB_FUZZ_CHECK(report.has_value(), "audit failed: %s", report ? "" : report.error().c_str());
    // Every account here was opened at 1000 by this engine: no legacy excuses.
    VB_FUZZ_CHECK(report->consistent() && report->legacy.empty(), "%s",
                  vantor_bet::bin::server::format_report(*report).c_str());
    if (all_closed)
        VB_FUZZ_CHECK(report->pending_plays == 0, "%zu stakes left pending", report->pending_plays);
}

// One ledger file (on a memory-backed file system) and one core for the
// whole run, set back before every input: a fresh file per input would cost
// more than the input itself.
struct Fixture {
    Fixture() : path(ledger_path()) {
        remove_ledger(path);
        auto conn = db::Connection::open(path);
        VB_FUZZ_CHECK(conn.has_value(), "cannot open the ledger");
        VB_FUZZ_CHECK(db::init_db(*conn).has_value(), "cannot create the tables");
        for (const char* user : {"alice", "bob"})
            VB_FUZZ_CHECK(db::add_user(*conn, user, alice_hash()).has_value(), "cannot add %s",
                          user);
        server.emplace(core::ServerCore::with_registry(std::move(*conn),
                                                       games::GameRegistry::with_defaults(), kCost)
                           .with_clock(std::make_shared<games::ManualClock>(clock))
                           .with_error_sink([](std::string_view) {}));
        admin = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE, 5000);
        view = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READONLY, 5000);
        auto books = db::open_sqlite(path, /*read_only=*/true);
        VB_FUZZ_CHECK(books.has_value(), "cannot open the ledger for the audit");
        audit = std::move(*books);
        std::atexit([] { remove_ledger(ledger_path()); });
    }

    // alice and bob with 1000 Kr each and no plays (every other account gone
    // from every table, seed pairs and opening balances too); time 0; known draws.
    void reset() {
        admin->exec(
            "BEGIN IMMEDIATE;"
            "DELETE FROM plays; DELETE FROM pending_plays;"
            "DELETE FROM users WHERE username NOT IN ('alice', 'bob');"
            "DELETE FROM opening_balances WHERE username NOT IN ('alice', 'bob');"
            "DELETE FROM fair_plays;"
            "DELETE FROM fair_seeds WHERE username NOT IN ('alice', 'bob');"
            "UPDATE users SET balance = 1000;"
            "COMMIT");
        clock.set(0);
        server->with_crash_uniform(0.5).with_blackjack_deck(vantor_bet::blackjack::fresh_shoe());
    }

    std::filesystem::path path;
    games::ManualClock clock;
    std::optional<core::ServerCore> server;
    std::unique_ptr<SQLite::Database> admin;
    std::unique_ptr<SQLite::Database> view;
    std::unique_ptr<db::Backend> audit;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    fixture.reset();
    auto& server = *fixture.server;

    core::Login login = std::string("alice");
    std::set<std::string> users{"alice"};
    std::string session = "no-session-yet";
    std::string_view input = vb_fuzz::as_text(data, size);
    while (!input.empty()) {
        auto lf = input.find('\n');
        std::string_view line = input.substr(0, lf);
        input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);

        if (!line.empty() && line[0] == '\x01') {
            fixture.clock.advance(line.size() > 1 ? static_cast<unsigned char>(line[1]) * 0.05
                                                  : 0.05);
            for (const auto& pushed : server.poll(login)) {
                if (vb_fuzz::verbose()) std::fprintf(stderr, "<< %s\n", pushed.c_str());
                check_reply(pushed);
                VB_FUZZ_CHECK(pushed.starts_with("CRASH_BUSTED {"), "pushed: %s", pushed.c_str());
                check_reported_balance(*fixture.view, login, pushed);
            }
        } else if (!line.empty() && line[0] == '\x02') {
            server.disconnect(login);
        } else if (!line.empty() && line[0] == '\x03') {
            server.with_crash_uniform(line.size() > 1 ? static_cast<unsigned char>(line[1]) / 256.0
                                                      : 0.0);
        } else if (!line.empty() && line[0] == '\x04') {
            server.with_blackjack_deck(cards_from(line.substr(1)));
        } else {
            std::string request = with_session(line, session);
            std::string reply = server.handle_message(login, request);
            if (vb_fuzz::verbose())
                std::fprintf(stderr, "> %s\n< %s\n", request.c_str(), reply.c_str());
            check_reply(reply);
            check_reported_balance(*fixture.view, login, reply);
            remember_session(reply, session);
            if (login) users.insert(*login);
        }
    }
    check_books(*fixture.audit, false);

    // Every connection ends: nothing may stay open or pending.
    for (const auto& user : users) server.disconnect(core::Login(user));
    VB_FUZZ_CHECK(server.session_count() == 0, "%zu games still open", server.session_count());
    check_books(*fixture.audit, true);
    return 0;
}
