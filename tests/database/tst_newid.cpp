// New row identifiers from the database module: one above the column's
// highest value and above the last one handed out for that column name.
//
// The memory of handed-out identifiers lives for the whole process and is
// keyed by the column name alone, so every test function below uses column
// names of its own, and the functions that walk a sequence do so in order.
#include "database/Sql.h"
#include "platform/ClientDataSet.h"
#include "platform/Exceptions.h"
#include "support/AppFixture.h"
#include "support/TestDb.h"

#include <QtTest>

#include <limits>
#include <memory>
#include <optional>

namespace {

// The message of a call that fails, or "" when it succeeds; the result in id.
QString Call(const char* table, const char* column, int* id)
{
    try {
        *id = SQLModule->GetNewID(table, column);
        return QString();
    } catch (const Exception& e) {
        return e.Message();
    }
}

}  // namespace

class TestNewId : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void followsTableAndMemory();
    void memorySharedByColumnName();
    void emptyTable();
    void noIdentifierLeft_data();
    void noIdentifierLeft();
    void failedCallHandsOutNothing();
    void serverGoneHandsOutNothing();

private:
    int newId(const char* table, const char* column) { return SQLModule->GetNewID(table, column); }
    std::optional<TestDb> db_;
    std::unique_ptr<ScopedHome> home_;
    std::unique_ptr<ModuleScope> module_;
};

void TestNewId::initTestCase()
{
    SKIP_WITHOUT_SERVER();
    db_.emplace(TestDb::create(QStringLiteral("newid")));
    QVERIFY(db_->isValid());
    home_ = std::make_unique<ScopedHome>(db_->name());
    module_ = std::make_unique<ModuleScope>();
    QVERIFY(SQLModule);
}

void TestNewId::cleanupTestCase()
{
    module_.reset();
    home_.reset();
    db_.reset();
}

void TestNewId::followsTableAndMemory()
{
    TestDb& db = *db_;
    QVERIFY(db.exec(QStringLiteral("CREATE TABLE seqtab (seqid INT NOT NULL PRIMARY KEY, note VARCHAR(10))")));
    QVERIFY(db.exec(QStringLiteral("INSERT INTO seqtab VALUES (3, 'a'), (41, 'b'), (17, 'c')")));
    const qint64 mark = generalLogMark();

    QCOMPARE(newId("seqtab", "seqid"), 42);
    // The scratch dataset stays open on the result until the next call.
    QVERIFY(SQLModule->SearchDataSet->Active());
    QCOMPARE(SQLModule->SearchDataSet->RecordCount(), 1);

    // 42 was never written: the next one is 43 all the same.
    QCOMPARE(newId("seqtab", "seqid"), 43);

    QVERIFY(db.exec(QStringLiteral("INSERT INTO seqtab VALUES (43, 'd')")));
    QCOMPARE(newId("seqtab", "seqid"), 44);

    // Another client wrote rows far beyond the memory: the table leads.
    QVERIFY(db.exec(QStringLiteral("INSERT INTO seqtab VALUES (99, 'e'), (100, 'f')")));
    QCOMPARE(newId("seqtab", "seqid"), 101);

    // Every call asks the database, with the statement as composed.
    const QString statement = QStringLiteral("SELECT MAX(seqid) FROM seqtab");
    QCOMPARE(queriesSince(mark, db.connectionId()), QStringList(4, statement));
    // Nothing is written for an identifier.
    QCOMPARE(db.rows(QStringLiteral("SELECT seqid FROM seqtab ORDER BY seqid")),
             (QList<QStringList>{{"3"}, {"17"}, {"41"}, {"43"}, {"99"}, {"100"}}));
}

void TestNewId::memorySharedByColumnName()
{
    TestDb& db = *db_;
    QVERIFY(db.exec(QStringLiteral("CREATE TABLE shared_a (sid INT NOT NULL PRIMARY KEY); INSERT INTO shared_a VALUES (499);"
                                   "CREATE TABLE shared_b (sid INT NOT NULL PRIMARY KEY); INSERT INTO shared_b VALUES (7)")));
    QCOMPARE(newId("shared_a", "sid"), 500);
    // The table is not part of the memory's key.
    QCOMPARE(newId("shared_b", "sid"), 501);
    // The same column named in other letters has an entry of its own.
    QCOMPARE(newId("shared_b", "SID"), 8);
    QCOMPARE(newId("shared_b", "SID"), 9);
    QCOMPARE(newId("shared_a", "sid"), 502);
    QCOMPARE(newId("shared_b", "Sid"), 8);
}

void TestNewId::emptyTable()
{
    TestDb& db = *db_;
    QVERIFY(db.exec(QStringLiteral("CREATE TABLE empty_t (eid INT NOT NULL PRIMARY KEY)")));
    QCOMPARE(newId("empty_t", "eid"), 1);
    // Still empty, 1 remembered.
    QCOMPARE(newId("empty_t", "eid"), 2);

    // Emptied after identifiers were handed out: the memory leads.
    QVERIFY(db.exec(QStringLiteral("CREATE TABLE emptied_t (xid INT NOT NULL PRIMARY KEY); INSERT INTO emptied_t VALUES (10)")));
    QCOMPARE(newId("emptied_t", "xid"), 11);
    QVERIFY(db.exec(QStringLiteral("DELETE FROM emptied_t")));
    QCOMPARE(newId("emptied_t", "xid"), 12);
}

