// The shared SQL connection against the test server: parameter lines, opening
// on first use, reconnecting after the server dropped the connection, failed
// opens, quoting, transactions, timeouts on a silent network and ending the
// session that a lost connection left behind.
#include "platform/ClientDataSet.h"
#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/Forwarder.h"
#include "support/GlobalVariable.h"
#include "support/ServerPair.h"
#include "support/TestAccount.h"
#include "support/TestDb.h"

#include <QtTest>

#include <memory>
#include <optional>

#include <mysql.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A connection to db over TCP as the test user, not yet opened.
std::unique_ptr<TSQLConnection> connectionTo(const TestDb& db, const QString& password = testPassword())
{
    auto c = std::make_unique<TSQLConnection>();
    ConfigureForTestDb(*c, db, password);
    return c;
}

// First column of the first row of sql, read through a dataset on c.
QByteArray scalarVia(TSQLConnection* c, const QString& sql)
{
    TSQLClientDataSet ds;
    ds.SetConnection(c);
    ds.SetCommandText(sql);
    ds.Open();
    return ds.RecordCount() ? ds.FieldByName(QString::fromUtf8(ds.Fields()[0].name)).AsBytes() : QByteArray();
}

// Ends session id from db's connection and waits until the server has let it go.
bool kill(TestDb& db, const QByteArray& id)
{
    if (!db.exec(QStringLiteral("KILL ") + QString::fromLatin1(id)))
        return false;
    const QString gone = QStringLiteral("select count(*) from information_schema.processlist where id = ")
        + QString::fromLatin1(id);
    for (int i = 0; i < 200; ++i) {
        if (db.scalar(gone) == u"0")
            return true;
        QTest::qWait(25);
    }
    return false;
}

QString idText(quint64 id) { return QString::number(id); }

// Sessions with this id on the server: 1 while it is there.
QString sessionsWithId(TestDb& db, quint64 id)
{
    return db.scalar(QStringLiteral("select count(*) from information_schema.processlist where id = ") + idText(id));
}

// Open transactions of session id.
QString transactionsOf(TestDb& db, quint64 id)
{
    return db.scalar(QStringLiteral("select count(*) from information_schema.innodb_trx where trx_mysql_thread_id = ")
                     + idText(id));
}

quint64 idOf(TSQLConnection* c) { return scalarVia(c, QStringLiteral("select connection_id() as id")).toULongLong(); }

// The statements that session id sent since mark, in order.
QStringList statementsOf(quint64 id, qint64 mark)
{
    QStringList out;
    for (const LogEntry& e : generalLogSince(mark))
        if (e.connection == id && e.command == u"Query")
            out << e.argument;
    return out;
}

