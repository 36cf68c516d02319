// Writing a dataset's changes when others write the same table: a new row
// whose place another writer has taken, also one that is still committing,
// two writers checking one place at once whatever the server's default
// isolation, a deadlock between them, and a lost COMMIT decided by what the
// row stands for rather than by every column that others may have changed
// since.
#include "platform/ClientDataSet.h"
#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/GlobalVariable.h"
#include "support/RacingWriter.h"
#include "support/TestDb.h"

#include <QDeadlineTimer>
#include <mysql.h>
#include <mysqld_error.h>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Sets the time of the rule that appendRule made, and its channel.
void moveRule(TSQLClientDataSet& ds, int chanid, const char* starttime)
{
    ds.FieldByName(QStringLiteral("chanid")).SetAsInteger(chanid);
    ds.FieldByName(QStringLiteral("starttime")).SetValue(FieldValue::Of(starttime));
}

// recordid, chanid and starttime of every rule, "1 1001 20:00:00, 2 ...".
const char* const kPlaces = "select group_concat(concat_ws(' ', recordid, chanid, starttime) order by recordid"
                            " separator ', ') from record";

// A root session that runs statements, from the calling thread or from a
// watcher thread once a statement of the program is seen waiting.
class OtherWriter : public RootSession {
public:
    using RootSession::RootSession;
    ~OtherWriter()
    {
        if (watcher_.joinable())
            watcher_.join();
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

private:
    std::thread watcher_;
    std::atomic<bool> seen_{false};
};

}  // namespace

class TestResolver : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SKIP_WITHOUT_SERVER(); }
    void newRowWhosePlaceIsTaken();
    void newRowWhilePlaceIsBeingTaken();
    void lockWaitTimeoutKeepsTheChange();
    void twoWritersCheckingAtOnce_data();
    void twoWritersCheckingAtOnce();
    void deadlockBetweenWriters_data();
    void deadlockBetweenWriters();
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

// A lock that another writer holds for longer than the server's lock wait is
// no refusal of the change: the apply raises, the change stays to be
// written, and once the lock is gone it is written.
// Fault shown: the lock wait was counted as a refusal, and the change dropped by its window.
void TestResolver::lockWaitTimeoutKeepsTheChange()
{
    DataFixture fx(QStringLiteral("lockwait"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRows)));
    auto ds = ruleDataSet(fx);
    fx.conn.ExecuteDirect("SET SESSION innodb_lock_wait_timeout = 1");
    appendRule(*ds, 9);

    OtherWriter other(fx.db.name());
    QVERIFY2(other.connect(), other.error().constData());
    QVERIFY2(other.run("START TRANSACTION"), other.error().constData());
    QVERIFY2(other.run("select * from record for update"), other.error().constData());
    unsigned int code = 0;
    try {
        ds->ApplyUpdates(0);
    } catch (const EDatabaseError& e) {
        code = e.Code();
    }
    QCOMPARE(code, unsigned(ER_LOCK_WAIT_TIMEOUT));
    QCOMPARE(ds->ChangeCount(), 1);
    QVERIFY(!ds->InDoubt());
    QVERIFY(!fx.conn.InTransaction());
    QVERIFY2(other.run("ROLLBACK"), other.error().constData());

    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.scalar(QStringLiteral("select group_concat(recordid order by recordid) from record")),
             QStringLiteral("1,2,9"));
}

// Both writers have found the place free before either inserts, the other
// one holding its check's lock on the place: one rule results, whatever
// isolation the server gives new sessions by default.
// Fault shown: under READ COMMITTED the program's check locked no gap, so both rules were written.
void TestResolver::twoWritersCheckingAtOnce_data()
{
    QTest::addColumn<QString>("isolation");
    QTest::newRow("server default READ COMMITTED") << QStringLiteral("'READ-COMMITTED'");
    QTest::newRow("server default READ UNCOMMITTED") << QStringLiteral("'READ-UNCOMMITTED'");
}

void TestResolver::twoWritersCheckingAtOnce()
{
    QFETCH(QString, isolation);
    DataFixture fx(QStringLiteral("checking"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRows)));

    RacingWriter other(fx.db.name());
    std::unique_ptr<TSQLClientDataSet> ds;
    {
        // Sessions take the default when they connect; both are open when it is set back.
        GlobalVariable iso(fx.db, QStringLiteral("tx_isolation"), isolation);
        QVERIFY(iso.isSet());
        ds = ruleDataSet(fx);
        QVERIFY2(other.connect(), other.error().constData());
    }
    appendRule(*ds, 9);
    QVERIFY2(other.begin(1001, "21:30:00"), other.error().constData());
    other.race(fx.connectionId(), "5, 2, 1001, '21:30:00', '2026-12-15', 'Other'");
    fx.conn.SetFaultHook(ReleaseAtInsert(other));
    const int errors = ds->ApplyUpdates(0);
    fx.conn.SetFaultHook({});
    const unsigned int otherError = other.insertError();
    QVERIFY2(other.sawProgramWaiting(), "the program's INSERT did not wait for the other writer's check");

    const QString showing = fx.db.scalar(QStringLiteral(
        "select group_concat(recordid order by recordid) from record"
        " where chanid = 1001 and starttime = '21:30:00' and startdate = '2026-12-15'"));
    if (errors == 0) {
        // The server broke the deadlock by rolling the other writer back.
        QCOMPARE(showing, QStringLiteral("9"));
        QCOMPARE(otherError, unsigned(ER_LOCK_DEADLOCK));
    } else {
        // The program was rolled back, ran again and found the other rule.
        QCOMPARE(showing, QStringLiteral("5"));
        QCOMPARE(otherError, 0u);
        QCOMPARE(errors, 1);
        QVERIFY(ds->LastApplyErrors().front().conflict);
        QCOMPARE(ds->ChangeCount(), 1);
    }
}

