// A service of `server serve` instances behind HAProxy, measured side by side
// in one run (a plain program: timed spells, not a per-iteration timer):
//   1. PostgreSQL's commit rate on this machine: tiny transactions (one row
//      updated, synchronous commit on), from one connection and from N
//      connections at once (their commits share WAL flushes);
//   2. plays per second over TLS: N clients (default 32) connect through
//      HAProxy, set up with the README's configuration (its addresses swapped
//      for loopback ports), and play "PLAY_START slots 1"; in turn with one
//      instance of the real server program and with two on the same
//      PostgreSQL ledger, twice each, so a drift in the machine's load shows
//      in both. The ratio two over one is the growth per instance on this
//      machine;
//   3. where the time went in those spells: CPU seconds per second of the
//      instances, HAProxy, PostgreSQL and the clients (this process), and the
//      ledger's commits and WAL flushes per play.
//
// The cluster is one of the run's own with production durability (fsync and
// synchronous_commit on). Needs HAProxy (`haproxy` on the path or in
// /usr/sbin) and PostgreSQL.
//
// Run: build/bench/service_instances_bench [--seconds S] [--clients N] [--server PATH]

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/server/listener.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/options.hpp"
#include "load_support.hpp"
#include "ledger_support.hpp"
#include "server/setup.hpp"

extern char** environ;

namespace {

using namespace vb_bench;
using namespace std::chrono_literals;

struct Settings {
    double seconds = 5;
    int clients = 32;
    fs::path server = fs::path(VB_BINARY_DIR) / "server";
};

[[noreturn]] void die(const std::string& why) {
    fmt::print(stderr, "service_instances_bench: {}\n", why);
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------
// Processes of the service.

// A program run with its output in a file; SIGTERM and reaped when it goes.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const fs::path& output,
          const std::vector<std::string>& extra_env = {})
        : output_(output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env_text(extra_env);
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        const int failed = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) die(fmt::format("cannot run {}: {}", argv[0], std::strerror(failed)));
    }
    ~Child() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string output() const { return read_file(output_); }
    bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = 0;
    fs::path output_;
};

// One `server serve` on a free loopback port, its own data folder (its
// instance id) and a copy of the service's identity folder.
class Instance {
  public:
    Instance(const Settings& settings, const std::string& ledger, const fs::path& dir,
             const fs::path& identity) {
        fs::create_directories(dir / "data");
        fs::copy(identity, dir / "identity", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The README's instance: the balancer trusted for its PROXY headers.
        // They name the load's clients, all of one loopback address: its cap is raised.
        child_ = std::make_unique<Child>(
            std::vector<std::string>{settings.server.string(), "serve", "--listen", "127.0.0.1:0", "--db", ledger,
                                     "--identity", (dir / "identity").string(), "--trusted-proxy", "127.0.0.1",
                                     "--max-per-source", "4096"},
            dir / "server.out", std::vector<std::string>{"XDG_DATA_HOME=" + (dir / "data").string()});
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            const auto out = child_->output();
            if (const auto at = out.find("listening on "); at != std::string::npos && out.find('\n', at) != std::string::npos) {
                const auto line = out.substr(at + 13, out.find('\n', at) - at - 13);
                auto endpoint = vs::parse_endpoint(line);
                if (!endpoint) die(endpoint.error());
                endpoint_ = *endpoint;
                return;
            }
            if (!child_->running()) die("an instance did not start:\n" + out);
            std::this_thread::sleep_for(50ms);
        }
        die("an instance did not start listening");
    }
    const vs::Endpoint& endpoint() const { return endpoint_; }
    pid_t pid() const { return child_->pid(); }

  private:
    std::unique_ptr<Child> child_;
    vs::Endpoint endpoint_;
};

int free_port() {
    auto listener = vs::listen_on({"127.0.0.1", 0});
    if (!listener) die(listener.error());
    return listener->bound.port;
}

