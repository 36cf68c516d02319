#pragma once
// For tests of the data classes below the windows: a scratch database of the
// test server with the program's own connection and datasets on it, and the
// message of the exception a call raises.
#include "platform/ClientDataSet.h"
#include "platform/SqlConnection.h"
#include "support/TestDb.h"

#include <memory>

// The message of the exception of type E that f raises, or "<no exception>".
template <typename E, typename F>
QString messageOf(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return QStringLiteral("<no exception>");
}

// A fault hook (TSQLConnection::SetFaultHook, through std::ref) that injects
// fault into the first `times` statements that begin with head.
struct FaultOnce {
    TSQLConnection::Fault fault = TSQLConnection::Fault::None;
    QByteArray head;
    int times = 1;
    bool done() const { return times == 0; }
    TSQLConnection::Fault operator()(const QByteArray& sql)
    {
        if (done() || fault == TSQLConnection::Fault::None || !sql.startsWith(head))
            return TSQLConnection::Fault::None;
        --times;
        return fault;
    }
};

// Sets c's parameters for db over TCP as the test user (not yet opened).
void ConfigureForTestDb(TSQLConnection& c, const TestDb& db, const QString& password = testPassword());

// A scratch database and a connection to it over TCP as the test user.
struct DataFixture {
    TestDb db;
    TSQLConnection conn;

    // A failure to create the database is reported at the caller's line.
    explicit DataFixture(const QString& tag, const char* file = __builtin_FILE(), int line = __builtin_LINE());

    // A dataset on the connection with this command, not yet open.
    std::unique_ptr<TSQLClientDataSet> dataSet(const QString& command);
    // The same, opened.
    std::unique_ptr<TSQLClientDataSet> open(const QString& command);
    // The server's id of the connection (opening it if need be).
    quint64 connectionId();
};
