#pragma once
// A TCP forwarder on loopback between the program and a server: every
// connection accepted on port() is joined to 127.0.0.1:target and bytes flow
// both ways until either side closes, which closes the other side too.
// setTarget() redirects the connections accepted from then on; links already
// made stay on their server, so a test can move the program to another
// server and see which connection goes where.
//
// It runs in a thread of its own, not on the Qt event loop: the test thread
// sits inside the blocking MySQL client library while the bytes must flow.
#include <QtGlobal>

#include <atomic>
#include <thread>

class Forwarder {
public:
    // Listens on address:port (a free port for 0); target 0 refuses
    // connections until setTarget(). The program connects to the port that
    // the client library takes from MYSQL_TCP_PORT, which the test server
    // holds on 127.0.0.1 only, so a forwarder for the program listens on
    // that port of another loopback address.
    explicit Forwarder(quint16 target = 0, const char* address = "127.0.0.1", quint16 port = 0);
    ~Forwarder();  // stops the thread and closes every socket
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    bool isValid() const { return thread_.joinable(); }
    quint16 port() const { return port_; }
    // For connections accepted from now on; a client accepted while nothing
    // listens on the target is closed at once.
    void setTarget(quint16 port) { target_ = port; }
    quint16 target() const { return target_; }

private:
    void run();

    int listen_ = -1;
    int wake_ = -1;  // eventfd: the destructor's stop signal
    quint16 port_ = 0;
    std::atomic<quint16> target_;
    std::thread thread_;
};