// A TCP port on a loopback address that accepts connections in the kernel
// but never answers: a host that froze after its server had started.
class SilentListener {
public:
    SilentListener(const char* address, quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Bindable while links of a forwarder on the same port linger.
        const int reuse = 1;
        if (fd_ >= 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        if (fd_ < 0 || inet_aton(address, &a.sin_addr) == 0
            || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentListener()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool isValid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

using Fault = TSQLConnection::Fault;


}  // namespace

class TestConnection : public QObject {
    Q_OBJECT

private slots:
    void paramListSetsByName();
    void opensOnFirstUseAndStaysOpen();
    void reconnectsAfterServerDroppedIt();
    void noReconnectInsideTransaction();
    void noResendUnderAnotherSqlMode();
    void failedOpenStaysClosedAndRetries();
    void wrongPasswordIsNotInMessage_data();
    void wrongPasswordIsNotInMessage();
    void quoteLiteralRoundTrips_data();
    void quoteLiteralRoundTrips();
    void affectedRowsAreFoundRows();
    void transactions();
    void serverErrorIsRaised();
    void commandsOutOfSyncIsRaised();
    void injectedFaults_data();
    void injectedFaults();
    void silencedStatementTimesOut_data();
    void silencedStatementTimesOut();
    void connectGivesUpOnSilentHost();
    void sessionSetUpWhateverServerDefaults_data();
    void sessionSetUpWhateverServerDefaults();
    void strandedSessionIsEnded_data();
    void strandedSessionIsEnded();
    void strandedSessionOfEarlierServerRunIsLeftAlone();
    void strandedSessionOnAnotherServerIsLeftAlone();
};

void TestConnection::paramListSetsByName()
{
    ParamList p;
    p.Add("HostName=old");
    p.Add("HostNameX=other");
    p.SetValue("HostName", "new");
    p.SetValue("Password", "a=b'c");
    QCOMPARE(p.Lines(), (QList<QByteArray>{"HostName=new", "HostNameX=other", "Password=a=b'c"}));
    QCOMPARE(p.Value("HostName"), QByteArray("new"));
    QCOMPARE(p.Value("Password"), QByteArray("a=b'c"));  // everything after the first '='
    QCOMPARE(p.Value("Host"), QByteArray());             // a prefix is no name
    QCOMPARE(p.Value("Database"), QByteArray());
    p.SetValue("HostName", "");  // an empty value removes the line
    QCOMPARE(p.Lines(), (QList<QByteArray>{"HostNameX=other", "Password=a=b'c"}));
    p.SetValue("Database", "");
    QCOMPARE(p.Count(), 2);
}

void TestConnection::opensOnFirstUseAndStaysOpen()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_open"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    QVERIFY(!c->Connected());
    QCOMPARE(c->StatementCount(), quint64(0));

    const QByteArray id = scalarVia(c.get(), QStringLiteral("select connection_id() as id"));
    QVERIFY(c->Connected());
    QVERIFY(!id.isEmpty());
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select database() as d")), db.name().toUtf8());
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select @@character_set_client as cs")), QByteArray("utf8mb4"));
    // Every use goes over the same session.
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select connection_id() as id")), id);
    QCOMPARE(c->StatementCount(), quint64(4));
}

void TestConnection::reconnectsAfterServerDroppedIt()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_kill"));
    QVERIFY(db.isValid());
    QVERIFY(db.exec(QStringLiteral("insert into channel (chanid, callsign) values (1001, 'ONE')")));
    auto c = connectionTo(db);
    const QByteArray id = scalarVia(c.get(), QStringLiteral("select connection_id() as id"));
    QVERIFY(kill(db, id));

    // The next statement finds the session gone, opens a new one and runs there.
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select callsign from channel")), QByteArray("ONE"));
    QVERIFY(c->Connected());
    const QByteArray second = scalarVia(c.get(), QStringLiteral("select connection_id() as id"));
    QVERIFY(second != id);

    // The same for a statement that returns no rows.
    QVERIFY(kill(db, second));
    QCOMPARE(c->ExecuteDirect("update channel set name = 'One' where chanid = 1001"), quint64(1));
    QCOMPARE(db.scalar(QStringLiteral("select name from channel")), QStringLiteral("One"));
}

void TestConnection::noReconnectInsideTransaction()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_killtx"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    c->StartTransaction();
    QCOMPARE(c->ExecuteDirect("insert into channel (chanid) values (1)"), quint64(1));
    const QByteArray id = scalarVia(c.get(), QStringLiteral("select connection_id() as id"));
    QVERIFY(kill(db, id));

    // The server rolled the transaction back: running the rest of it on a new
    // session would commit half of it, so the loss is an error.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, c->ExecuteDirect("insert into channel (chanid) values (2)"));
    QVERIFY(!c->InTransaction());
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from channel")), QStringLiteral("0"));
    c->Rollback();  // harmless now

    // The next use outside the transaction opens a new session.
    QCOMPARE(c->ExecuteDirect("insert into channel (chanid) values (3)"), quint64(1));
    QCOMPARE(db.rows(QStringLiteral("select chanid from channel")), (QList<QStringList>{{"3"}}));
}

// A statement whose literals were escaped for a session that has gone is
// not sent again on a new session that reads backslashes otherwise: the
// value stored would not be the one meant.
void TestConnection::noResendUnderAnotherSqlMode()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_resend"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    const QByteArray text = "C:\\new\\table";
    const QByteArray insert = "insert into settings (value, data) values ('q', " + c->QuoteLiteral(text) + ")";
    QVERIFY(kill(db, QByteArray::number(idOf(c.get()))));
    {
        GlobalVariable mode(db, QStringLiteral("sql_mode"), QStringLiteral("'NO_BACKSLASH_ESCAPES'"));
        QVERIFY(mode.isSet());
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, c->ExecuteDirect(insert));
    }
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from settings where value = 'q'")), QStringLiteral("0"));
    // Composed anew, it is written as meant.
    c->Close();
    QCOMPARE(c->ExecuteDirect("insert into settings (value, data) values ('q', " + c->QuoteLiteral(text) + ")"), quint64(1));
    QCOMPARE(db.scalar(QStringLiteral("select data from settings where value = 'q'")).toUtf8(), text);
}

