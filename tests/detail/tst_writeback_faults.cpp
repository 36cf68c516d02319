// Closing a detail window when the database misbehaves: a change refused by
// the server, the answer to COMMIT lost, the connection dropped before a
// statement, a signal that failed after its change was written. Every case
// ends known: no rule row written twice, no window kept open for good. And
// quitting, which closes the open detail windows as the user would.
#include "tst_writeback_fixture.h"

#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/Forwarder.h"
#include "support/GlobalVariable.h"
#include "support/RacingWriter.h"
#include "support/ServerPair.h"
#include "support/TestAccount.h"

#include <mysql.h>

#include <QRegularExpression>
#include <QTimer>

#include <optional>

using namespace wb;

namespace {

using Fault = TSQLConnection::Fault;

// Transactions open on the server, the fixture's own aside. The server
// makes its list afresh only when it has gone unread for 100 ms, so each
// read waits that long first: read more often, it keeps an old list.
QString OpenTransactions(TestDb& db)
{
    QTest::qWait(150);
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_mysql_thread_id <> %1")
                         .arg(db.connectionId()));
}

}  // namespace

class TestWritebackFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SKIP_WITHOUT_SERVER(); }
    void closing_data();
    void closing();
    void closingAfterFailover();
    void quittingClosesDetailWindows();
    void quittingTwoWindowsOnOneShowing();
    void quittingWithCommitSilenced();
    void quittingWithServerGone();
};

