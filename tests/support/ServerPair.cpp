/*
 * Starts extra database servers for a test through the control program named in
 * ZELVIK_TEST_SERVER_CTL, each in a numbered subdirectory of one temporary directory, and opens a
 * root session to each one over its socket. The constructor runs the init action for every
 * directory in parallel, then setup for those whose init succeeded, then reads each server.env for
 * socket, port and general log, and reports all the failures together as one test failure at the
 * caller's line. Plain accessors look a server up by index through find(); exec, rows, scalar and
 * createDatabase go through server(), which fails the test for an unknown index or for a server
 * without a session. The destructor closes the sessions and runs stop for each directory that has
 * a server.env, and keeps the directory on disk when stopping fails.
 */
#include "support/ServerPair.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <memory>

#include <mysql.h>

namespace {

void fail(const QByteArray& message, const char* file, int line)
{
    QTest::qFail(message.constData(), file, line);
}

// A base for the state directories that keeps the socket path
// (base/zkx-XXXXXX/N/mysql.sock) below the 107 bytes of sockaddr_un.
QString shortTempBase()
{
    const QString base = QDir::tempPath();
    // A temp path longer than 60 characters is replaced by /tmp, so the appended
    // zkx-XXXXXX/N/mysql.sock still fits.
    return base.size() > 60 ? QStringLiteral("/tmp") : base;
}

// The NAME='value' lines of a state directory's server.env.
QHash<QString, QString> readState(const QString& dir)
{
    QHash<QString, QString> out;
    QFile f(dir + QStringLiteral("/server.env"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // Only ZK_DB_ names with a single-quoted value are kept; the value runs up to the last quote
    // on the line and is not unescaped, and every other line is ignored.
    static const QRegularExpression entry(QStringLiteral("^(ZK_DB_\\w+)='(.*)'$"));
    for (const QByteArray& l : f.readAll().split('\n')) {
        const QRegularExpressionMatch m = entry.match(QFile::decodeName(l));
        if (m.hasMatch())
            out.insert(m.captured(1), m.captured(2));
    }
    return out;
}

QByteArray tailOf(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    // Only the last 3000 bytes are read, which keeps a failure message to the end of the log.
    if (f.size() > 3000)
        f.seek(f.size() - 3000);
    return f.readAll();
}

// Runs "ctl --dir D action" for every directory D at once, then waits for
// all of them. Per directory whether it succeeded; the failures with the end
// of their output (D/action.log) appended to failures.
QList<bool> runAll(const QString& ctl, const QStringList& dirs, const QString& action,
                   int timeoutMs, QByteArray* failures)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The run's own server stays out of it: mariadbd and the clients would
    // take their socket and port as defaults.
    env.remove(QStringLiteral("MYSQL_UNIX_PORT"));
    env.remove(QStringLiteral("MYSQL_TCP_PORT"));
    env.remove(QStringLiteral("ZELVIK_TEST_SERVER_DIR"));
    std::vector<std::unique_ptr<QProcess>> processes;
    for (const QString& d : dirs) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        // A file, not a pipe: nothing reads one process's pipe while waiting
        // for another, and a full pipe would stall the script.
        p->setStandardOutputFile(d + u'/' + action + QStringLiteral(".log"), QIODevice::Append);
        p->start(ctl, {QStringLiteral("--dir"), d, action});
        processes.push_back(std::move(p));
    }
    QList<bool> ok;
    // One deadline covers the whole group rather than each process: every wait gets the time that
    // is left, but at least 1 ms, so once the deadline has passed each remaining process gets only
    // a brief check.
    const QDeadlineTimer deadline(timeoutMs);
    for (size_t k = 0; k < processes.size(); ++k) {
        QProcess& p = *processes[k];
        const bool finished = p.waitForFinished(int(qMax<qint64>(deadline.remainingTime(), 1)));
        // Success means a normal exit with code 0; a crash, a process that failed to start or a
        // timeout all count as failures.
        ok << (finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0);
        if (ok.last())
            continue;
        QByteArray why = finished ? "exit " + QByteArray::number(p.exitCode())
                                  : p.errorString().toLocal8Bit();
        if (!finished) {
            // A timed-out process is killed and waited for, so it has ended before its QProcess is
            // destroyed.
            p.kill();
            p.waitForFinished();
        }
        const QString& d = dirs[qsizetype(k)];
        *failures += "\n" + ctl.toLocal8Bit() + " --dir " + d.toLocal8Bit() + ' '
            + action.toLatin1() + ": " + why + "\n"
            + tailOf(d + u'/' + action + QStringLiteral(".log"));
    }
    // The results are in the order of dirs, one for each directory.
    return ok;
}

}  // namespace

