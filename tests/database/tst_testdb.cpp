// The test fixtures themselves: scratch database, accounts, statement log,
// server control and the scratch HOME, against the server of scripts/test.
#include "support/TestDb.h"

#include <QFile>
#include <QtTest>

#include <mysql.h>

namespace {

// A plain client connection the way the program makes one: host only, port
// and socket from the client library's defaults (MYSQL_TCP_PORT, MYSQL_UNIX_PORT).
struct Client {
    // mysql_init with nullptr allocates a new handle; the destructor closes it.
    MYSQL* mysql = mysql_init(nullptr);
    ~Client() { mysql_close(mysql); }
    bool connect(const QByteArray& host, const QByteArray& user, const QByteArray& password,
                 const QByteArray& db)
    {
        // The utf8mb4 character set is set before connecting, so four-byte and accented text in
        // statements reaches the server intact.
        mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        // Port 0 and a null socket leave both to the client library's defaults; the library
        // connects to "localhost" through the socket and to an IP through TCP. The result is true
        // only when the connect returns a handle.
        return mysql_real_connect(mysql, host.constData(), user.constData(), password.constData(),
                                  db.constData(), 0, nullptr, 0)
            != nullptr;
    }
    // The client library's text for the last error, used as the failure message.
    QByteArray error() const { return mysql_error(mysql); }
};

}  // namespace

class TestTestDb : public QObject {
    Q_OBJECT

private slots:
    // Skipping in initTestCase skips every slot, since each one needs the server.
    void initTestCase() { SKIP_WITHOUT_SERVER(); }

    void schemaLoaded()
    {
        TestDb db = TestDb::create(QStringLiteral("schema"));
        QVERIFY(db.isValid());
        QVERIFY(db.name().startsWith(u"t_schema_"));
        // A new database already carries the schema, including this settings row.
        QCOMPARE(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")),
                 QStringLiteral("no"));
        QCOMPARE(db.rows(QStringLiteral("SELECT table_name FROM information_schema.tables "
                                        "WHERE table_schema = DATABASE() ORDER BY table_name")),
                 (QList<QStringList>{{"channel"}, {"credits"}, {"people"}, {"program"},
                                     {"record"}, {"settings"}}));
        // record ids are chosen by the program; type is signed.
        QVERIFY(db.exec(QStringLiteral("INSERT INTO record (recordid, type, title) VALUES (7, -3, 'x')")));
        QCOMPARE(db.affectedRows(), quint64(1));
        // Columns that the insert leaves out take their defaults: profile "Default" and startdate
        // 1970-01-01.
        QCOMPARE(db.rows(QStringLiteral("SELECT recordid, type, profile, startdate FROM record")),
                 (QList<QStringList>{{"7", "-3", "Default", "1970-01-01"}}));
    }