void TestWritebackFaults::closing_data()
{
    QTest::addColumn<QList<int>>("stored");
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("fault");      // injected at the first close
    QTest::addColumn<QByteArray>("at");  // on the first statement that starts so
    QTest::addColumn<QString>("cause");  // what else happens before the first close
    QTest::addColumn<QString>("box");    // shown at the first close; '*' stands for any text
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("wrote");     // closed: the first close wrote its change
    QTest::addColumn<QString>("between"); // done by a second client before the second close
    QTest::addColumn<int>("again");      // chosen before the second close; -2: none
    QTest::addColumn<QStringList>("sentAgain");
    QTest::addColumn<int>("finalType");  // of the showing's first rule, 0: none
    QTest::addColumn<QString>("recordChanged");

    using L = QList<int>;
    using S = QStringList;
    const int None = int(Fault::None), Lose = int(Fault::LoseAnswer), Drop = int(Fault::DropBefore);
    const QString max = QStringLiteral("SELECT MAX(recordid) FROM record");
    const S insert{"START TRANSACTION", "CHECK record", "INSERT record", "READ record", "COMMIT"};
    const S update{"START TRANSACTION", "UPDATE record", "READ record", "COMMIT"};
    const S remove{"START TRANSACTION", "DELETE record", "COMMIT"};
    const QString signal = SignalStatement;
    const S kill{"CONNECT", "KILL stranded"};  // the session left by a connection lost in a transaction, ended
    const QString lost = QStringLiteral("lost");  // any message of a lost connection
    const QString inDoubt = QStringLiteral("The recording rule may not have been saved: *server*. Close the window "
                                           "again to find out.");
    const QString notTold = QStringLiteral("The recording rule was saved, but the back-end was not told to "
                                           "reschedule: settings are locked.");
    const QString denied = QStringLiteral("The recording rule was saved, but the back-end was not told to "
                                          "reschedule: UPDATE command denied to user 'zk_rules'@*");  // the host as the server names it

    QTest::newRow("stored -3, row changed by another client, entry 1")
        << L{-3} << 1 << None << QByteArray() << "changed" << ChangedText
        << S{"START TRANSACTION", "UPDATE record", "ROLLBACK"} << true << false << "" << -2 << S{} << -3 << "no";
    QTest::newRow("new rule refused by a trigger")
        << L{} << 1 << None << QByteArray() << "insert trigger" << NotSavedText(QStringLiteral("rules are locked"))
        << S{max, "START TRANSACTION", "CHECK record", "INSERT record",
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rules are locked'", "ROLLBACK"}
        << true << false << "" << -2 << S{} << 0 << "no";
    // One showing, one rule: a rule that exists by the time of the INSERT,
    // though not when the window read the table, refuses the new one.
    QTest::newRow("same showing in a newer window, entry 1 there, entry 2 here")
        << L{} << 2 << None << QByteArray() << "newer window" << ChangedText
        << S{max, "START TRANSACTION", "CHECK record", "ROLLBACK"} << true << false << "" << -2 << S{} << 1 << "yes";
    QTest::newRow("rule for the showing added by a second client")
        << L{} << 1 << None << QByteArray() << "second client" << ChangedText
        << S{max, "START TRANSACTION", "CHECK record", "ROLLBACK"} << true << false << "" << -2 << S{} << 2 << "no";
    QTest::newRow("answer to COMMIT lost, new rule")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << inDoubt << (S{max} + insert) << false << false << ""
        << -2 << (kill + S{"READ record", signal}) << 1 << "yes";
    // The back-end writes into rule rows: a landed rule that it touched
    // meanwhile is still the window's rule, found by its identity.
    QTest::newRow("answer to COMMIT lost, new rule, rank changed by a second client")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << inDoubt << (S{max} + insert) << false << false << "rank"
        << -2 << (kill + S{"READ record", signal}) << 1 << "yes";
    QTest::newRow("answer to COMMIT lost, new rule, rank changed by a second client, then entry 3")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << inDoubt << (S{max} + insert) << false << false << "rank"
        << 3 << (kill + (S{"READ record"} + update + S{signal})) << 3 << "yes";
    QTest::newRow("answer to COMMIT lost, new rule, type changed by a second client")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << inDoubt << (S{max} + insert) << false << false << "type"
        << -2 << (kill + S{"READ record", signal}) << 2 << "yes";
    QTest::newRow("answer to COMMIT lost, new rule, type changed by a second client, then entry 4")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << inDoubt << (S{max} + insert) << false << false << "type"
        << 4 << (kill + (S{"READ record"} + update + S{signal})) << 4 << "yes";
    // Regression: the title was compared byte by byte, so a rule whose
    // title another client changed only in letter case and trailing blanks
    // counted as made something else, and the back-end was never told.
    QTest::newRow("answer to COMMIT lost, new rule, title's case changed by a second client")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << inDoubt << (S{max} + insert) << false << false
        << "title case" << -2 << (kill + S{"READ record", signal}) << 1 << "yes";
    // Another copy of the guide closes on the same showing at the same
    // moment: both checks find the place free, the INSERTs deadlock on the
    // gap that each check holds, and the server rolls the program back (the
    // other has written more). The program runs again and finds the other's
    // rule. Regression: on a server whose sessions start in READ COMMITTED
    // or READ UNCOMMITTED the check held no gap, and both rules were stored;
    // under REPEATABLE READ the deadlock was a refusal with the server's text.
    const S rerun{"START TRANSACTION", "CHECK record", "INSERT record", "ROLLBACK", "START TRANSACTION", "CHECK record"};
    for (const char* isolation : {"REPEATABLE-READ", "READ-COMMITTED", "READ-UNCOMMITTED"})
        QTest::addRow("another writer on the same showing at once, %s by default", isolation)
            << L{} << 1 << None << QByteArray() << QStringLiteral("racing, '%1'").arg(QLatin1String(isolation))
            << ChangedText << (S{max} + rerun + S{"ROLLBACK"}) << true << false << "" << -2 << S{} << 0 << "no";
    // The same for a showing whose place lies in the same gap of the index:
    // the run again writes the program's rule beside the other's.
    QTest::newRow("another writer on a showing in the same gap at once")
        << L{} << 1 << None << QByteArray() << "racing, other showing" << QString()
        << (S{max} + rerun + S{"INSERT record", "READ record", "COMMIT", signal}) << true << true << "" << -2 << S{} << 1
        << "yes";
    // Regression: with autocommit off as the server's default, the signal
    // was never committed and the program held the back-end's row.
    QTest::newRow("autocommit off as the server's default, new rule")
        << L{} << 1 << None << QByteArray() << "autocommit off" << QString()
        << (S{max} + insert + S{signal}) << true << true << "" << -2 << S{} << 1 << "yes";
    QTest::newRow("answer to COMMIT lost, type change")
        << L{3} << 2 << Lose << QByteArray("COMMIT") << "" << inDoubt << update << false << false << ""
        << -2 << (kill + S{"READ record", signal}) << 2 << "yes";
    QTest::newRow("answer to COMMIT lost, type change, made something else by a second client")
        << L{3} << 2 << Lose << QByteArray("COMMIT") << "" << inDoubt << update << false << false << "type"
        << -2 << (kill + S{"READ record"}) << -1 << "no";
    QTest::newRow("answer to COMMIT lost, deletion")
        << L{3} << 0 << Lose << QByteArray("COMMIT") << "" << inDoubt << remove << false << false << ""
        << -2 << (kill + S{"READ record", signal}) << 0 << "yes";
    QTest::newRow("answer to COMMIT lost, new rule, then entry 3")
        << L{} << 1 << Lose << QByteArray("COMMIT") << "" << inDoubt << (S{max} + insert) << false << false << ""
        << 3 << (kill + (S{"READ record"} + update + S{signal})) << 3 << "yes";
    // The network falls silent at COMMIT, the server keeping the session: the
    // client gives up after its read timeout, and the next close ends the
    // stranded session, so that the lookup is decisive at once.
    QTest::newRow("COMMIT silenced, new rule")
        << L{} << 1 << int(Fault::Silence) << QByteArray("COMMIT") << "silence" << inDoubt
        << S{max, "START TRANSACTION", "CHECK record", "INSERT record", "READ record"} << false << false << ""
        << -2 << (kill + S{"READ record"} + insert + S{signal}) << 1 << "yes";
    // The same when the session is not the test user's: a name with a quote
    // and a backslash under init_connect's NO_BACKSLASH_ESCAPES, and no user
    // name at all; the KILL ends the program's own session only.
    QTest::newRow("COMMIT silenced, new rule, user name with a quote and a backslash, NO_BACKSLASH_ESCAPES")
        << L{} << 1 << int(Fault::Silence) << QByteArray("COMMIT") << "silence, quote" << inDoubt
        << S{max, "START TRANSACTION", "CHECK record", "INSERT record", "READ record"} << false << false << ""
        << -2 << (S{"SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"} + kill + S{"READ record"} + insert
                  + S{signal})
        << 1 << "yes";
    QTest::newRow("COMMIT silenced, new rule, no user name")
        << L{} << 1 << int(Fault::Silence) << QByteArray("COMMIT") << "silence, no user" << inDoubt
        << S{max, "START TRANSACTION", "CHECK record", "INSERT record", "READ record"} << false << false << ""
        << -2 << (kill + S{"READ record"} + insert + S{signal}) << 1 << "yes";
    // Where the stranded session cannot be ended, a close that meets its
    // lock says that the outcome is unknown; once the server's idle timeout
    // has ended it, the next close writes the rule once.
    QTest::newRow("COMMIT silenced, new rule, KILL refused")
        << L{} << 1 << int(Fault::Silence) << QByteArray("COMMIT") << "silence" << inDoubt
        << S{max, "START TRANSACTION", "CHECK record", "INSERT record", "READ record"} << false << false
        << "refuse kill" << -2 << (S{"READ record"} + insert + S{signal}) << 1 << "yes";
    QTest::newRow("COMMIT silenced, type change, then entry 4")
        << L{3} << 2 << int(Fault::Silence) << QByteArray("COMMIT") << "silence" << inDoubt
        << S{"START TRANSACTION", "UPDATE record", "READ record"} << false << false << ""
        << 4 << (kill + S{"READ record"} + update + S{signal}) << 4 << "yes";
    QTest::newRow("connection dropped before COMMIT, new rule")
        << L{} << 1 << Drop << QByteArray("COMMIT") << "" << lost
        << S{max, "START TRANSACTION", "CHECK record", "INSERT record", "READ record"}
        << false << false << "" << -2 << (kill + (S{"READ record"} + insert + S{signal})) << 1 << "yes";
    QTest::newRow("connection dropped before COMMIT, deletion")
        << L{3} << 0 << Drop << QByteArray("COMMIT") << "" << lost << S{"START TRANSACTION", "DELETE record"}
        << false << false << "" << -2 << (kill + (S{"READ record"} + remove + S{signal})) << 0 << "yes";
    QTest::newRow("connection dropped before COMMIT, type change, then entry 4")
        << L{3} << 2 << Drop << QByteArray("COMMIT") << "" << lost << S{"START TRANSACTION", "UPDATE record", "READ record"}
        << false << false << "" << 4 << (kill + (S{"READ record"} + update + S{signal})) << 4 << "yes";
    QTest::newRow("connection dropped before the INSERT")
        << L{} << 1 << Drop << QByteArray("INSERT") << "" << lost << S{max, "START TRANSACTION", "CHECK record"}
        << false << false << "" << -2 << (kill + (insert + S{signal})) << 1 << "yes";
    // A signal that the server refuses is reported, and the window closes
    // with the rule stored; one lost with the connection is sent again.
    QTest::newRow("new rule written, signal refused by a trigger")
        << L{} << 1 << None << QByteArray() << "settings trigger" << notTold
        << (S{max} + insert + S{signal, "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'settings are locked'"}) << true
        << true << "" << -2 << S{} << 1 << "no";
    QTest::newRow("type change written, signal refused for want of privilege")
        << L{3} << 2 << None << QByteArray() << "no settings privilege" << denied << (update + S{signal}) << true
        << true << "" << -2 << S{} << 2 << "no";
    QTest::newRow("new rule written, signal lost, then entry 3")
        << L{} << 1 << Drop << QByteArray(SignalStatement.toLatin1()) << "signal lost" << lost
        << (S{max} + insert + S{"CONNECT"}) << false << false << "" << 3 << (S{"CONNECT"} + update + S{signal}) << 3
        << "yes";
    QTest::newRow("new rule written, signal lost, then Don't record again")
        << L{} << 1 << Drop << QByteArray(SignalStatement.toLatin1()) << "signal lost" << lost
        << (S{max} + insert + S{"CONNECT"}) << false << false << "" << 0 << (S{"CONNECT"} + remove + S{signal}) << 0
        << "yes";
    QTest::newRow("answer to COMMIT lost, type change, then the shown entry again")
        << L{3} << 2 << Lose << QByteArray("COMMIT") << "" << inDoubt << update << false << false << ""
        << 3 << (kill + (S{"READ record"} + update + S{signal})) << 3 << "yes";
    QTest::newRow("type change written, signal lost, then deletion")
        << L{3} << 2 << Drop << QByteArray(SignalStatement.toLatin1()) << "signal lost" << lost
        << (update + S{"CONNECT"}) << false << false << "" << 0 << (S{"CONNECT"} + remove + S{signal}) << 0 << "yes";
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
    QFETCH(bool, wrote);
    QFETCH(QString, between);
    QFETCH(int, again);
    QFETCH(QStringList, sentAgain);
    QFETCH(int, finalType);
    QFETCH(QString, recordChanged);

    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("faults"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, stored));
    // An account that may write rules but not settings.
    std::optional<RestrictedAccount> restricted;
    if (cause == u"no settings privilege") {
        restricted.emplace(db, QStringLiteral("zk_rules"));
        QVERIFY(restricted->isValid());
    }
    TestLogin login;
    QVERIFY(login.set(db, cause.startsWith(u"silence, ") ? cause.mid(9) : QStringLiteral("test")));
    ScopedHome home(db.name(), restricted ? restricted->user() : login.user(),
                    restricted ? restricted->password() : login.password());
    // Sessions take the server's defaults when they connect.
    std::optional<GlobalVariable> global;
    if (cause == u"autocommit off")
        global.emplace(db, QStringLiteral("autocommit"), QStringLiteral("0"));
    else if (cause.startsWith(u"racing, '"))
        global.emplace(db, QStringLiteral("tx_isolation"), cause.mid(8));
    QVERIFY(!global || global->isSet());
    ModuleScope module;
    if (cause.startsWith(u"silence"))
        SQLModule->Conn->SetTimeouts(10, 2, 2);
    if (between == u"refuse kill")
        SQLModule->Conn->SetServerIdleTimeout(6);
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    // Another session of the same account, as the back-end may hold one: it
    // must outlive whatever the program ends.
    TSQLConnection sameAccount;
    ConfigureForTestDb(sameAccount, db, restricted ? testPassword() : login.password());
    if (!restricted)
        sameAccount.Params().SetValue("User_Name", login.user().toUtf8());
    sameAccount.Open();
    const quint64 sameAccountId = mysql_thread_id(sameAccount.Handle());
    Choose(window.get(), choice);

    const QString lockedSettings = QStringLiteral("CREATE TRIGGER settings_locked BEFORE UPDATE ON settings FOR EACH ROW "
                                                  "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'settings are locked'");
    if (cause == u"changed") {
        QVERIFY(db.exec(QStringLiteral("UPDATE record SET recpriority = 5 WHERE recordid = %1").arg(base - 10)));
    } else if (cause == u"insert trigger") {
        QVERIFY(db.exec(QStringLiteral("CREATE TRIGGER record_locked BEFORE INSERT ON record FOR EACH ROW "
                                       "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'rules are locked'")));
    } else if (cause == u"settings trigger") {
        QVERIFY(db.exec(lockedSettings));
    } else if (cause == u"second client") {
        QVERIFY(db.exec(RuleInsert(db, base - 5, 2, Main())));
    } else if (cause == u"newer window") {
        std::unique_ptr<TDetailWin> newer = Open(Main());
        Choose(newer.get(), 1);
        QVERIFY(newer->close());
        QCOMPARE(boxes.texts(), QStringList());
    }
    const QList<QStringList> before = RecordRows(db);
    FaultOnce faultOnce{Fault(fault), at, cause == u"signal lost" ? 2 : 1};
    SQLModule->Conn->SetFaultHook(std::ref(faultOnce));

    const quint64 programId = mysql_thread_id(SQLModule->Conn->Handle());
    // The other writer has changed a few rows already, and holds the place
    // of its rule with the program's own check when the program closes; it
    // inserts once the program's INSERT waits for it.
    std::optional<RacingWriter> other;
    const int otherId = base - 5;
    if (cause.startsWith(u"racing")) {
        const bool sameShowing = cause != u"racing, other showing";
        const Showing& place = sameShowing ? Main() : Second();
        const QByteArray date = QByteArray(place.start).left(10), time = QByteArray(place.start).mid(11);
        other.emplace(db.name());
        QVERIFY2(other->connect(), other->error().constData());
        QVERIFY2(other->begin(place.chanid, time.constData(), "UPDATE channel SET callsign = CONCAT(callsign, 'x')",
                              date.constData()),
                 other->error().constData());
        other->race(programId, QByteArray::number(otherId) + ", 2, " + QByteArray::number(place.chanid) + ", '" + time
                                   + "', '" + date + "', 'Other'");
        SQLModule->Conn->SetFaultHook(ReleaseAtInsert(*other));
    }

    qint64 mark = generalLogMark();
    QCOMPARE(window->close(), closed);
    QVERIFY(faultOnce.done() || fault == int(Fault::None));
    QCOMPARE(window->isVisible(), !closed);
    QCOMPARE(boxes.texts().size(), box.isNull() ? 0 : 1);
    const QString shown = boxes.texts().value(0);
    if (box.isNull())
        QCOMPARE(boxes.texts(), QStringList());
    else if (box == u"lost")
        QVERIFY2(shown.contains(u"server", Qt::CaseInsensitive), qPrintable(shown));
    else if (box.contains(u'*'))
        QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(box), QRegularExpression::CaseInsensitiveOption)
                     .match(shown)
                     .hasMatch(),
                 qPrintable(shown));
    else
        QCOMPARE(shown, box);
    QCOMPARE(Heads(Sent(mark, db, other ? other->id() : 0)), sent);
    if (closed) {
        // Closed for good: refused, nothing written; or written and the
        // back-end perhaps not told. Either way the rule row is there at
        // most once, and the program holds no transaction open.
        QList<QStringList> rows = RecordRows(db);
        if (other) {
            // The other writer's rule is stored; the program's rolled back and ran again.
            QCOMPARE(other->insertError(), 0u);
            QVERIFY(other->sawProgramWaiting());
            QCOMPARE(rows.removeIf([&](const QStringList& r) { return r.first() == QString::number(otherId); }), qsizetype(1));
        }
        QCOMPARE(rows, wrote ? Changed(before, stored, finalType, base + 1) : before);
        QCOMPARE(RecordChanged(db), recordChanged);
        QTRY_COMPARE_WITH_TIMEOUT(OpenTransactions(db), QStringLiteral("0"), 3000);
        return;
    }

    // The cause gone, the next close ends in the state the choice asks for,
    // the rule row written once.
    boxes.clear();
    QList<QStringList> expected = before;
    if (between == u"rank" || between == u"type") {
        // A second client changes the rule row as the first close left it.
        const QString id = stored.isEmpty() ? QString::number(base + 1) : QString::number(base - 10);
        const QString set = between == u"rank" ? QStringLiteral("`rank` = 7") : QStringLiteral("type = %1").arg(stored.isEmpty() ? 2 : 4);
        QVERIFY(db.exec(QStringLiteral("UPDATE record SET %1 WHERE recordid = %2").arg(set, id)));
    }
    if (between == u"title case")
        QVERIFY(db.exec(QStringLiteral("UPDATE record SET title = CONCAT(UPPER(title), '  ') WHERE recordid = %1").arg(base + 1)));
    if (between == u"refuse kill") {
        // The stranded session is not ended: the lookup meets its lock.
        const quint64 stranded = programId;
        QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.innodb_trx WHERE trx_mysql_thread_id = %1")
                               .arg(stranded)),
                 QStringLiteral("1"));
        GlobalVariable lockWait(db, QStringLiteral("innodb_lock_wait_timeout"), QStringLiteral("1"));
        QVERIFY(lockWait.isSet());
        FaultOnce refuseKill{Fault::Refuse, "BEGIN NOT ATOMIC"};
        SQLModule->Conn->SetFaultHook(std::ref(refuseKill));
        QVERIFY(!window->close());
        SQLModule->Conn->SetFaultHook({});
        QVERIFY(refuseKill.done());
        QCOMPARE(boxes.texts(), QStringList{QStringLiteral("The recording rule may not have been saved: Lock wait timeout "
                                                           "exceeded; try restarting transaction. Close the window "
                                                           "again to find out.")});
        QVERIFY(window->isVisible());
        boxes.clear();
        // The server's idle timeout ends it within its bound.
        QTRY_COMPARE_WITH_TIMEOUT(db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                                           "ID = %1")
                                                .arg(stranded)),
                                  QStringLiteral("0"), 15000);
    }
    if (again != -2)
        Choose(window.get(), again);
    mark = generalLogMark();
    const bool refusedNow = finalType == -1;  // the row was made something else meanwhile
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), refusedNow ? QStringList{ChangedText} : QStringList());
    QVERIFY(!window->isVisible());
    QCOMPARE(Heads(Sent(mark, db)), sentAgain);
    if (refusedNow) {
        QList<QStringList> rows = before;
        rows[0][1] = QStringLiteral("4");  // as the second client left it
        QCOMPARE(RecordRows(db), rows);
    } else {
        QList<QStringList> rows = Changed(before, stored, finalType, base + 1);
        if (between == u"rank")
            rows.last()[12] = QStringLiteral("7");
        if (between == u"title case")
            rows.last()[7] = QString::fromUtf8(Main().title).toUpper() + QStringLiteral("  ");
        QCOMPARE(RecordRows(db), rows);
    }
    QCOMPARE(RecordChanged(db), recordChanged);
    QTRY_COMPARE_WITH_TIMEOUT(OpenTransactions(db), QStringLiteral("0"), 3000);
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM settings WHERE value = 'RecordChanged'")), QStringLiteral("1"));
    QCOMPARE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1").arg(sameAccountId)),
             QStringLiteral("1"));
}

