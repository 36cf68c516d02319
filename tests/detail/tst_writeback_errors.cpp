// Errors raised while a close writes: the server gone before the rule change
// is written, and the RecordChanged statement lost with the connection after
// the change was written.
// The window stays open; a further close never writes a rule row twice and
// sends the signal for a change that was written.
#include "tst_writeback_fixture.h"

#include "platform/SqlConnection.h"
#include "support/DataFixture.h"

using namespace wb;

class TestWritebackErrors : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SKIP_WITHOUT_SERVER(); }
    void serverGone_data();
    void serverGone();
    void signalFails_data();
    void signalFails();
};

namespace {

void Columns()
{
    QTest::addColumn<QList<int>>("stored");
    QTest::addColumn<int>("choice");
}

void Rows()
{
    using L = QList<int>;
    QTest::newRow("new rule") << L{} << 1;
    QTest::newRow("type change") << L{3} << 2;
    QTest::newRow("deletion") << L{3} << 0;
    QTest::newRow("type change of the first of two rules") << L{3, 4} << 1;
    QTest::newRow("deletion of the first of two rules") << L{3, 4} << 0;
}

// The statements that write the change, from START TRANSACTION to COMMIT.
QStringList Write(const QList<int>& stored, int choice)
{
    if (stored.isEmpty())
        return {"START TRANSACTION", "CHECK record", "INSERT record", "READ record", "COMMIT"};
    if (choice == 0)
        return {"START TRANSACTION", "DELETE record", "COMMIT"};
    return {"START TRANSACTION", "UPDATE record", "READ record", "COMMIT"};
}

}  // namespace

void TestWritebackErrors::serverGone_data()
{
    Columns();
    Rows();
}

void TestWritebackErrors::serverGone()
{
    QFETCH(QList<int>, stored);
    QFETCH(int, choice);

    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("servergone"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, stored));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    Choose(window.get(), choice);
    const QList<QStringList> before = RecordRows(db);

    // The server goes away after the window has read its rows.
    QVERIFY(serverCtl("stop"));
    const bool closed = window->close();
    QVERIFY(serverCtl("start"));
    QVERIFY(!closed);
    QCOMPARE(boxes.texts().size(), 1);
    // Nothing was written, and the user is told so, with the client library's reason.
    QVERIFY2(QRegularExpression(QStringLiteral("^The recording rule was not saved: Can't connect to server on "
                                               "'127\\.0\\.0\\.1' \\(\\d+\\)\\. Close the window again to try "
                                               "again\\.$"))
                 .match(boxes.texts().first())
                 .hasMatch(),
             qPrintable(boxes.texts().first()));
    QVERIFY(window->isVisible());
    QCOMPARE(window->RecordRadios->ItemIndex(), choice);
    QCOMPARE(RecordRows(db), before);
    QCOMPARE(RecordChanged(db), QStringLiteral("no"));

    // With the server back, the next close writes the change once.
    boxes.clear();
    const qint64 mark = generalLogMark();
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), QStringList());
    QVERIFY(!window->isVisible());
    QStringList expectedSent = Write(stored, choice) << SignalStatement;
    if (stored.isEmpty())
        expectedSent.prepend(QStringLiteral("SELECT MAX(recordid) FROM record"));
    expectedSent.prepend(QStringLiteral("CONNECT"));
    QCOMPARE(Heads(Sent(mark, db)), expectedSent);
    QCOMPARE(RecordRows(db), Changed(before, stored, choice, base + 1));
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

void TestWritebackErrors::signalFails_data()
{
    Columns();
    QTest::addColumn<bool>("shownChosen");  // the shown entry chosen before the further close
    using L = QList<int>;
    QTest::newRow("new rule") << L{} << 1 << false;
    QTest::newRow("new rule, then Don't record") << L{} << 1 << true;
    QTest::newRow("type change") << L{3} << 2 << false;
    QTest::newRow("type change, then the shown entry") << L{3} << 2 << true;
    QTest::newRow("deletion") << L{3} << 0 << false;
    QTest::newRow("deletion, then the shown entry") << L{3} << 0 << true;
    QTest::newRow("type change of the first of two rules") << L{3, 4} << 1 << false;
    QTest::newRow("deletion of the first of two rules") << L{3, 4} << 0 << false;
}

void TestWritebackErrors::signalFails()
{
    QFETCH(QList<int>, stored);
    QFETCH(int, choice);
    QFETCH(bool, shownChosen);

    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("signalfails"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, stored));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    const int shown = window->ShownRecordChoice;
    Choose(window.get(), choice);
    const QList<QStringList> original = RecordRows(db);
    const QList<QStringList> written = Changed(original, stored, choice, base + 1);

    // The signal is lost with the connection, and again on the new one.
    FaultOnce drops{TSQLConnection::Fault::DropBefore, SignalStatement.toLatin1(), 2};
    SQLModule->Conn->SetFaultHook(std::ref(drops));
    qint64 mark = generalLogMark();
    QVERIFY(!window->close());
    QVERIFY(drops.done());
    QCOMPARE(boxes.texts().size(), 1);
    QVERIFY2(boxes.texts().first().contains(u"server", Qt::CaseInsensitive), qPrintable(boxes.texts().first()));
    QVERIFY(window->isVisible());
    QStringList expectedSent = Write(stored, choice) << QStringLiteral("CONNECT");  // the signal's second try
    if (stored.isEmpty())
        expectedSent.prepend(QStringLiteral("SELECT MAX(recordid) FROM record"));
    QCOMPARE(Heads(Sent(mark, db)), expectedSent);
    // The change is written; the back-end is not told yet.
    QCOMPARE(RecordRows(db), written);
    QCOMPARE(RecordChanged(db), QStringLiteral("no"));

    boxes.clear();
    if (shownChosen)
        Choose(window.get(), shown);
    mark = generalLogMark();
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), QStringList());
    QVERIFY(!window->isVisible());
    if (!shownChosen) {
        // Only the signal: the rule row is not written again.
        QCOMPARE(Heads(Sent(mark, db)), (QStringList{"CONNECT", SignalStatement}));
        QCOMPARE(RecordRows(db), written);
    } else if (stored.isEmpty() || choice != 0) {
        // Back to the shown entry: the written change is taken back, then signalled.
        QCOMPARE(Heads(Sent(mark, db)), (QStringList{"CONNECT"} + Write({3}, stored.isEmpty() ? 0 : shown) << SignalStatement));
        QCOMPARE(RecordRows(db), original);
    } else {
        // The deleted rule is made again, as a new row.
        QCOMPARE(Heads(Sent(mark, db)),
                 (QStringList{"CONNECT", "SELECT MAX(recordid) FROM record"} + Write({}, shown) << SignalStatement));
        QCOMPARE(RecordRows(db), Changed(written, {}, shown, base + 1));
    }
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

QTEST_MAIN(TestWritebackErrors)
#include "tst_writeback_errors.moc"
