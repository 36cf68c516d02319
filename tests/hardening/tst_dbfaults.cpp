// The windows against a database that misbehaves: the server stopped and
// started again, an idle connection dropped by the server's wait_timeout, and
// the program's connection killed while its rule write waits inside the
// transaction. The program must go on working and write a rule exactly once
// or not at all, never half.
#include "database/Sql.h"
#include "detail/Detail.h"
#include "overview/Main.h"
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DateTime.h"
#include "platform/RadioGroup.h"
#include "platform/SqlConnection.h"
#include "support/AppFixture.h"
#include "support/GlobalVariable.h"
#include "support/RootSession.h"
#include "support/TestDb.h"
#include "support/WindowFixture.h"

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <mysql.h>

namespace {

// The showing that the detail windows open: late evening into the next day.
const int ShowChan = 7;
const char* const ShowStart = "2031-05-17 23:30:00";
const char* const ShowEnd = "2031-05-18 01:05:00";
const char* const ShowTitle = "Kommissar O'Brien";

QString Day(int offset) { return QDate::currentDate().addDays(offset).toString(QStringLiteral("yyyy-MM-dd")); }

// Three programmes on channels 1 to 3 that overlap every default listing
// window (they run from yesterday to three days ahead), the showing on
// channel 7, a rule of another showing, and rules of the given types for the
// showing.
bool Seed(TestDb& db, const QList<int>& showingRules = {})
{
    if (!db.exec(QStringLiteral("INSERT INTO channel (chanid, channum, callsign, name) VALUES "
                                "(1, '1', 'ONE', 'Eins'), (2, '2', 'TWO', 'Zwei'), (3, '3', 'THR', 'Drei'), "
                                "(7, '7', 'SEV', 'Sieben')")))
        return false;
    for (int chan = 1; chan <= 3; ++chan) {
        if (!db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title, category_type) "
                                    "VALUES (%1, '%2 00:00:00', '%3 00:00:00', 'Dauerprogramm %1', 'series')")
                         .arg(chan)
                         .arg(Day(-1), Day(3))))
            return false;
    }
    if (!db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title, subtitle, category) "
                                "VALUES (%1, '%2', '%3', %4, 'Teil 2', 'Krimi')")
                     .arg(ShowChan)
                     .arg(QLatin1String(ShowStart), QLatin1String(ShowEnd), db.quote(QLatin1String(ShowTitle)))))
        return false;
    auto rule = [&](int recordid, int type, const QString& startdate, const QString& starttime) {
        return db.exec(QStringLiteral("INSERT INTO record (recordid, type, chanid, startdate, starttime, enddate, "
                                      "endtime, title) VALUES (%1, %2, %3, '%4', '%5', '2031-05-18', '01:05:00', %6)")
                           .arg(recordid)
                           .arg(type)
                           .arg(ShowChan)
                           .arg(startdate, starttime, db.quote(QLatin1String(ShowTitle))));
    };
    if (!rule(900, 4, QStringLiteral("2031-05-10"), QStringLiteral("23:30:00")))
        return false;
    for (int i = 0; i < showingRules.size(); ++i)
        if (!rule(800 + i, showingRules[i], QStringLiteral("2031-05-17"), QStringLiteral("23:30:00")))
            return false;
    return true;
}

QList<QStringList> AllRules(TestDb& db) { return db.rows(QStringLiteral("SELECT * FROM record ORDER BY recordid")); }

// Types of the showing's rule rows, by identifier.
QList<int> ShowingTypes(TestDb& db)
{
    QList<int> types;
    for (const QStringList& row : db.rows(QStringLiteral("SELECT type FROM record WHERE chanid = %1 AND startdate = "
                                                         "'2031-05-17' AND starttime = '23:30:00' ORDER BY recordid")
                                              .arg(ShowChan)))
        types << row.value(0).toInt();
    return types;
}

QString RecordChanged(TestDb& db)
{
    return db.scalar(QStringLiteral("SELECT data FROM settings WHERE value = 'RecordChanged'"));
}

