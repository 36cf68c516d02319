#pragma once
// The SQL connection over the MySQL client library, shared by every dataset.
// It opens on first use with the HostName, Database, User_Name and Password
// lines of its parameter list and stays open until it is destroyed.
//
// Nothing waits for good: connecting gives up after 10 s, a read or a write
// after 60 s (longer than the server's default lock wait of 50 s, which the
// server ends itself). A statement that times out is a lost connection.
//
// Every new session is set up before anything else is sent, whatever the
// server's own defaults: autocommit on outside explicit transactions,
// REPEATABLE READ for them (so that a locking read of an empty range locks
// the range), and a server-side idle timeout of its own (see Open).
//
// A connection lost inside a transaction leaves its session on the server
// when the server did not notice (a silent network): the session keeps its
// transaction and its row locks until the idle timeout ends it. The next
// connect ends it at once with KILL, but only when it is provably this
// connection's own: the same server run, and a session with the same thread
// id, the same user and the same client address and port as the server
// recorded them for this connection. Other sessions are never touched.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "platform/Exceptions.h"
#include <functional>
#include <memory>
#include <optional>
#include <vector>

struct st_mysql;
struct st_mysql_res;

// Name=value lines; values are byte strings and are used unchanged.
class ParamList {
public:
    void Add(const QByteArray& line) { lines_.append(line); }
    // A non-empty value replaces the line of that name or is appended; an
    // empty value removes the line of that name.
    void SetValue(const QByteArray& name, const QByteArray& value);
    QByteArray Value(const QByteArray& name) const;  // empty when absent
    const QList<QByteArray>& Lines() const { return lines_; }
    int Count() const { return lines_.size(); }

private:
    int IndexOf(const QByteArray& name) const;
    QList<QByteArray> lines_;
};

// A result streamed from the server; rows are read one at a time.
class SqlResult {
public:
    explicit SqlResult(st_mysql_res* res) : res_(res) {}
    ~SqlResult();
    SqlResult(const SqlResult&) = delete;
    SqlResult& operator=(const SqlResult&) = delete;
    st_mysql_res* Handle() const { return res_; }

private:
    st_mysql_res* res_;
};

class TSQLConnection : public QObject {
    Q_OBJECT
public:
    explicit TSQLConnection(QObject* owner = nullptr);
    ~TSQLConnection() override;

    // Driver settings kept as the module describes them; the client library
    // is linked in, so the library names are kept but not loaded.
    struct DriverSettings {
        QString ConnectionName, DriverName, LibraryName, GetDriverFunc, VendorLib;
        bool LoginPrompt = false;
    };
    DriverSettings& Settings() { return settings_; }
    const DriverSettings& Settings() const { return settings_; }
    ParamList& Params() { return params_; }
    const ParamList& Params() const { return params_; }

    bool Connected() const { return mysql_ != nullptr; }
    void Open();   // connects if not connected; raises EDatabaseError
    void Close();

    // Runs a statement that returns rows; the result streams from the server
    // and must be read completely before the next statement.
    std::unique_ptr<SqlResult> Query(const QByteArray& sql);
    // Runs a statement directly and returns the number of rows it affected.
    quint64 ExecuteDirect(const QByteArray& sql);
    // The same, but a statement that the server refuses is returned as its
    // error instead of raised; a lost connection or a client error is raised.
    std::optional<EDatabaseError> ExecuteRefusable(const QByteArray& sql);

    void StartTransaction();
    void Commit();
    void Rollback();
    bool InTransaction() const { return inTransaction_; }

    // 'text' quoted as a string literal, escaped for the connection's character set.
    QByteArray QuoteLiteral(const QByteArray& text);
    st_mysql* Handle() { return mysql_; }

    // Error text of the client library for the last failure, with its code.
    QString LastError() const;

    // Number of statements sent for callers (not those that set a new
    // session up or end a stranded one); lets tests see that nothing was sent.
    quint64 StatementCount() const { return statements_; }

    // Faults that tests inject: the hook is asked before each statement is
    // sent (the set-up of a new session and the KILL of a
    // stranded session included) and may
    // have the connection dropped before it, the statement refused by the
    // server instead of run, the server's answer lost after the statement
    // ran, or the connection silenced from this statement on: nothing more
    // reaches the server and no answer comes back, while the socket stays
    // open towards the server, whose session thus lives on as behind a
    // frozen network. The statement then fails after the read timeout. The
    // silenced socket is closed once the next connect has dealt with the
    // stranded session, or when the connection is destroyed.
    enum class Fault { None, DropBefore, Refuse, LoseAnswer, Silence };
    using FaultHook = std::function<Fault(const QByteArray& sql)>;
    void SetFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }

    // Timeouts in seconds, used from the next connect on (tests shorten them).
    void SetTimeouts(int connectSeconds, int readSeconds, int writeSeconds);
    // How long the server keeps a session of this connection that sends
    // nothing, in seconds, from the next connect on.
    void SetServerIdleTimeout(int seconds);

private:
    // A session on the server, as the server itself recorded it.
    struct Session {
        quint64 id = 0;
        // The client's address and port as the server saw them: what only
        // this connection can have among the server's sessions. Empty when
        // the server recorded none (a local socket) or the thread id of the
        // handshake is not the server's (a proxy in between): then nothing
        // proves a session to be this one.
        QByteArray client;
        QByteArray server;    // host name, port and server id
        bool mariadb = false;
        // The server run's start lies within these bounds, in milliseconds of
        // this machine's boot clock (which runs on through suspend).
        qint64 startLow = 0, startHigh = 0;
    };

    void Run(const QByteArray& sql);
    unsigned int Send(const QByteArray& sql);  // the error number, 0 on success
    void Sever();
    void Silence();
    void ReleaseSilenced();
    [[noreturn]] void Fail();
    [[noreturn]] void LoseSession(unsigned int code);
    void SetUpSession();
    std::vector<QByteArray> SetUpRow(const QByteArray& sql, bool required);
    void EndStranded();
    bool NoBackslashEscapes() const;
    DriverSettings settings_;
    ParamList params_;
    st_mysql* mysql_ = nullptr;
    bool inTransaction_ = false;
    quint64 statements_ = 0;
    FaultHook faultHook_;
    unsigned int connectTimeout_ = 10, readTimeout_ = 60, writeTimeout_ = 60;
    int serverIdleTimeout_ = 300;
    std::optional<Session> session_;   // of the open connection, when known
    std::optional<Session> stranded_;  // left with a transaction open
    std::vector<int> silenced_;        // sockets kept open by Fault::Silence
};
