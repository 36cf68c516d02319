/*
 * Runs the forwarder's poll loop on a thread of its own. The constructor binds a listening socket,
 * creates an eventfd and only then starts run(), which accepts clients, connects each one to the
 * current target and relays bytes both ways through one buffer per direction until a side closes.
 * The destructor writes to the eventfd to end the loop, joins the thread and closes both
 * descriptors; run() closes every link it still holds on the way out. Links exist only in run()'s
 * local vector, so target_, which is atomic, is the only member both threads change.
 */
#include "Forwarder.h"

#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in loopback(quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A connection to 127.0.0.1:port, non-blocking once made; -1 when refused.
// On loopback the connect answers at once, so it may block the loop.
int connectTo(quint16 port)
{
    // Port 0 means there is no target yet, so a client accepted now gets no server and is closed
    // at once.
    if (port == 0)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in a = loopback(port);
    // The connect is made while the socket still blocks and only then switched to non-blocking, so
    // a refused connect is known here rather than later in the loop.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0
        || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One forwarded connection: side[0] the client, side[1] the server.
// pending[d] holds bytes read from side[d] and not yet written to the other
// side; a side is read again only once its bytes are gone.
struct Link {
    int side[2];
    std::string pending[2];
    bool closing = false;  // a side has closed: deliver what is pending, then close both
};

}  // namespace

Forwarder::Forwarder(quint16 target, const char* address, quint16 port) : target_(target)
{
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(port);
    socklen_t size = sizeof a;
    // A fixed port stays bindable while the links of an earlier run linger.
    const int reuse = 1;
    if (listen_ >= 0)
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // On any of these failures the thread is never started, so isValid() reports false and the
    // destructor only closes what was opened.
    if (inet_aton(address, &a.sin_addr) == 0 || listen_ < 0
        || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || ::listen(listen_, 16) != 0
        || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        qWarning("Forwarder: cannot listen on %s:%u: %s", address, port, std::strerror(errno));
        return;
    }
    port_ = ntohs(a.sin_port);
    // The counter starts at 0, so poll sees no POLLIN on it until the destructor writes 1.
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        qWarning("Forwarder: eventfd: %s", std::strerror(errno));
        return;
    }
    // The thread is started last because run() uses listen_ and wake_ from the first poll on.
    thread_ = std::thread([this] { run(); });
}

Forwarder::~Forwarder()
{
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) != sizeof one)
            qWarning("Forwarder: cannot wake the thread: %s", std::strerror(errno));
        thread_.join();
    }
    if (wake_ >= 0)
        ::close(wake_);
    if (listen_ >= 0)
        ::close(listen_);
}

void Forwarder::run()
{
    std::vector<Link> links;
    std::vector<pollfd> fds;
    // One 64 KiB buffer serves every link: each recv is copied straight into that link's pending
    // string, so the buffer is free again for the next one.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        fds.clear();
        // Slot 0 is the eventfd, slot 1 the listener, then two slots per link in link order; the
        // lookup 2 + 2 * i + d below relies on this layout and on links staying unchanged until
        // the loop over them ends.
        fds.push_back({wake_, POLLIN, 0});
        fds.push_back({listen_, POLLIN, 0});
        for (const Link& l : links) {
            for (int d = 0; d < 2; ++d) {
                short events = 0;
                // This is the back-pressure: side d is read only when everything read from it
                // before has been sent on, so a slow server stops the client from being read
                // instead of growing pending without limit.
                if (!l.closing && l.pending[d].empty())
                    events |= POLLIN;
                if (!l.pending[1 - d].empty())
                    events |= POLLOUT;
                // Skipped while there is nothing to wait for: a reset socket
                // would report POLLHUP on every round.
                fds.push_back({events ? l.side[d] : -1, events, 0});
            }
        }
        // With no timeout poll waits until something happens; an interrupted poll simply rebuilds
        // the list and waits again.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            qWarning("Forwarder: poll: %s", std::strerror(errno));
            break;
        }
        // Any event on the eventfd ends the loop at once, even with bytes still pending; the links
        // are closed after the loop.
        if (fds[0].revents)
            break;

        for (size_t i = 0; i < links.size(); ++i) {
            Link& l = links[i];
            bool dead = false;
            for (int d = 0; d < 2 && !dead; ++d) {
                const short got = fds[2 + 2 * i + size_t(d)].revents;
                std::string& out = l.pending[1 - d];  // bytes for side d
                // POLLERR and POLLHUP also lead to a send, so that a broken socket reports its
                // error from send and the link is marked dead.
                if (!out.empty() && (got & (POLLOUT | POLLERR | POLLHUP))) {
                    const ssize_t n = ::send(l.side[d], out.data(), out.size(), MSG_NOSIGNAL);
                    if (n > 0)
                        out.erase(0, size_t(n));
                    else if (n < 0 && errno != EAGAIN && errno != EINTR)
                        dead = true;
                }
                // A recv of 0 (orderly close) or a real error sets closing; from then on neither
                // side is read and only the pending bytes are delivered.
                if (!l.closing && l.pending[d].empty() && (got & (POLLIN | POLLERR | POLLHUP))) {
                    const ssize_t n = ::recv(l.side[d], buffer.data(), buffer.size(), 0);
                    if (n > 0)
                        l.pending[d].assign(buffer.data(), size_t(n));
                    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                        l.closing = true;
                }
            }
            // A link ends when a send failed, or when it is closing and both buffers are empty;
            // side[0] = -1 only marks it for the removal below.
            if (dead || (l.closing && l.pending[0].empty() && l.pending[1].empty())) {
                ::close(l.side[0]);
                ::close(l.side[1]);
                l.side[0] = -1;
            }
        }
        // Links are removed only after the loop, so the index i kept matching its slots in fds
        // while the loop ran.
        links.erase(std::remove_if(links.begin(), links.end(),
                                   [](const Link& l) { return l.side[0] < 0; }),
                    links.end());

        // A new client is taken after the links have been served and at most one per round; it
        // gets its own slots in fds from the next round on.
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client >= 0) {
                // target_ is read at accept time, so setTarget() affects only links made from now
                // on.
                const int server = connectTo(target_);
                if (server < 0)
                    ::close(client);
                else
                    links.push_back({{client, server}, {}, false});
            }
        }
    }
    for (const Link& l : links) {
        ::close(l.side[0]);
        ::close(l.side[1]);
    }
}
