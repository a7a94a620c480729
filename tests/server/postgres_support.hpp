#pragma once
// A throwaway PostgreSQL cluster for tests (scripts/pg_cluster.sh), shared by
// every test of a process, and a schema of its own for each test.
//
// Under CTest the cluster is started once for the whole run by a fixture that
// sets VB_PG_CLUSTER to its folder. A test binary run by hand starts its own
// cluster on first use and stops it when the process exits. Tests whose name
// contains "Postgres" are the ones that get the fixture.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "server/database/postgres.hpp"
#include "test_paths.hpp"

namespace vantor_bet::server::testing {

inline std::string run_script(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class PgCluster {
 public:
  // The shared cluster, or none when PostgreSQL is not installed here.
  static PgCluster* shared() {
    static std::unique_ptr<PgCluster> cluster = start();
    return cluster.get();
  }

  // The superuser's URI of the "postgres" database.
  const std::string& uri() const { return uri_; }
  const std::filesystem::path& folder() const { return folder_; }
  static std::string script() { return (vantor_bet::test::source_dir() / "scripts/pg_cluster.sh").string(); }

  ~PgCluster() {
    if (owned_) run_script("bash '" + script() + "' stop '" + folder_.string() + "' 2>&1");
  }

 private:
  static std::unique_ptr<PgCluster> start() {
    auto c = std::make_unique<PgCluster>();
    if (const char* dir = std::getenv("VB_PG_CLUSTER"); dir && *dir) {
      c->folder_ = dir;
      c->uri_ = run_script("bash '" + script() + "' uri '" + c->folder_.string() + "'");
      return c;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "vb-pg-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return nullptr;
    c->folder_ = pattern;
    c->owned_ = true;
    c->uri_ = run_script("bash '" + script() + "' start '" + pattern + "' --no-fsync 2>/dev/null");
    if (!c->uri_.starts_with("postgresql://")) return nullptr;
    return c;
  }

  std::filesystem::path folder_;
  std::string uri_;
  bool owned_ = false;
};

// A schema of its own in the shared cluster, dropped afterwards; uri() puts
// it first on the search path so that unqualified table names land in it.
class PgSchema {
 public:
  PgSchema() {
    cluster_ = PgCluster::shared();
    if (!cluster_) return;
    static std::atomic<int> counter{0};
    name_ = "vb_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    auto admin = database::postgres::Connection::open(cluster_->uri());
    if (!admin) return;
    admin_.emplace(std::move(*admin));
    (void)admin_->command("DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
    if (!admin_->command("CREATE SCHEMA " + name_)) admin_.reset();
  }
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;
  ~PgSchema() {
    if (admin_) (void)admin_->command("DROP SCHEMA " + name_ + " CASCADE");
  }

  bool ready() const { return admin_.has_value(); }
  const std::string& name() const { return name_; }
  std::string uri() const { return cluster_->uri() + "&options=-csearch_path%3D" + name_; }
  // The superuser's own connection (search path: the default).
  database::postgres::Connection& admin() { return *admin_; }

 private:
  PgCluster* cluster_ = nullptr;
  std::string name_;
  std::optional<database::postgres::Connection> admin_;
};

}  // namespace vantor_bet::server::testing

// Skips the test where no PostgreSQL is installed; fails where one is but the
// schema could not be made.
#define VB_REQUIRE_POSTGRES(schema)                                                        \
  do {                                                                                     \
    if (!::vantor_bet::server::testing::PgCluster::shared()) GTEST_SKIP() << "no PostgreSQL"; \
    ASSERT_TRUE((schema).ready()) << "could not make a test schema";                       \
  } while (0)
