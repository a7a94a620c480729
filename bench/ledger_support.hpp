// The ledgers the benchmarks play on: a PostgreSQL cluster of the run's own,
// and players made directly in a ledger.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "server/database.hpp"
#include "server/database/backend.hpp"
#include "server/password.hpp"

namespace vb_bench {

[[noreturn]] inline void fail_setup(const std::string& why) {
    fmt::print(stderr, "{}\n", why);
    std::exit(1);
}

// The standard output of a shell command, without its last line feed.
inline std::string run_command(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A cluster of scripts/pg_cluster.sh with the durability settings of
// production: fsync and synchronous_commit on, data under the temporary
// folder, so commits cost what they cost on this disk. Stopped and removed
// when the object goes.
class Cluster {
  public:
    Cluster() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vb-pgbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) fail_setup("no temporary folder");
        dir_ = pattern;
        admin_ = run_command(script() + " start '" + dir_.string() + "' 2>&1");
        if (!admin_.starts_with("postgresql://")) fail_setup("cannot start PostgreSQL: " + admin_);
    }
    ~Cluster() { run_command(script() + " stop '" + dir_.string() + "' 2>&1"); }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // A new empty database and its URI.
    std::string database(const std::string& name) const {
        run_command("psql '" + admin_ + "' -qX -c 'CREATE DATABASE " + name + "' 2>&1");
        return run_command(script() + " uri '" + dir_.string() + "' " + name);
    }
    std::string setting(const std::string& name) const {
        return run_command("psql '" + admin_ + "' -qXAt -c 'SHOW " + name + "'");
    }
    // The postmaster's process id (the first line of its pid file), 0 if unknown.
    int postmaster_pid() const {
        std::ifstream file(dir_ / "data" / "postmaster.pid");
        int pid = 0;
        file >> pid;
        return pid;
    }

  private:
    static std::string script() { return "bash '" VB_SOURCE_DIR "/scripts/pg_cluster.sh'"; }

    std::filesystem::path dir_;
    std::string admin_;
};

// Users "u0", "u1", ... with a cheap hash (logins are not what is measured)
// and balances that never run out.
inline void make_players(const vantor_bet::server::database::Location& ledger, int count) {
    namespace database = vantor_bet::server::database;
    auto conn = database::Connection::open(ledger);
    if (!conn) fail_setup("cannot open " + ledger.shown() + ": " + conn.error().message);
    if (!database::init_db(*conn)) fail_setup("cannot create the ledger's tables");
    const auto hash = vantor_bet::server::password::hash("pw", 4);
    if (!hash) fail_setup(hash.error());
    for (int i = 0; i < count; ++i) {
        if (auto added = database::add_user(*conn, "u" + std::to_string(i), *hash); !added) fail_setup(added.error());
    }
    if (!conn->backend().run({"UPDATE users SET balance = 1000000000000"}, {})) fail_setup("cannot fund the players");
}

}  // namespace vb_bench
