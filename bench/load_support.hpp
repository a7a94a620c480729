// What the load generators share: a scratch folder, a blocking TLS client
// speaking request lines, and the figures of one timed spell.
#pragma once

#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bin/server/options.hpp"
#include "protocol.hpp"

namespace vb_bench {

namespace fs = std::filesystem;
namespace vs = vantor_bet::bin::server;
using Clock = std::chrono::steady_clock;

class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "vb-load-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX of the pattern in place with a unique suffix and
        // creates the folder, so runs at the same time get different folders.
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        // The error_code overload keeps remove_all from throwing inside a destructor, and a
        // removal that fails is simply ignored.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Connects and completes the TLS handshake in the constructor. ok() is true only when both
// succeeded, and any request on a client that is not ok returns "<connection lost>" without
// touching the socket.
class Client {
  public:
    Client(SSL_CTX* ctx, const vs::Endpoint& to) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(to.host.c_str(), std::to_string(to.port).c_str(), &hints, &found) != 0)
            return;
        // Each address from getaddrinfo is tried in order until one connects, and the socket of
        // every failed attempt is closed.
        for (auto* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
            int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
                fd_ = fd;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        ::freeaddrinfo(found);
        // With no connection, ssl_ stays null and ok_ stays false, so the destructor has nothing
        // to shut down.
        if (fd_ < 0) return;
        // TCP_NODELAY sends each short request line at once instead of holding it back to join
        // later data, which would add delay to every measured round trip.
        int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A 30 second receive timeout makes a read on a silent server fail, so request returns
        // "<connection lost>" instead of blocking its thread forever.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssl_ = SSL_new(ctx);
        SSL_set_fd(ssl_, fd_);
        ok_ = SSL_connect(ssl_) == 1;
    }
    ~Client() {
        if (ssl_ != nullptr) {
            // A TLS close is sent only after a handshake that completed.
            if (ok_) SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool ok() const { return ok_; }

    // Sends one line and returns the next reply line. More TLS data is read into the line buffer
    // only when no complete line is already buffered, so lines left over from an earlier read are
    // returned first.
    std::string request(const std::string& line) {
        std::string out = line + "\n";
        std::size_t n = 0;
        if (!ok_ || SSL_write_ex(ssl_, out.data(), out.size(), &n) != 1) return fail();
        for (;;) {
            if (auto reply = buffer_.next_line()) {
                // Lines starting "CRASH_BUSTED " are passed over, and the loop keeps waiting for
                // the reply that answers this request.
                if (reply->starts_with("CRASH_BUSTED ")) continue;
                return *reply;
            }
            char buf[16384];
            if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) return fail();
            buffer_.push(std::string_view(buf, n));
        }
    }

  private:
    // Marks the client as lost for good and drops OpenSSL's queued errors, so they do not show up
    // on a later call in this thread.
    std::string fail() {
        ok_ = false;
        ERR_clear_error();
        return "<connection lost>";
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool ok_ = false;
    vantor_bet::protocol::LineBuffer buffer_;
};

// The figures of one timed run. latencies_ms must be sorted before percentile or print is called.
struct Spell {
    std::uint64_t plays = 0;
    double seconds = 0;
    std::vector<double> latencies_ms;  // sorted

    // Plays per second, or 0 for a spell of zero length.
    double rate() const { return seconds > 0 ? static_cast<double>(plays) / seconds : 0; }
    double percentile(double p) const {
        if (latencies_ms.empty()) return 0;
        // Nearest rank with rounding. With 11 latencies and p 90, 0.9 × 10 + 0.5 = 9.5, which
        // truncates to index 9; p 100 gives index 10, the largest.
        auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(latencies_ms.size() - 1) +
                                          0.5);
        // The min keeps a p above 100 on the last element.
        return latencies_ms[std::min(i, latencies_ms.size() - 1)];
    }
    void print(std::string_view name) const {
        fmt::print(
            "{:<28} {:>9.1f} plays/s  p50 {:7.2f} ms  p90 {:7.2f} ms  p99 {:7.2f} ms  max {:7.2f} "
            "ms  ({} plays)\n",
            name, rate(), percentile(50), percentile(90), percentile(99),
            latencies_ms.empty() ? 0.0 : latencies_ms.back(), plays);
    }
};

// Fractional milliseconds on the steady clock, so a change of wall-clock time does not distort
// samples.
inline double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A client context that takes any server key: the figures are measured here,
// not trust.
using ClientContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
inline ClientContext any_key_context() {
    ClientContext ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// `count` clients at `to`, logged in as "u0", "u1", ... with the password
// "pw"; the program ends when one cannot log in.
inline std::vector<std::unique_ptr<Client>> login_players(SSL_CTX* ctx, const vs::Endpoint& to, int count) {
    // Clients connect and log in one at a time, so a failed login exits before any later client
    // connects.
    std::vector<std::unique_ptr<Client>> players;
    for (int i = 0; i < count; ++i) {
        players.push_back(std::make_unique<Client>(ctx, to));
        const auto user = "u" + std::to_string(i);
        // A client that could not connect answers "<connection lost>", which is not "OK u<i>", so
        // it also ends the program.
        if (const auto reply = players.back()->request("AUTH " + user + " pw"); reply != "OK " + user) {
            fmt::print(stderr, "player login failed: {}\n", reply);
            std::exit(1);
        }
    }
    return players;
}

// Logged-in `players` play "PLAY_START slots 1" for `seconds`, one thread
// each, all starting at once; a player whose play fails stops.
inline Spell slots_spell(std::vector<std::unique_ptr<Client>>& players, double seconds) {
    std::mutex merge;
    Spell spell;
    std::atomic<bool> over{false};
    // The barrier expects one arrival per player thread plus the main thread. No thread plays
    // until all threads exist, and the main thread takes its start time as they are released.
    std::barrier ready(static_cast<std::ptrdiff_t>(players.size()) + 1);
    std::vector<std::thread> threads;
    for (auto& player : players) {
        threads.emplace_back([&, client = player.get()] {
            std::vector<double> mine;
            ready.arrive_and_wait();
            // Relaxed order is enough because the flag only ends the loop; the results are
            // published under the mutex and by join.
            while (!over.load(std::memory_order_relaxed)) {
                const auto t = Clock::now();
                // A time is kept only for plays answered "GAME_RESULT ". A play with any other
                // answer ends this thread's loop without a sample.
                if (!client->request("PLAY_START slots 1").starts_with("GAME_RESULT ")) break;
                mine.push_back(ms_since(t));
            }
            // Samples are gathered per thread and merged once at the end, so the mutex is taken
            // once per thread, not once per play.
            std::lock_guard lock(merge);
            spell.plays += mine.size();
            spell.latencies_ms.insert(spell.latencies_ms.end(), mine.begin(), mine.end());
        });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    // A play still in progress when `over` is set finishes and counts, so `seconds` runs to the
    // last join rather than to the requested length.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    over = true;
    for (auto& t : threads) t.join();
    spell.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Sorted once after every thread has merged, as percentile requires.
    std::sort(spell.latencies_ms.begin(), spell.latencies_ms.end());
    return spell;
}

// Adds the plays and latencies of `other` to `into` (spells taken in turn).
inline void merge_spell(Spell& into, const Spell& other) {
    // Seconds add because the spells ran one after another, so the merged rate is total plays over
    // total time. For example, 1000 plays in 5 s and 1400 plays in 5 s give 240 plays/s.
    into.plays += other.plays;
    into.seconds += other.seconds;
    into.latencies_ms.insert(into.latencies_ms.end(), other.latencies_ms.begin(), other.latencies_ms.end());
    // Sorting again after appending keeps latencies_ms sorted.
    std::sort(into.latencies_ms.begin(), into.latencies_ms.end());
}

}  // namespace vb_bench
