// The real program on the Xvfb display: a rule chosen in a detail window is
// written when the window is closed, or when the main window is closed while
// the detail window is still open; the same showing open in two windows, or
// in two programs at once, gets one rule.
#include "support/GlobalVariable.h"
#include "support/TestDb.h"

#include <QDateTime>
#include <QProcess>
#include <QtTest>

namespace {

// "X=…", "Y=…" of xdotool getwindowgeometry --shell.
bool WindowOrigin(quint64 window, int* x, int* y)
{
    QByteArray out;
    if (!xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)}, &out))
        return false;
    bool okX = false, okY = false;
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("X="))
            *x = line.mid(2).toInt(&okX);
        else if (line.startsWith("Y="))
            *y = line.mid(2).toInt(&okY);
    }
    return okX && okY;
}

}  // namespace

class TestWritebackE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        SKIP_WITHOUT_SERVER();
        SKIP_WITHOUT_DISPLAY();
    }
    void ruleWritten_data();
    void ruleWritten();
    void sameShowingInTwoWindows();
    void sameShowingInTwoPrograms();
    void secondsKeptInNorwegian_data();
    void secondsKeptInNorwegian();

private:
    // One programme running now on channel 3, within the default range 1..9,
    // and the program started on it; returns its main window.
    quint64 start(TestDb& db, QProcess& app, const ScopedHome& home);
    // The rule rows the programme's "Record this airing" must leave.
    QList<QStringList> expectedRule() const;
    QDateTime start_, end_;
    // Double-clicks the programme grid of the main window, below its header;
    // returns the detail window that opens.
    quint64 openFromGrid(quint64 mainWindow);
    bool choose(quint64 detailWindow, const char* key);
};

quint64 TestWritebackE2E::openFromGrid(quint64 mainWindow)
{
    int x = 0, y = 0;
    if (!WindowOrigin(mainWindow, &x, &y))
        return 0;
    // The grid starts 80 pixels down and 8 across; one programme is listed,
    // and a double click anywhere on the rows opens the current one.
    if (!xdotool({QStringLiteral("mousemove"), QString::number(x + 200), QString::number(y + 80 + 60), QStringLiteral("click"),
                  QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"), QStringLiteral("60"),
                  QStringLiteral("1")}))
        return 0;
    return waitForWindow(QStringLiteral("TV Program Detail"), 10000);
}

// The radio group has the focus when the window opens: an arrow key moves the choice.
bool TestWritebackE2E::choose(quint64 detailWindow, const char* key)
{
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(detailWindow)})
        && xdotool({QStringLiteral("key"), QString::fromLatin1(key)});
}

quint64 TestWritebackE2E::start(TestDb& db, QProcess& app, const ScopedHome& home)
{
    start_ = QDateTime::currentDateTime().addSecs(-30 * 60);
    start_.setTime(QTime(start_.time().hour(), start_.time().minute()));
    end_ = start_.addSecs(150 * 60);
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    if (!db.exec(QStringLiteral("INSERT INTO channel (chanid, channum, callsign, name) VALUES (3, '3', 'DREI', 'Drei')"))
        || !db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title, subtitle, description, category, "
                                   "category_type) VALUES (3, '%1', '%2', 'Abendfilm', 'Der Anfang', 'Lang.', 'Film', 'movie')")
                        .arg(start_.toString(format), end_.toString(format)))
        || !startApp(app, home.path(), {}, {QStringLiteral("LC_ALL=en_US.UTF-8")}))
        return 0;
    return waitForWindow(QStringLiteral("TV Guide"), 15000);
}

QList<QStringList> TestWritebackE2E::expectedRule() const
{
    return {{"1", "1", "3", start_.toString(QStringLiteral("yyyy-MM-dd")), start_.toString(QStringLiteral("HH:mm:ss")),
             end_.toString(QStringLiteral("yyyy-MM-dd")), end_.toString(QStringLiteral("HH:mm:ss")), "Abendfilm",
             "Der Anfang", "Lang.", "Film", "0"}};
}

const char* const RuleColumns = "SELECT recordid, type, chanid, startdate, starttime, enddate, endtime, title, "
                                "subtitle, description, category, profile FROM record";

void TestWritebackE2E::ruleWritten_data()
{
    QTest::addColumn<bool>("quit");  // the main window closed while the detail window is open
    QTest::newRow("detail window closed") << false;
    QTest::newRow("main window closed, detail window open") << true;
}