void TestConnection::failedOpenStaysClosedAndRetries()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_retry"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    c->Params().SetValue("Database", "no_such_database_here");
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, scalarVia(c.get(), QStringLiteral("select 1 as one")));
    QVERIFY(!c->Connected());
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, c->Open());
    QVERIFY(!c->Connected());

    // Once the settings are right the next use connects.
    c->Params().SetValue("Database", db.name().toUtf8());
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select database() as d")), db.name().toUtf8());
    QVERIFY(c->Connected());
}

void TestConnection::wrongPasswordIsNotInMessage_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("near miss") << testPassword() + QStringLiteral("x");
    QTest::newRow("word") << QStringLiteral("hunter2-zelvik");
    QTest::newRow("quote and equals") << QStringLiteral("pw=it's");
    QTest::newRow("utf-8") << QStringLiteral("Passwört😀");
}

void TestConnection::wrongPasswordIsNotInMessage()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_pw"));
    QVERIFY(db.isValid());
    QFETCH(QString, password);
    auto c = connectionTo(db, password);
    QString message;
    try {
        c->Open();
        QFAIL("a wrong password opened the connection");
    } catch (const EDatabaseError& e) {
        message = e.Message();
    }
    QVERIFY(!c->Connected());
    QVERIFY2(message.contains(QStringLiteral("Access denied")), qPrintable(message));
    QVERIFY2(!message.contains(password), qPrintable(message));
}

void TestConnection::quoteLiteralRoundTrips_data()
{
    QTest::addColumn<QString>("sqlMode");
    QTest::addColumn<QByteArray>("text");
    const QList<QPair<const char*, QByteArray>> values = {
        {"quote", "O'Brien"},
        {"backslash", "C:\\new\\table"},
        {"backslash before quote", "\\'"},
        {"injection", "' or 1=1 -- "},
        {"newline and tab", "a\nb\r\tc"},
        {"nul byte", QByteArray("a\0b", 3)},
        {"utf-8", "Straße – Folge 1000 «ünd» 😀"},
        {"empty", ""},
    };
    for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
        for (const auto& v : values)
            QTest::addRow("%s%s%s", v.first, *mode ? ", " : "", mode) << QString::fromLatin1(mode) << v.second;
    }
}

void TestConnection::quoteLiteralRoundTrips()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_quote"));
    QVERIFY(db.isValid());
    QFETCH(QString, sqlMode);
    QFETCH(QByteArray, text);
    auto c = connectionTo(db);
    c->ExecuteDirect("SET SESSION sql_mode = " + c->QuoteLiteral(sqlMode.toUtf8()));
    const QByteArray literal = c->QuoteLiteral(text);
    QVERIFY(literal.startsWith('\'') && literal.endsWith('\''));
    QCOMPARE(c->ExecuteDirect("insert into settings (value, data) values ('q', " + literal + ")"), quint64(1));
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select data from settings where value = 'q'")), text);
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from settings")), QStringLiteral("5"));
}

void TestConnection::affectedRowsAreFoundRows()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_found"));
    QVERIFY(db.isValid());
    QVERIFY(db.exec(QStringLiteral("insert into channel (chanid, name) values (1, 'a'), (2, 'a'), (3, 'b')")));
    auto c = connectionTo(db);
    // A row found but left as it was counts.
    QCOMPARE(c->ExecuteDirect("update channel set name = 'a' where chanid = 1"), quint64(1));
    QCOMPARE(c->ExecuteDirect("update channel set name = 'a'"), quint64(3));
    QCOMPARE(c->ExecuteDirect("update channel set name = 'x' where chanid = 99"), quint64(0));
    QCOMPARE(c->ExecuteDirect("delete from channel where name = 'a'"), quint64(3));
    QCOMPARE(c->ExecuteDirect("select * from channel"), quint64(0));  // a result set is drained
    QCOMPARE(c->ExecuteDirect("insert into channel (chanid) values (7)"), quint64(1));
}

void TestConnection::transactions()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_tx"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    c->StartTransaction();
    QVERIFY(c->InTransaction());
    c->ExecuteDirect("insert into channel (chanid) values (1)");
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from channel")), QStringLiteral("0"));  // not yet visible
    c->Rollback();
    QVERIFY(!c->InTransaction());
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from channel")), QStringLiteral("0"));

    c->StartTransaction();
    c->ExecuteDirect("insert into channel (chanid) values (2)");
    c->Commit();
    QVERIFY(!c->InTransaction());
    QCOMPARE(db.rows(QStringLiteral("select chanid from channel")), (QList<QStringList>{{"2"}}));
}