// HAProxy in the foreground with the README's configuration: its `bind` on
// `port` of the loopback address, one `server` line per instance.
class Balancer {
  public:
    Balancer(const fs::path& dir, const std::vector<std::unique_ptr<Instance>>& instances) : socket_(dir / "haproxy.sock") {
        const auto readme = read_file(VB_SOURCE_DIR "/README.md");
        const auto section = readme.find("## Growing past one machine");
        const auto start = readme.find("```haproxy\n", section);
        const auto end = readme.find("\n```", start + 1);
        if (section == std::string::npos || start == std::string::npos || end == std::string::npos) {
            die("the README shows no haproxy configuration");
        }
        std::istringstream block(readme.substr(start + 11, end - start - 10));
        port_ = free_port();
        std::string cfg = fmt::format("global\n    stats socket {} mode 600 level admin\n\n", socket_.string());
        bool servers_written = false;
        for (std::string line; std::getline(block, line);) {
            if (line == "    bind :11525") {
                line = fmt::format("    bind 127.0.0.1:{}", port_);
            } else if (line.starts_with("    server ")) {
                if (servers_written) continue;
                line.clear();
                for (std::size_t i = 0; i < instances.size(); ++i) {
                    line += fmt::format("    server i{} {}\n", i, vs::format_endpoint(instances[i]->endpoint()));
                }
                servers_written = true;
            }
            cfg += line + "\n";
        }
        if (!servers_written || cfg.find("bind 127.0.0.1:") == std::string::npos) die("unexpected haproxy configuration in the README");
        std::ofstream(dir / "haproxy.cfg") << cfg;
        const std::string program = ::access("/usr/sbin/haproxy", X_OK) == 0 ? "/usr/sbin/haproxy" : "haproxy";
        child_ = std::make_unique<Child>(std::vector<std::string>{program, "-db", "-f", (dir / "haproxy.cfg").string()},
                                         dir / "haproxy.log");
        const auto deadline = Clock::now() + 30s;
        while (up() < instances.size()) {
            if (Clock::now() > deadline) die("HAProxy never saw every instance up:\n" + child_->output());
            std::this_thread::sleep_for(100ms);
        }
    }
    vs::Endpoint endpoint() const { return {"127.0.0.1", static_cast<std::uint16_t>(port_)}; }
    pid_t pid() const { return child_->pid(); }

    // Current connections per instance, in the order of the instances.
    std::vector<int> connections() const { return stat_column("scur"); }

  private:
    std::size_t up() const {
        std::size_t n = 0;
        for (const auto& row : stat_rows()) n += row.at("status") == "UP";
        return n;
    }
    std::vector<int> stat_column(const std::string& name) const {
        std::vector<int> out;
        for (const auto& row : stat_rows()) out.push_back(std::atoi(row.at(name).c_str()));
        return out;
    }
    // "show stat" of the runtime socket, the instances' rows as maps.
    std::vector<std::map<std::string, std::string>> stat_rows() const {
        const auto text = ask("show stat");
        std::istringstream lines(text);
        std::vector<std::string> header;
        std::vector<std::map<std::string, std::string>> rows;
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> cells;
            std::istringstream fields(line.starts_with("# ") ? line.substr(2) : line);
            for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
            if (header.empty()) {
                header = cells;
                continue;
            }
            if (cells.size() < 2 || cells[1] == "FRONTEND" || cells[1] == "BACKEND" || !cells[1].starts_with("i")) continue;
            std::map<std::string, std::string> row;
            for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) row[header[i]] = cells[i];
            rows.push_back(std::move(row));
        }
        return rows;
    }
    std::string ask(const std::string& command) const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const auto line = command + "\n";
            if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                char buf[4096];
                for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        return out;
    }

    fs::path socket_;
    int port_ = 0;
    std::unique_ptr<Child> child_;
};

// ---------------------------------------------------------------------------
// What the machine spent.

// The fields of /proc/PID/stat after the command name: [0] is the state,
// [1] the parent, [11] and [12] the user and system time in clock ticks.
std::vector<std::string> stat_fields(pid_t pid) {
    const auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    std::vector<std::string> fields;
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) return fields;
    std::istringstream in(stat.substr(after_name + 1));
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

double cpu_seconds(pid_t pid) {
    const auto fields = stat_fields(pid);
    if (fields.size() < 13) return 0;
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

pid_t parent_of(pid_t pid) {
    const auto fields = stat_fields(pid);
    return fields.size() < 2 ? 0 : std::atoi(fields[1].c_str());
}

// The postmaster and its backends and helpers.
double postgres_cpu_seconds(pid_t postmaster) {
    double total = cpu_seconds(postmaster);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::atoi(name.c_str());
        if (parent_of(pid) == postmaster) total += cpu_seconds(pid);
    }
    return total;
}

// CPU seconds of the parts of the service.
struct Spent {
    double instances = 0, balancer = 0, postgres = 0, clients = 0;
};

