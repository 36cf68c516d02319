// Closing a detail window: what the recording choice turns into in `record`,
// the RecordChanged signal, and the statements the server received.
#include "tst_writeback_fixture.h"

using namespace wb;

class TestWriteback : public QObject {
    Q_OBJECT

private slots:
    // The server check runs once here, before any test slot, instead of inside each slot as in the
    // detail window tests.
    void initTestCase() { SKIP_WITHOUT_SERVER(); }
    void closing_data();
    void closing();
    void exactTimes_data();
    void exactTimes();
};

void TestWriteback::closing_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QList<int>>("stored");  // types of the showing's rule rows
    QTest::addColumn<QList<int>>("clicks");
    QTest::addColumn<int>("shown");          // the entry selected on opening
    QTest::addColumn<QString>("change");     // "", "insert", "update", "delete"
    QTest::addColumn<bool>("settingRow");    // settings has the RecordChanged row

    const QByteArray en("en_US.UTF-8"), de("de_DE.UTF-8"), ms("ms_MY.UTF-8");
    using L = QList<int>;
    const QString none, insert("insert"), update("update"), remove("delete");

    // How the opening choice follows the stored rule: none gives 0, types 0 to 3 give the same
    // index, 7 gives the last entry (4), -3 selects nothing (-1), and with two rules the first one
    // decides.
    QTest::newRow("no rule, Don't record kept") << en << L{} << L{} << 0 << none << true;
    QTest::newRow("no rule, Don't record clicked") << en << L{} << L{0} << 0 << none << true;
    // The row names use the locale's first five characters, so a name reads like "no rule, entry
    // 2, de_DE".
    for (const QByteArray& locale : {en, de})
        for (int type = 1; type <= 4; ++type)
            QTest::addRow("no rule, entry %d, %s", type, locale.left(5).constData())
                << locale << L{} << L{type} << 0 << insert << true;
    // Regression: ms_MY's long time is on the 12-hour clock with no AM/PM
    // words; the showing's 23:30 start was found and written as 11:30.
    QTest::newRow("no rule, entry 1, ms_MY") << ms << L{} << L{1} << 0 << insert << true;
    QTest::newRow("type 3 to 2, ms_MY") << ms << L{3} << L{2} << 3 << update << true;
    QTest::newRow("no rule, several clicks ending on 2") << en << L{} << L{3, 1, 2} << 0 << insert << true;
    // Clicks that end on the choice shown at opening must send nothing, even when other entries
    // were picked in between.
    QTest::newRow("no rule, changed and changed back") << en << L{} << L{2, 0} << 0 << none << true;

    QTest::newRow("type 3 kept") << en << L{3} << L{} << 3 << none << true;
    QTest::newRow("type 3, entry 3 clicked again") << en << L{3} << L{3} << 3 << none << true;
    QTest::newRow("type 3 to 2") << en << L{3} << L{2} << 3 << update << true;
    QTest::newRow("type 3 to 1, de_DE") << de << L{3} << L{1} << 3 << update << true;
    QTest::newRow("type 3 deleted") << en << L{3} << L{0} << 3 << remove << true;
    QTest::newRow("type 3 deleted, de_DE") << de << L{3} << L{0} << 3 << remove << true;
    QTest::newRow("type 3, changed and changed back") << en << L{3} << L{1, 0, 3} << 3 << none << true;

    QTest::newRow("stored 0 kept") << en << L{0} << L{} << 0 << none << true;
    QTest::newRow("stored 0, Don't record clicked") << en << L{0} << L{0} << 0 << none << true;
    QTest::newRow("stored 0 to 1") << en << L{0} << L{1} << 0 << update << true;
    QTest::newRow("stored 0 to 4") << en << L{0} << L{4} << 0 << update << true;
    QTest::newRow("stored 7 kept") << en << L{7} << L{} << 4 << none << true;
    QTest::newRow("stored 7, last entry clicked again") << en << L{7} << L{4} << 4 << none << true;
    QTest::newRow("stored 7 to 2") << en << L{7} << L{2} << 4 << update << true;
    QTest::newRow("stored 7 deleted") << en << L{7} << L{0} << 4 << remove << true;
    QTest::newRow("stored -3 kept") << en << L{-3} << L{} << -1 << none << true;
    QTest::newRow("stored -3 to 1") << en << L{-3} << L{1} << -1 << update << true;
    QTest::newRow("stored -3 deleted") << en << L{-3} << L{0} << -1 << remove << true;

    // With two rules, only the first row changes; the second must remain as stored.
    QTest::newRow("two rules, first to 4") << en << L{2, 3} << L{4} << 2 << update << true;
    QTest::newRow("two rules, first deleted") << en << L{2, 3} << L{0} << 2 << remove << true;
    QTest::newRow("two rules, kept") << en << L{2, 3} << L{} << 2 << none << true;

    // Without the settings row, the rule is still written; the settings check below then expects
    // the table to be unchanged.
    QTest::newRow("no RecordChanged row, new rule") << en << L{} << L{1} << 0 << insert << false;
    QTest::newRow("no RecordChanged row, deletion") << en << L{3} << L{0} << 3 << remove << false;
}

