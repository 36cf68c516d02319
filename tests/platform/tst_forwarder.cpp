// The test fixtures that put the program between servers: the TCP forwarder
// (links to the target of the moment, closing either side closes the other)
// and further throwaway servers started together. Clients here use the
// MySQL client library directly, not the program's classes.
#include "support/Forwarder.h"
#include "support/ServerPair.h"
#include "support/TestDb.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <errmsg.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct CloseMysql {
    void operator()(MYSQL* m) const { mysql_close(m); }
};
using Client = std::unique_ptr<MYSQL, CloseMysql>;

quint16 mainPort() { return quint16(qEnvironmentVariableIntValue("MYSQL_TCP_PORT")); }

// The test user over TCP to 127.0.0.1:port. The timeouts turn a link that
// hangs into a failure instead of a test that never ends.
Client connectVia(quint16 port, QByteArray* error)
{
    Client c(mysql_init(nullptr));
    const unsigned int timeout = 5;
    mysql_options(c.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(c.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(c.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    if (!mysql_real_connect(c.get(), "127.0.0.1", testUser().toUtf8().constData(),
                            testPassword().toUtf8().constData(), nullptr, port, nullptr, 0)) {
        *error = QByteArray("connect through port ") + QByteArray::number(port) + ": "
            + mysql_error(c.get());
        return Client();
    }
    return c;
}

// First column of the first row of sql, or "error N: message".
QString ask(MYSQL* m, const QString& sql)
{
    const QByteArray q = sql.toUtf8();
    if (mysql_real_query(m, q.constData(), q.size()) != 0)
        return QStringLiteral("error %1: %2").arg(mysql_errno(m)).arg(QString::fromUtf8(mysql_error(m)));
    MYSQL_RES* result = mysql_store_result(m);
    if (!result)
        return QStringLiteral("error %1: no result").arg(mysql_errno(m));
    QString value;
    if (MYSQL_ROW row = mysql_fetch_row(result))
        value = QString::fromUtf8(row[0], qsizetype(mysql_fetch_lengths(result)[0]));
    mysql_free_result(result);
    return value;
}

Client rootOnMainServer(QByteArray* error)
{
    return Client(connectRootOver(qgetenv("MYSQL_UNIX_PORT"), error));
}

// Sessions with this id on the server of root: "1" while it is there.
QString sessions(MYSQL* root, unsigned long id)
{
    return ask(root, QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1").arg(id));
}

// True when the peer of fd closes it within timeoutMs; whatever arrives
// before (an error packet, say) is read and dropped. Reads without the
// client library, which has nothing outstanding between two queries.
bool closedByPeer(int fd, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(qMax<qint64>(deadline.remainingTime(), 0))) <= 0)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
    }
}

// A port on 127.0.0.1 that nothing listens on (bound once, then let go).
quint16 closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    quint16 port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

bool acceptsConnections(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

}  // namespace

class TestForwarder : public QObject {
    Q_OBJECT

    // Made by the first test that needs them, shared by the rest.
    std::unique_ptr<ExtraServers> servers_;
    ExtraServers& servers()
    {
        if (!servers_)
            servers_ = std::make_unique<ExtraServers>();
        return *servers_;
    }

private slots:
    void cleanupTestCase() { servers_.reset(); }

    void carriesTrafficBothWays();
    void clientIsClosedWhenTargetRefuses();
    void newTargetTakesNewLinksOnly();
    void serverCloseReachesClient();
    void clientCloseReachesServer();
    void destructorClosesEveryLink();

    void extraServersStartTogether();
    void createDatabaseLoadsSchema();
    void generalLogOfEachServer();
};

void TestForwarder::carriesTrafficBothWays()
{
    SKIP_WITHOUT_SERVER();
    Forwarder f(mainPort());
    QVERIFY(f.isValid());
    QVERIFY(f.port() != 0 && f.port() != mainPort());
    QByteArray error;
    Client c = connectVia(f.port(), &error);
    QVERIFY2(c, error.constData());
    QCOMPARE(ask(c.get(), QStringLiteral("SELECT 1")), QStringLiteral("1"));
    QCOMPARE(ask(c.get(), QStringLiteral("SELECT @@port")), QString::number(mainPort()));

    // A statement of many reads up...
    const QString sent(2'000'000, u's');
    QCOMPARE(ask(c.get(), QStringLiteral("SELECT MD5('%1')").arg(sent)),
             QString::fromLatin1(QCryptographicHash::hash(sent.toLatin1(), QCryptographicHash::Md5).toHex()));
    // ...and a result down, far larger than the client's (shrunk) socket
    // buffer, read with a pause: the forwarder meets a full socket and has
    // to hold bytes back until the client catches up.
    const int smallBuffer = 16384;
    QCOMPARE(::setsockopt(mysql_get_socket(c.get()), SOL_SOCKET, SO_RCVBUF, &smallBuffer,
                          sizeof smallBuffer),
             0);
    const int rowCount = 5000;
    QCOMPARE(mysql_query(c.get(), qPrintable(QStringLiteral("SELECT seq, REPEAT(CHAR(65 + seq % 26), 1000)"
                                                             " FROM mysql.seq_0_to_%1").arg(rowCount - 1))),
             0);
    MYSQL_RES* result = mysql_use_result(c.get());
    QVERIFY2(result, mysql_error(c.get()));
    int rows = 0;
    int firstWrong = -1;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        if (rows == 0)
            QThread::msleep(300);
        const unsigned long* lengths = mysql_fetch_lengths(result);
        if (firstWrong < 0
            && (QByteArray(row[0]).toInt() != rows
                || QByteArray(row[1], qsizetype(lengths[1])) != QByteArray(1000, char('A' + rows % 26))))
            firstWrong = rows;
        ++rows;
    }
    const QByteArray fetchError = mysql_error(c.get());
    mysql_free_result(result);
    QVERIFY2(fetchError.isEmpty(), fetchError.constData());
    QCOMPARE(rows, rowCount);
    QCOMPARE(firstWrong, -1);
}