// What the ledger's cluster did: write transactions (each takes a
// transaction id), all transactions committed, WAL flushes.
struct LedgerWork {
    double writes = 0, commits = 0, wal_flushes = 0;
};

// The counters so far. Backends report their statistics when they go idle
// or end, so read them after the instances have stopped.
LedgerWork ledger_counters(PGconn* stats) {
    auto value = [&](const char* sql) {
        PGresult* r = PQexec(stats, sql);
        const double v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? std::atof(PQgetvalue(r, 0, 0)) : 0;
        PQclear(r);
        return v;
    };
    return {value("SELECT pg_snapshot_xmax(pg_current_snapshot())::text::bigint"),
            value("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()"),
            value("SELECT wal_sync FROM pg_stat_wal")};
}

// ---------------------------------------------------------------------------
// 1. Commit rate.

// A table of counters, one row per connection that ticks.
void make_ticks(const std::string& uri, int rows) {
    PGconn* setup = PQconnectdb(uri.c_str());
    if (PQstatus(setup) != CONNECTION_OK) die(PQerrorMessage(setup));
    PQclear(PQexec(setup, "CREATE TABLE ticks (id INTEGER PRIMARY KEY, n BIGINT NOT NULL)"));
    PQclear(PQexec(setup, fmt::format("INSERT INTO ticks SELECT g, 0 FROM generate_series(0, {}) g", rows - 1).c_str()));
    PQfinish(setup);
}

// Each connection updates its own row as one transaction, over and over.
double commit_rate(const std::string& uri, int connections, double seconds) {
    std::atomic<bool> over{false};
    std::atomic<std::uint64_t> commits{0};
    std::barrier ready(connections + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            PGconn* conn = PQconnectdb(uri.c_str());
            PQclear(PQprepare(conn, "tick", "UPDATE ticks SET n = n + 1 WHERE id = $1", 1, nullptr));
            const std::string id = std::to_string(i);
            const char* params[] = {id.c_str()};
            std::uint64_t mine = 0;
            ready.arrive_and_wait();
            while (!over.load(std::memory_order_relaxed)) {
                PGresult* r = PQexecPrepared(conn, "tick", 1, params, nullptr, nullptr, 0);
                mine += PQresultStatus(r) == PGRES_COMMAND_OK;
                PQclear(r);
            }
            commits += mine;
            PQfinish(conn);
        });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    over = true;
    for (auto& t : threads) t.join();
    return static_cast<double>(commits) / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------
// 2. Plays through HAProxy.

struct ServiceRun {
    Spell spell;
    Spent spent;
    LedgerWork ledger;
    std::vector<int> connections;  // per instance, during the spell
};

// `count` instances and HAProxy started, the players logged in, one spell,
// all stopped again.
ServiceRun service_spell(const Settings& settings, const std::string& ledger, const fs::path& identity,
                         const Cluster& cluster, std::size_t count) {
    ScratchDir dir;
    std::vector<std::unique_ptr<Instance>> instances;
    for (std::size_t i = 0; i < count; ++i) {
        instances.push_back(std::make_unique<Instance>(settings, ledger, dir.path() / fmt::format("i{}", i), identity));
    }
    Balancer balancer(dir.path(), instances);

    const auto ctx = any_key_context();
    auto players = login_players(ctx.get(), balancer.endpoint(), settings.clients);

    auto measure = [&] {
        Spent s;
        for (const auto& instance : instances) s.instances += cpu_seconds(instance->pid());
        s.balancer = cpu_seconds(balancer.pid());
        s.postgres = postgres_cpu_seconds(cluster.postmaster_pid());
        s.clients = cpu_seconds(::getpid());
        return s;
    };
    ServiceRun run;
    run.connections = balancer.connections();
    const auto before = measure();
    run.spell = slots_spell(players, settings.seconds);
    const auto after = measure();
    run.spent = {after.instances - before.instances, after.balancer - before.balancer,
                 after.postgres - before.postgres, after.clients - before.clients};
    return run;
}

void add(ServiceRun& into, const ServiceRun& more) {
    merge_spell(into.spell, more.spell);
    into.spent.instances += more.spent.instances;
    into.spent.balancer += more.spent.balancer;
    into.spent.postgres += more.spent.postgres;
    into.spent.clients += more.spent.clients;
    into.ledger.writes += more.ledger.writes;
    into.ledger.commits += more.ledger.commits;
    into.ledger.wal_flushes += more.ledger.wal_flushes;
    into.connections = more.connections;
}

