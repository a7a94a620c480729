/*
 * `listen_on` resolves the host and port for a listening socket and tries each address in turn
 * until one binds and listens. It then reads back the address actually bound through
 * `local_endpoint`, so a port of 0 reports the port the kernel chose. `local_endpoint` turns that
 * address into numeric text and parses it back with `parse_endpoint`. `raise_open_file_limit`
 * raises the soft limit on open files to the hard limit.
 */
#include "bin/server/listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vantor_bet::bin::server {

namespace {

std::expected<Endpoint, std::string> local_endpoint(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    int rc = ::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port,
                           sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
    // IPv6 hosts are bracketed, so the colons inside the address are not taken as the port
    // separator.
    auto parsed = parse_endpoint(addr.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                                            : fmt::format("{}:{}", host, port));
    if (!parsed) return std::unexpected(parsed.error());
    return *parsed;
}

}  // namespace

std::expected<Listener, std::string> listen_on(const Endpoint& where) {
    auto fail = [&](std::string_view why) {
        return std::unexpected(fmt::format("cannot listen on {}: {}", format_endpoint(where), why));
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV, because the port is always passed as a number.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    auto port = std::to_string(where.port);
    if (int rc = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &raw); rc != 0) {
        return fail(::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> found(raw, &::freeaddrinfo);

    std::string last_error = "no address";
    for (auto* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
        // The listening socket is non-blocking and is closed on exec.
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                             ai->ai_protocol));
        if (!fd) {
            last_error = std::strerror(errno);
            continue;
        }
        int on = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 ||
            ::listen(fd.get(), SOMAXCONN) != 0) {
            last_error = std::strerror(errno);
            // Only the last failure is kept, so the error message gives the reason for the final
            // address tried.
            continue;
        }
        auto bound = local_endpoint(fd.get());
        // A socket that bound but cannot report its own address fails the whole call instead of
        // moving to the next address.
        if (!bound) return fail(bound.error());
        return Listener{std::move(fd), std::move(*bound)};
    }
    return fail(last_error);
}

void raise_open_file_limit() noexcept {
    rlimit limit{};
    // The limit is raised only when the soft limit is below the hard limit, and a failing
    // setrlimit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace vantor_bet::bin::server
