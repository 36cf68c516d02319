// Closing a detail window when the database misbehaves: a change refused by
// the server, the answer to COMMIT lost, the connection dropped before a
// statement, a signal that failed after its change was written. Every case
// ends known: no rule row written twice, no window kept open for good. And
// quitting, which closes the open detail windows as the user would.
#include "tst_writeback_fixture.h"

#include "platform/SqlConnection.h"

#include <QTimer>

using namespace wb;

namespace {

using Fault = TSQLConnection::Fault;

// A fault on the first statement that starts with a given text, once.
struct FaultOnce {
    Fault fault = Fault::None;
    QByteArray head;
    bool done = false;
    Fault operator()(const QByteArray& sql)
    {
        if (done || fault == Fault::None || !sql.startsWith(head))
            return Fault::None;
        done = true;
        return fault;
    }
};

}  // namespace

class TestWritebackFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SKIP_WITHOUT_SERVER(); }
    void closing_data();
    void closing();
    void quittingClosesDetailWindows();
};

void TestWritebackFaults::closing_data()
{
    QTest::addColumn<QList<int>>("stored");
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("fault");      // injected at the first close
    QTest::addColumn<QByteArray>("at");  // on the first statement that starts so
    QTest::addColumn<QString>("cause");  // what else happens before the first close
    QTest::addColumn<QString>("box");    // shown at the first close
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("again");      // chosen before the second close; -2: none
    QTest::addColumn<QStringList>("sentAgain");
    QTest::addColumn<int>("finalType");  // of the showing's first rule, 0: none
    QTest::addColumn<QString>("recordChanged");

    using L = QList<int>;
    using S = QStringList;
    const int None = int(Fault::None), Lose = int(Fault::LoseAnswer), Drop = int(Fault::DropBefore);
    const QString max = QStringLiteral("SELECT MAX(recordid) FROM record");
    const S insert{"START TRANSACTION", "INSERT record", "READ record", "COMMIT"};
    const S update{"START TRANSACTION", "UPDATE record", "READ record", "COMMIT"};
    const S remove{"START TRANSACTION", "DELETE record", "COMMIT"};
    const QString signal = SignalStatement;
    const QString lost = QStringLiteral("lost");  // any message of a lost connection
    // A connection lost inside the transaction: the next connect first ends
    // the session it left behind, should the server still hold it.
    const S kill{"KILL stranded"};

    QTest::newRow("stored -3, row changed by another client, entry 1")
        << L{-3} << 1 << None << QByteArray() << "changed" << ChangedText
        << S{"START TRANSACTION", "UPDATE record", "ROLLBACK"} << true << -2 << S{} << -3 << "no";
    QTest::newRow("new rule refused by a trigger")
        << L{} << 1 << None << QByteArray() << "insert trigger" << NotSavedText(QStringLiteral("rules are locked"))
        << S{max, "START TRANSACTION", "INSERT record",
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rules are locked'", "ROLLBACK"}
        << true << -2 << S{} << 0 << "no";
    QTest::newRow("answer to COMMIT lost, new rule")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << lost << (S{max} + insert) << false
        << -2 << (kill + S{"READ record", signal}) << 1 << "yes";
    QTest::newRow("answer to COMMIT lost, type change")
        << L{3} << 2 << Lose << QByteArray("COMMIT") << "" << lost << update << false
        << -2 << (kill + S{"READ record", signal}) << 2 << "yes";
    QTest::newRow("answer to COMMIT lost, deletion")
        << L{3} << 0 << Lose << QByteArray("COMMIT") << "" << lost << remove << false
        << -2 << (kill + S{"READ record", signal}) << 0 << "yes";
    QTest::newRow("answer to COMMIT lost, new rule, then entry 3")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << lost << (S{max} + insert) << false
        << 3 << (kill + S{"READ record"} + update + S{signal}) << 3 << "yes";
    QTest::newRow("connection dropped before COMMIT, new rule")
        << L{} << 1 << Drop << QByteArray("COMMIT") << "" << lost << S{max, "START TRANSACTION", "INSERT record", "READ record"}
        << false << -2 << (kill + S{"READ record"} + insert + S{signal}) << 1 << "yes";
    QTest::newRow("connection dropped before COMMIT, deletion")
        << L{3} << 0 << Drop << QByteArray("COMMIT") << "" << lost << S{"START TRANSACTION", "DELETE record"}
        << false << -2 << (kill + S{"READ record"} + remove + S{signal}) << 0 << "yes";
    QTest::newRow("connection dropped before COMMIT, type change, then entry 4")
        << L{3} << 2 << Drop << QByteArray("COMMIT") << "" << lost << S{"START TRANSACTION", "UPDATE record", "READ record"}
        << false << 4 << (kill + S{"READ record"} + update + S{signal}) << 4 << "yes";
    QTest::newRow("connection dropped before the INSERT")
        << L{} << 1 << Drop << QByteArray("INSERT") << "" << lost << S{max, "START TRANSACTION"}
        << false << -2 << (kill + insert + S{signal}) << 1 << "yes";
    QTest::newRow("new rule written, signal failed, then entry 3")
        << L{} << 1 << None << QByteArray() << "settings trigger" << "settings are locked."
        << (S{max} + insert + S{signal, "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'settings are locked'"}) << false
        << 3 << (update + S{signal}) << 3 << "yes";
    QTest::newRow("new rule written, signal failed, then Don't record again")
        << L{} << 1 << None << QByteArray() << "settings trigger" << "settings are locked."
        << (S{max} + insert + S{signal, "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'settings are locked'"}) << false
        << 0 << (remove + S{signal}) << 0 << "yes";
    QTest::newRow("answer to COMMIT lost, type change, then the shown entry again")
        << L{3} << 2 << Lose << QByteArray("COMMIT") << "" << lost << update << false
        << 3 << (kill + S{"READ record"} + update + S{signal}) << 3 << "yes";
    QTest::newRow("type change written, signal failed, then deletion")
        << L{3} << 2 << None << QByteArray() << "settings trigger" << "settings are locked."
        << (update + S{signal, "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'settings are locked'"}) << false
        << 0 << (remove + S{signal}) << 0 << "yes";
}

void TestWritebackFaults::closing()
{
    QFETCH(QList<int>, stored);
    QFETCH(int, choice);
    QFETCH(int, fault);
    QFETCH(QByteArray, at);
    QFETCH(QString, cause);
    QFETCH(QString, box);
    QFETCH(QStringList, sent);
    QFETCH(bool, closed);
    QFETCH(int, again);
    QFETCH(QStringList, sentAgain);
    QFETCH(int, finalType);
    QFETCH(QString, recordChanged);

    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("faults"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, stored));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    Choose(window.get(), choice);

    const QString lockedSettings = QStringLiteral("CREATE TRIGGER settings_locked BEFORE UPDATE ON settings FOR EACH ROW "
                                                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'settings are locked'");
    if (cause == u"changed")
        QVERIFY(db.exec(QStringLiteral("UPDATE record SET recpriority = 5 WHERE recordid = %1").arg(base - 10)));
    else if (cause == u"insert trigger")
        QVERIFY(db.exec(QStringLiteral("CREATE TRIGGER record_locked BEFORE INSERT ON record FOR EACH ROW "
                                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rules are locked'")));
    else if (cause == u"settings trigger")
        QVERIFY(db.exec(lockedSettings));
    const QList<QStringList> before = RecordRows(db);
    FaultOnce faultOnce{Fault(fault), at};
    SQLModule->Conn->SetFaultHook(std::ref(faultOnce));

    qint64 mark = generalLogMark();
    QCOMPARE(window->close(), closed);
    QVERIFY(faultOnce.done || fault == int(Fault::None));
    QCOMPARE(window->isVisible(), !closed);
    QCOMPARE(boxes.texts().size(), 1);
    if (box == u"lost")
        QVERIFY2(boxes.texts().first().contains(u"server", Qt::CaseInsensitive), qPrintable(boxes.texts().first()));
    else
        QCOMPARE(boxes.texts().first(), box);
    QCOMPARE(Heads(Sent(mark, db)), sent);
    if (closed) {
        // Refused: nothing written, no signal, and the window is gone for good.
        QCOMPARE(RecordRows(db), before);
        QCOMPARE(RecordChanged(db), recordChanged);
        return;
    }

    // The cause gone, the next close ends in the state the choice asks for,
    // the rule row written once.
    boxes.clear();
    if (cause == u"settings trigger")
        QVERIFY(db.exec(QStringLiteral("DROP TRIGGER settings_locked")));
    if (again != -2)
        Choose(window.get(), again);
    mark = generalLogMark();
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), QStringList());
    QVERIFY(!window->isVisible());
    QCOMPARE(Heads(Sent(mark, db)), sentAgain);
    QCOMPARE(RecordRows(db), Changed(before, stored, finalType, base + 1));
    QCOMPARE(RecordChanged(db), recordChanged);
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM settings WHERE value = 'RecordChanged'")), QStringLiteral("1"));
}

// Closing the main window closes the detail windows first, the most
// recently opened first, as if the user had closed them: the one whose rule
// can be written writes and signals it, the other's refusal is shown, and
// the program ends with status 0 all the same.
void TestWritebackFaults::quittingClosesDetailWindows()
{
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("quitting"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    // Main() has a NULL category, which `record` refuses.
    QVERIFY(Seed(db, base, {}, true));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    overview->SetMainForm(true);
    auto open = [&](const Showing& s, int choice) {
        auto* window = new TDetailWin(overview.get());
        window->SetID(s.chanid, s.startTime());
        window->show();
        Choose(window, choice);
        return window;
    };
    TDetailWin* refused = open(Main(), 2);
    TDetailWin* unchanged = open(Second(), 0);
    TDetailWin* written = open(Second(), 4);
    QCOMPARE(VisibleDetailWindows(overview.get()).size(), 3);
    const QList<QStringList> before = RecordRows(db);

    const qint64 mark = generalLogMark();
    QTimer::singleShot(0, overview.get(), [&] { overview->close(); });
    QCOMPARE(QApplication::exec(), 0);

    QVERIFY(!overview->isVisible());
    QCOMPARE(VisibleDetailWindows(overview.get()), QList<TDetailWin*>());
    Q_UNUSED(refused);
    Q_UNUSED(unchanged);
    Q_UNUSED(written);
    QCOMPARE(boxes.texts(), QStringList{NotSavedText(QStringLiteral("Column 'category' cannot be null"))});
    // The most recent window first: its rule, its signal; then the refused one.
    const QString max = QStringLiteral("SELECT MAX(recordid) FROM record");
    QCOMPARE(Heads(Sent(mark, db)), (QStringList{max, "START TRANSACTION", "INSERT record", "READ record", "COMMIT",
                                                 SignalStatement, max, "START TRANSACTION", "INSERT record", "ROLLBACK"}));
    QList<QStringList> expected = before;
    expected.append(NewSecondRow(base + 1, 4));
    QCOMPARE(RecordRows(db), expected);
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

QTEST_MAIN(TestWritebackFaults)
#include "tst_writeback_faults.moc"