void TestConnection::serverErrorIsRaised()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_err"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    try {
        c->ExecuteDirect("select nosuchcolumn from channel");
        QFAIL("no error raised");
    } catch (const EDatabaseError& e) {
        QVERIFY2(e.Message().contains(QStringLiteral("nosuchcolumn")), qPrintable(e.Message()));
    }
    // The session survives a refused statement.
    QVERIFY(c->Connected());
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select 42 as n")), QByteArray("42"));
}

// A statement sent while a streamed result is still unread: the client's own
// fault, raised as it stands rather than answered by a new session.
void TestConnection::commandsOutOfSyncIsRaised()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_sync"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    const QByteArray id = scalarVia(c.get(), QStringLiteral("select connection_id() as id"));
    const quint64 sent = c->StatementCount();
    {
        const std::unique_ptr<SqlResult> unread = c->Query("select 1 union select 2");
        try {
            c->ExecuteDirect("insert into channel (chanid) values (1)");
            QFAIL("no error raised");
        } catch (const EDatabaseError& e) {
            QVERIFY2(e.IsClientError(), qPrintable(e.Message()));
        }
        QCOMPARE(c->StatementCount(), sent + 2);  // not sent again on a new session
        QVERIFY(c->Connected());
    }
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select connection_id() as id")), id);
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from channel")), QStringLiteral("0"));
}

// The faults that tests inject at the connection, on the statement inside a
// transaction and on COMMIT: what the caller sees and what the server keeps.
void TestConnection::injectedFaults_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("onCommit");
    QTest::addColumn<bool>("lost");       // the connection is gone afterwards
    QTest::addColumn<QString>("stored");  // rows of channel afterwards

    using F = TSQLConnection::Fault;
    QTest::newRow("dropped before the insert") << int(F::DropBefore) << false << true << "0";
    QTest::newRow("dropped before COMMIT") << int(F::DropBefore) << true << true << "0";
    QTest::newRow("insert refused") << int(F::Refuse) << false << false << "0";
    QTest::newRow("answer to the insert lost") << int(F::LoseAnswer) << false << true << "0";
    QTest::newRow("answer to COMMIT lost") << int(F::LoseAnswer) << true << true << "1";
}

void TestConnection::injectedFaults()
{
    QFETCH(int, fault);
    QFETCH(bool, onCommit);
    QFETCH(bool, lost);
    QFETCH(QString, stored);

    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_fault"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    const QByteArray target = onCommit ? QByteArray("COMMIT") : QByteArray("insert into channel (chanid) values (7)");
    c->SetFaultHook([&](const QByteArray& sql) {
        return sql == target ? TSQLConnection::Fault(fault) : TSQLConnection::Fault::None;
    });
    c->StartTransaction();
    try {
        c->ExecuteDirect("insert into channel (chanid) values (7)");
        c->Commit();
        QFAIL("no error raised");
    } catch (const EDatabaseError& e) {
        QVERIFY(!e.Message().isEmpty());
        QCOMPARE(e.IsClientError(), lost);
    }
    QCOMPARE(c->Connected(), !lost);
    c->SetFaultHook({});
    c->Rollback();
    // The server has ended the lost session and rolled back what it did not commit.
    QTRY_COMPARE(db.scalar(QStringLiteral("select count(*) from information_schema.processlist where db = database() "
                                          "and id <> connection_id()")),
                 QString::number(lost ? 0 : 1));
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from channel")), stored);
    // The connection is usable again.
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select 42 as n")), QByteArray("42"));
}

// A connection that goes silent (nothing reaches the server, nothing comes
// back, the socket stays open) fails after the read timeout as a lost
// connection; the server still holds the session with its transaction.
void TestConnection::silencedStatementTimesOut_data()
{
    QTest::addColumn<QByteArray>("silenced");
    QTest::addColumn<bool>("inTransaction");

    QTest::newRow("COMMIT") << QByteArray("COMMIT") << true;
    QTest::newRow("statement inside a transaction") << QByteArray("insert into channel (chanid) values (8)") << true;
    QTest::newRow("statement outside a transaction") << QByteArray("insert into channel (chanid) values (8)") << false;
}

