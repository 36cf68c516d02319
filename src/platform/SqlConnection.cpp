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
    ReadSession();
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

// Learns the new session's thread id and user from the handshake, and when
// the server run started (thread ids are unique within one run only) from
// the server's uptime, asked with a status request rather than a statement.
// The uptime counts whole seconds of the server's clock, so the start is
// known to within about two seconds plus the time of the request. Without an
// answer nothing is remembered and no session of this one can be ended later.
void TSQLConnection::ReadSession()
{
    const qint64 before = BootClockMs();
    const char* status = mysql_stat(mysql_);
    const qint64 after = BootClockMs();
    if (!status) {
        if (ConnectionLost(mysql_errno(mysql_)))
            LoseSession(mysql_errno(mysql_));
        return;
    }
    const QByteArray text(status);
    const QByteArray key = "Uptime: ";
    const qsizetype at = text.indexOf(key);
    if (at < 0)
        return;
    qsizetype end = at + key.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    bool ok = false;
    const qint64 uptime = text.mid(at + key.size(), end - at - key.size()).toLongLong(&ok);
    if (!ok || !mysql_->user)
        return;
    Session s;
    s.id = mysql_thread_id(mysql_);
    s.user = QByteArray(mysql_->user);
    s.startLow = before - (uptime + 1) * 1000;
    s.startHigh = after - (uptime - 1) * 1000;
    session_ = s;
}

// Ends the session that a lost connection left with its transaction open,
// when the server run is provably the same: the bounds of its start meet.
// The check of thread id and user and the KILL are one statement on the
// server, so that nothing can come between them. "Unknown thread id" means
// it is gone already. A KILL that the server refuses is left at that: the
// session ends with the server's own timeout, and a statement waiting for
// its locks fails with the server's lock wait. Only a connection lost here
// keeps it for the next connect.
void TSQLConnection::EndStranded()
{
    if (!stranded_)
        return;
    // Half a second for the two clocks drifting apart meanwhile.
    const bool sameRun = session_ && std::max(session_->startLow, stranded_->startLow)
            <= std::min(session_->startHigh, stranded_->startHigh) + 500;
    unsigned int code = 0;
    if (sameRun) {
        const QByteArray id = QByteArray::number(stranded_->id);
        const QByteArray sql = "BEGIN NOT ATOMIC IF EXISTS (SELECT * FROM information_schema.PROCESSLIST WHERE ID = "
            + id + " AND USER = BINARY " + QuoteLiteral(stranded_->user) + ") THEN KILL CONNECTION " + id
            + "; END IF; END";
        code = Send(sql);
        if (ConnectionLost(code))
            LoseSession(code);
    }
    stranded_.reset();
    if (code == 0 || code == ER_NO_SUCH_THREAD)
        ReleaseSilenced();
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
    ++statements_;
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
    unsigned int code = Send(sql);
    if (code == 0)
        return;
    if (!ConnectionLost(code))
        Fail();
    if (inTransaction_)
        LoseSession(code);
    Close();
    Open();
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