// The other writer holds the gap with its check and inserts while the
// program's INSERT waits for it, which closes a cycle; the other writer has
// changed more rows, so the server rolls the program back, and the program
// runs again once the other has committed.
// Fault shown: the deadlock was counted as a refusal of the rule ("Deadlock found ...").
void TestResolver::deadlockBetweenWriters_data()
{
    QTest::addColumn<int>("chanid");       // the program's rule
    QTest::addColumn<QByteArray>("starttime");
    QTest::addColumn<int>("otherChanid");  // the other writer's
    QTest::addColumn<QByteArray>("otherTime");
    QTest::addColumn<int>("errors");
    QTest::addColumn<QString>("places");

    QTest::newRow("same showing: the rerun finds the other rule")
        << 1001 << QByteArray("21:30:00") << 1001 << QByteArray("21:30:00") << 1
        << "1 1001 20:00:00, 2 1002 21:00:00, 5 1001 21:30:00";
    // No rule lies between (1004, 23:30) and (1005, 20:15) in the index on
    // (chanid, starttime): both checks lock the same gap.
    QTest::newRow("other showings in one gap: both written")
        << 1004 << QByteArray("23:30:00") << 1005 << QByteArray("20:15:00") << 0
        << "1 1001 20:00:00, 2 1002 21:00:00, 5 1005 20:15:00, 9 1004 23:30:00";
}

void TestResolver::deadlockBetweenWriters()
{
    QFETCH(int, chanid);
    QFETCH(QByteArray, starttime);
    QFETCH(int, otherChanid);
    QFETCH(QByteArray, otherTime);
    QFETCH(int, errors);
    QFETCH(QString, places);

    DataFixture fx(QStringLiteral("deadlock"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRows)));
    auto ds = ruleDataSet(fx);
    appendRule(*ds, 9);
    moveRule(*ds, chanid, starttime.constData());

    RacingWriter other(fx.db.name());
    QVERIFY2(other.connect(), other.error().constData());
    QVERIFY2(other.begin(otherChanid, otherTime.constData(), "UPDATE settings SET hostname = 'writer-b'"),
             other.error().constData());
    other.race(fx.connectionId(), "5, 2, " + QByteArray::number(otherChanid) + ", '" + otherTime
                                      + "', '2026-12-15', 'Other'");
    fx.conn.SetFaultHook(ReleaseAtInsert(other));
    const int applied = ds->ApplyUpdates(0);
    fx.conn.SetFaultHook({});
    QCOMPARE(other.insertError(), 0u);  // the program, not the other writer, was rolled back
    QVERIFY2(other.sawProgramWaiting(), "the program's INSERT did not wait for the other writer's check");

    QStringList messages;
    for (const ApplyError& e : ds->LastApplyErrors())
        messages << e.message;
    QVERIFY2(applied == errors, qPrintable(messages.join(u"; ")));
    if (errors > 0) {
        QVERIFY2(ds->LastApplyErrors().front().conflict, qPrintable(messages.join(u"; ")));
        QCOMPARE(ds->ChangeCount(), 1);
    }
    QCOMPARE(fx.db.scalar(QString::fromLatin1(kPlaces)), places);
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
    // The title compares as its column's collation does (utf8mb4_general_ci:
    // case-blind, trailing blanks padded away), as the table itself would.
    // Fault shown: a title only recased or padded by another client was taken for another rule.
    QTest::newRow("insert landed, title recased")
        << "insert" << lose << "update record set title = 'LATE NEWS' where recordid = 9" << int(LK::Landed) << 0
        << QList<QStringList>{r1, r2, {"9", "1", "1001", "LATE NEWS", "0"}};
    QTest::newRow("insert landed, title given trailing blanks")
        << "insert" << lose << "update record set title = 'Late news  ' where recordid = 9" << int(LK::Landed) << 0
        << QList<QStringList>{r1, r2, {"9", "1", "1001", "Late news  ", "0"}};
    QTest::newRow("insert landed, retitled")
        << "insert" << lose << "update record set title = 'Late news 2' where recordid = 9" << int(LK::Refused) << 1
        << QList<QStringList>{r1, r2, {"9", "1", "1001", "Late news 2", "0"}};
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