void TestConnection::silencedStatementTimesOut()
{
    QFETCH(QByteArray, silenced);
    QFETCH(bool, inTransaction);

    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_silent"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    c->SetTimeouts(2, 1, 1);
    const quint64 id = idOf(c.get());
    c->StartTransaction();
    QCOMPARE(c->ExecuteDirect("insert into channel (chanid) values (7)"), quint64(1));
    if (!inTransaction)
        c->Commit();
    FaultOnce fault{Fault::Silence, silenced};
    c->SetFaultHook(std::ref(fault));

    if (inTransaction) {
        try {
            if (silenced == "COMMIT")
                c->Commit();
            else
                c->ExecuteDirect(silenced);
            QFAIL("no error raised");
        } catch (const EDatabaseError& e) {
            QVERIFY2(e.IsClientError(), qPrintable(e.Message()));
            QVERIFY2(e.Message().contains(u"Lost connection"), qPrintable(e.Message()));
        }
        QVERIFY(fault.done());
        QVERIFY(!c->Connected());
        QVERIFY(!c->InTransaction());
        // The server never heard of it: the session and its transaction stay.
        QCOMPARE(sessionsWithId(db, id), QStringLiteral("1"));
        QCOMPARE(transactionsOf(db, id), QStringLiteral("1"));
        QCOMPARE(db.scalar(QStringLiteral("select count(*) from channel")), QStringLiteral("0"));
    } else {
        // Outside a transaction the statement is sent once more on a new session.
        QCOMPARE(c->ExecuteDirect(silenced), quint64(1));
        QVERIFY(fault.done());
        QVERIFY(idOf(c.get()) != id);
        QCOMPARE(sessionsWithId(db, id), QStringLiteral("1"));
        QCOMPARE(db.scalar(QStringLiteral("select group_concat(chanid order by chanid) from channel")),
                 QStringLiteral("7,8"));
    }
    c.reset();
    // Once the connection is gone, so is the session it kept.
    QTRY_COMPARE(sessionsWithId(db, id), QStringLiteral("0"));
}

// A host that takes the TCP connection but never greets: the connect timeout
// ends the attempt.
void TestConnection::connectGivesUpOnSilentHost()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_greet"));
    QVERIFY(db.isValid());
    // The client library takes the port from MYSQL_TCP_PORT; the test server
    // listens on 127.0.0.1 only, so the same port on 127.0.0.2 is free.
    SilentListener host("127.0.0.2", quint16(qEnvironmentVariableIntValue("MYSQL_TCP_PORT")));
    if (!host.isValid())
        QSKIP("cannot listen on 127.0.0.2");
    auto c = connectionTo(db);
    c->Params().SetValue("HostName", "127.0.0.2");
    c->SetTimeouts(1, 30, 30);
    try {
        c->Open();
        QFAIL("connected to a host that never answers");
    } catch (const EDatabaseError& e) {
        QVERIFY2(e.IsClientError(), qPrintable(e.Message()));
    }
    QVERIFY(!c->Connected());
}

// A new session is set up as the connection relies on, whatever the
// server's defaults: autocommit on, REPEATABLE READ, its own idle timeout,
// and literals escaped for the SQL mode that init_connect left, from the
// first statement on.
void TestConnection::sessionSetUpWhateverServerDefaults_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("noBackslashEscapes");  // the session keeps the mode it was given

    QTest::newRow("autocommit off") << "autocommit" << "0" << "test" << false;
    QTest::newRow("READ-COMMITTED") << "tx_isolation" << "'READ-COMMITTED'" << "test" << false;
    QTest::newRow("READ-UNCOMMITTED") << "tx_isolation" << "'READ-UNCOMMITTED'" << "test" << false;
    QTest::newRow("init_connect turns autocommit off") << "init_connect" << "'SET autocommit = 0'" << "plain" << false;
    QTest::newRow("init_connect sets READ-COMMITTED")
        << "init_connect" << "'SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED'" << "plain" << false;
    QTest::newRow("init_connect turns NO_BACKSLASH_ESCAPES on")
        << "init_connect" << "'SET SESSION sql_mode = \\'NO_BACKSLASH_ESCAPES\\''" << "plain" << true;
    QTest::newRow("NO_BACKSLASH_ESCAPES as the server's mode")
        << "sql_mode" << "'NO_BACKSLASH_ESCAPES'" << "test" << true;
}