// "Record this airing" is written and signalled when its window closes, and
// also when the main window closes first: quitting closes the detail window
// as if the user had, and the program ends normally.
void TestWritebackE2E::ruleWritten()
{
    QFETCH(bool, quit);

    TestDb db = TestDb::create(QStringLiteral("writeback_e2e"));
    QVERIFY(db.isValid());
    ScopedHome home(db.name());
    QProcess app;
    const quint64 mainWindow = start(db, app, home);
    QVERIFY2(mainWindow, qPrintable(windowTitles().join(u", ") + u'\n' + QString::fromLocal8Bit(app.readAll())));

    const quint64 detail = openFromGrid(mainWindow);
    QVERIFY2(detail, qPrintable(windowTitles().join(u", ")));
    QVERIFY(choose(detail, "Down"));
    if (!quit) {
        QVERIFY(closeWindow(detail));
        QTRY_COMPARE_WITH_TIMEOUT(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")),
                                  QStringLiteral("yes"), 10000);
        QVERIFY(waitForWindowGone(QStringLiteral("TV Program Detail"), 10000));
        QCOMPARE(db.rows(QString::fromLatin1(RuleColumns)), expectedRule());
    }
    QVERIFY(closeWindow(mainWindow));
    QVERIFY(app.waitForFinished(15000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QCOMPARE(db.rows(QString::fromLatin1(RuleColumns)), expectedRule());
    QCOMPARE(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")), QStringLiteral("yes"));
}

// The mapped top-level windows whose title matches the regular expression,
// of the process pid only unless it is 0.
QList<quint64> MappedWindows(const QString& title, qint64 pid = 0)
{
    QStringList args = {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible")};
    if (pid != 0)
        args << QStringLiteral("--pid") << QString::number(pid);
    args << QStringLiteral("--name") << title;
    // Run here rather than through xdotool(), which warns of the exit code 1
    // that an empty match gives, as most polls while waiting do.
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("ZELVIK_TEST_DISPLAY"));
    search.setProcessEnvironment(env);
    search.start(QStringLiteral("xdotool"), args);
    QList<quint64> ids;
    if (!search.waitForFinished(30000) || search.exitStatus() != QProcess::NormalExit || search.exitCode() > 1) {
        qWarning("xdotool %s: %s", qPrintable(args.join(u' ')), search.readAllStandardError().constData());
        return ids;
    }
    for (const QByteArray& line : search.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty())
            ids << line.trimmed().toULongLong();
    return ids;
}

// The detail windows that are mapped now.
QList<quint64> DetailWindows()
{
    return MappedWindows(QStringLiteral("^TV Program Detail$"));
}

// The showing opened twice from the grid, "Record this airing" chosen and
// closed in the newer window, the timeslot rule in the older: one rule, the
// newer's; the older tells that the rule has changed and closes.
void TestWritebackE2E::sameShowingInTwoWindows()
{
    TestDb db = TestDb::create(QStringLiteral("twowindows_e2e"));
    QVERIFY(db.isValid());
    ScopedHome home(db.name());
    QProcess app;
    const quint64 mainWindow = start(db, app, home);
    QVERIFY2(mainWindow, qPrintable(windowTitles().join(u", ") + u'\n' + QString::fromLocal8Bit(app.readAll())));

    const quint64 older = openFromGrid(mainWindow);
    QVERIFY2(older, qPrintable(windowTitles().join(u", ")));
    // Out of the way of the grid, which the next double click must reach.
    QVERIFY(xdotool({QStringLiteral("windowmove"), QString::number(older), QStringLiteral("1150"), QStringLiteral("0")}));
    QVERIFY(openFromGrid(mainWindow));
    QTRY_COMPARE_WITH_TIMEOUT(DetailWindows().size(), qsizetype(2), 10000);
    QList<quint64> windows = DetailWindows();
    windows.removeAll(older);
    QCOMPARE(windows.size(), qsizetype(1));
    const quint64 newer = windows.first();

    QVERIFY(choose(newer, "Down"));
    QVERIFY(closeWindow(newer));
    QTRY_COMPARE_WITH_TIMEOUT(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")),
                              QStringLiteral("yes"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(DetailWindows(), QList<quint64>{older}, 10000);
    QVERIFY(choose(older, "Down"));
    QVERIFY(choose(older, "Down"));
    QVERIFY(closeWindow(older));
    const quint64 box = waitForWindow(QStringLiteral("Zelvik EPG"), 10000, true);
    QVERIFY2(box, qPrintable(windowTitles().join(u", ")));
    QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(box)})
            && xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    QVERIFY(waitForWindowGone(QStringLiteral("Zelvik EPG"), 10000, true));
    QTRY_COMPARE_WITH_TIMEOUT(DetailWindows(), QList<quint64>(), 10000);

    QVERIFY(closeWindow(mainWindow));
    QVERIFY(app.waitForFinished(15000));
    QCOMPARE(app.exitCode(), 0);
    QCOMPARE(db.rows(QString::fromLatin1(RuleColumns)), expectedRule());
}

// Two users of one household, each in a program of their own on a server
// whose sessions start in READ COMMITTED, choose "Record this airing" for the
// showing and close at the same moment. A trigger holds each INSERT back, so
// both checks for a stored rule run before either row is written; the first
// program has handed out rule 1 before (removed since), so the two rules
// differ in recordid and the primary key cannot refuse the second. One rule
// is stored, the other user is told, and both programs end normally.
// Regression: both programs found no rule and both stored one.
void TestWritebackE2E::sameShowingInTwoPrograms()
{
    const QString detailTitle = QStringLiteral("^TV Program Detail$");
    const QString boxTitle = QStringLiteral("^Zelvik EPG$");
    TestDb db = TestDb::create(QStringLiteral("twoprograms_e2e"));
    QVERIFY(db.isValid());
    // Sessions take the default when they connect: set before either program starts.
    GlobalVariable isolation(db, QStringLiteral("tx_isolation"), QStringLiteral("'READ-COMMITTED'"));
    QVERIFY(isolation.isSet());
    ScopedHome home(db.name());
    ScopedHome otherHome(db.name());
    QProcess app, other;
    const quint64 mainWindow = start(db, app, home);
    QVERIFY2(mainWindow, qPrintable(windowTitles().join(u", ") + u'\n' + QString::fromLocal8Bit(app.readAll())));

    quint64 detail = openFromGrid(mainWindow);
    QVERIFY2(detail, qPrintable(windowTitles().join(u", ")));
    QVERIFY(choose(detail, "Down"));
    QVERIFY(closeWindow(detail));
    QTRY_COMPARE_WITH_TIMEOUT(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")),
                              QStringLiteral("yes"), 10000);
    QVERIFY(waitForWindowGone(QStringLiteral("TV Program Detail"), 10000));
    QVERIFY(db.exec(QStringLiteral("DELETE FROM record; UPDATE settings SET data='no' WHERE value='RecordChanged'")));
    detail = openFromGrid(mainWindow);
    QVERIFY2(detail, qPrintable(windowTitles().join(u", ")));

    QVERIFY(startApp(other, otherHome.path(), {}, {QStringLiteral("LC_ALL=en_US.UTF-8")}));
    QTRY_COMPARE_WITH_TIMEOUT(MappedWindows(QStringLiteral("TV Guide"), other.processId()).size(), qsizetype(1), 15000);
    const quint64 otherMain = MappedWindows(QStringLiteral("TV Guide"), other.processId()).first();
    // Both main windows open in the same place, where the first program's
    // detail window covers the grid.
    QVERIFY(xdotool({QStringLiteral("windowmove"), QStringLiteral("--sync"), QString::number(otherMain),
                     QStringLiteral("0"), QStringLiteral("0")}));
    QVERIFY(openFromGrid(otherMain));
    QTRY_COMPARE_WITH_TIMEOUT(MappedWindows(detailTitle, other.processId()).size(), qsizetype(1), 10000);
    const quint64 otherDetail = MappedWindows(detailTitle, other.processId()).first();
    QCOMPARE(MappedWindows(detailTitle, app.processId()), QList<quint64>{detail});

    QVERIFY(choose(detail, "Down"));
    QVERIFY(choose(otherDetail, "Down"));
    QVERIFY(db.exec(QStringLiteral("CREATE TRIGGER record_slow BEFORE INSERT ON record FOR EACH ROW SET @slow = SLEEP(2)")));
    QVERIFY(closeWindow(detail));
    QVERIFY(closeWindow(otherDetail));

    // Done writing: each program has closed its detail window, or shows a
    // box over it.
    const auto settled = [&] {
        for (const qint64 pid : {app.processId(), other.processId()})
            if (!MappedWindows(detailTitle, pid).isEmpty() && MappedWindows(boxTitle, pid).isEmpty())
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 15000);
    // The server is shared: its default need not outlast the writes.
    isolation.restore();
    // Either program's rule may be the one stored; its recordid tells which.
    QList<QStringList> rules = db.rows(QString::fromLatin1(RuleColumns));
    for (QStringList& rule : rules)
        rule.removeFirst();
    QList<QStringList> expected = expectedRule();
    expected.first().removeFirst();
    QCOMPARE(rules, expected);
    QCOMPARE(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")), QStringLiteral("yes"));
    // The box's text cannot be read through X: one box in all, for the user
    // whose rule was not stored.
    const QList<quint64> boxes = MappedWindows(boxTitle);
    QVERIFY2(boxes.size() == 1, qPrintable(windowTitles().join(u", ")));
    QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(boxes.first())})
            && xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    QTRY_COMPARE_WITH_TIMEOUT(MappedWindows(boxTitle), QList<quint64>(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(DetailWindows(), QList<quint64>(), 10000);

    QVERIFY(closeWindow(mainWindow));
    QVERIFY(closeWindow(otherMain));
    QVERIFY(app.waitForFinished(15000));
    QVERIFY(other.waitForFinished(15000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QCOMPARE(other.exitStatus(), QProcess::NormalExit);
    QCOMPARE(other.exitCode(), 0);
    QCOMPARE(db.rows(QStringLiteral("SELECT COUNT(*) FROM record")), QList<QStringList>{{"1"}});
}

void TestWritebackE2E::secondsKeptInNorwegian_data()
{
    QTest::addColumn<bool>("storedRule");  // a rule of type 1 is stored for the showing
    QTest::newRow("new rule") << false;
    QTest::newRow("stored rule") << true;
}

// Regression: nb_NO's time shows no seconds ("kl. %H.%M"). A showing that
// starts at hh:mm:30 did not open (the box said the title was null), its
// stored rule was not found, and a new rule was written without seconds.
void TestWritebackE2E::secondsKeptInNorwegian()
{
    QFETCH(bool, storedRule);
    TestDb db = TestDb::create(QStringLiteral("seconds_e2e"));
    QVERIFY(db.isValid());
    ScopedHome home(db.name());
    QDateTime start = QDateTime::currentDateTime().addSecs(-30 * 60);
    start.setTime(QTime(start.time().hour(), start.time().minute(), 30));
    const QDateTime end = start.addSecs(150 * 60 + 15);
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm:ss");
    QVERIFY(db.exec(QStringLiteral("INSERT INTO channel (chanid, channum, callsign, name) VALUES (3, '3', 'TRE', 'Tre')")));
    QVERIFY(db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title, subtitle, description, "
                                   "category, category_type) VALUES (3, '%1', '%2', 'Kveldsfilm', '', '', 'Film', 'movie')")
                        .arg(start.toString(format), end.toString(format))));
    const QStringList times = {start.toString(QStringLiteral("yyyy-MM-dd")), start.toString(QStringLiteral("HH:mm:ss")),
                               end.toString(QStringLiteral("yyyy-MM-dd")), end.toString(QStringLiteral("HH:mm:ss"))};
    if (storedRule)
        QVERIFY(db.exec(QStringLiteral("INSERT INTO record (recordid, type, chanid, startdate, starttime, enddate, "
                                       "endtime, title) VALUES (7, 1, 3, '%1', '%2', '%3', '%4', 'Kveldsfilm')")
                            .arg(times[0], times[1], times[2], times[3])));

    QProcess app;
    QVERIFY(startApp(app, home.path(), {}, {QStringLiteral("LC_ALL=nb_NO.UTF-8")}));
    const quint64 mainWindow = waitForWindow(QStringLiteral("TV Guide"), 15000);
    QVERIFY2(mainWindow, qPrintable(windowTitles().join(u", ") + u'\n' + QString::fromLocal8Bit(app.readAll())));
    const quint64 detail = openFromGrid(mainWindow);
    QVERIFY2(detail, qPrintable(windowTitles().join(u", ")));
    // One step down from the choice shown: entry 1 without a rule, entry 2
    // from the stored type 1.
    QVERIFY(choose(detail, "Down"));
    QVERIFY(closeWindow(detail));
    QTRY_COMPARE_WITH_TIMEOUT(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")),
                              QStringLiteral("yes"), 10000);
    QVERIFY(closeWindow(mainWindow));
    QVERIFY(app.waitForFinished(15000));
    QCOMPARE(app.exitCode(), 0);
    const QStringList expected = QStringList{storedRule ? "7" : "1", storedRule ? "2" : "1"} + times;
    QCOMPARE(db.rows(QStringLiteral("SELECT recordid, type, startdate, starttime, enddate, endtime FROM record")),
             QList<QStringList>{expected});
}

QTEST_GUILESS_MAIN(TestWritebackE2E)
#include "tst_writeback_e2e.moc"
