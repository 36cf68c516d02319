// Writing a dataset's changes when others write the same table: a new row
// whose place another writer has taken, also one that is still committing,
// and a lost COMMIT decided by what the row stands for rather than by every
// column that others may have changed since.
#include "platform/ClientDataSet.h"
#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/TestDb.h"

#include <QDeadlineTimer>
#include <mysql.h>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

const char* const kRows =
    "insert into record (recordid, type, chanid, starttime, startdate, title) values"
    " (1, 1, 1001, '20:00:00', '2026-12-15', 'News'),"
    " (2, 3, 1002, '21:00:00', '2026-12-15', 'Film')";

const char* const kState = "select recordid, type, chanid, title, `rank` from record order by recordid";

// Makes the row whose recordid is id current.
bool locate(TSQLClientDataSet& ds, qint64 id)
{
    for (ds.First(); !ds.Eof(); ds.Next())
        if (ds.FieldByName(QStringLiteral("recordid")).AsLargeInt() == id)
            return true;
    return false;
}

// A new rule for channel 1001 at 2026-12-15 21:30, not yet applied.
void appendRule(TSQLClientDataSet& ds, int id, const char* title = "Late news")
{
    ds.Append();
    ds.FieldByName(QStringLiteral("recordid")).SetAsInteger(id);
    ds.FieldByName(QStringLiteral("type")).SetAsInteger(1);
    ds.FieldByName(QStringLiteral("chanid")).SetAsInteger(1001);
    ds.FieldByName(QStringLiteral("startdate")).SetValue(FieldValue::Of("2026-12-15"));
    ds.FieldByName(QStringLiteral("starttime")).SetValue(FieldValue::Of("21:30:00"));
    ds.FieldByName(QStringLiteral("title")).SetAsString(QString::fromLatin1(title));
}

std::unique_ptr<TSQLClientDataSet> ruleDataSet(DataFixture& fx)
{
    auto ds = fx.open(QStringLiteral("record"));
    ds->SetUniqueFields({"chanid", "startdate", "starttime"});
    ds->SetIdentityFields({"chanid", "startdate", "starttime", "title"});
    return ds;
}

// A root session of its own that runs statements, from the calling thread or
// from a watcher thread once a statement of the program is seen waiting.
class OtherWriter {
public:
    explicit OtherWriter(const QString& database) : database_(database.toUtf8()) {}
    OtherWriter(const OtherWriter&) = delete;
    OtherWriter& operator=(const OtherWriter&) = delete;
    ~OtherWriter()
    {
        if (watcher_.joinable())
            watcher_.join();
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
    // Once the program's statement that begins with head waits for a lock,
    // runs then; on a timeout it runs then all the same, so nothing is left waiting.
    void whenWaiting(const QByteArray& head, const QByteArray& then)
    {
        watcher_ = std::thread([this, head, then] {
            const QByteArray find = "SELECT COUNT(*) FROM information_schema.processlist WHERE DB = '" + database_
                + "' AND USER <> 'root' AND INFO LIKE '" + head + "%'";
            const QDeadlineTimer deadline(20000);
            while (!seen_ && !deadline.hasExpired()) {
                if (mysql_real_query(mysql_, find.constData(), static_cast<unsigned long>(find.size())) != 0)
                    break;
                if (MYSQL_RES* res = mysql_store_result(mysql_)) {
                    if (MYSQL_ROW row = mysql_fetch_row(res))
                        seen_ = QByteArray(row[0]) != "0";
                    mysql_free_result(res);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            run(then);
        });
    }
    bool seenWaiting()
    {
        if (watcher_.joinable())
            watcher_.join();
        return seen_;
    }
    const QByteArray& error() const { return error_; }

private:
    bool fail(const char* what)
    {
        error_ = QByteArray(what) + ": " + mysql_error(mysql_);
        return false;
    }
    QByteArray database_;
    MYSQL* mysql_ = nullptr;
    std::thread watcher_;
    std::atomic<bool> seen_{false};
    QByteArray error_;
};

}  // namespace

class TestResolver : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SKIP_WITHOUT_SERVER(); }
    void newRowWhosePlaceIsTaken();
    void newRowWhilePlaceIsBeingTaken();
    void lostCommitDecidedByIdentity_data();
    void lostCommitDecidedByIdentity();
};