ExtraServers::ExtraServers(int count, const char* file, int line)
    : root_(shortTempBase() + QStringLiteral("/zkx-XXXXXX")),
      ctl_(qEnvironmentVariable("ZELVIK_TEST_SERVER_CTL"))
{
    if (ctl_.isEmpty()) {
        fail("ExtraServers: ZELVIK_TEST_SERVER_CTL is not set: run the tests through "
             "scripts/test", file, line);
        return;
    }
    if (!root_.isValid()) {
        fail("ExtraServers: no temporary directory: " + root_.errorString().toLocal8Bit(), file,
             line);
        return;
    }
    QStringList dirs;
    // Every server gets its entry, even one that later fails, so index i always names subdirectory
    // i.
    for (int i = 0; i < count; ++i) {
        Server s;
        s.dir = root_.path() + u'/' + QString::number(i);
        QDir().mkpath(s.dir);
        dirs << s.dir;
        servers_.push_back(s);
    }
    // The bootstraps first, then the starts: a bootstrap takes a second or
    // two and varies, a start only a moment.
    QByteArray failures;
    // init gets 180 seconds for all directories together, not for each one.
    const QList<bool> ready = runAll(ctl_, dirs, QStringLiteral("init"), 180000, &failures);
    QStringList readyDirs;
    for (int i = 0; i < count; ++i) {
        if (ready[i])
            readyDirs << dirs[i];
    }
    // setup runs only for the directories whose init succeeded, so started lines up with readyDirs
    // and not with dirs, hence the indexOf lookup below.
    const QList<bool> started = runAll(ctl_, readyDirs, QStringLiteral("setup"), 180000, &failures);
    for (int i = 0; i < count; ++i) {
        Server& s = servers_[size_t(i)];
        // The state is read for every server, even a failed one; a missing file leaves the socket
        // and log empty and the port 0.
        const QHash<QString, QString> state = readState(s.dir);
        s.socket = state.value(QStringLiteral("ZK_DB_SOCKET"));
        s.generalLog = state.value(QStringLiteral("ZK_DB_GENLOG"));
        s.port = state.value(QStringLiteral("ZK_DB_PORT")).toUShort();
        if (!readyDirs.contains(s.dir) || !started[readyDirs.indexOf(s.dir)])
            continue;
        QByteArray message;
        // Only a server that passed both init and setup gets a session; for any other, mysql stays
        // null, which makes isValid() false and server() fail.
        s.mysql = connectRootOver(QFile::encodeName(s.socket), &message);
        if (!s.mysql)
            failures += "\n" + message;
    }
    if (!failures.isEmpty())
        fail("ExtraServers: setup failed:" + failures, file, line);
}

ExtraServers::~ExtraServers()
{
    QStringList started;
    for (Server& s : servers_) {
        if (s.mysql)
            mysql_close(s.mysql);
        s.mysql = nullptr;
        // An existing server.env is taken as a sign that the server may be running, so stop is run
        // for it even if no session was opened.
        if (QFile::exists(s.dir + QStringLiteral("/server.env")))
            started << s.dir;
    }
    if (started.isEmpty())
        return;
    QByteArray failures;
    runAll(ctl_, started, QStringLiteral("stop"), 120000, &failures);
    if (!failures.isEmpty()) {
        // A server that may still run keeps its datadir.
        root_.setAutoRemove(false);
        qWarning("ExtraServers: stop failed, %s left in place:%s", qPrintable(root_.path()),
                 failures.constData());
    }
}

bool ExtraServers::isValid() const
{
    // No servers at all, for example a count of 0, also counts as not valid.
    if (servers_.empty())
        return false;
    for (const Server& s : servers_) {
        if (!s.mysql)
            return false;
    }
    return true;
}

const ExtraServers::Server* ExtraServers::find(int i) const
{
    // i is cast to size_t only after it has been checked to be non-negative.
    return i >= 0 && size_t(i) < servers_.size() ? &servers_[size_t(i)] : nullptr;
}

ExtraServers::Server* ExtraServers::server(int i, const char* file, int line)
{
    if (!find(i)) {
        fail("ExtraServers: there is no server " + QByteArray::number(i), file, line);
        return nullptr;
    }
    Server& s = servers_[size_t(i)];
    if (!s.mysql) {
        fail("ExtraServers: server " + QByteArray::number(i) + " did not come up", file, line);
        return nullptr;
    }
    return &s;
}