void TestConnection::sessionSetUpWhateverServerDefaults()
{
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(QString, login);
    QFETCH(bool, noBackslashEscapes);

    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_setup"));
    QVERIFY(db.isValid());
    // init_connect runs for accounts without the privilege to skip it.
    std::optional<TestAccount> plain;
    auto c = connectionTo(db);
    if (login == u"plain") {
        plain.emplace(db, QStringLiteral("zk_plain"));
        QVERIFY(plain->isValid());
        c->Params().SetValue("User_Name", plain->user().toUtf8());
        c->Params().SetValue("Password", plain->password().toUtf8());
    }
    c->SetServerIdleTimeout(123);
    GlobalVariable global(db, variable, value);
    QVERIFY(global.isSet());

    // The first statement after connecting carries a literal.
    const QByteArray text = "O'Brien \\' \\\\ \\n x";
    const QByteArray literal = c->QuoteLiteral(text);
    QCOMPARE(c->ExecuteDirect("insert into settings (value, data) values ('q', " + literal + ")"), quint64(1));
    global.restore();
    QCOMPARE(db.scalar(QStringLiteral("select data from settings where value = 'q'")).toUtf8(), text);
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select @@autocommit as a")), QByteArray("1"));
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select @@tx_isolation as i")), QByteArray("REPEATABLE-READ"));
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select @@wait_timeout as w")), QByteArray("123"));
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select @@sql_mode like '%NO_BACKSLASH_ESCAPES%' as m")),
             QByteArray(noBackslashEscapes ? "1" : "0"));
    // Nothing is left open between statements.
    QCOMPARE(transactionsOf(db, idOf(c.get())), QStringLiteral("0"));
}

// After a connection lost inside a transaction the next connect ends the
// session left behind, before the caller's statement, so that its locks go;
// where it cannot, the server's idle timeout ends it.
void TestConnection::strandedSessionIsEnded_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QByteArray>("at");
    QTest::addColumn<QString>("before");  // done before the next statement
    QTest::addColumn<QString>("login");   // see TestLogin
    QTest::addColumn<bool>("killSent");
    QTest::addColumn<QString>("stored");  // rows of channel afterwards

    const QByteArray insert = "insert into channel (chanid) values (8)";
    QTest::newRow("COMMIT silenced") << int(Fault::Silence) << QByteArray("COMMIT") << "" << "test" << true << "0";
    QTest::newRow("statement silenced") << int(Fault::Silence) << insert << "" << "test" << true << "0";
    QTest::newRow("COMMIT dropped") << int(Fault::DropBefore) << QByteArray("COMMIT") << "" << "test" << true << "0";
    QTest::newRow("answer to COMMIT lost") << int(Fault::LoseAnswer) << QByteArray("COMMIT") << "" << "test" << true << "1";
    QTest::newRow("stranded session gone meanwhile")
        << int(Fault::Silence) << QByteArray("COMMIT") << "kill" << "test" << true << "0";
    QTest::newRow("KILL refused") << int(Fault::Silence) << QByteArray("COMMIT") << "refuse kill" << "test" << true << "0";
    // Regression: the status request's error text was taken for an answer,
    // and the stranded session was forgotten.
    QTest::newRow("new session's description unanswered")
        << int(Fault::Silence) << QByteArray("COMMIT") << "silence set-up" << "test" << true << "0";
    // Nothing proves a session to be this one: no KILL, the idle timeout ends it.
    QTest::newRow("new session's description refused")
        << int(Fault::Silence) << QByteArray("COMMIT") << "refuse description" << "test" << false << "0";
    // Regression: the user name was quoted for backslash escapes that
    // init_connect had turned off.
    QTest::newRow("user name with a quote and a backslash, NO_BACKSLASH_ESCAPES from init_connect")
        << int(Fault::Silence) << QByteArray("COMMIT") << "" << "quote" << true << "0";
    // Regression: without a user name the check compared ''.
    QTest::newRow("no user name") << int(Fault::Silence) << QByteArray("COMMIT") << "" << "no user" << true << "0";
}