void print_run(const ServiceRun& run) {
    const double s = std::max(run.spell.seconds, 1e-9);
    const double plays = std::max<double>(static_cast<double>(run.spell.plays), 1);
    const auto& cpu = run.spent;
    fmt::print("{:<28} CPU s/s: instances {:.2f}, HAProxy {:.2f}, PostgreSQL {:.2f}, clients {:.2f} "
               "(total {:.2f} of {} cores)\n",
               "", cpu.instances / s, cpu.balancer / s, cpu.postgres / s, cpu.clients / s,
               (cpu.instances + cpu.balancer + cpu.postgres + cpu.clients) / s, std::thread::hardware_concurrency());
    fmt::print("{:<28} per play: {:.2f} write transactions, {:.2f} transactions, {:.2f} WAL flushes; "
               "connections per instance: {}\n",
               "", run.ledger.writes / plays, run.ledger.commits / plays, run.ledger.wal_flushes / plays,
               fmt::join(run.connections, " "));
}

std::optional<Settings> parse_args(int argc, char** argv) {
    Settings s;
    if (argc % 2 == 0) return std::nullopt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--seconds") {
            s.seconds = std::max(1.0, std::atof(value.c_str()));
        } else if (arg == "--clients") {
            s.clients = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--server") {
            s.server = value;
        } else {
            return std::nullopt;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = parse_args(argc, argv);
    if (!settings) {
        fmt::print(stderr, "usage: {} [--seconds S] [--clients N] [--server PATH]\n", argv[0]);
        return 2;
    }
    if (::access(settings->server.c_str(), X_OK) != 0) die(settings->server.string() + " is not there: build it first");
    vs::ignore_sigpipe();
    vs::raise_open_file_limit();
    Cluster cluster;
    fmt::print("PostgreSQL: fsync {}, synchronous_commit {}, wal_sync_method {}\n", cluster.setting("fsync"),
               cluster.setting("synchronous_commit"), cluster.setting("wal_sync_method"));

    const auto ticks = cluster.database("bench_commits");
    make_ticks(ticks, settings->clients);
    const double one = commit_rate(ticks, 1, settings->seconds);
    const double many = commit_rate(ticks, settings->clients, settings->seconds);
    fmt::print("{:<28} {:>9.1f} commits/s\n", "commits, 1 connection", one);
    fmt::print("{:<28} {:>9.1f} commits/s\n", fmt::format("commits, {} connections", settings->clients), many);

    ScratchDir scratch;
    const auto identity = vantor_bet::server::setup::init_identity(scratch.path() / "identity", "localhost");
    if (!identity) die(identity.error());
    const auto ledger = cluster.database("bench_service");
    make_players(ledger, settings->clients);
    PGconn* stats = PQconnectdb(ledger.c_str());
    if (PQstatus(stats) != CONNECTION_OK) die(PQerrorMessage(stats));

    ServiceRun runs[2];
    for (int round = 0; round < 2; ++round) {
        for (std::size_t count : {1, 2}) {
            const auto before = ledger_counters(stats);
            auto run = service_spell(*settings, ledger, scratch.path() / "identity", cluster, count);
            const auto after = ledger_counters(stats);
            run.ledger = {after.writes - before.writes, after.commits - before.commits,
                          after.wal_flushes - before.wal_flushes};
            add(runs[count - 1], run);
        }
    }
    PQfinish(stats);

    for (std::size_t count : {1, 2}) {
        runs[count - 1].spell.print(fmt::format("HAProxy, {} instance{}, {} clients", count, count == 1 ? "" : "s",
                                                settings->clients));
        print_run(runs[count - 1]);
    }
    const double ratio = runs[0].spell.rate() > 0 ? runs[1].spell.rate() / runs[0].spell.rate() : 0;
    const double writes_per_play =
        runs[1].spell.plays > 0 ? runs[1].ledger.writes / static_cast<double>(runs[1].spell.plays) : 0;
    fmt::print("plays/s, two instances over one:     {:.2f}\n", ratio);
    fmt::print("ceiling of the commit rate:          {:.0f} plays/s ({:.0f} commits/s from {} connections, "
               "{:.2f} write transactions per play)\n",
               writes_per_play > 0 ? many / writes_per_play : 0, many, settings->clients, writes_per_play);
    return 0;
}