// The server threads of the program: the test user's sessions on this database.
QStringList ProgramConnections(TestDb& db)
{
    QStringList ids;
    for (const QStringList& row : db.rows(QStringLiteral("SELECT ID FROM information_schema.processlist WHERE USER = %1 "
                                                         "AND DB = %2 ORDER BY ID")
                                              .arg(db.quote(testUser()), db.quote(db.name()))))
        ids << row.value(0);
    return ids;
}

// Statements on `record` that reached the server since mark, as the data
// layer writes them ("INSERT INTO `record` ...").
QStringList RuleWrites(qint64 mark)
{
    QStringList out;
    for (const QString& s : queriesSince(mark)) {
        for (const char* head : {"INSERT INTO `record`", "UPDATE `record`", "DELETE FROM `record`"})
            if (s.startsWith(QLatin1String(head)))
                out << QString::fromLatin1(head);
    }
    return out;
}

// Stops the server on request; starts it again at the latest when it goes,
// so that a failing test leaves a server for the tests after it.
class ServerOutage {
public:
    ServerOutage() = default;
    ServerOutage(const ServerOutage&) = delete;
    ServerOutage& operator=(const ServerOutage&) = delete;
    ~ServerOutage()
    {
        if (down_)
            serverCtl("start");
    }
    bool stop()
    {
        down_ = true;
        return serverCtl("stop");
    }
    bool start()
    {
        if (!serverCtl("start"))
            return false;
        down_ = false;
        return true;
    }

private:
    bool down_ = false;
};


// From a root connection of its own: locks every row of `record` in an open
// transaction, so that the program's next INSERT, UPDATE or DELETE on the
// table waits for the lock inside its transaction; a watcher thread then
// kills the waiting program (the connection, or with "KILL QUERY" only its
// statement) and rolls the lock back. On a timeout it only rolls back, so the
// program is never left waiting.
class KillWhileWaiting : public RootSession {
public:
    KillWhileWaiting(const QString& database, const QString& statementHead, const QString& kill)
        : RootSession(database), head_(statementHead.toUtf8()), kill_(kill.toUtf8())
    {
    }
    ~KillWhileWaiting()
    {
        if (watcher_.joinable())
            watcher_.join();
    }

    // Takes the lock; on the calling thread.
    bool lock()
    {
        if (!connect() || !run("START TRANSACTION") || !run("SELECT * FROM record FOR UPDATE"))
            return false;
        watcher_ = std::thread([this] { watch(); });
        return true;
    }
    // Waits for the watcher; true when it killed the program's waiting statement.
    bool finish()
    {
        if (watcher_.joinable())
            watcher_.join();
        return killed_;
    }

private:
    void watch()
    {
        const QByteArray find = "SELECT ID FROM information_schema.processlist WHERE DB = '" + database_
            + "' AND USER <> 'root' AND INFO LIKE '" + head_ + "%'";
        const QDeadlineTimer deadline(30000);
        while (!killed_ && !deadline.hasExpired()) {
            QByteArray id;
            if (mysql_real_query(mysql_, find.constData(), static_cast<unsigned long>(find.size())) != 0) {
                fail("processlist");
                break;
            }
            if (MYSQL_RES* res = mysql_store_result(mysql_)) {
                if (MYSQL_ROW row = mysql_fetch_row(res))
                    id = row[0];
                mysql_free_result(res);
            }
            if (!id.isEmpty()) {
                killed_ = run(kill_ + ' ' + id);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!killed_ && error_.isEmpty())
            error_ = "the program's statement \"" + head_ + "...\" was never seen waiting";
        run("ROLLBACK");
    }

    QByteArray head_, kill_;
    std::thread watcher_;
    std::atomic<bool> killed_{false};
};

// A detail window on the showing, shown as the opening procedure shows it.
std::unique_ptr<TDetailWin> OpenShowingWindow()
{
    auto window = std::make_unique<TDetailWin>(nullptr);
    const QDateTime start = QDateTime::fromString(QLatin1String(ShowStart), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    window->SetID(ShowChan, MakeDateTime(start.date(), start.time()));
    window->show();
    return window;
}

// Closes the drop-down list of a combo box after opening it, as the user does
// when leaving it without a new choice.
void OpenAndCloseList(QComboBox* combo)
{
    combo->showPopup();
    combo->hidePopup();
}

// The close the user tries once the fault is gone: the window closes without
// a box, writing the choice once (write, the only rule statement), and the
// showing's rules are then of the types expected, with RecordChanged set.
void ClosesWritingOnce(TDetailWin* window, BoxRecorder& boxes, TestDb& db, const QList<int>& expected,
                       const QString& write)
{
    boxes.clear();
    const qint64 mark = generalLogMark();
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(ShowingTypes(db), expected);
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
    QCOMPARE(RuleWrites(mark), QStringList{write});
}

}  // namespace

class TestDbFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void serverStoppedUnderOverview();
    void idleConnectionDropped_data();
    void idleConnectionDropped();
    void serverStoppedUnderDetailWindow_data();
    void serverStoppedUnderDetailWindow();
    void connectionKilledInWriteBack_data();
    void connectionKilledInWriteBack();

private:
    std::unique_ptr<ScopedLocale> locale_;
};

