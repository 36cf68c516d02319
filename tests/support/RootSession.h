#pragma once
// A root session of a test's own over the test server's socket, beside the
// program's sessions: for other writers and watchers in tests.
#include <QByteArray>
#include <QString>

#include <mysql.h>

// A root session of its own on the test's database.
class RootSession {
public:
    explicit RootSession(const QString& database) : database_(database.toUtf8()) {}
    RootSession(const RootSession&) = delete;
    RootSession& operator=(const RootSession&) = delete;
    ~RootSession()
    {
        if (mysql_)
            mysql_close(mysql_);
    }
    bool connect()
    {
        mysql_ = mysql_init(nullptr);
        const QByteArray socket = qgetenv("MYSQL_UNIX_PORT");
        return mysql_real_connect(mysql_, "localhost", "root", "", database_.constData(), 0, socket.constData(), 0)
            || fail("connect");
    }
    bool run(const QByteArray& sql)
    {
        if (mysql_real_query(mysql_, sql.constData(), static_cast<unsigned long>(sql.size())) != 0)
            return fail(sql.constData());
        if (MYSQL_RES* res = mysql_store_result(mysql_))
            mysql_free_result(res);
        return true;
    }
    const QByteArray& error() const { return error_; }
    quint64 id() const { return mysql_ ? mysql_thread_id(mysql_) : 0; }

protected:
    bool fail(const char* what)
    {
        error_ = QByteArray(what) + ": " + mysql_error(mysql_);
        return false;
    }
    QByteArray database_;
    MYSQL* mysql_ = nullptr;
    QByteArray error_;
};
