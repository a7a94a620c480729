// The accept loop: one thread per connection, admitted by the rules of
// admission.hpp (a cap per source address, the slots of connections that have
// not logged in given up first, a login grace), until a stop is requested;
// then every connection is ended (its games settled) before `run` returns.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "bin/server/admission.hpp"
#include "bin/server/engine.hpp"
#include "bin/server/listener.hpp"
#include "bin/server/options.hpp"
#include "bin/server/stop_signal.hpp"
#include "bin/server/tls_server.hpp"

namespace vantor_bet::bin::server {

class Host {
  public:
    // Borrows the TLS context, the engine and the stop signal; they must
    // outlive `run`.
    Host(Listener listener, const ServerTlsContext& tls, Engine& engine, ConnectionLimits limits,
         const StopSignal& stop);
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
    void start_connection(UniqueFd socket, std::string source);
    void reap_finished();
    // Applies the admission rules to a newcomer from `source`: false when it
    // must be closed. May close the slot of another connection to make room.
    [[nodiscard]] bool admit(const std::string& source);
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
    std::list<Worker> workers_;
};

}  // namespace vantor_bet::bin::server
