// One-step plays per second through the engine (ServerCore::handle_message,
// "PLAY_START slots 1") beside the same SQL statements run directly on a ledger
// file with the same settings (WAL, synchronous=FULL, busy time-out 5 s). Both
// are bound by the commit's sync, so the engine's own work (request parsing,
// draws, JSON, sessions) shows as the gap between them; the run ends with the
// ratio, measured with the two taken in turn, which should be at least 0.9.
//
// Run: build/bench/server_engine_bench [--benchmark_min_time=5]

#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <vector>
#include <string>

#include "server/core.hpp"
#include "server/database.hpp"
#include "server/database/backend.hpp"
#include "server/games/registry.hpp"

namespace {

using vantor_bet::server::core::Login;
using vantor_bet::server::core::ServerCore;
namespace database = vantor_bet::server::database;
namespace games = vantor_bet::server::games;

constexpr const char* kRich = "UPDATE users SET balance = 1000000000000 WHERE username = 'bench'";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path file() const { return path_ / "ledger.db"; }

 private:
  std::filesystem::path path_;
};

// A logged-in engine on a fresh ledger with a balance that never runs out.
struct EngineFixture {
  ScratchDir dir;
  std::optional<ServerCore> core;
  Login login;

  bool open() {
    auto conn = database::Connection::open(dir.file());
    if (!conn || !database::init_db(*conn)) return false;
    // A low bcrypt cost: registration is not what is measured.
    core.emplace(ServerCore::with_registry(std::move(*conn), games::GameRegistry::with_defaults(), 4));
    core->handle_message(login, "REGISTER bench pw");
    core->handle_message(login, "AUTH bench pw");
    auto admin = database::Connection::open(dir.file());
    if (!admin || !login) return false;
    if (!admin->backend().run({kRich}, {})) return false;
    return true;
  }
  bool play() { return core->handle_message(login, "PLAY_START slots 1").starts_with("GAME_RESULT "); }
};

void BM_EnginePlays(benchmark::State& state) {
  EngineFixture engine;
  if (!engine.open()) {
    state.SkipWithError("cannot open the ledger");
    return;
  }
  for (auto _ : state) {
    if (!engine.play()) {
      state.SkipWithError("engine play failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The engine's statements for one play, prepared once, on a plain connection.
class RawLedger {
 public:
  explicit RawLedger(const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    for (const char* sql : {"SELECT balance FROM users WHERE username = ?1", "BEGIN DEFERRED",
                            "UPDATE users SET balance = balance - ?1\n         WHERE username = ?2 AND balance >= ?1",
                            "UPDATE users SET balance = balance + ?1 WHERE username = ?2",
                            "INSERT INTO plays\n            (session_id, username, game_type, bet_amount, winnings,\n"
                            "             balance_after, details)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            "COMMIT"}) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
      order_.push_back(s);
    }
  }
  ~RawLedger() {
    for (auto* s : order_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // The balance check, then debit, credit, read-back and record in one
  // transaction. True when it committed.
  bool play(const std::string& session_id, std::int64_t bet, std::int64_t winnings, const std::string& details) {
    auto* read = order_[0];
    sqlite3_bind_text(read, 1, "bench", -1, SQLITE_STATIC);
    const bool has_row = sqlite3_step(read) == SQLITE_ROW;
    const std::int64_t before = has_row ? sqlite3_column_int64(read, 0) : 0;
    sqlite3_reset(read);
    if (!has_row || before < bet) return false;

    step(order_[1]);
    auto* debit = order_[2];
    sqlite3_bind_int64(debit, 1, bet);
    sqlite3_bind_text(debit, 2, "bench", -1, SQLITE_STATIC);
    step(debit);
    auto* credit = order_[3];
    sqlite3_bind_int64(credit, 1, winnings);
    sqlite3_bind_text(credit, 2, "bench", -1, SQLITE_STATIC);
    step(credit);
    sqlite3_bind_text(read, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_step(read);
    const std::int64_t after = sqlite3_column_int64(read, 0);
    sqlite3_reset(read);
    auto* insert = order_[4];
    sqlite3_bind_text(insert, 1, session_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, "slots", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 4, bet);
    sqlite3_bind_int64(insert, 5, winnings);
    sqlite3_bind_int64(insert, 6, after);
    sqlite3_bind_text(insert, 7, details.c_str(), -1, SQLITE_STATIC);
    step(insert);
    return step(order_[5]) == SQLITE_DONE;
  }

 private:
  static int step(sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc;
  }
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> order_;
};

// A plain connection on a fresh ledger holding the same rich user.
struct RawFixture {
  ScratchDir dir;
  std::optional<RawLedger> ledger;
  std::uint64_t n = 0;
  const std::string details = R"({"reels":"CLOGDSCLOGDSCLO","win_cells":"-","win_lines":"-","win_type":"none"})";

  bool open() {
    auto conn = database::Connection::open(dir.file());
    if (!conn || !database::init_db(*conn) || !database::add_user(*conn, "bench", "$2b$04$x")) return false;
    if (!conn->backend().run({kRich}, {})) return false;
    ledger.emplace(dir.file());
    return true;
  }
  bool play() { return ledger->play("raw-session-" + std::to_string(n++), 1, 0, details); }
};

void BM_RawPlays(benchmark::State& state) {
  RawFixture raw;
  if (!raw.open()) {
    state.SkipWithError("cannot open the ledger");
    return;
  }
  for (auto _ : state) {
    if (!raw.play()) {
      state.SkipWithError("raw play failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Engine and raw plays taken in turn, so that both see the same disk and the
// same machine load; the ratio comes from this run.
void BM_PairedPlays(benchmark::State& state) {
  EngineFixture engine;
  RawFixture raw;
  if (!engine.open() || !raw.open()) {
    state.SkipWithError("cannot open the ledgers");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration engine_time{};
  Clock::duration raw_time{};
  const auto timed = [](auto& side, Clock::duration& total) {
    const auto start = Clock::now();
    const bool ok = side.play();
    total += Clock::now() - start;
    return ok;
  };
  bool engine_first = false;
  for (auto _ : state) {
    // Alternate who goes first, so neither always follows the other's sync.
    engine_first = !engine_first;
    const bool ok = engine_first ? timed(engine, engine_time) && timed(raw, raw_time)
                                 : timed(raw, raw_time) && timed(engine, engine_time);
    if (!ok) {
      state.SkipWithError("play failed");
      return;
    }
  }
  const auto per_second = [&](Clock::duration d) {
    return static_cast<double>(state.iterations()) / std::chrono::duration<double>(d).count();
  };
  state.counters["engine_per_s"] = per_second(engine_time);
  state.counters["raw_per_s"] = per_second(raw_time);
  state.counters["ratio"] = per_second(engine_time) / per_second(raw_time);
}

BENCHMARK(BM_RawPlays)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_EnginePlays)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PairedPlays)->UseRealTime()->MinTime(6.0);

// Prints the usual table, then the ratio of the paired run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto ratio = run.counters.find("ratio");
      if (run.error_occurred || ratio == run.counters.end()) continue;
      line_ = "\nplays/s, taken in turn: engine " + std::to_string(run.counters.at("engine_per_s").value) +
              ", raw SQL " + std::to_string(run.counters.at("raw_per_s").value) + ", ratio " +
              std::to_string(ratio->second.value) + " (target >= 0.9)\n";
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::fputs(line_.c_str(), stdout);
  }

 private:
  std::string line_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