void TestWriteback::closing()
{
    QFETCH(QByteArray, locale);
    QFETCH(QList<int>, stored);
    QFETCH(QList<int>, clicks);
    QFETCH(int, shown);
    QFETCH(QString, change);
    QFETCH(bool, settingRow);

    ScopedLocale scopedLocale(locale);
    TestDb db = TestDb::create(QStringLiteral("writeback"));
    QVERIFY(db.isValid());
    // Record ids are built from this base. The first rule row sits at base - 10, and a newly
    // inserted row is expected at base + 1.
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, stored));
    if (!settingRow)
        QVERIFY(db.exec(QStringLiteral("DELETE FROM settings WHERE value='RecordChanged'")));

    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    QVERIFY(boxes.texts().isEmpty());
    QCOMPARE(window->ShownRecordChoice, shown);
    QCOMPARE(window->RecordRadios->ItemIndex(), shown);

    const QList<QStringList> before = RecordRows(db);
    const QList<QStringList> settingsBefore = SettingsRows(db);
    for (int index : clicks) {
        Choose(window.get(), index);
        QCOMPARE(window->RecordRadios->ItemIndex(), index);
    }
    // The mark is taken after the clicks, so only the statements sent while closing are compared.
    const qint64 mark = generalLogMark();
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
    QCOMPARE(boxes.texts(), QStringList());
    const QStringList sent = Sent(mark, db);

    // What the table must hold now: the showing's first rule row (at
    // base - 10) changed, deleted, or a new row at base + 1.
    QList<QStringList> expected = before;
    // The last click wins, or the shown entry if nothing was clicked. For example, clicks {3, 1,
    // 2} give 2.
    const int chosen = clicks.isEmpty() ? shown : clicks.last();
    QStringList expectedSent;
    if (change == u"insert") {
        expected.append(NewMainRow(base + 1, chosen));
        expectedSent = QStringList{"SELECT MAX(recordid) FROM record", "START TRANSACTION", "CHECK record",
                                   "INSERT record", "READ record", "COMMIT", SignalStatement};
    } else if (change == u"update") {
        // Column 1 of the rule row is its type, which the update sets to the chosen entry.
        expected[0][1] = QString::number(chosen);
        expectedSent = QStringList{"START TRANSACTION", "UPDATE record", "READ record", "COMMIT", SignalStatement};
    } else if (change == u"delete") {
        expected.removeFirst();
        expectedSent = QStringList{"START TRANSACTION", "DELETE record", "COMMIT", SignalStatement};
    }
    // Heads reduces each statement to its leading words, so the order of statements is checked
    // without the values they carry.
    QCOMPARE(Heads(sent), expectedSent);
    QCOMPARE(RecordRows(db), expected);

    if (change == u"insert") {
        // Only the seventeen columns are named; the others take their defaults.
        QCOMPARE(InsertedColumns(sent[3]), Sorted(AssignedColumns()));
    } else if (change == u"update") {
        // For an update, sent[1] is the UPDATE, and it must set only `type`, quoted as text.
        QVERIFY2(sent[1].startsWith(QStringLiteral("UPDATE `record` SET `type` = '%1' WHERE ").arg(chosen)), qPrintable(sent[1]));
    }

    QList<QStringList> settingsExpected = settingsBefore;
    // RecordChanged becomes "yes" only when something was written and the row exists. No settings
    // row is ever inserted.
    if (!change.isEmpty() && settingRow) {
        for (QStringList& row : settingsExpected)
            if (row[0] == u"RecordChanged")
                row[1] = QStringLiteral("yes");
    }
    QCOMPARE(SettingsRows(db), settingsExpected);
}

void TestWriteback::exactTimes_data()
{
    QTest::addColumn<QByteArray>("locale");
    // nb_NO and ff_SN show no seconds ("kl. %H.%M %z", "%R"); th_TH writes
    // the year in the Buddhist era.
    for (const char* locale : {"nb_NO.UTF-8", "ff_SN", "th_TH.UTF-8", "en_US.UTF-8"})
        QTest::newRow(locale) << QByteArray(locale);
}

// Regression: where the locale's time shows no seconds, a new rule was
// stored without them, and so matched no showing.
void TestWriteback::exactTimes()
{
    QFETCH(QByteArray, locale);
    ScopedLocale scopedLocale(locale);
    TestDb db = TestDb::create(QStringLiteral("writeback"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    // The start at 23:59:30 and the end at 00:44:45 on the next day need both the seconds and the
    // change of date to survive.
    const Showing withSeconds{1006, "2031-05-17 23:59:30", "2031-05-18 00:44:45", "Nachtfilm", "", nullptr, "Film"};
    QVERIFY(Seed(db, base, {}));
    QVERIFY(InsertShowing(db, withSeconds));

    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(withSeconds);
    QCOMPARE(window->ShownRecordChoice, 0);
    Choose(window.get(), 1);
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), QStringList());
    // The stored rule must have both dates and both times with their seconds, whatever the
    // locale's time format.
    QCOMPARE(db.rows(QStringLiteral("SELECT startdate, starttime, enddate, endtime FROM record WHERE chanid = 1006")),
             (QList<QStringList>{{"2031-05-17", "23:59:30", "2031-05-18", "00:44:45"}}));

    // Opened again, the window finds the rule it wrote.
    std::unique_ptr<TDetailWin> again = Open(withSeconds);
    // The reopened window finds exactly one rule and selects entry 1, so the stored times match
    // the showing exactly.
    QCOMPARE(again->ShownRecordChoice, 1);
    QCOMPARE(again->RecordDataSet->RecordCount(), 1);
}

QTEST_MAIN(TestWriteback)
#include "tst_writeback.moc"
