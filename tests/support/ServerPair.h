#pragma once
// Further throwaway MariaDB servers beside the test run's own, for tests
// that move the program from one server to another (with a Forwarder in
// between). Each has its own datadir, socket, TCP port on 127.0.0.1 and
// general log, and the test accounts of the run's server (testUser(), ...).
//
// The servers are made together: "dbctl --dir D init" for all of them at
// once, then "dbctl --dir D setup" for all at once, so they start within the
// same second and their UPTIME counters differ by a second at most. The
// destructor stops them and removes their directories.
//
// The SQL helpers run as root over the server's socket on one connection
// per server, kept open, and report errors like TestDb: a test failure at
// the caller's line, then false / an empty result.
#include "support/TestDb.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class ExtraServers {
public:
    // Construct inside a test function (or initTestCase): a failed setup is
    // reported there. Takes a second or two with the stock MariaDB.
    explicit ExtraServers(int count = 2, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE());
    ~ExtraServers();
    ExtraServers(const ExtraServers&) = delete;
    ExtraServers& operator=(const ExtraServers&) = delete;

    // True when every server answers its root connection.
    bool isValid() const;
    int count() const { return int(servers_.size()); }

    // Of server i (0 <= i < count()); 0 / empty for a server that did not come up.
    quint16 port(int i) const;
    QString socket(int i) const;
    QString generalLog(int i) const;  // for logMark() and generalLogOf()
    QString dir(int i) const;         // its state directory, for "dbctl --dir"

    // As TestDb::exec / rows / scalar, on server i.
    bool exec(int i, const QString& sql, const char* file = __builtin_FILE(),
              int line = __builtin_LINE());
    QList<QStringList> rows(int i, const QString& sql, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE());
    QString scalar(int i, const QString& sql, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());
    // Creates database name (utf8mb4) holding the tables of
    // tests/fixtures/schema.sql; it stays the default database of the
    // helpers above for server i. Not dropped again: it goes with the server.
    bool createDatabase(int i, const QString& name, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());
    // A session of the test user on server i over TCP, as the back-end's own
    // sessions are; nullptr when it cannot log in. Closed with mysql_close.
    st_mysql* testUserSession(int i, const QString& database) const;
    // Such sessions opened one after another until one has the thread id
    // 'id', which is then the last; empty when server i cannot give it.
    using Session = std::unique_ptr<st_mysql, void (*)(st_mysql*)>;
    std::vector<Session> testUserSessionsUpTo(int i, const QString& database, quint64 id) const;
    // Seconds since server i started (its UPTIME status variable); -1 on failure.
    qint64 uptime(int i, const char* file = __builtin_FILE(), int line = __builtin_LINE());

private:
    struct Server {
        QString dir;
        QString socket;
        QString generalLog;
        quint16 port = 0;
        st_mysql* mysql = nullptr;
    };
    Server* server(int i, const char* file, int line);
    const Server* find(int i) const;

    QTemporaryDir root_;
    QString ctl_;
    std::vector<Server> servers_;
};