void TestForwarder::clientIsClosedWhenTargetRefuses()
{
    SKIP_WITHOUT_SERVER();
    for (const quint16 target : {quint16(0), closedPort()}) {
        Forwarder f(target);
        QVERIFY(f.isValid());
        QElapsedTimer clock;
        clock.start();
        QByteArray error;
        QVERIFY(!connectVia(f.port(), &error));
        // Closed by the forwarder, not left to the client's 5 s timeout.
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QStringLiteral("target %1: %2 ms: %3")
                                                        .arg(target).arg(clock.elapsed())
                                                        .arg(QString::fromUtf8(error))));
    }
}

void TestForwarder::newTargetTakesNewLinksOnly()
{
    SKIP_WITHOUT_SERVER();
    ExtraServers& s = servers();
    QVERIFY(s.isValid());
    // Back and forth: every link made so far keeps answering from the server
    // it was made to, whatever the forwarder points at now.
    const QList<quint16> targets = {mainPort(), s.port(0), s.port(1), s.port(0), mainPort()};
    Forwarder f;
    QVERIFY(f.isValid());
    std::vector<Client> links;
    for (qsizetype k = 0; k < targets.size(); ++k) {
        f.setTarget(targets[k]);
        QCOMPARE(f.target(), targets[k]);
        QByteArray error;
        links.push_back(connectVia(f.port(), &error));
        QVERIFY2(links.back(), error.constData());
        for (qsizetype j = 0; j <= k; ++j)
            QCOMPARE(ask(links[size_t(j)].get(), QStringLiteral("SELECT @@port")),
                     QString::number(targets[j]));
    }
}

void TestForwarder::serverCloseReachesClient()
{
    SKIP_WITHOUT_SERVER();
    Forwarder f(mainPort());
    QByteArray error;
    Client c = connectVia(f.port(), &error);
    QVERIFY2(c, error.constData());
    Client root = rootOnMainServer(&error);
    QVERIFY2(root, error.constData());
    QCOMPARE(ask(root.get(), QStringLiteral("KILL %1").arg(mysql_thread_id(c.get()))),
             QStringLiteral("error 0: no result"));

    // The forwarder closes the client's end by itself, before the client
    // sends anything...
    QVERIFY(closedByPeer(mysql_get_socket(c.get()), 5000));
    // ...and the client library takes the connection as lost.
    QVERIFY(mysql_query(c.get(), "SELECT 1") != 0);
    const unsigned int code = mysql_errno(c.get());
    QVERIFY2(code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR,
             qPrintable(QStringLiteral("%1: %2").arg(code).arg(QString::fromUtf8(mysql_error(c.get())))));
}