void TestDbFaults::initTestCase()
{
    SKIP_WITHOUT_SERVER();
    if (qEnvironmentVariableIsEmpty("ZELVIK_TEST_SERVER_CTL"))
        QSKIP("no server control (ZELVIK_TEST_SERVER_CTL): run through scripts/test");
    locale_ = std::make_unique<ScopedLocale>("en_US.UTF-8");
}

// While the server is down every refresh reports the error and the window
// stays usable; the first refresh after the server is back lists again.
void TestDbFaults::serverStoppedUnderOverview()
{
    TestDb db = TestDb::create(QStringLiteral("down_overview"));
    QVERIFY(db.isValid());
    QVERIFY(Seed(db));
    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> win = OpenOverview();
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(win->CountLabel->text(), QStringLiteral("3"));
    QCOMPARE(win->ProgramGrid->model()->rowCount(), 3);

    ServerOutage outage;
    QVERIFY(outage.stop());

    // Each kind of refresh: a time chosen, a date typed, a list closed.
    const std::vector<std::function<void()>> refreshes = {
        [&] { win->TimeMaxCombo->setCurrentIndex(1); },
        [&] { win->DateMaxCombo->setCurrentText(DateToStr(QDate::currentDate().addDays(2))); },
        [&] { OpenAndCloseList(win->CatTypeCombo); },
        [&] { OpenAndCloseList(win->ChannelMaxCombo); },
    };
    QString firstError;
    for (size_t i = 0; i < refreshes.size(); ++i) {
        refreshes[i]();
        // A list left without a new choice reports its closing once the
        // closing event has been handled.
        QTRY_COMPARE(boxes.boxes().size(), qsizetype(i + 1));
        const BoxRequest& box = boxes.boxes().last();
        QCOMPARE(box.icon, QMessageBox::Critical);
        QVERIFY2(!box.text.isEmpty(), "the error box names no error");
        if (i == 0)
            firstError = box.text;
        QCOMPARE(box.text, firstError);
        QVERIFY(!win->ProgramDataSet->Active());
        QCOMPARE(win->ProgramGrid->model()->rowCount(), 0);
        QCOMPARE(win->CountLabel->text(), QStringLiteral("3"));  // of the last refresh that worked
        QVERIFY(win->isVisible());
    }

    // Opening with nothing listed is refused, and opens nothing.
    QTest::mouseClick(win->DetailButton, Qt::LeftButton);
    QCOMPARE(boxes.boxes().size(), qsizetype(refreshes.size() + 1));
    QVERIFY2(boxes.texts().last().contains(QLatin1String("chanid")), qPrintable(boxes.texts().last()));
    QVERIFY(VisibleDetailWindows(win.get()).isEmpty());

    QVERIFY(outage.start());
    boxes.clear();
    win->TimeMaxCombo->setCurrentIndex(2);
    QCOMPARE(boxes.texts(), QStringList());
    QVERIFY(win->ProgramDataSet->Active());
    QCOMPARE(win->ProgramGrid->model()->rowCount(), 3);
    QCOMPARE(win->CountLabel->text(), QStringLiteral("3"));

    // And a programme opens again.
    QTest::mouseClick(win->DetailButton, Qt::LeftButton);
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(VisibleDetailWindows(win.get()).size(), 1);
}

