// A rule change that the database refuses: the user is told, nothing is
// written, RecordChanged is not set, and the window closes; opened again, the
// programme shows its rule as stored and a choice is written once. A new rule
// whose identifier cannot be found: told, and the window stays open.
#include "tst_writeback_fixture.h"

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace wb;

namespace {

// A second client that inserts a rule row with a given identifier in an open
// transaction, so the program's read of the highest identifier does not see
// it, and commits once the program sends its own INSERT of that identifier,
// which then fails as a duplicate key.
class RacingInsert {
public:
    RacingInsert(const QString& database, int recordid)
    {
        mysql_ = mysql_init(nullptr);
        const QByteArray socket = qgetenv("MYSQL_UNIX_PORT");
        ok_ = mysql_real_connect(mysql_, "localhost", "root", "", database.toUtf8().constData(), 0, socket.constData(), 0)
            && run("START TRANSACTION")
            && run(QByteArray("INSERT INTO record (recordid, type, chanid, title) VALUES (") + QByteArray::number(recordid)
                   + ", 1, 1005, 'other client')");
        if (ok_)
            thread_ = std::thread([this] { commitOnceInsertSent(); });
    }
    ~RacingInsert()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        mysql_close(mysql_);
    }
    bool ok() const { return ok_; }
    // Waits until the row is committed; true when that came after the
    // program's INSERT was sent.
    bool finish()
    {
        if (thread_.joinable())
            thread_.join();
        return committedAfterInsert_;
    }
    quint64 connectionId() const { return mysql_thread_id(mysql_); }
    QByteArray error() const { return mysql_error(mysql_); }

private:
    bool run(const QByteArray& sql) { return mysql_real_query(mysql_, sql.constData(), sql.size()) == 0; }

    // Once the program's INSERT has reached the server, its read of the
    // highest identifier is over: committing now makes that INSERT a
    // duplicate, whether it already waits for the row's lock or not yet.
    void commitOnceInsertSent()
    {
        for (int i = 0; i < 3000 && !stop_; ++i) {
            if (!run("SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() "
                     "AND info LIKE 'INSERT INTO `record`%'"))
                break;
            MYSQL_RES* res = mysql_store_result(mysql_);
            MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
            const bool waiting = row && row[0] && QByteArray(row[0]) != "0";
            if (res)
                mysql_free_result(res);
            if (waiting) {
                committedAfterInsert_ = run("COMMIT");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run("COMMIT");
    }

    MYSQL* mysql_ = nullptr;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    bool committedAfterInsert_ = false;
    std::thread thread_;
};

bool Has(const QStringList& statements, const QString& head)
{
    return Heads(statements).contains(head);
}

}  // namespace

class TestWritebackRefused : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SKIP_WITHOUT_SERVER(); }
    void refused_data();
    void refused();
    void getNewIdFails_data();
    void getNewIdFails();
    void twoWindowsGetDifferentIds_data();
    void twoWindowsGetDifferentIds();
};

void TestWritebackRefused::refused_data()
{
    QTest::addColumn<QList<int>>("stored");
    QTest::addColumn<int>("choice");
    QTest::addColumn<QString>("cause");  // what happens between opening and closing
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("reopen");  // the cause removed, the programme opened again and the choice made again

    using L = QList<int>;
    const QString changed("changed"), deleted("deleted"), nullColumn("null column"), duplicate("duplicate");
    const QString notNull = NotSavedText(QStringLiteral("Column 'category' cannot be null"));
    const QString duplicateText = NotSavedText(QStringLiteral("Duplicate entry '%1' for key 'PRIMARY'"));

    QTest::newRow("type change, row changed meanwhile, reopened") << L{3} << 2 << changed << ChangedText << true;
    QTest::newRow("type change, row changed meanwhile") << L{3} << 2 << changed << ChangedText << false;
    QTest::newRow("stored -3, row changed meanwhile, reopened") << L{-3} << 1 << changed << ChangedText << true;
    QTest::newRow("deletion, row changed meanwhile, reopened") << L{3} << 0 << changed << ChangedText << true;
    QTest::newRow("type change, row deleted meanwhile, reopened") << L{3} << 2 << deleted << ChangedText << true;
    QTest::newRow("deletion, row deleted meanwhile") << L{3} << 0 << deleted << ChangedText << false;
    QTest::newRow("new rule, NULL into NOT NULL") << L{} << 1 << nullColumn << notNull << false;
    QTest::newRow("new rule, duplicate identifier, reopened") << L{} << 1 << duplicate << duplicateText << true;
    QTest::newRow("new rule, duplicate identifier") << L{} << 3 << duplicate << duplicateText << false;
}

