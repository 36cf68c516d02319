#include "platform/SqlConnection.h"

#include "platform/Exceptions.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <fcntl.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

int ParamList::IndexOf(const QByteArray& name) const
{
    for (int i = 0; i < lines_.size(); ++i) {
        const QByteArray& line = lines_[i];
        if (line.size() > name.size() && line.startsWith(name) && line[name.size()] == '=')
            return i;
    }
    return -1;
}

void ParamList::SetValue(const QByteArray& name, const QByteArray& value)
{
    const int i = IndexOf(name);
    if (value.isEmpty()) {
        if (i >= 0)
            lines_.removeAt(i);
        return;
    }
    const QByteArray line = name + '=' + value;
    if (i >= 0)
        lines_[i] = line;
    else
        lines_.append(line);
}

QByteArray ParamList::Value(const QByteArray& name) const
{
    const int i = IndexOf(name);
    return i < 0 ? QByteArray() : lines_[i].mid(name.size() + 1);
}

SqlResult::~SqlResult()
{
    if (res_)
        mysql_free_result(res_);
}

TSQLConnection::TSQLConnection(QObject* owner) : QObject(owner) {}

TSQLConnection::~TSQLConnection()
{
    Close();
    ReleaseSilenced();
}

void TSQLConnection::SetServerIdleTimeout(int seconds)
{
    serverIdleTimeout_ = std::max(seconds, 1);
}

void TSQLConnection::SetTimeouts(int connectSeconds, int readSeconds, int writeSeconds)
{
    // 0 would mean no timeout to the client library.
    connectTimeout_ = static_cast<unsigned int>(std::max(connectSeconds, 1));
    readTimeout_ = static_cast<unsigned int>(std::max(readSeconds, 1));
    writeTimeout_ = static_cast<unsigned int>(std::max(writeSeconds, 1));
}

void TSQLConnection::Open()
{
    if (mysql_)
        return;
    MYSQL* m = mysql_init(nullptr);
    if (!m)
        throw EDatabaseError(QStringLiteral("Out of memory while connecting to the database"));
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The client library waits once per read or write, without retries, and
    // bounds the handshake by the connect timeout.
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout_);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout_);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout_);
    const QByteArray host = params_.Value("HostName");
    const QByteArray database = params_.Value("Database");
    const QByteArray user = params_.Value("User_Name");
    const QByteArray password = params_.Value("Password");
    // Port and socket come from the client library's defaults (MYSQL_TCP_PORT,
    // MYSQL_UNIX_PORT). Found rows, not changed rows, count as affected, so an
    // UPDATE that finds its row but changes nothing still counts as done.
    if (!mysql_real_connect(m, host.isEmpty() ? nullptr : host.constData(),
                            user.isEmpty() ? nullptr : user.constData(),
                            password.isEmpty() ? nullptr : password.constData(),
                            database.isEmpty() ? nullptr : database.constData(), 0, nullptr,
                            CLIENT_FOUND_ROWS)) {
        const QString message = QString::fromUtf8(mysql_error(m));
        const unsigned int code = mysql_errno(m);
        mysql_close(m);
        throw EDatabaseError(message, code);
    }
    mysql_ = m;
    SetUpSession();
    EndStranded();
}

void TSQLConnection::Close()
{
    if (mysql_) {
        mysql_close(mysql_);
        mysql_ = nullptr;
    }
    inTransaction_ = false;
    session_.reset();
}

QString TSQLConnection::LastError() const
{
    return mysql_ ? QString::fromUtf8(mysql_error(mysql_)) : QString();
}

// Codes of a connection that is gone, a timeout among them.
// CR_COMMANDS_OUT_OF_SYNC is not among them: it is a fault in this client's
// order of calls, and reconnecting would only hide it.
static bool ConnectionLost(unsigned int code)
{
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR
        || code == CR_CONN_HOST_ERROR;
}

void TSQLConnection::Fail()
{
    const unsigned int code = mysql_errno(mysql_);
    if (ConnectionLost(code))
        LoseSession(code);
    throw EDatabaseError(LastError(), code);
}

