#include "platform/SqlConnection.h"

#include "platform/Exceptions.h"

#include <errmsg.h>
#include <mysql.h>

#include <sys/socket.h>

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
}

void TSQLConnection::Open()
{
    if (mysql_)
        return;
    MYSQL* m = mysql_init(nullptr);
    if (!m)
        throw EDatabaseError(QStringLiteral("Out of memory while connecting to the database"));
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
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
}

void TSQLConnection::Close()
{
    if (mysql_) {
        mysql_close(mysql_);
        mysql_ = nullptr;
    }
    inTransaction_ = false;
}

QString TSQLConnection::LastError() const
{
    return mysql_ ? QString::fromUtf8(mysql_error(mysql_)) : QString();
}

void TSQLConnection::Fail()
{
    throw EDatabaseError(LastError(), mysql_errno(mysql_));
}

// Codes of a connection that is gone. CR_COMMANDS_OUT_OF_SYNC is not among
// them: it is a fault in this client's order of calls, and reconnecting
// would only hide it.
static bool ConnectionLost(unsigned int code)
{
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR
        || code == CR_CONN_HOST_ERROR;
}

// Shuts the socket down under the client library, as a broken network does.
void TSQLConnection::Sever()
{
    const int socket = static_cast<int>(mysql_get_socket(mysql_));
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

unsigned int TSQLConnection::Send(const QByteArray& sql)
{
    const Fault fault = faultHook_ ? faultHook_(sql) : Fault::None;
    ++statements_;
    if (fault == Fault::DropBefore)
        Sever();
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

// Sends one statement. A connection that the server dropped (restart, idle
// timeout) is opened again and the statement sent once more, but only outside
// a transaction: inside one the server has already rolled it back.
void TSQLConnection::Run(const QByteArray& sql)
{
    Open();
    unsigned int code = Send(sql);
    if (code == 0)
        return;
    if (!ConnectionLost(code))
        Fail();
    if (inTransaction_) {
        const QString message = LastError();
        Close();
        throw EDatabaseError(message, code);
    }
    Close();
    Open();
    code = Send(sql);
    if (code != 0) {
        const QString message = LastError();
        if (ConnectionLost(code))
            Close();
        throw EDatabaseError(message, code);
    }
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