// Regression: the network fell silent at COMMIT, and a forwarder (a load
// balancer, a floating address) then moved the program to a second server
// started in the same second. The next close ended the back-end's session
// there that had the stranded session's thread id. Now that session lives
// on, the lookup on the server that answers decides, and the rule is
// written there once; on the first server the stranded session ends with
// its idle timeout, taking its uncommitted rule with it.
void TestWritebackFaults::closingAfterFailover()
{
    ScopedLocale locale("en_US.UTF-8");
    ExtraServers servers(2);
    QVERIFY(servers.isValid());
    QVERIFY(qAbs(servers.uptime(0) - servers.uptime(1)) <= 1);
    const QString name = QStringLiteral("t_failover_wb");
    auto text = [](const char* t) {
        return t ? u'\'' + QString::fromUtf8(t).replace(u'\'', QStringLiteral("''")) + u'\'' : QStringLiteral("NULL");
    };
    const Showing& s = Main();
    const QString seed = QStringLiteral("INSERT INTO channel (chanid, channum, callsign, name) VALUES (%1, '4', 'C4', 'Vier'); "
                                        "INSERT INTO program (chanid, starttime, endtime, title, subtitle, description, "
                                        "category, category_type) VALUES (%1, '%2', '%3', %4, %5, %6, %7, 'series')")
                             .arg(s.chanid)
                             .arg(QString::fromLatin1(s.start), QString::fromLatin1(s.end), text(s.title), text(s.subtitle),
                                  text(s.description), text(s.category));
    for (int i : {0, 1})
        QVERIFY(servers.createDatabase(i, name) && servers.exec(i, seed));
    // The program reaches the servers only through the forwarder, at the
    // port that the client library takes by default.
    Forwarder forwarder(servers.port(0), "127.0.0.2", quint16(qEnvironmentVariableIntValue("MYSQL_TCP_PORT")));
    if (!forwarder.isValid())
        QSKIP("cannot listen on 127.0.0.2");
    // Thread ids of the first server run ahead of the second's.
    for (int i = 0; i < 5; ++i)
        mysql_close(servers.testUserSession(0, name));

    ScopedHome home(name, testUser(), testPassword(), QStringLiteral("127.0.0.2"));
    ModuleScope module;
    SQLModule->Conn->SetTimeouts(10, 2, 2);
    SQLModule->Conn->SetServerIdleTimeout(4);
    BoxRecorder boxes;
    std::unique_ptr<TDetailWin> window = Open(Main());
    Choose(window.get(), 1);
    const quint64 stranded = mysql_thread_id(SQLModule->Conn->Handle());
    FaultOnce silence{Fault::Silence, "COMMIT"};
    SQLModule->Conn->SetFaultHook(std::ref(silence));
    QVERIFY(!window->close());
    QVERIFY(silence.done());
    QCOMPARE(boxes.texts().size(), 1);
    QVERIFY2(boxes.texts().first().startsWith(u"The recording rule may not have been saved: "), qPrintable(boxes.texts().first()));
    boxes.clear();
    forwarder.setTarget(servers.port(1));

    // The back-end's sessions on the second server, the last with the stranded id.
    const std::vector<ExtraServers::Session> backEnd = servers.testUserSessionsUpTo(1, name, stranded);
    QVERIFY(!backEnd.empty());

    const qint64 mark0 = logMark(servers.generalLog(0)), mark1 = logMark(servers.generalLog(1));
    QVERIFY(window->close());
    QCOMPARE(boxes.texts(), QStringList());
    QVERIFY(!window->isVisible());
    // The statements that reached each server: none the first, and on the
    // second no KILL, only the lookup, the rule and the signal.
    const quint64 program = mysql_thread_id(SQLModule->Conn->Handle());
    auto sentTo = [&](int i, qint64 mark) {
        QStringList out;
        for (const LogEntry& e : generalLogOf(servers.generalLog(i), mark))
            if (e.command == u"Query" && (e.connection == program || e.connection == stranded))
                out << e.argument;
        return Heads(out);
    };
    QCOMPARE(sentTo(0, mark0), QStringList());
    QCOMPARE(sentTo(1, mark1), (QStringList{"CONNECT", "READ record", "START TRANSACTION", "CHECK record", "INSERT record",
                                            "READ record", "COMMIT", SignalStatement}));
    // Its identifier is whatever the run has handed out by now.
    const QList<QStringList> rules = servers.rows(1, QStringLiteral("SELECT * FROM record"));
    QCOMPARE(rules.size(), qsizetype(1));
    QCOMPARE(rules.first(), NewMainRow(rules.first().first().toInt(), 1));
    QCOMPARE(servers.scalar(1, QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")), QStringLiteral("yes"));
    // The back-end's session lives on.
    QCOMPARE(servers.scalar(1, QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1").arg(stranded)),
             QStringLiteral("1"));
    QCOMPARE(mysql_query(backEnd.back().get(), "DO 1"), 0);
    // On the first server the stranded session ends within its bound.
    QTRY_COMPARE_WITH_TIMEOUT(
        servers.scalar(0, QStringLiteral("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = %1").arg(stranded)),
        QStringLiteral("0"), 15000);
    QCOMPARE(servers.rows(0, QStringLiteral("SELECT * FROM record")), QList<QStringList>());
    QCOMPARE(servers.scalar(0, QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'")), QStringLiteral("no"));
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
    QCOMPARE(Heads(Sent(mark, db)), (QStringList{max, "START TRANSACTION", "CHECK record", "INSERT record", "READ record",
                                                 "COMMIT", SignalStatement, max, "START TRANSACTION", "CHECK record",
                                                 "INSERT record", "ROLLBACK"}));
    QList<QStringList> expected = before;
    expected.append(NewSecondRow(base + 1, 4));
    QCOMPARE(RecordRows(db), expected);
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

// Quitting while the network is silent at COMMIT: the box tells that the
// rule may not have been saved, and the program ends all the same, within
// the read timeout.
void TestWritebackFaults::quittingWithCommitSilenced()
{
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("quitsilent"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, {}));
    ScopedHome home(db.name());
    ModuleScope module;
    SQLModule->Conn->SetTimeouts(10, 2, 2);
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    overview->SetMainForm(true);
    auto* window = new TDetailWin(overview.get());
    window->SetID(Main().chanid, Main().startTime());
    window->show();
    Choose(window, 1);
    const QList<QStringList> before = RecordRows(db);
    FaultOnce silence{Fault::Silence, "COMMIT"};
    SQLModule->Conn->SetFaultHook(std::ref(silence));

    QTimer::singleShot(0, overview.get(), [&] { overview->close(); });
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(silence.done());
    QCOMPARE(boxes.texts().size(), 1);
    QVERIFY2(boxes.texts().first().startsWith(u"The recording rule may not have been saved: "),
             qPrintable(boxes.texts().first()));
    QVERIFY(!overview->isVisible());
    QCOMPARE(RecordChanged(db), QStringLiteral("no"));
    // The stranded session still holds the row uncommitted: nothing is written.
    QCOMPARE(RecordRows(db), before);
}

// Quitting while the server cannot be reached: the box says that the rule
// was not saved and that the choice is lost, and the program ends all the
// same, having written nothing.
void TestWritebackFaults::quittingWithServerGone()
{
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("quitgone"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, {3}));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    overview->SetMainForm(true);
    auto* window = new TDetailWin(overview.get());
    window->SetID(Main().chanid, Main().startTime());
    window->show();
    Choose(window, 1);
    const QList<QStringList> before = RecordRows(db);

    QVERIFY(serverCtl("stop"));
    QTimer::singleShot(0, overview.get(), [&] { overview->close(); });
    const int status = QApplication::exec();
    QVERIFY(serverCtl("start"));
    QCOMPARE(status, 0);
    QVERIFY(!overview->isVisible());
    QCOMPARE(boxes.texts().size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^The recording rule was not saved: .*server.*\\. The program ends "
                                               "without storing the choice made in this window\\.$"))
                 .match(boxes.texts().first())
                 .hasMatch(),
             qPrintable(boxes.texts().first()));
    QCOMPARE(RecordRows(db), before);
    QCOMPARE(RecordChanged(db), QStringLiteral("no"));
}

// The same showing in two windows, both left with a new rule when the
// program is quit: the most recent writes its rule, the older is refused.
void TestWritebackFaults::quittingTwoWindowsOnOneShowing()
{
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("quitsame"));
    QVERIFY(db.isValid());
    const int base = NextIdBase();
    QVERIFY(Seed(db, base, {}));
    ScopedHome home(db.name());
    ModuleScope module;
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    overview->SetMainForm(true);
    for (int choice : {2, 1}) {
        auto* window = new TDetailWin(overview.get());
        window->SetID(Main().chanid, Main().startTime());
        window->show();
        Choose(window, choice);
    }
    const QList<QStringList> before = RecordRows(db);

    const qint64 mark = generalLogMark();
    QTimer::singleShot(0, overview.get(), [&] { overview->close(); });
    QCOMPARE(QApplication::exec(), 0);

    QCOMPARE(VisibleDetailWindows(overview.get()), QList<TDetailWin*>());
    QCOMPARE(boxes.texts(), QStringList{ChangedText});
    const QString max = QStringLiteral("SELECT MAX(recordid) FROM record");
    QCOMPARE(Heads(Sent(mark, db)),
             (QStringList{max, "START TRANSACTION", "CHECK record", "INSERT record", "READ record", "COMMIT",
                          SignalStatement, max, "START TRANSACTION", "CHECK record", "ROLLBACK"}));
    QCOMPARE(RecordRows(db), Changed(before, {}, 1, base + 1));
    QCOMPARE(RecordChanged(db), QStringLiteral("yes"));
}

QTEST_MAIN(TestWritebackFaults)
#include "tst_writeback_faults.moc"