// Closes a connection found gone and raises its error. A transaction that
// was open leaves its session behind if the server has not noticed; the
// next connect ends it.
void TSQLConnection::LoseSession(unsigned int code)
{
    const QString message = LastError();
    if (inTransaction_ && session_)
        stranded_ = session_;
    Close();
    throw EDatabaseError(message, code);
}

static qint64 BootClockMs()
{
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Runs one statement of the session's set-up and returns its first row. A
// connection lost here keeps a stranded session for the next connect. A
// refusal closes the connection when the statement is required, and gives
// no row otherwise.
std::vector<QByteArray> TSQLConnection::SetUpRow(const QByteArray& sql, bool required)
{
    const unsigned int code = Send(sql);
    std::vector<QByteArray> values;
    MYSQL_RES* res = code == 0 ? mysql_store_result(mysql_) : nullptr;
    if (res) {
        if (MYSQL_ROW row = mysql_fetch_row(res)) {
            const unsigned long* lengths = mysql_fetch_lengths(res);
            for (unsigned int i = 0; i < mysql_num_fields(res); ++i)
                values.emplace_back(row[i] ? QByteArray(row[i], static_cast<int>(lengths[i])) : QByteArray());
        }
        mysql_free_result(res);
    }
    const unsigned int failed = code != 0 ? code : mysql_errno(mysql_);
    if (ConnectionLost(failed))
        LoseSession(failed);
    if (failed != 0 && required) {
        const QString message = LastError();
        Close();
        throw EDatabaseError(message, failed);
    }
    return failed != 0 ? std::vector<QByteArray>() : values;
}

// Sets the new session up, whatever the server's defaults (its
// configuration, init_connect) made of it, and learns what the server
// recorded for it. The first statements carry no literal: the client
// library escapes by the SQL mode that the last answer reported, and only
// an answer after init_connect reports the session's actual mode.
//
// The idle timeout bounds how long a session that a silent network left
// behind keeps its locks where it cannot be ended with KILL (a server other
// than MariaDB, a refused KILL, nothing to prove it ours). Five minutes is
// far longer than any pause inside one of this connection's own exchanges
// (60 s at most), so a slow answer is never cut off; the cost is that a guide
// left idle that long finds its session ended and opens a new one at its
// next statement, which the server counts (and may log) as an aborted
// connection, at most twelve times an hour.
void TSQLConnection::SetUpSession()
{
    SetUpRow("SET SESSION autocommit = 1, SESSION wait_timeout = " + QByteArray::number(serverIdleTimeout_), true);
    SetUpRow("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ", true);
    // What the server recorded for the session. A server (or proxy) that
    // does not tell leaves it unknown: nothing can prove a session this one's.
    const std::vector<QByteArray> own =
        SetUpRow("SELECT ID, HOST, @@hostname, @@port, @@server_id FROM information_schema.PROCESSLIST "
                 "WHERE ID = CONNECTION_ID()",
                 false);
    // Uptime counts whole seconds of the server's clock, so the run's start
    // is known to within about two seconds plus the time of the request.
    const qint64 before = BootClockMs();
    const std::vector<QByteArray> status = SetUpRow("SHOW GLOBAL STATUS LIKE 'Uptime'", false);
    const qint64 after = BootClockMs();
    Session s;
    s.id = mysql_thread_id(mysql_);
    bool ok = own.size() == 5 && status.size() == 2;
    const qint64 uptime = ok ? status[1].toLongLong(&ok) : 0;
    if (!ok)
        return;
    // "address:port" for TCP; a proxy that hands out thread ids of its own
    // shows another id than the server's.
    const QByteArray& host = own[1];
    const qsizetype colon = host.lastIndexOf(':');
    bool port = colon > 0 && colon + 1 < host.size();
    for (qsizetype i = colon + 1; port && i < host.size(); ++i)
        port = host[i] >= '0' && host[i] <= '9';
    if (port && own[0] == QByteArray::number(s.id))
        s.client = host;
    s.server = own[2] + '\0' + own[3] + '\0' + own[4];
    s.mariadb = QByteArray(mysql_get_server_info(mysql_)).contains("MariaDB");
    s.startLow = before - (uptime + 1) * 1000;
    s.startHigh = after - (uptime - 1) * 1000;
    session_ = s;
}

// Ends the session that a lost connection left with its transaction open,
// when it is provably this connection's: the server is the same one in the
// same run (its name, port and id alike, the bounds of its start meeting),
// and it holds a session with the stranded thread id, the same client
// address and port and the same user as this new session. The check and the
// KILL are one statement on the server, so that nothing can come between
// them; the user is compared as the server knows it, so no name is quoted.
// "Unknown thread id" means it is gone already. A KILL that the server
// refuses is left at that: the idle timeout ends the session. Only a
// connection lost here keeps it for the next connect.
void TSQLConnection::EndStranded()
{
    if (!stranded_)
        return;
    const Session& old = *stranded_;
    // Half a second for the two clocks drifting apart meanwhile.
    const bool sameRun = session_ && session_->server == old.server
        && std::max(session_->startLow, old.startLow) <= std::min(session_->startHigh, old.startHigh) + 500;
    // Compound statements are MariaDB's alone; elsewhere the check and the
    // KILL cannot be made one, and the idle timeout ends the session.
    const bool provable = sameRun && !old.client.isEmpty() && !session_->client.isEmpty() && session_->mariadb;
    unsigned int code = 0;
    if (provable) {
        const QByteArray id = QByteArray::number(old.id);
        const QByteArray sql = "BEGIN NOT ATOMIC IF EXISTS (SELECT * FROM information_schema.PROCESSLIST WHERE ID = "
            + id + " AND HOST = BINARY " + QuoteLiteral(old.client)
            + " AND USER = BINARY (SELECT USER FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID())) "
              "THEN KILL CONNECTION "
            + id + "; END IF; END";
        code = Send(sql);
        if (ConnectionLost(code))
            LoseSession(code);
    }
    stranded_.reset();
    if (provable && (code == 0 || code == ER_NO_SUCH_THREAD))
        ReleaseSilenced();
}

bool TSQLConnection::NoBackslashEscapes() const
{
    return mysql_ && (mysql_->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES);
}

// Shuts the socket down under the client library, as a broken network does.
void TSQLConnection::Sever()
{
    const int socket = static_cast<int>(mysql_get_socket(mysql_));
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

// Puts a socket pair under the client library in place of its socket, as a
// network that stops answering: what the library writes goes nowhere, no
// answer comes, and the socket towards the server, kept open here, tells
// the server nothing.
void TSQLConnection::Silence()
{
    const int socket = static_cast<int>(mysql_get_socket(mysql_));
    int pair[2];
    if (socket < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    const int kept = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    const int flags = ::fcntl(socket, F_GETFL);
    ::dup3(pair[0], socket, O_CLOEXEC);
    if (flags >= 0)
        ::fcntl(socket, F_SETFL, flags);
    ::close(pair[0]);
    // The pair's other end stays open too, so that the library waits for an
    // answer instead of reading the end of the stream.
    silenced_.push_back(kept);
    silenced_.push_back(pair[1]);
}

// Closes the sockets kept by Silence; the server then ends their sessions.
void TSQLConnection::ReleaseSilenced()
{
    for (const int fd : silenced_) {
        if (fd >= 0)
            ::close(fd);
    }
    silenced_.clear();
}

unsigned int TSQLConnection::Send(const QByteArray& sql)
{
    const Fault fault = faultHook_ ? faultHook_(sql) : Fault::None;
    if (fault == Fault::DropBefore)
        Sever();
    if (fault == Fault::Silence)
        Silence();
    if (fault == Fault::Refuse) {
        const QByteArray refuse = "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'statement refused'";
        mysql_real_query(mysql_, refuse.constData(), static_cast<unsigned long>(refuse.size()));
        return mysql_errno(mysql_);
    }
    if (mysql_real_query(mysql_, sql.constData(), static_cast<unsigned long>(sql.size())) != 0)
        return mysql_errno(mysql_);
    if (fault == Fault::LoseAnswer) {
        // The statement has run; its answer is read and then lost with the
        // connection, which the next exchange finds gone.
        if (MYSQL_RES* res = mysql_store_result(mysql_))
            mysql_free_result(res);
        Sever();
        const QByteArray probe = "DO 0";
        if (mysql_real_query(mysql_, probe.constData(), static_cast<unsigned long>(probe.size())) != 0)
            return mysql_errno(mysql_);
        return CR_SERVER_LOST;
    }
    return 0;
}

// Sends one statement. A connection that was lost (server restart, idle
// timeout, a network that timed out) is opened again and the statement sent
// once more, but only outside a transaction: inside one the transaction is
// lost with the session, or stranded on it until the next connect ends it.
void TSQLConnection::Run(const QByteArray& sql)
{
    Open();
    ++statements_;
    unsigned int code = Send(sql);
    if (code == 0)
        return;
    if (!ConnectionLost(code))
        Fail();
    if (inTransaction_)
        LoseSession(code);
    // Literals in the statement are escaped for the lost session's SQL mode;
    // a new session that reads backslashes otherwise would misread them.
    const bool noBackslashEscapes = NoBackslashEscapes();
    const QString message = LastError();
    Close();
    Open();
    if (NoBackslashEscapes() != noBackslashEscapes)
        throw EDatabaseError(message, code);
    ++statements_;
    code = Send(sql);
    if (code != 0)
        Fail();
}

std::unique_ptr<SqlResult> TSQLConnection::Query(const QByteArray& sql)
{
    Run(sql);
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (!res) {
        if (mysql_errno(mysql_))
            Fail();
        throw EDatabaseError(QStringLiteral("The statement returned no rows: %1").arg(QString::fromUtf8(sql.left(200))));
    }
    return std::make_unique<SqlResult>(res);
}

quint64 TSQLConnection::ExecuteDirect(const QByteArray& sql)
{
    Run(sql);
    // Drain a result set, if the statement produced one.
    if (MYSQL_RES* res = mysql_store_result(mysql_))
        mysql_free_result(res);
    else if (mysql_errno(mysql_))
        Fail();
    const my_ulonglong affected = mysql_affected_rows(mysql_);
    return affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
}

std::optional<EDatabaseError> TSQLConnection::ExecuteRefusable(const QByteArray& sql)
{
    try {
        ExecuteDirect(sql);
    } catch (const EDatabaseError& e) {
        if (!Connected() || e.IsClientError())
            throw;
        return e;
    }
    return std::nullopt;
}

void TSQLConnection::StartTransaction()
{
    ExecuteDirect("START TRANSACTION");
    inTransaction_ = true;
}

void TSQLConnection::Commit()
{
    // Still inside the transaction while COMMIT runs, so that a connection
    // lost here is an error rather than a silent retry on a fresh session.
    // A COMMIT that fails on a session that is still there is rolled back,
    // so that no transaction stays open on it.
    try {
        ExecuteDirect("COMMIT");
    } catch (...) {
        Rollback();
        throw;
    }
    inTransaction_ = false;
}

void TSQLConnection::Rollback()
{
    if (!inTransaction_)
        return;
    try {
        ExecuteDirect("ROLLBACK");
    } catch (const EDatabaseError&) {
        // A lost connection has rolled the transaction back on the server; a
        // session that is still there is closed, which rolls it back too,
        // rather than left with the transaction open.
        Close();
    }
    inTransaction_ = false;
}

QByteArray TSQLConnection::QuoteLiteral(const QByteArray& text)
{
    Open();
    QByteArray out;
    out.resize(text.size() * 2 + 3);
    out[0] = '\'';
    const unsigned long n = mysql_real_escape_string(mysql_, out.data() + 1, text.constData(),
                                                     static_cast<unsigned long>(text.size()));
    out[static_cast<int>(n) + 1] = '\'';
    out.resize(static_cast<int>(n) + 2);
    return out;
}