void TestForwarder::clientCloseReachesServer()
{
    SKIP_WITHOUT_SERVER();
    Forwarder f(mainPort());
    QByteArray error;
    Client c = connectVia(f.port(), &error);
    QVERIFY2(c, error.constData());
    Client root = rootOnMainServer(&error);
    QVERIFY2(root, error.constData());
    const unsigned long id = mysql_thread_id(c.get());
    QCOMPARE(sessions(root.get(), id), QStringLiteral("1"));

    // The client vanishes without saying goodbye: only the forwarder closing
    // its server side ends the session (wait_timeout is hours).
    QCOMPARE(::shutdown(mysql_get_socket(c.get()), SHUT_RDWR), 0);
    QTRY_COMPARE_WITH_TIMEOUT(sessions(root.get(), id), QStringLiteral("0"), 5000);
}

void TestForwarder::destructorClosesEveryLink()
{
    SKIP_WITHOUT_SERVER();
    QByteArray error;
    Client root = rootOnMainServer(&error);
    QVERIFY2(root, error.constData());
    std::vector<Client> links;
    quint16 port = 0;
    {
        Forwarder f(mainPort());
        port = f.port();
        for (int k = 0; k < 2; ++k) {
            links.push_back(connectVia(port, &error));
            QVERIFY2(links.back(), error.constData());
        }
        QVERIFY(acceptsConnections(port));
    }
    QVERIFY(!acceptsConnections(port));
    for (const Client& c : links) {
        QVERIFY(closedByPeer(mysql_get_socket(c.get()), 5000));
        QTRY_COMPARE_WITH_TIMEOUT(sessions(root.get(), mysql_thread_id(c.get())), QStringLiteral("0"), 5000);
    }
}

void TestForwarder::extraServersStartTogether()
{
    SKIP_WITHOUT_SERVER();
    ExtraServers& s = servers();
    QVERIFY(s.isValid());
    QCOMPARE(s.count(), 2);
    QVERIFY(s.port(0) != s.port(1));
    for (int i = 0; i < s.count(); ++i) {
        QVERIFY(s.port(i) != 0 && s.port(i) != mainPort());
        QCOMPARE(s.scalar(i, QStringLiteral("SELECT @@port")), QString::number(s.port(i)));
        QCOMPARE(s.scalar(i, QStringLiteral("SELECT @@socket")), s.socket(i));
        QCOMPARE(s.scalar(i, QStringLiteral("SELECT @@general_log_file")), s.generalLog(i));
        // The test accounts are there.
        QByteArray error;
        QVERIFY2(connectVia(s.port(i), &error), error.constData());
    }
    const qint64 first = s.uptime(0);
    const qint64 second = s.uptime(1);
    QVERIFY(first >= 0 && second >= 0);
    QVERIFY2(qAbs(first - second) <= 1,
             qPrintable(QStringLiteral("uptimes %1 s and %2 s").arg(first).arg(second)));
}

void TestForwarder::createDatabaseLoadsSchema()
{
    SKIP_WITHOUT_SERVER();
    ExtraServers& s = servers();
    QVERIFY(s.isValid());
    const QString tablesOf = QStringLiteral(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '%1' ORDER BY 1");
    TestDb reference = TestDb::create(QStringLiteral("forwarder"));
    QVERIFY(reference.isValid());
    const QList<QStringList> tables = reference.rows(tablesOf.arg(reference.name()));
    QVERIFY(!tables.isEmpty());

    QVERIFY(s.createDatabase(0, QStringLiteral("guide")));
    QCOMPARE(s.rows(0, tablesOf.arg(QStringLiteral("guide"))), tables);
    // It is the default database of server 0's helpers from now on.
    QVERIFY(s.exec(0, QStringLiteral("INSERT INTO channel (chanid, name) VALUES (1, 'One')")));
    QCOMPARE(s.scalar(0, QStringLiteral("SELECT name FROM channel")), QStringLiteral("One"));
    QCOMPARE(s.rows(1, tablesOf.arg(QStringLiteral("guide"))), QList<QStringList>());
}

void TestForwarder::generalLogOfEachServer()
{
    SKIP_WITHOUT_SERVER();
    ExtraServers& s = servers();
    QVERIFY(s.isValid());
    const qint64 marks[2] = {logMark(s.generalLog(0)), logMark(s.generalLog(1))};
    QVERIFY(s.exec(1, QStringLiteral("SELECT 'to one'")));
    auto queries = [&](int i) {
        QStringList out;
        for (const LogEntry& e : generalLogOf(s.generalLog(i), marks[i]))
            if (e.command == u"Query")
                out << e.argument;
        return out;
    };
    QCOMPARE(queries(0), QStringList());
    QCOMPARE(queries(1), QStringList{QStringLiteral("SELECT 'to one'")});
}

QTEST_GUILESS_MAIN(TestForwarder)
#include "tst_forwarder.moc"