void TestConnection::strandedSessionIsEnded()
{
    QFETCH(int, fault);
    QFETCH(QByteArray, at);
    QFETCH(QString, before);
    QFETCH(QString, login);
    QFETCH(bool, killSent);
    QFETCH(QString, stored);

    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_strand"));
    QVERIFY(db.isValid());
    auto c = connectionTo(db);
    c->SetTimeouts(2, 1, 1);
    c->SetServerIdleTimeout(4);
    TestLogin as;
    QVERIFY(as.set(db, login));
    c->Params().SetValue("User_Name", as.user().toUtf8());
    c->Params().SetValue("Password", as.password().toUtf8());
    // Another client on the same account, as the back-end may be.
    auto other = connectionTo(db);
    other->Params().SetValue("User_Name", c->Params().Value("User_Name"));
    other->Params().SetValue("Password", c->Params().Value("Password"));
    const quint64 otherId = idOf(other.get());
    const quint64 id = idOf(c.get());

    c->StartTransaction();
    QCOMPARE(c->ExecuteDirect("insert into channel (chanid) values (7)"), quint64(1));
    FaultOnce faultOn{Fault(fault), at};
    c->SetFaultHook(std::ref(faultOn));
    try {
        if (at != "COMMIT")
            c->ExecuteDirect(at);
        c->Commit();
        QFAIL("no error raised");
    } catch (const EDatabaseError& e) {
        QVERIFY2(e.IsClientError(), qPrintable(e.Message()));
    }
    QVERIFY(!c->Connected());

    bool killRefused = false;
    const QByteArray next = "SET SESSION innodb_lock_wait_timeout = 1";
    if (before == u"kill") {
        QVERIFY(kill(db, QByteArray::number(id)));
    } else if (before == u"refuse kill") {
        c->SetFaultHook([&](const QByteArray& sql) {
            const bool isKill = sql.contains("KILL");
            killRefused = killRefused || isKill;
            return isKill ? Fault::Refuse : Fault::None;
        });
    } else if (before == u"refuse description") {
        c->SetFaultHook([](const QByteArray& sql) { return sql.startsWith("SELECT ID, HOST") ? Fault::Refuse : Fault::None; });
    } else if (before == u"silence set-up") {
        // The next connect goes unanswered after its first statement: the
        // statement fails, and the stranded session is still known.
        FaultOnce silence{Fault::Silence, "SELECT ID, HOST"};
        c->SetFaultHook(std::ref(silence));
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, c->ExecuteDirect(next));
        QVERIFY(silence.done());
        QVERIFY(!c->Connected());
        QCOMPARE(sessionsWithId(db, id), QStringLiteral("1"));
        c->SetFaultHook({});
    }

    // The next statement connects; a refused KILL does not make it fail.
    const qint64 mark = generalLogMark();
    c->ExecuteDirect(next);
    const quint64 newId = idOf(c.get());
    QVERIFY(newId != id);
    c->SetFaultHook({});
    const QStringList sent = statementsOf(newId, mark);
    QVERIFY2(sent.size() >= 2 && sent.indexOf(QString::fromLatin1(next)) >= 1, qPrintable(sent.join(u'\n')));
    const QStringList beforeNext = sent.mid(0, sent.indexOf(QString::fromLatin1(next)));
    const bool killed = std::any_of(beforeNext.begin(), beforeNext.end(), [&](const QString& s) {
        return s.contains(QStringLiteral("KILL CONNECTION ") + idText(id));
    });
    QCOMPARE(killed || killRefused, killSent);

    if (before == u"refuse kill" || before == u"refuse description") {
        // Not ended by the program: the server's idle timeout ends it, with
        // its lock, while the connection lives on.
        QCOMPARE(killRefused, before == u"refuse kill");
        QTRY_COMPARE_WITH_TIMEOUT(sessionsWithId(db, id), QStringLiteral("0"), 15000);
    }
    QTRY_COMPARE(sessionsWithId(db, id), QStringLiteral("0"));
    // Its row lock is gone: a locking read by key returns at once, within
    // the one second of lock wait set above.
    c->StartTransaction();
    QCOMPARE(scalarVia(c.get(), QStringLiteral("select count(*) as n from channel where chanid = 7 for update")),
             stored.toUtf8());
    c->Rollback();
    QCOMPARE(db.scalar(QStringLiteral("select count(*) from channel")), stored);
    // The other session of the account is untouched.
    QCOMPARE(sessionsWithId(db, otherId), QStringLiteral("1"));
    QCOMPARE(idOf(other.get()), otherId);
}