    void databasesAreSeparateAndDropped()
    {
        QString first;
        {
            // The same tag twice, with a blank and a '!', still yields two distinct database
            // names.
            TestDb a = TestDb::create(QStringLiteral("Odd Tag!"));
            TestDb b = TestDb::create(QStringLiteral("Odd Tag!"));
            QVERIFY(a.isValid() && b.isValid());
            QVERIFY(a.name() != b.name());
            first = a.name();
            QVERIFY(a.exec(QStringLiteral("INSERT INTO channel (chanid) VALUES (1)")));
            // A row inserted in one database is not visible in the other.
            QCOMPARE(b.scalar(QStringLiteral("SELECT COUNT(*) FROM channel")), QStringLiteral("0"));
        }
        // By now a and b have been destroyed; a third database checks in information_schema that
        // the first name no longer exists.
        TestDb c = TestDb::create(QStringLiteral("check"));
        QCOMPARE(c.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.schemata "
                                         "WHERE schema_name = ")
                          + c.quote(first)),
                 QStringLiteral("0"));
    }

    void textRoundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("umlauts") << QStringLiteral("Überraschung für Jürgen");
        QTest::newRow("quotes and backslash") << QStringLiteral("It's \"Joe\"\\n; DROP");
        QTest::newRow("four-byte") << QStringLiteral("Sterne \U0001F31F");
        QTest::newRow("empty") << QStringLiteral("");
        // A null QString must come back null and an empty one empty; the last check in
        // textRoundTrip tells the two apart.
        QTest::newRow("null") << QString();
    }

    void textRoundTrip()
    {
        QFETCH(QString, text);
        TestDb db = TestDb::create(QStringLiteral("text"));
        // The value goes in through db.quote, which has to cope with quotes, a backslash and
        // four-byte characters.
        QVERIFY(db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title) "
                                       "VALUES (1, '2024-03-01 20:15:00', '2024-03-01 21:00:00', %1)")
                            .arg(db.quote(text))));
        const QList<QStringList> rows = db.rows(QStringLiteral("SELECT title FROM program"));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows[0][0], text);
        QCOMPARE(rows[0][0].isNull(), text.isNull());
    }

    void accounts_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("canWrite");
        // Account names come from the environment; accounts() fails on an empty user.
        const QByteArray user = qgetenv("ZELVIK_TEST_USER");
        const QByteArray password = qgetenv("ZELVIK_TEST_PASSWORD");
        const QByteArray ro = qgetenv("ZELVIK_TEST_READONLY_USER");
        const QByteArray roPassword = qgetenv("ZELVIK_TEST_READONLY_PASSWORD");
        const QByteArray nopass = qgetenv("ZELVIK_TEST_NOPASS_USER");
        QTest::newRow("user over TCP") << QByteArray("127.0.0.1") << user << password << true;
        // "localhost" makes the client library use the socket instead of TCP.
        QTest::newRow("user over socket") << QByteArray("localhost") << user << password << true;
        QTest::newRow("no password") << QByteArray("127.0.0.1") << nopass << QByteArray() << true;
        QTest::newRow("read only") << QByteArray("127.0.0.1") << ro << roPassword << false;
    }

    void accounts()
    {
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(bool, canWrite);
        QVERIFY(!user.isEmpty());
        TestDb db = TestDb::create(QStringLiteral("accounts"));
        Client client;
        QVERIFY2(client.connect(host, user, password, db.name().toUtf8()), client.error());
        // The result is stored and freed before the next query, because the MySQL client rejects a
        // new query while a result is still pending.
        QCOMPARE(mysql_query(client.mysql, "SELECT COUNT(*) FROM settings"), 0);
        mysql_free_result(mysql_store_result(client.mysql));
        // The update has to succeed exactly when the row allows writing; the read-only account
        // must be refused.
        QCOMPARE(mysql_query(client.mysql, "UPDATE settings SET data='yes' WHERE value='RecordChanged'") == 0,
                 canWrite);
    }

    void wrongPasswordRefused()
    {
        TestDb db = TestDb::create(QStringLiteral("refused"));
        Client client;
        QVERIFY(!client.connect("127.0.0.1", qgetenv("ZELVIK_TEST_USER"), "Secret", db.name().toUtf8()));
        // Error 1045 tells a rejected login apart from an unreachable server.
        QCOMPARE(mysql_errno(client.mysql), 1045u);  // access denied
    }

    void generalLogShowsOtherConnections()
    {
        TestDb db = TestDb::create(QStringLiteral("log"));
        const qint64 mark = generalLogMark();
        QVERIFY(db.exec(QStringLiteral("SELECT 'fixture statement'")));
        Client client;
        QVERIFY2(client.connect("127.0.0.1", qgetenv("ZELVIK_TEST_USER"),
                                qgetenv("ZELVIK_TEST_PASSWORD"), db.name().toUtf8()),
                 client.error());
        QCOMPARE(mysql_query(client.mysql, "UPDATE settings\nSET data='yes' WHERE value='Grüße'"), 0);

        // With a connection id, queriesSince leaves out that connection's statements, so only the
        // client's UPDATE remains, with its newline and umlauts kept.
        QCOMPARE(queriesSince(mark, db.connectionId()),
                 QStringList{QStringLiteral("UPDATE settings\nSET data='yes' WHERE value='Grüße'")});
        // Without an id, the fixture's own statements are listed too.
        QVERIFY(queriesSince(mark).contains(QStringLiteral("SELECT 'fixture statement'")));
        bool connected = false;
        // The client's login appears as a Connect entry whose argument begins with the user name
        // and '@'.
        for (const LogEntry& e : generalLogSince(mark))
            connected |= e.command == u"Connect" && e.argument.startsWith(qEnvironmentVariable("ZELVIK_TEST_USER") + u'@');
        QVERIFY(connected);
        // A mark taken just now has no statements after it.
        QVERIFY(queriesSince(generalLogMark()).isEmpty());
    }

    void serverRestart()
    {
        TestDb db = TestDb::create(QStringLiteral("restart"));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO channel (chanid, name) VALUES (3, 'Drei')")));
        QVERIFY(serverCtl("stop"));
        Client down;
        // An empty database name connects without a default database.
        QVERIFY(!down.connect("127.0.0.1", qgetenv("ZELVIK_TEST_USER"), qgetenv("ZELVIK_TEST_PASSWORD"), ""));
        QCOMPARE(mysql_errno(down.mysql), 2002u);  // cannot connect
        QVERIFY(serverCtl("start"));
        // The fixture's own connection comes back by itself, data intact.
        QCOMPARE(db.scalar(QStringLiteral("SELECT name FROM channel")), QStringLiteral("Drei"));
        const qint64 mark = generalLogMark();
        QVERIFY(db.exec(QStringLiteral("SELECT 'after restart'")));
        // After the mark only the one statement is listed.
        QCOMPARE(queriesSince(mark), QStringList{QStringLiteral("SELECT 'after restart'")});
    }

    void scopedHome()
    {
        // Kept so that the test can check HOME is restored once the fixture is gone.
        const QByteArray before = qgetenv("HOME");
        QString dir;
        {
            ScopedHome home(QStringLiteral("zelvik"));
            dir = home.path();
            // ScopedHome points HOME at its own directory, encoded the way file names are.
            QCOMPARE(qgetenv("HOME"), QFile::encodeName(dir));
            QFile f(home.configFile());
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), "DBHostName=127.0.0.1\nDBName=zelvik\nDBUserName="
                                      + qgetenv("ZELVIK_TEST_USER") + "\nDBPassword="
                                      + qgetenv("ZELVIK_TEST_PASSWORD") + "\n");
            // write replaces the whole file byte for byte, keeping the CRLF.
            QVERIFY(home.write(QByteArray("DBName=other\r\n")));
            // The file is closed and reopened so that it is read again from the start.
            f.close();
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("DBName=other\r\n"));
        }
        QCOMPARE(qgetenv("HOME"), before);
        // Leaving the scope restores HOME and removes the directory.
        QVERIFY(!QFile::exists(dir));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestTestDb)
#include "tst_testdb.moc"
