// The accept loop: one thread per connection, admitted by the rules of
// admission.hpp (a cap per source address, the slots of connections that have
// not logged in given up first, a login grace), until a stop is requested;
// then every connection is ended (its games settled) before `run` returns.
//
// A connection from a trusted balancer is admitted without its source's cap;
// once its PROXY header names the client, the client's address takes the cap
// (`admit_client`, on the connection's thread).
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "bin/server/admission.hpp"
#include "bin/server/engine.hpp"
#include "bin/server/listener.hpp"
#include "bin/server/options.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/tls_server.hpp"
#include "bin/server/trusted_proxies.hpp"

namespace vantor_bet::bin::server {

class Host {
  public:
    // Borrows the TLS context, the engine and the stop signal; they must
    // outlive `run`.
    // Connections from `proxies` must begin with a PROXY header.
    Host(Listener listener, const ServerTlsContext& tls, Engine& engine, ConnectionLimits limits,
         const StopSignal& stop, TrustedProxies proxies = {});
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Serves until the stop signal fires. Returns once every connection thread
    // has finished.
    void run();

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
        std::shared_ptr<SlotState> slot;
    };

    void accept_pending();
    void start_connection(UniqueFd socket, std::string source, bool via_proxy);
    void reap_finished();
    // Applies the admission rules to a newcomer from `source` (not counted
    // under it when it is a balancer's): false when it must be closed. May
    // close the slot of another connection to make room.
    [[nodiscard]] bool admit(const std::string& source, bool per_source);
    // From a connection's thread: counts `slot` under `client` when that
    // source has room.
    [[nodiscard]] bool admit_client(SlotState& slot, const std::string& client);
    // The open slots, in the order of `workers_`; with workers_mutex_ held.
    void open_slots(std::vector<Occupant>& occupants, std::vector<SlotState*>& slots,
                    const SlotState* except = nullptr) const;
    // Closes the connections whose login grace is over.
    void close_late_logins();
    void end_all();
    // Sleeps up to `ms`, waking early on a stop.
    void pause(int ms) const;

    Listener listener_;
    const ServerTlsContext& tls_;
    Engine& engine_;
    ConnectionLimits limits_;
    const StopSignal& stop_;
    const TrustedProxies proxies_;
    // Changed by the accept loop only; read by connection threads in `admit_client`.
    mutable std::mutex workers_mutex_;
    std::list<Worker> workers_;  // guarded by workers_mutex_
};

}  // namespace vantor_bet::bin::server