// Thread ids start again with each server run: a session stranded on an
// earlier run is not looked for, even when a session of the same account
// now has its id.
void TestConnection::strandedSessionOfEarlierServerRunIsLeftAlone()
{
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("conn_run"));
    QVERIFY(db.isValid());
    QVERIFY(serverCtl("restart"));
    auto c = connectionTo(db);
    c->SetTimeouts(2, 1, 1);
    const quint64 id = idOf(c.get());
    c->StartTransaction();
    QCOMPARE(c->ExecuteDirect("insert into channel (chanid) values (7)"), quint64(1));
    FaultOnce fault{Fault::Silence, "COMMIT"};
    c->SetFaultHook(std::ref(fault));
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, c->Commit());
    c->SetFaultHook({});

    // The next run starts long enough after this one for the two to be told
    // apart by their uptimes.
    QTRY_VERIFY_WITH_TIMEOUT(db.scalar(QStringLiteral("select variable_value from information_schema.global_status "
                                                      "where variable_name = 'UPTIME'"))
                                     .toInt()
                                 >= 4,
                             8000);
    QVERIFY(serverCtl("restart"));

    // Sessions of the same account until one has the stranded session's id.
    std::vector<std::unique_ptr<TSQLConnection>> others;
    TSQLConnection* same = nullptr;
    while (!same && others.size() < 200) {
        others.push_back(connectionTo(db));
        const quint64 otherId = idOf(others.back().get());
        if (otherId == id)
            same = others.back().get();
        else if (otherId > id)
            break;
    }
    if (!same)
        QSKIP("the stranded session's id went to another client of the new server run");

    c->ExecuteDirect("DO 1");
    QCOMPARE(sessionsWithId(db, id), QStringLiteral("1"));
    QCOMPARE(idOf(same), id);  // the same session, not a new one
}


// Regression: two servers started in the same second behind a forwarder
// (a load balancer, a floating address) that moves the program to the
// second one after the network fell silent at COMMIT. The program took the
// second server's session of the same account that had the stranded
// session's thread id for its own and ended it.
void TestConnection::strandedSessionOnAnotherServerIsLeftAlone()
{
    SKIP_WITHOUT_SERVER();
    ExtraServers servers(2);
    QVERIFY(servers.isValid());
    QVERIFY(qAbs(servers.uptime(0) - servers.uptime(1)) <= 1);
    const QString name = QStringLiteral("t_failover");
    QVERIFY(servers.createDatabase(0, name));
    QVERIFY(servers.createDatabase(1, name));
    // The program reaches the servers only through the forwarder, at the
    // port that the client library takes by default.
    Forwarder forwarder(servers.port(0), "127.0.0.2", quint16(qEnvironmentVariableIntValue("MYSQL_TCP_PORT")));
    if (!forwarder.isValid())
        QSKIP("cannot listen on 127.0.0.2");
    // Thread ids of the first server run ahead of the second's.
    for (int i = 0; i < 5; ++i)
        mysql_close(servers.testUserSession(0, name));

    TSQLConnection c;
    c.Params().SetValue("HostName", "127.0.0.2");
    c.Params().SetValue("Database", name.toUtf8());
    c.Params().SetValue("User_Name", testUser().toUtf8());
    c.Params().SetValue("Password", testPassword().toUtf8());
    c.SetTimeouts(2, 1, 1);
    c.SetServerIdleTimeout(4);
    const quint64 id = idOf(&c);
    c.StartTransaction();
    QCOMPARE(c.ExecuteDirect("insert into channel (chanid) values (7)"), quint64(1));
    FaultOnce fault{Fault::Silence, "COMMIT"};
    c.SetFaultHook(std::ref(fault));
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, c.Commit());
    c.SetFaultHook({});
    forwarder.setTarget(servers.port(1));

    // The back-end's sessions on the second server, one of them with the id.
    const std::vector<ExtraServers::Session> backEnd = servers.testUserSessionsUpTo(1, name, id);
    QVERIFY(!backEnd.empty());

    const qint64 mark = logMark(servers.generalLog(1));
    QCOMPARE(c.ExecuteDirect("insert into channel (chanid) values (8)"), quint64(1));
    QCOMPARE(servers.scalar(1, QStringLiteral("select group_concat(chanid) from channel")), QStringLiteral("8"));
    QStringList sent;
    for (const LogEntry& e : generalLogOf(servers.generalLog(1), mark))
        if (e.command == u"Query")
            sent << e.argument;
    QVERIFY2(!sent.join(u'\n').contains(u"KILL"), qPrintable(sent.join(u'\n')));
    QCOMPARE(servers.scalar(1, QStringLiteral("select count(*) from information_schema.processlist where id = %1").arg(id)),
             QStringLiteral("1"));
    QVERIFY(mysql_query(backEnd.back().get(), "DO 1") == 0);
    // On the first server the stranded session ends with its idle timeout,
    // and what it held is rolled back.
    QTRY_COMPARE_WITH_TIMEOUT(
        servers.scalar(0, QStringLiteral("select count(*) from information_schema.processlist where id = %1").arg(id)),
        QStringLiteral("0"), 15000);
    QCOMPARE(servers.scalar(0, QStringLiteral("select count(*) from channel")), QStringLiteral("0"));
}

QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