void TestDbFaults::idleConnectionDropped_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("refresh") << QStringLiteral("refresh");
    QTest::newRow("open a programme") << QStringLiteral("open");
    QTest::newRow("write a rule") << QStringLiteral("write");
}

// The server drops the program's connection after two idle seconds; the next
// action reconnects and works, without an error box.
void TestDbFaults::idleConnectionDropped()
{
    QFETCH(QString, action);

    TestDb db = TestDb::create(QStringLiteral("idle"));
    QVERIFY(db.isValid());
    QVERIFY(Seed(db));
    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;

    std::unique_ptr<TOverviewWin> win;
    std::unique_ptr<TDetailWin> detail;
    // Whatever the server's default, the program's sessions get their own
    // idle timeout; the server ends them once it has passed.
    SQLModule->Conn->SetServerIdleTimeout(2);
    win = OpenOverview();
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(win->CountLabel->text(), QStringLiteral("3"));
    if (action == u"write") {
        detail = OpenShowingWindow();
        Choose(detail.get(), 1);
    }
    const QStringList before = ProgramConnections(db);
    QCOMPARE(before.size(), 1);

    // Idle until the server has closed the session.
    QTRY_VERIFY_WITH_TIMEOUT(!ProgramConnections(db).contains(before.first()), 20000);

    const qint64 mark = generalLogMark();
    if (action == u"refresh") {
        win->TimeMaxCombo->setCurrentIndex(1);
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(win->ProgramGrid->model()->rowCount(), 3);
        QCOMPARE(win->CountLabel->text(), QStringLiteral("3"));
    } else if (action == u"open") {
        QTest::mouseClick(win->DetailButton, Qt::LeftButton);
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(VisibleDetailWindows(win.get()).size(), 1);
    } else {
        QVERIFY(detail->close());
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(ShowingTypes(db), QList<int>{1});
        QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
        QCOMPARE(RuleWrites(mark), QStringList{"INSERT INTO `record`"});
    }
    const QStringList after = ProgramConnections(db);
    QCOMPARE(after.size(), 1);
    QVERIFY(after.first() != before.first());
}

void TestDbFaults::serverStoppedUnderDetailWindow_data()
{
    QTest::addColumn<QList<int>>("stored");    // the showing's rule types
    QTest::addColumn<int>("choice");
    QTest::addColumn<QList<int>>("expected");  // its rule types at the end
    QTest::addColumn<QString>("write");

    QTest::newRow("new rule") << QList<int>{} << 1 << QList<int>{1} << QStringLiteral("INSERT INTO `record`");
    QTest::newRow("type changed") << QList<int>{3} << 2 << QList<int>{2} << QStringLiteral("UPDATE `record`");
    QTest::newRow("rule deleted") << QList<int>{3} << 0 << QList<int>{} << QStringLiteral("DELETE FROM `record`");
}

// Closing while the server is down shows the error and keeps the window
// open, as often as it is tried; once the server is back the close writes
// the choice exactly once and sets RecordChanged.
void TestDbFaults::serverStoppedUnderDetailWindow()
{
    QFETCH(QList<int>, stored);
    QFETCH(int, choice);
    QFETCH(QList<int>, expected);
    QFETCH(QString, write);

    TestDb db = TestDb::create(QStringLiteral("down_detail"));
    QVERIFY(db.isValid());
    QVERIFY(Seed(db, stored));
    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = OpenShowingWindow();
    QCOMPARE(boxes.texts(), QStringList());
    Choose(window.get(), choice);
    const QList<QStringList> before = AllRules(db);

    ServerOutage outage;
    QVERIFY(outage.stop());
    for (int attempt = 1; attempt <= 2; ++attempt) {
        QVERIFY2(!window->close(), qPrintable(QStringLiteral("attempt %1 closed the window").arg(attempt)));
        QVERIFY(window->isVisible());
        QCOMPARE(boxes.boxes().size(), qsizetype(attempt));
        QCOMPARE(boxes.boxes().last().icon, QMessageBox::Critical);
        QVERIFY(!boxes.texts().last().isEmpty());
        QCOMPARE(window->RecordRadios->ItemIndex(), choice);
    }
    QVERIFY(outage.start());
    QCOMPARE(AllRules(db), before);
    QCOMPARE(RecordChanged(db), QStringLiteral("no"));

    ClosesWritingOnce(window.get(), boxes, db, expected, write);
    if (QTest::currentTestFailed())
        return;
    // The other showing's rule is untouched.
    QCOMPARE(db.scalar(QStringLiteral("SELECT type FROM record WHERE recordid = 900")), QStringLiteral("4"));
}