void TestWritebackRefused::refused()
{
    QFETCH(QList<int>, stored);
    QFETCH(int, choice);
    QFETCH(QString, cause);
    QFETCH(QString, message);
    QFETCH(bool, reopen);

    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("refused"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    const int ruleId = base - 10;
    QVERIFY(Seed(db, base, stored, cause == u"null column"));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    Choose(window.get(), choice);
    QCOMPARE(window->RecordRadios->ItemIndex(), choice);

    std::unique_ptr<RacingInsert> racer;
    quint64 racerConnection = 0;
    if (cause == u"changed") {
        QVERIFY(db.exec(QStringLiteral("UPDATE record SET recpriority = 5 WHERE recordid = %1").arg(ruleId)));
    } else if (cause == u"deleted") {
        QVERIFY(db.exec(QStringLiteral("DELETE FROM record WHERE recordid = %1").arg(ruleId)));
    } else if (cause == u"duplicate") {
        // The identifier the close will hand out.
        racer = std::make_unique<RacingInsert>(db.name(), base + 1);
        QVERIFY2(racer->ok(), racer->error().constData());
        racerConnection = racer->connectionId();
        message = message.arg(base + 1);
    }

    const QList<QStringList> rowsBefore = RecordRows(db);
    qint64 mark = generalLogMark();
    QVERIFY(window->close());
    if (racer) {
        QVERIFY2(racer->finish(), "the other client committed before the program sent its INSERT");
        racer.reset();
    }
    QStringList sent = Sent(mark, db, racerConnection);

    // Told, nothing written, no signal, and the window has closed.
    QCOMPARE(boxes.texts(), QStringList{message});
    QVERIFY(!window->isVisible());
    QVERIFY2(Has(sent, QStringLiteral("ROLLBACK")), qPrintable(sent.join(u'\n')));
    QVERIFY2(!Has(sent, QStringLiteral("COMMIT")) && !Has(sent, SignalStatement), qPrintable(sent.join(u'\n')));
    QList<QStringList> rowsAfter = RecordRows(db);
    if (cause == u"duplicate") {
        // The other client's row is the only one added.
        QCOMPARE(rowsAfter.size(), rowsBefore.size() + 1);
        QCOMPARE(rowsAfter.last().mid(0, 3), (QStringList{QString::number(base + 1), "1", "1005"}));
        rowsAfter.removeLast();
    }
    QCOMPARE(rowsAfter, rowsBefore);
    QCOMPARE(RecordChanged(db), QStringLiteral("no"));
    // The change was dropped: the rows are as the window read them.
    QCOMPARE(window->RecordDataSet->ChangeCount(), 0);
    QCOMPARE(window->RecordDataSet->RecordCount(), int(stored.size()));
    if (!reopen)
        return;

    // The cause gone, the programme opened again shows the rule as stored,
    // and the same choice is written once.
    boxes.clear();
    if (cause == u"changed")
        QVERIFY(db.exec(QStringLiteral("UPDATE record SET recpriority = 0 WHERE recordid = %1").arg(ruleId)));
    else if (cause == u"deleted")
        QVERIFY(db.exec(RuleInsert(db, ruleId, stored.first(), Main())));
    QList<QStringList> expected = RecordRows(db);
    window = Open(Main());
    QCOMPARE(window->ShownRecordChoice, stored.isEmpty() ? 0 : std::clamp(stored.first(), -1, 4));
    Choose(window.get(), choice);
    if (cause == u"duplicate") {
        // A fresh identifier, past the other client's row.
        expected.append(NewMainRow(base + 2, choice));
    } else if (choice == 0) {
        expected.removeFirst();
    } else {
        expected[0][1] = QString::number(choice);
    }
    mark = generalLogMark();
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
    QCOMPARE(boxes.texts(), QStringList());
    sent = Sent(mark, db);
    QStringList expectedSent{"START TRANSACTION"};
    if (cause == u"duplicate")
        expectedSent = QStringList{"SELECT MAX(recordid) FROM record", "START TRANSACTION", "CHECK record", "INSERT record", "READ record"};
    else if (choice == 0)
        expectedSent << QStringLiteral("DELETE record");
    else
        expectedSent << QStringLiteral("UPDATE record") << QStringLiteral("READ record");
    expectedSent << QStringLiteral("COMMIT") << SignalStatement;
    QCOMPARE(Heads(sent), expectedSent);
    QCOMPARE(RecordRows(db), expected);
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

void TestWritebackRefused::getNewIdFails_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("retryAfterCause");  // else "Don't record" is chosen again

    const QString range = QStringLiteral("No new identifier is left for the column recordid.");
    const QString unknown = QStringLiteral("Unknown column 'recordid' in 'SELECT'");
    QTest::newRow("identifiers used up, Don't record") << "range" << range << false;
    QTest::newRow("identifiers used up, retried") << "range" << range << true;
    QTest::newRow("key column renamed, Don't record") << "renamed" << unknown << false;
    QTest::newRow("key column renamed, retried") << "renamed" << unknown << true;
}

void TestWritebackRefused::getNewIdFails()
{
    QFETCH(QString, cause);
    QFETCH(QString, message);
    QFETCH(bool, retryAfterCause);

    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("getnewid"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, {}));
    const int top = std::numeric_limits<int>::max();
    if (cause == u"range")
        QVERIFY(db.exec(QStringLiteral("INSERT INTO record (recordid, title) VALUES (%1, 'top')").arg(top)));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    if (cause == u"renamed")
        QVERIFY(db.exec(QStringLiteral("ALTER TABLE record CHANGE recordid rid INT UNSIGNED NOT NULL")));
    Choose(window.get(), 2);

    const QList<QStringList> rows = db.rows(QStringLiteral("SELECT * FROM record ORDER BY 1"));
    const QList<QStringList> settings = SettingsRows(db);
    // Every close with a recording choice fails the same way while the cause remains.
    for (int attempt = 0; attempt < 2; ++attempt) {
        boxes.clear();
        const qint64 mark = generalLogMark();
        QVERIFY(!window->close());
        QCOMPARE(boxes.texts(), QStringList{NotSavedTryAgainText(message)});
        QVERIFY(window->isVisible());
        QCOMPARE(window->RecordRadios->ItemIndex(), 2);
        QCOMPARE(Sent(mark, db), QStringList{QStringLiteral("SELECT MAX(recordid) FROM record")});
        QCOMPARE(db.rows(QStringLiteral("SELECT * FROM record ORDER BY 1")), rows);
        QCOMPARE(SettingsRows(db), settings);
    }

    boxes.clear();
    qint64 mark = generalLogMark();
    if (!retryAfterCause) {
        Choose(window.get(), 0);
        QVERIFY(window->close());
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(Sent(mark, db), QStringList());
        QCOMPARE(db.rows(QStringLiteral("SELECT * FROM record ORDER BY 1")), rows);
        QCOMPARE(SettingsRows(db), settings);
        return;
    }

    if (cause == u"range")
        QVERIFY(db.exec(QStringLiteral("DELETE FROM record WHERE recordid = %1").arg(top)));
    else
        QVERIFY(db.exec(QStringLiteral("ALTER TABLE record CHANGE rid recordid INT UNSIGNED NOT NULL")));
    QList<QStringList> expected = RecordRows(db);
    expected.append(NewMainRow(base + 1, 2));  // the unfinished row is replaced by one new row
    mark = generalLogMark();
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(Heads(Sent(mark, db)), (QStringList{"SELECT MAX(recordid) FROM record", "START TRANSACTION", "CHECK record", "INSERT record",
                                                 "READ record", "COMMIT", SignalStatement}));
    QCOMPARE(RecordRows(db), expected);
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

void TestWritebackRefused::twoWindowsGetDifferentIds_data()
{
    QTest::addColumn<bool>("firstRefused");
    QTest::newRow("both written") << false;
    QTest::newRow("first refused") << true;
}

void TestWritebackRefused::twoWindowsGetDifferentIds()
{
    QFETCH(bool, firstRefused);

    ScopedLocale locale("de_DE.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("twowindows"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    // A NULL category cannot go into `record`: the first window's row is refused.
    QVERIFY(Seed(db, base, {}, firstRefused));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> first = Open(Main());
    std::unique_ptr<TDetailWin> second = Open(Second());
    Choose(first.get(), 1);
    Choose(second.get(), 4);

    QList<QStringList> expected = RecordRows(db);
    int nextId = base + 1;
    if (firstRefused) {
        // The refused row's identifier is handed out and never written.
        QVERIFY(first->close());
        QCOMPARE(boxes.texts().size(), 1);
        ++nextId;
    } else {
        QVERIFY(first->close());
        expected.append(NewMainRow(nextId++, 1));
    }
    QVERIFY(second->close());
    expected.append(NewSecondRow(nextId, 4));
    QCOMPARE(RecordRows(db), expected);
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

QTEST_MAIN(TestWritebackRefused)
#include "tst_writeback_refused.moc"