quint16 ExtraServers::port(int i) const
{
    const Server* s = find(i);
    return s ? s->port : 0;
}

QString ExtraServers::socket(int i) const
{
    const Server* s = find(i);
    return s ? s->socket : QString();
}

QString ExtraServers::generalLog(int i) const
{
    const Server* s = find(i);
    return s ? s->generalLog : QString();
}

QString ExtraServers::dir(int i) const
{
    const Server* s = find(i);
    return s ? s->dir : QString();
}

bool ExtraServers::exec(int i, const QString& sql, const char* file, int line)
{
    Server* s = server(i, file, line);
    // No result list is passed, so only whether the statements succeeded is returned.
    return s && runStatements(s->mysql, sql.toUtf8(), nullptr, nullptr, file, line);
}

QList<QStringList> ExtraServers::rows(int i, const QString& sql, const char* file, int line)
{
    QList<QStringList> result;
    Server* s = server(i, file, line);
    // Whatever was collected before a failure is dropped, so the caller gets either all the rows
    // or none.
    if (!s || !runStatements(s->mysql, sql.toUtf8(), &result, nullptr, file, line))
        result.clear();
    return result;
}

QString ExtraServers::scalar(int i, const QString& sql, const char* file, int line)
{
    const QList<QStringList> result = rows(i, sql, file, line);
    // An empty string stands for no row as well as for a row with no columns.
    if (result.isEmpty() || result.first().isEmpty())
        return QString();
    return result.first().first();
}

bool ExtraServers::createDatabase(int i, const QString& name, const char* file, int line)
{
    Server* s = server(i, file, line);
    if (!s)
        return false;
    QString quoted = name;
    // Backticks in the name are doubled for the quoted identifier; for example a`b becomes `a``b`.
    quoted.replace(u'`', QStringLiteral("``"));
    if (!exec(i, QStringLiteral("CREATE DATABASE `%1` CHARACTER SET utf8mb4").arg(quoted), file,
              line))
        return false;
    // mysql_select_db rather than USE: the client library then keeps the
    // database across a reconnect.
    if (mysql_select_db(s->mysql, name.toUtf8().constData()) != 0) {
        fail("ExtraServers: cannot select database " + name.toUtf8() + ": "
                 + mysql_error(s->mysql),
             file, line);
        return false;
    }
    QFile schema(fixturePath(QStringLiteral("schema.sql")));
    if (!schema.open(QIODevice::ReadOnly)) {
        fail("ExtraServers: cannot read " + schema.fileName().toLocal8Bit(), file, line);
        return false;
    }
    return runStatements(s->mysql, schema.readAll(), nullptr, nullptr, file, line);
}

st_mysql* ExtraServers::testUserSession(int i, const QString& database) const
{
    MYSQL* m = mysql_init(nullptr);
    if (!mysql_real_connect(m, "127.0.0.1", testUser().toUtf8().constData(), testPassword().toUtf8().constData(),
                            database.toUtf8().constData(), port(i), nullptr, 0)) {
        mysql_close(m);
        return nullptr;
    }
    return m;
}

std::vector<ExtraServers::Session> ExtraServers::testUserSessionsUpTo(int i, const QString& database, quint64 id) const
{
    std::vector<Session> sessions;
    // Sessions are opened and kept open until the server's connection id reaches id. For example,
    // with id 12, sessions getting 10, 11 and 12 return all three; the loop relies on each new
    // connection getting a higher id.
    while (sessions.empty() || mysql_thread_id(sessions.back().get()) < id) {
        MYSQL* m = testUserSession(i, database);
        if (!m)
            return {};
        sessions.emplace_back(m, mysql_close);
    }
    // If the ids skipped past id, for example 11 and then 13, or if any connect failed, the result
    // is empty.
    if (mysql_thread_id(sessions.back().get()) != id)
        return {};
    return sessions;
}

qint64 ExtraServers::uptime(int i, const char* file, int line)
{
    const QString value = scalar(i,
                                 QStringLiteral("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS"
                                                " WHERE VARIABLE_NAME = 'UPTIME'"),
                                 file, line);
    bool ok = false;
    // -1 is returned when the query gave no value or the value was not a whole number, for example
    // when the server did not come up.
    const qint64 seconds = value.toLongLong(&ok);
    return ok ? seconds : -1;
}
