// The shared SQL connection against the test server: parameter lines, opening
// on first use, reconnecting after the server dropped the connection, failed
// opens, quoting and transactions.
#include "platform/ClientDataSet.h"
#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/TestDb.h"

#include <QtTest>

#include <memory>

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

}  // namespace

class TestConnection : public QObject {
    Q_OBJECT

private slots:
    void paramListSetsByName();
    void opensOnFirstUseAndStaysOpen();
    void reconnectsAfterServerDroppedIt();
    void noReconnectInsideTransaction();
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

QTEST_GUILESS_MAIN(TestConnection)
#include "tst_connection.moc"