// The table holds a row with the new row's unique values by the time of the
// INSERT: nothing is written, and the refusal is a conflict, not a server error.
void TestResolver::newRowWhosePlaceIsTaken()
{
    DataFixture fx(QStringLiteral("taken"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRows)));
    auto ds = ruleDataSet(fx);
    appendRule(*ds, 9);
    QVERIFY(fx.db.exec(QStringLiteral("insert into record (recordid, type, chanid, starttime, startdate, title) "
                                      "values (5, 2, 1001, '21:30:00', '2026-12-15', 'Other')")));
    QCOMPARE(ds->ApplyUpdates(0), 1);
    QCOMPARE(ds->LastApplyErrors().size(), size_t(1));
    QVERIFY(ds->LastApplyErrors().front().conflict);
    QVERIFY(!ds->InDoubt());
    QCOMPARE(ds->ChangeCount(), 1);
    QCOMPARE(fx.db.scalar(QStringLiteral("select group_concat(recordid order by recordid) from record")),
             QStringLiteral("1,2,5"));

    // Another time on the same channel and day is another place.
    ds->CancelUpdates();
    appendRule(*ds, 9);
    ds->FieldByName(QStringLiteral("starttime")).SetValue(FieldValue::Of("21:30:01"));
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.scalar(QStringLiteral("select group_concat(recordid order by recordid) from record")),
             QStringLiteral("1,2,5,9"));
}

// Another writer has inserted the row but not committed yet: the check waits
// for it instead of reading past it, and then refuses; one row results.
void TestResolver::newRowWhilePlaceIsBeingTaken()
{
    DataFixture fx(QStringLiteral("taking"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRows)));
    auto ds = ruleDataSet(fx);
    appendRule(*ds, 9);

    OtherWriter other(fx.db.name());
    QVERIFY2(other.connect(), other.error().constData());
    QVERIFY2(other.run("START TRANSACTION"), other.error().constData());
    QVERIFY2(other.run("insert into record (recordid, type, chanid, starttime, startdate, title) "
                       "values (5, 2, 1001, '21:30:00', '2026-12-15', 'Other')"),
             other.error().constData());
    other.whenWaiting("SELECT `recordid` FROM `record` WHERE ", "COMMIT");
    const int errors = ds->ApplyUpdates(0);
    QVERIFY2(other.seenWaiting(), "the check did not wait for the other writer");
    QCOMPARE(errors, 1);
    QVERIFY(ds->LastApplyErrors().front().conflict);
    QCOMPARE(fx.db.scalar(QStringLiteral("select group_concat(recordid order by recordid) from record")),
             QStringLiteral("1,2,5"));
}