void TestNewId::noIdentifierLeft_data()
{
    QTest::addColumn<QString>("columnType");
    QTest::addColumn<QString>("highest");
    QTest::addColumn<QList<int>>("results");  // of successive calls; 0: no identifier left
    QTest::addColumn<int>("afterLowering");   // with the highest value lowered to 5; 0: none left

    const int max = std::numeric_limits<int>::max();
    using L = QList<int>;
    QTest::newRow("INT one below the limit") << "INT" << "2147483646" << L{max, 0, 0} << 0;
    QTest::newRow("INT at the limit") << "INT" << "2147483647" << L{0, 0} << 6;
    QTest::newRow("INT UNSIGNED at the limit") << "INT UNSIGNED" << "2147483647" << L{0} << 6;
    QTest::newRow("INT UNSIGNED beyond 32-bit signed") << "INT UNSIGNED" << "3000000000" << L{0} << 6;
    QTest::newRow("BIGINT beyond 32 bits") << "BIGINT" << "5000000000" << L{0} << 6;
    QTest::newRow("BIGINT below 32 bits") << "BIGINT" << "-5000000000" << L{0} << 6;
    QTest::newRow("BIGINT at its maximum") << "BIGINT" << "9223372036854775807" << L{0} << 6;
    QTest::newRow("BIGINT UNSIGNED at its maximum") << "BIGINT UNSIGNED" << "18446744073709551615" << L{0} << 6;
    QTest::newRow("negative highest value") << "INT" << "-10" << L{-9, -8} << 6;
}

void TestNewId::noIdentifierLeft()
{
    QFETCH(QString, columnType);
    QFETCH(QString, highest);
    QFETCH(QList<int>, results);
    QFETCH(int, afterLowering);

    // A column name of its own for each row.
    static int row = 0;
    const QByteArray column = "lim" + QByteArray::number(++row);
    const QByteArray table = "lim_t" + QByteArray::number(row);
    TestDb& db = *db_;
    QVERIFY(db.exec(QStringLiteral("CREATE TABLE %1 (%2 %3 NOT NULL PRIMARY KEY); INSERT INTO %1 VALUES (%4)")
                        .arg(QString::fromLatin1(table), QString::fromLatin1(column), columnType, highest)));

    const QString noneLeft = QStringLiteral("No new identifier is left for the column ") + QString::fromLatin1(column);
    for (int expected : results) {
        int id = 0;
        const QString error = Call(table.constData(), column.constData(), &id);
        if (expected == 0) {
            QCOMPARE(error, noneLeft);
        } else {
            QCOMPARE(error, QString());
            QCOMPARE(id, expected);
        }
    }

    // A call that found no identifier left remembered nothing.
    QVERIFY(db.exec(QStringLiteral("DELETE FROM %1; INSERT INTO %1 VALUES (5)").arg(QString::fromLatin1(table))));
    int id = 0;
    const QString error = Call(table.constData(), column.constData(), &id);
    if (afterLowering == 0) {
        QCOMPARE(error, noneLeft);
    } else {
        QCOMPARE(error, QString());
        QCOMPARE(id, afterLowering);
    }
}

void TestNewId::failedCallHandsOutNothing()
{
    TestDb& db = *db_;
    QVERIFY(db.exec(QStringLiteral("CREATE TABLE fail_t (fid INT NOT NULL PRIMARY KEY); INSERT INTO fail_t VALUES (20);"
                                   "CREATE TABLE fail_text (fid VARCHAR(10) NOT NULL); INSERT INTO fail_text VALUES ('x')")));
    QCOMPARE(newId("fail_t", "fid"), 21);

    // Errors reach the caller unchanged and leave the memory as it was.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, newId("no_such_table", "fid"));
    QCOMPARE(newId("fail_t", "fid"), 22);
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, newId("fail_t", "no_such_column"));
    QVERIFY_THROWS_EXCEPTION(EConvertError, newId("fail_text", "fid"));
    QCOMPARE(newId("fail_t", "fid"), 23);

    int id = 0;
    QVERIFY(Call("no_such_table", "fid", &id).contains(u"doesn't exist"));
}

void TestNewId::serverGoneHandsOutNothing()
{
    TestDb& db = *db_;
    QVERIFY(db.exec(QStringLiteral("CREATE TABLE gone_t (gid INT NOT NULL PRIMARY KEY); INSERT INTO gone_t VALUES (60)")));
    QCOMPARE(newId("gone_t", "gid"), 61);

    QVERIFY(serverCtl("stop"));
    int id = 0;
    const QString error = Call("gone_t", "gid", &id);
    const bool started = serverCtl("start");
    QVERIFY(started);
    QVERIFY2(!error.isEmpty(), "the call succeeded without a server");
    QCOMPARE(id, 0);

    // The connection opens again; the memory still holds 61.
    QCOMPARE(newId("gone_t", "gid"), 62);
}

QTEST_GUILESS_MAIN(TestNewId)
#include "tst_newid.moc"
