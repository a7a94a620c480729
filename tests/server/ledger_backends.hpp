#pragma once
// The table of ledger backends every ledger-touching test runs on, and a
// fresh empty ledger of one of them per test: a file in a temporary folder,
// or a schema of its own in the shared throwaway PostgreSQL cluster.
//
// Instances are named after the backend, so the PostgreSQL ones carry
// "Postgres" in their names and CTest runs them beside the cluster fixture.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/database.hpp"
#include "server/postgres_support.hpp"
#include "server/test_support.hpp"

namespace vantor_bet::server::testing {

struct LedgerBackend {
  const char* name;
  bool postgres;
};
inline void PrintTo(const LedgerBackend& b, std::ostream* os) { *os << b.name; }

inline constexpr LedgerBackend kSqliteLedger{"Sqlite", false};
inline constexpr LedgerBackend kPostgresLedger{"Postgres", true};

inline auto ledger_backends() { return ::testing::Values(kSqliteLedger, kPostgresLedger); }
inline std::string ledger_backend_name(const ::testing::TestParamInfo<LedgerBackend>& info) {
  return info.param.name;
}

// A fresh ledger of one backend (nothing created in it yet).
class TestLedger {
 public:
  TestLedger() = default;
  TestLedger(const TestLedger&) = delete;
  TestLedger& operator=(const TestLedger&) = delete;

  // Call from SetUp (it may skip the test where PostgreSQL is missing).
  void use(const LedgerBackend& backend) {
    if (backend.postgres) {
      schema_.emplace();
      location_ = schema_->uri();
    } else {
      location_ = (dir_ / "ledger.db").string();
    }
  }
  bool ready() const { return !schema_ || schema_->ready(); }
  bool is_postgres() const { return schema_.has_value(); }
  const database::Location& location() const { return location_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<PgSchema> schema_;
  database::Location location_;
};

}  // namespace vantor_bet::server::testing

// In SetUp: picks the ledger of the test's backend; skips where no PostgreSQL
// is installed.
#define VB_USE_LEDGER(ledger, backend)                                                          \
  do {                                                                                          \
    if ((backend).postgres && !::vantor_bet::server::testing::PgCluster::shared())              \
      GTEST_SKIP() << "no PostgreSQL";                                                          \
    (ledger).use(backend);                                                                      \
    ASSERT_TRUE((ledger).ready()) << "could not make a test schema";                            \
  } while (0)