// The answer to COMMIT is lost, then another client changes the row before
// the next apply looks it up.
void TestResolver::lostCommitDecidedByIdentity_data()
{
    QTest::addColumn<QString>("change");  // insert, update, delete
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("other");   // what the other client does meanwhile
    QTest::addColumn<int>("lookup");      // TResolver::Lookup
    QTest::addColumn<int>("errors");      // of the apply after the lookup
    QTest::addColumn<QList<QStringList>>("state");

    using F = TSQLConnection::Fault;
    using LK = TResolver::Lookup;
    const int lose = int(F::LoseAnswer), drop = int(F::DropBefore);
    const QStringList r1{"1", "1", "1001", "News", "0"};
    const QStringList r2{"2", "3", "1002", "Film", "0"};
    QTest::newRow("insert landed, rank changed")
        << "insert" << lose << "update record set `rank` = 7 where recordid = 9" << int(LK::Landed) << 0
        << QList<QStringList>{r1, r2, {"9", "1", "1001", "Late news", "7"}};
    QTest::newRow("insert landed, type changed")
        << "insert" << lose << "update record set type = 4 where recordid = 9" << int(LK::Landed) << 0
        << QList<QStringList>{r1, r2, {"9", "4", "1001", "Late news", "0"}};
    QTest::newRow("insert landed, moved to another channel")
        << "insert" << lose << "update record set chanid = 1003 where recordid = 9" << int(LK::Refused) << 1
        << QList<QStringList>{r1, r2, {"9", "1", "1003", "Late news", "0"}};
    QTest::newRow("insert not landed, its identifier taken by another row")
        << "insert" << drop
        << "insert into record (recordid, type, chanid, title) values (9, 2, 1003, 'Other')" << int(LK::Refused) << 1
        << QList<QStringList>{r1, r2, {"9", "2", "1003", "Other", "0"}};
    QTest::newRow("update landed, rank changed")
        << "update" << lose << "update record set `rank` = 7 where recordid = 2" << int(LK::Landed) << 0
        << QList<QStringList>{r1, {"2", "2", "1002", "Film", "7"}};
    QTest::newRow("update landed, made another type")
        << "update" << lose << "update record set type = 4 where recordid = 2" << int(LK::Refused) << 1
        << QList<QStringList>{r1, {"2", "4", "1002", "Film", "0"}};
    QTest::newRow("update not landed, rank changed")
        << "update" << drop << "update record set `rank` = 7 where recordid = 2" << int(LK::NotLanded) << 1
        << QList<QStringList>{r1, {"2", "3", "1002", "Film", "7"}};
    QTest::newRow("update landed, row deleted")
        << "update" << lose << "delete from record where recordid = 2" << int(LK::Refused) << 1
        << QList<QStringList>{r1};
    QTest::newRow("delete not landed, rank changed")
        << "delete" << drop << "update record set `rank` = 7 where recordid = 2" << int(LK::Refused) << 1
        << QList<QStringList>{r1, {"2", "3", "1002", "Film", "7"}};
}

void TestResolver::lostCommitDecidedByIdentity()
{
    QFETCH(QString, change);
    QFETCH(int, fault);
    QFETCH(QString, other);
    QFETCH(int, lookup);
    QFETCH(int, errors);
    QFETCH(QList<QStringList>, state);

    DataFixture fx(QStringLiteral("identity"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRows)));
    auto ds = ruleDataSet(fx);
    if (change == u"insert") {
        appendRule(*ds, 9);
    } else {
        QVERIFY(locate(*ds, 2));
        if (change == u"update") {
            ds->Edit();
            ds->FieldByName(QStringLiteral("type")).SetAsInteger(2);
        } else {
            ds->Delete();
        }
    }
    FaultOnce atCommit{TSQLConnection::Fault(fault), "COMMIT"};
    fx.conn.SetFaultHook(std::ref(atCommit));
    QCOMPARE(ds->ApplyUpdates(0), 1);
    QVERIFY(ds->InDoubt());
    QVERIFY(fx.db.exec(other));

    QCOMPARE(int(ds->ResolveInDoubt()), lookup);
    QVERIFY(!ds->InDoubt());
    if (lookup == int(TResolver::Lookup::Refused))
        QVERIFY(ds->LastApplyErrors().front().conflict);
    // Whatever the lookup decided, writing the log (if any is left) never
    // adds a second row nor overwrites what the other client did.
    QCOMPARE(ds->ApplyUpdates(0), errors);
    QCOMPARE(fx.db.rows(QString::fromLatin1(kState)), state);
    if (lookup == int(TResolver::Lookup::Landed) && change != u"delete") {
        // The rows held are the table's as stored now: a further change finds its row.
        QVERIFY(locate(*ds, change == u"insert" ? 9 : 2));
        ds->Edit();
        ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Edited"));
        QCOMPARE(ds->ApplyUpdates(0), 0);
    }
}

QTEST_MAIN(TestResolver)
#include "tst_resolver.moc"