void TestDbFaults::connectionKilledInWriteBack_data()
{
    QTest::addColumn<QList<int>>("stored");
    QTest::addColumn<int>("choice");
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<QString>("statement");  // the write
    QTest::addColumn<QString>("waiting");    // the statement the kill interrupts
    QTest::addColumn<QString>("kill");

    // A new rule waits first in the check that the showing has no rule yet.
    const QString check = QStringLiteral("SELECT `recordid` FROM `record` WHERE `chanid`");
    for (const char* kill : {"KILL", "KILL QUERY"}) {
        const QString k = QString::fromLatin1(kill);
        QTest::addRow("new rule, %s", kill) << QList<int>{} << 1 << QList<int>{1} << "INSERT INTO `record`" << check << k;
        QTest::addRow("type changed, %s", kill)
            << QList<int>{3} << 4 << QList<int>{4} << "UPDATE `record`" << "UPDATE `record`" << k;
        QTest::addRow("rule deleted, %s", kill)
            << QList<int>{3} << 0 << QList<int>{} << "DELETE FROM `record`" << "DELETE FROM `record`" << k;
    }
}

// The program's write waits for a row lock inside its transaction and is
// killed there: nothing is half-written (rule and RecordChanged both as
// before). With its connection killed, the window stays open with the error
// shown, and the next close writes the choice once; with only the statement
// killed, the server has refused it: the window tells so and closes.
void TestDbFaults::connectionKilledInWriteBack()
{
    QFETCH(QList<int>, stored);
    QFETCH(int, choice);
    QFETCH(QList<int>, expected);
    QFETCH(QString, statement);
    QFETCH(QString, waiting);
    QFETCH(QString, kill);

    TestDb db = TestDb::create(QStringLiteral("killed"));
    QVERIFY(db.isValid());
    QVERIFY(Seed(db, stored));
    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = OpenShowingWindow();
    QCOMPARE(boxes.texts(), QStringList());
    Choose(window.get(), choice);
    const QList<QStringList> before = AllRules(db);

    KillWhileWaiting killer(db.name(), waiting, kill);
    QVERIFY2(killer.lock(), killer.error().constData());
    const bool closed = window->close();
    QVERIFY2(killer.finish(), killer.error().constData());

    const bool refused = kill == u"KILL QUERY";
    QCOMPARE(closed, refused);
    QCOMPARE(window->isVisible(), !refused);
    QCOMPARE(boxes.boxes().size(), qsizetype(1));
    QVERIFY(!boxes.texts().first().isEmpty());
    // Refused: the window closes, and the box says to open the programme
    // again; lost: nothing written, and closing again tries again.
    QVERIFY2(boxes.texts().first().startsWith(u"The recording rule was not saved: "), qPrintable(boxes.texts().first()));
    QVERIFY2(boxes.texts().first().endsWith(refused ? u"Open the programme again to see its rule as stored now."
                                                    : u"Close the window again to try again."),
             qPrintable(boxes.texts().first()));
    QCOMPARE(AllRules(db), before);
    QCOMPARE(RecordChanged(db), QStringLiteral("no"));

    if (!refused)
        ClosesWritingOnce(window.get(), boxes, db, expected, statement);
}

QTEST_MAIN(TestDbFaults)
#include "tst_dbfaults.moc"
