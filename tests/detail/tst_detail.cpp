// Loading a showing into a detail window: the recording choice found among
// the rule rows, the airings and credits areas, a title full of characters
// that need escaping, the statements the server receives and the fields shown.
#include "tst_detail_fixture.h"

#include <QScrollArea>
#include <QtTest>

using namespace dw;

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows that the
// slot of the same name is run once for.
class TestDetail : public QObject {
    Q_OBJECT
private slots:
    void recordingChoice_data();
    void recordingChoice();
    void areas_data();
    void areas();
    void titleComparedUnchanged();
    void statementsAndFields_data();
    void statementsAndFields();
};

namespace {

// nb_NO shows no seconds ("kl. %H.%M"), th_TH writes the Buddhist era's year.
const QList<QByteArray> Locales = {"en_US.UTF-8", "de_DE.UTF-8", "fi_FI.UTF-8", "nb_NO.UTF-8", "th_TH.UTF-8"};

}  // namespace

// Rules are given as "recordid type where": where the rule's showing lies
// against the loaded one (same, another time on the same channel and date,
// the same date and time on another channel, another date, 12 hours earlier).
void TestDetail::recordingChoice_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<bool>("viaListing");
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<int>("shown");      // ShownRecordChoice and ItemIndex
    QTest::addColumn<int>("ruleRows");   // RecordCount
    QTest::addColumn<int>("ruleRow");    // recordid of the current rule row, 0: none

    // The expected values of one rule set: the index the window shows, how many rule rows pass its
    // filter, and the recordid of the current one.
    struct Case {
        const char* name;
        QStringList rules;
        int shown, rows, current;
    };
    // A type past the last entry shows the last one: "type 7" gives 4, since Entries has five
    // entries. A negative type checks none (-1). A rule whose position matches another showing
    // leaves 0 rows, so "Don't record" (0) is shown. With "5 3 other-time" and "6 2 same", only
    // rule 6 passes, so rows is 1 and the choice is 2.
    const QList<Case> cases = {
        {"no rule", {}, 0, 0, 0},
        {"type 0", {"5 0 same"}, 0, 1, 5},
        {"type 1", {"5 1 same"}, 1, 1, 5},
        {"type 2", {"5 2 same"}, 2, 1, 5},
        {"type 4", {"5 4 same"}, 4, 1, 5},
        {"type 7 shows the last entry", {"5 7 same"}, 4, 1, 5},
        {"type -3 shows no entry", {"5 -3 same"}, -1, 1, 5},
        // The server returns the table in key order: recordid 5 first.
        {"two rules, the first returned counts", {"9 1 same", "5 3 same"}, 3, 2, 5},
        {"rule of another showing stored first", {"5 3 other-time", "6 2 same"}, 2, 1, 6},
        {"same channel and date, other time", {"5 3 other-time"}, 0, 0, 0},
        {"same date and time, other channel", {"5 3 other-channel"}, 0, 0, 0},
        {"same channel and time, other date", {"5 3 other-date"}, 0, 0, 0},
        {"twelve hours earlier", {"5 3 morning"}, 0, 0, 0},
    };
    // 5 locales × 2 ways of opening × 13 cases gives 130 rows. left(5) keeps only the language and
    // country in the row name, for example "fi_FI listing: type 1".
    for (const QByteArray& locale : Locales) {
        for (const bool listing : {false, true}) {
            for (const Case& c : cases) {
                const QByteArray name = locale.left(5) + (listing ? " listing: " : " SetID: ") + c.name;
                QTest::newRow(name.constData()) << locale << listing << c.rules << c.shown << c.rows << c.current;
            }
        }
    }
}

// Writes a guide and the rule rows, opens the showing either through the overview's Details button
// or through SetID on a bare window, and then checks the chosen entry and the filtered and
// unfiltered rule rows.
void TestDetail::recordingChoice()
{
    QFETCH(QByteArray, locale);
    QFETCH(bool, viaListing);
    QFETCH(QStringList, rules);
    QFETCH(int, shown);
    QFETCH(int, ruleRows);
    QFETCH(int, ruleRow);
    SKIP_WITHOUT_SERVER();
    // Held for the whole run, so the window is built and loaded under this row's locale.
    ScopedLocale scopedLocale(locale);
    TestDb db = TestDb::create(QStringLiteral("choice"));
    QVERIFY(db.isValid());

    // An evening showing with seconds, and neighbours in the listing.
    const Showing main{4, At(2, 20, 15, 30), At(2, 21, 45), QStringLiteral("Tatort"), QStringLiteral("Teil 1"),
                       QStringLiteral("Ein Fall."), QStringLiteral("Krimi")};
    // Main starts at 20:15:30. The neighbours below share either its channel or its start: the
    // next showing on channel 4 begins at main's end, channel 5 has the same title at the same
    // second, and channel 4 repeats it a day later. Only the exact chanid and start pick main.
    QVERIFY(AddShowing(db, main));
    QVERIFY(AddShowing(db, {4, At(2, 21, 45), At(2, 23, 0), QStringLiteral("Danach")}));
    QVERIFY(AddShowing(db, {5, At(2, 20, 15, 30), At(2, 21, 0), QStringLiteral("Tatort")}));
    QVERIFY(AddShowing(db, {4, At(3, 20, 15, 30), At(3, 21, 45), QStringLiteral("Tatort")}));
    for (const QString& rule : rules) {
        const QStringList p = rule.split(u' ');
        int chanid = main.chanid;
        QDateTime start = main.start;
        // Each keyword moves the rule away from main in one thing only. Other-time is 21:45 on the
        // same channel, other-channel is channel 5, other-date is the next day, and morning is
        // 08:15:30 on the same day. Any other word, such as "same", keeps main's chanid and start.
        if (p[2] == u"other-time")
            start = At(2, 21, 45);
        else if (p[2] == u"other-channel")
            chanid = 5;
        else if (p[2] == u"other-date")
            start = At(3, 20, 15, 30);
        else if (p[2] == u"morning")
            start = At(2, 8, 15, 30);
        // The title is always main's, so only the rule's channel, date and time decide whether it
        // belongs to main.
        QVERIFY(AddRule(db, p[0].toInt(), p[1].toInt(), chanid, start, main.title));
    }

    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    // The overview is owned here. A window opened from the listing is a direct child of the
    // overview, while a window made in the other branch is a child of owner. Qt deletes each one
    // with its parent at the end of the scope.
    std::unique_ptr<TOverviewWin> overview;
    TDetailWin* window = nullptr;
    QWidget owner;
    if (viaListing) {
        overview = OpenOverview();
        window = OpenFromListing(overview.get(), main.chanid, main.start);
        QVERIFY(window);
        QVERIFY(window->isVisible());
    } else {
        window = new TDetailWin(&owner);
        // A new window has no entry checked, so even the 0 of "no rule" has to be set by loading.
        QCOMPARE(window->RecordRadios->ItemIndex(), -1);
        window->SetID(main.chanid, main.start);
    }
    // Any message box shown while opening fails the row, and its texts become the failure message.
    QVERIFY2(boxes.boxes().isEmpty(), qPrintable(boxes.texts().join(u'\n')));

    QCOMPARE(window->ShownRecordChoice, shown);
    QCOMPARE(window->RecordRadios->ItemIndex(), shown);
    // CheckedEntry gives "?" when the buttons disagree with ItemIndex, so this also catches two
    // checked buttons. When shown is -1, no button may be checked.
    QCOMPARE(CheckedEntry(window->RecordRadios), shown >= 0 ? Entries[shown] : QString());
    // With the filter on, only the rules of the loaded showing are counted.
    QCOMPARE(window->RecordDataSet->RecordCount(), ruleRows);
    if (ruleRow) {
        // The row that is current after loading must be the rule that decided the choice; in "two
        // rules" that is recordid 5, not 9.
        QCOMPARE(window->RecordDataSet->FieldByName(QStringLiteral("recordid")).AsInteger(), ruleRow);
    }
    // The whole table was read, whatever passes the filter.
    window->RecordDataSet->SetFiltered(false);
    // With the filter off, every rule written above is there. "rule of another showing stored
    // first" counts 2 here but 1 above.
    QCOMPARE(window->RecordDataSet->RecordCount(), rules.size());
    // The showing loaded is the one asked for.
    QCOMPARE(window->DetailDataSet->RecordCount(), 1);
    // Only main has a subtitle, so "Teil 1" tells it apart from the other three "Tatort" showings.
    QCOMPARE(window->DetailDataSet->FieldByName(QStringLiteral("subtitle")).AsString(), main.subtitle);
}

// Airings as "chanid minutesFromNow"; "main" stands for the loaded showing.
void TestDetail::areas_data()
{
    QTest::addColumn<bool>("begun");
    QTest::addColumn<QStringList>("later");
    QTest::addColumn<int>("credits");
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<bool>("airingsShown");
    QTest::addColumn<bool>("creditsShown");

    // A showing that has not begun lists itself among the airings. The airings area shows only
    // with two or more rows, so one row keeps it hidden.
    QTest::newRow("not begun, no other airing") << false << QStringList{} << 2 << QStringList{"main"} << false << true;
    QTest::newRow("not begun, one later airing")
        << false << QStringList{"22 1500"} << 2 << QStringList{"main", "22 1500"} << true << true;
    // A showing that has begun is not listed, because the airings statement asks for starttime at
    // or after the present.
    QTest::newRow("begun, no later airing: credits, no airing from now on")
        << true << QStringList{} << 1 << QStringList{} << false << true;
    QTest::newRow("begun, one later airing") << true << QStringList{"22 1500"} << 1 << QStringList{"22 1500"} << false
                                             << true;
    // Same start: ordered by channel identifier.
    QTest::newRow("begun, two later airings")
        << true << QStringList{"26 1500", "25 1500"} << 1 << QStringList{"25 1500", "26 1500"} << true << true;
    // The credits area shows only when the showing has at least one credit. Its visibility does
    // not depend on the airings.
    QTest::newRow("not begun, no credits") << false << QStringList{"22 1500"} << 0 << QStringList{"main", "22 1500"}
                                           << true << false;
    QTest::newRow("begun, no credits, no later airing") << true << QStringList{} << 0 << QStringList{} << false << false;
}

// Places one showing 30 minutes in the past or 60 minutes ahead, adds later airings, distractors
// and credits, loads it, and checks which rows each area holds and which areas stay visible.
void TestDetail::areas()
{
    QFETCH(bool, begun);
    QFETCH(QStringList, later);
    QFETCH(int, credits);
    QFETCH(QStringList, listed);
    QFETCH(bool, airingsShown);
    QFETCH(bool, creditsShown);
    SKIP_WITHOUT_SERVER();
    ScopedLocale scopedLocale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("areas"));
    QVERIFY(db.isValid());

    const QString title = QStringLiteral("Wetter");
    // The showing runs two hours, so one started 30 minutes ago is still on.
    const QDateTime start = begun ? MinutesFromNow(-30) : MinutesFromNow(60);
    const Showing main{21, start, start.addSecs(2 * 3600), title, QStringLiteral("heute")};
    QVERIFY(AddShowing(db, main));
    // The keys are the data strings, and the values are "chanid start" as Showings returns them;
    // for example "22 1500" maps to "22 " plus the stored time 25 hours from now.
    QMap<QString, QString> expected{{QStringLiteral("main"), QStringLiteral("21 ") + Sql(start)}};
    for (const QString& a : later) {
        const QStringList p = a.split(u' ');
        const QDateTime at = MinutesFromNow(p[1].toInt());
        QVERIFY(AddShowing(db, {p[0].toInt(), at, at.addSecs(1800), title, QStringLiteral("später")}));
        expected[a] = p[0] + u' ' + Sql(at);
    }
    // Never listed: the title's past and running airings elsewhere, other titles.
    QVERIFY(AddShowing(db, {22, MinutesFromNow(-2 * 1440), MinutesFromNow(-2 * 1440 + 30), title}));
    // This showing is running at the present moment but started 10 minutes earlier, so the
    // starttime condition leaves it out.
    QVERIFY(AddShowing(db, {24, MinutesFromNow(-10), MinutesFromNow(20), title}));
    // The titles are compared whole, so "Wetter extra" on the same channel is never listed.
    QVERIFY(AddShowing(db, {21, MinutesFromNow(1440), MinutesFromNow(1470), QStringLiteral("Wetter extra")}));
    // Credits of this showing, and of showings next to it.
    for (int i = 0; i < credits; ++i)
        QVERIFY(AddCredit(db, 21, start, 100 + i, QStringLiteral("Person %1").arg(i), QStringLiteral("host")));
    // These two credits match only the channel or only the start, and the credits statement needs
    // both, so neither one is counted.
    QVERIFY(AddCredit(db, 21, start.addSecs(-3600), 200, QStringLiteral("Earlier"), QStringLiteral("actor")));
    QVERIFY(AddCredit(db, 22, start, 201, QStringLiteral("Elsewhere"), QStringLiteral("actor")));

    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    QWidget owner;
    auto* window = new TDetailWin(&owner);
    // Both areas are visible before SetID, so any hiding checked below comes from loading.
    QVERIFY(window->AiringsPanel->isVisibleTo(window));
    QVERIFY(window->CreditsPanel->isVisibleTo(window));
    window->SetID(main.chanid, main.start);

    QStringList want;
    // want follows the order in listed: "26 1500" is written before "25 1500" but is expected
    // after it, because rows with the same start are ordered by chanid.
    for (const QString& l : listed)
        want << expected.value(l);
    QCOMPARE(Showings(window->AiringsDataSet), want);
    QCOMPARE(window->AiringsGrid->model()->rowCount(), want.size());
    QCOMPARE(window->AiringsPanel->isVisibleTo(window), airingsShown);
    // The button that opens a window from the airings follows the airings area.
    QCOMPARE(window->AiringsOpenButton->isVisibleTo(window), airingsShown);
    QCOMPARE(window->CreditsDataSet->RecordCount(), credits);
    QCOMPARE(window->CreditsPanel->isVisibleTo(window), creditsShown);
    // DBGrid1 is the credits grid, with one row per credit.
    QCOMPARE(window->DBGrid1->model()->rowCount(), credits);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->AiringsPanel->isVisible(), airingsShown);
    QCOMPARE(window->CreditsPanel->isVisible(), creditsShown);
    // The description area takes the room of the hidden areas.
    QCOMPARE(window->DescrPanel->height(), 789 - 241 - (creditsShown ? 164 : 0) - (airingsShown ? 113 : 0));
    QVERIFY(boxes.boxes().isEmpty());
}

// The title reaches the airings query as a bound value: quote, backslash,
// double quote and non-ASCII letters compare as stored, and titles one byte
// off (or with the backslash lost to unescaping) are other titles.
void TestDetail::titleComparedUnchanged()
{
    // Checks that a title with a quote, backslash, double quote, dashes and accents finds exactly
    // its own two airings, and that a further window opened from those airings finds the same two.
    SKIP_WITHOUT_SERVER();
    ScopedLocale scopedLocale("de_DE.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("title"));
    QVERIFY(db.isValid());
    const QString title = QString::fromUtf8("O'Brien \\ \"Straße\" – ünd");
    const Showing main{1, At(1, 20, 0), At(1, 21, 0), title, QString::fromUtf8("Folge \"1\"")};
    QVERIFY(AddShowing(db, main));
    QVERIFY(AddShowing(db, {2, At(2, 20, 0), At(2, 21, 0), title}));
    // Each near miss differs from the title by one character (slash, backtick, '#', 'ý', em dash)
    // or lacks the backslash. Each gets its own channel from 3 upward, and none may be listed.
    const QStringList nearMisses = {QString::fromUtf8("O'Brien / \"Straße\" – ünd"),
                                    QString::fromUtf8("O`Brien \\ \"Straße\" – ünd"),
                                    QString::fromUtf8("O'Brien \\ #Straße\" – ünd"),
                                    QString::fromUtf8("O'Brien \\ \"Straße\" – ýnd"),
                                    QString::fromUtf8("O'Brien \\ \"Straße\" — ünd"),
                                    QString::fromUtf8("O'Brien  \"Straße\" – ünd")};
    int chanid = 3;
    for (const QString& other : nearMisses)
        QVERIFY(AddShowing(db, {chanid++, At(1, 22, 0), At(1, 23, 0), other}));

    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    // The mark is taken after the overview is listed, so only statements sent while the window
    // opens are searched.
    const qint64 mark = generalLogMark();
    TDetailWin* window = OpenFromListing(overview.get(), main.chanid, main.start);
    QVERIFY(window);
    QVERIFY2(boxes.boxes().isEmpty(), qPrintable(boxes.texts().join(u'\n')));
    QCOMPARE(Child<TDBEdit>(window, "DBEdit1")->text(), title);
    QCOMPARE(Child<TDBEdit>(window, "DBEdit2")->text(), main.subtitle);
    // Only channels 1 and 2, in order of start.
    QCOMPARE(Showings(window->AiringsDataSet),
             (QStringList{QStringLiteral("1 ") + Sql(main.start), QStringLiteral("2 ") + Sql(At(2, 20, 0))}));
    QVERIFY(window->AiringsPanel->isVisible());
    // The fourth column is the title, per the airings grid's column order of channel, start, end,
    // title, subtitle.
    for (const QString& row : GridRows(window->AiringsGrid))
        QCOMPARE(row.section(u'|', 3, 3), title);

    // As a literal escaped for the connection.
    const QString literal = QString::fromUtf8("'O\\'Brien \\\\ \\\"Straße\\\" – ünd'");
    bool seen = false;
    // seen is reassigned for every statement that compares the title, so the last such statement
    // decides.
    for (const QString& q : queriesSince(mark, db.connectionId()))
        if (q.contains(u"where title = "))
            seen = q.contains(QStringLiteral("where title = ") + literal + QStringLiteral(" and starttime >= '"));
    QVERIFY(seen);

    // A further window from its airings finds the same two.
    const QList<TDetailWin*> before = DetailWindows(window);
    // Taking the children before the click lets NewWindow return the one window the click added,
    // or nullptr when the click added none or several.
    QTest::mouseClick(window->AiringsOpenButton, Qt::LeftButton);
    TDetailWin* again = NewWindow(window, before);
    QVERIFY(again);
    QCOMPARE(Showings(again->AiringsDataSet), Showings(window->AiringsDataSet));
    QVERIFY(boxes.boxes().isEmpty());
}

// Three locales whose date texts, time separators and decimal marks differ. fi_FI writes '.'
// between hours, minutes and seconds.
void TestDetail::statementsAndFields_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("separator");  // the locale's time separator
    QTest::addColumn<QString>("startText");
    QTest::addColumn<QString>("endText");
    QTest::addColumn<QString>("stars");

    QTest::newRow("en_US") << QByteArray("en_US.UTF-8") << QStringLiteral(":")
                           << QStringLiteral("05/17/2031 08:15:30 PM") << QStringLiteral("05/18/2031 01:05:00 AM")
                           << QStringLiteral("0.75");
    QTest::newRow("de_DE") << QByteArray("de_DE.UTF-8") << QStringLiteral(":") << QStringLiteral("17.05.2031 20:15:30")
                           << QStringLiteral("18.05.2031 01:05:00") << QStringLiteral("0,75");
    QTest::newRow("fi_FI") << QByteArray("fi_FI.UTF-8") << QStringLiteral(".") << QStringLiteral("17.05.2031 20.15.30")
                           << QStringLiteral("18.05.2031 01.05.00") << QStringLiteral("0,75");
}

// The four statements character for character, and what the window shows.
void TestDetail::statementsAndFields()
{
    QFETCH(QByteArray, locale);
    QFETCH(QString, separator);
    QFETCH(QString, startText);
    QFETCH(QString, endText);
    QFETCH(QString, stars);
    SKIP_WITHOUT_SERVER();
    ScopedLocale scopedLocale(locale);
    TestDb db = TestDb::create(QStringLiteral("stmts"));
    QVERIFY(db.isValid());
    // The showing runs past midnight, so the end text falls on the next date.
    const QDateTime start = MakeDateTime(QDate(2031, 5, 17), QTime(20, 15, 30));
    const QString title = QStringLiteral("Kommissar O'Brien");
    // Written first, so the INSERT IGNORE inside AddShowing keeps this name for the channel.
    QVERIFY(AddChannel(db, 1004, QString::fromUtf8("Zel Süd")));
    QVERIFY(AddShowing(db, {1004, start, MakeDateTime(QDate(2031, 5, 18), QTime(1, 5)), title, QStringLiteral("Teil 2"),
                            QString::fromUtf8("Die Ermittler stehen vor einem Rätsel.\nZweite Zeile."),
                            QStringLiteral("Krimi"), QStringLiteral("1998"), QStringLiteral("0.75")}));
    // A second airing of the same title, a day later on another channel. It makes the airings
    // statement return more than one row.
    QVERIFY(AddShowing(db, {1005, start.addDays(1), start.addDays(1).addSecs(3600), title}));
    QVERIFY(AddCredit(db, 1004, start, 7, QString::fromUtf8("Jürgen Müller"), QStringLiteral("director")));
    QVERIFY(AddCredit(db, 1004, start, 8, QStringLiteral("Anna D'Angelo"), QStringLiteral("actor")));
    // Rule 3 has type 2 at the showing's own channel and start, so the choice must be 2.
    QVERIFY(AddRule(db, 3, 2, 1004, start, title));

    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    QWidget owner;
    auto* window = new TDetailWin(&owner);
    // The window is fully built before the mark is taken, so only what SetID sends is collected.
    QVERIFY(db.exec(QStringLiteral("DO 1")));  // the window sent nothing while being built
    const qint64 mark = generalLogMark();
    // before and after bracket SetID, so the present moment placed in the airings statement must
    // fall between them.
    const QDateTime before = Now();
    window->SetID(1004, start);
    const QDateTime after = Now();
    QVERIFY(db.exec(QStringLiteral("DO 1")));
    QStringList sent;
    // Only statements starting with "select", in any case, are kept, so the "DO 1" lines are not
    // counted.
    for (const QString& q : queriesSince(mark, db.connectionId()))
        if (q.startsWith(u"select", Qt::CaseInsensitive))
            sent << q;

    const QString s = separator;
    // The start is sent with the locale's time separator: "2031-05-17 20.15.30" under fi_FI and
    // "20:15:30" otherwise.
    const QString startLiteral = QStringLiteral("2031-05-17 20") + s + QStringLiteral("15") + s + QStringLiteral("30");
    // In order: the showing, the whole rule table, the airings, then the credits.
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent[0], QStringLiteral("select program.chanid as chanid, channum, callsign, name, starttime, endtime, "
                                     "title, subtitle, category, description, airdate, stars from program left join "
                                     "channel on program.chanid = channel.chanid where program.chanid = 1004 and "
                                     "program.starttime = '%1'")
                          .arg(startLiteral));
    QCOMPARE(sent[1], QStringLiteral("SELECT * FROM `record`"));
    QStringList presents;  // the present moment, taken while SetID ran
    // One candidate is made for each whole second from before up to after, written the way the
    // statement writes times.
    for (QDateTime t = before; t <= after; t = t.addSecs(1))
        presents << t.toString(QStringLiteral("yyyy-MM-dd HH'%1'mm'%1'ss").arg(s));
    // In the title literal, the quote is preceded by a backslash.
    const QString airings = QStringLiteral("select program.chanid as chanid, channum, callsign, name, title, subtitle, "
                                           "category, starttime, endtime from program left join channel on "
                                           "program.chanid = channel.chanid where title = 'Kommissar O\\'Brien' and "
                                           "starttime >= '%1' order by starttime, program.chanid");
    bool present = false;
    for (const QString& p : presents)
        present = present || sent[2] == airings.arg(p);
    // On failure, the message shows the statement sent and every candidate.
    QVERIFY2(present, qPrintable(sent[2] + QStringLiteral("\nwanted one of: ") + presents.join(u' ')));
    // The credits are matched on the channel and start only, with the same separator as the first
    // statement.
    QCOMPARE(sent[3], QStringLiteral("select name, role from credits left join people on credits.person = "
                                     "people.person WHERE chanid = 1004 and starttime = '%1'")
                          .arg(startLiteral));

    // The rule was found through the locale's date and time texts.
    QCOMPARE(window->ShownRecordChoice, 2);
    // The fields are read after the window is exposed, from the controls it shows.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(Child<TDBEdit>(window, "DBEdit1")->text(), title);
    QCOMPARE(Child<TDBEdit>(window, "DBEdit2")->text(), QStringLiteral("Teil 2"));
    QCOMPARE(Child<TDBText>(window, "DBText6")->text(), QStringLiteral("Krimi"));
    QCOMPARE(Child<TDBText>(window, "DBText4")->text(), QStringLiteral("1998"));
    // stars is written with the locale's decimal mark: "0.75" under en_US and "0,75" otherwise.
    QCOMPARE(Child<TDBText>(window, "StarsText")->text(), stars);
    QCOMPARE(Child<TDBText>(window, "DBText1")->text(), QString::fromUtf8("Zel Süd"));
    // The start and end include seconds and follow the locale; en_US uses a 12-hour clock with
    // AM/PM.
    QCOMPARE(Child<TDBText>(window, "DBText2")->text(), startText);
    QCOMPARE(Child<TDBText>(window, "DBText3")->text(), endText);
    QCOMPARE(window->DBMemo1->toPlainText(), QString::fromUtf8("Die Ermittler stehen vor einem Rätsel.\nZweite Zeile."));
    // Credits in the server's order, role before name.
    QStringList credits = GridRows(window->DBGrid1);
    // Sorting makes the comparison independent of the row order; each row reads role|name.
    credits.sort();
    QCOMPARE(credits, (QStringList{QStringLiteral("actor|Anna D'Angelo"), QString::fromUtf8("director|Jürgen Müller")}));
    QCOMPARE(window->DBGrid1->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Role"));
    QCOMPARE(window->DBGrid1->model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Name"));
    // Airings: channel name, start and end in the locale, title, subtitle.
    QCOMPARE(GridRows(window->AiringsGrid).value(0),
             QString::fromUtf8("Zel Süd|%1|%2|%3|Teil 2").arg(startText, endText, title));
    // Collects every column header of the airings grid, in order.
    QStringList titles;
    for (int c = 0; c < window->AiringsGrid->model()->columnCount(); ++c)
        titles << window->AiringsGrid->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(titles, (QStringList{QStringLiteral("Channel"), QStringLiteral("Start time"), QStringLiteral("End time"),
                                  QStringLiteral("Title"), QStringLiteral("Subtitle")}));
    QVERIFY(boxes.boxes().isEmpty());
}

// QTEST_MAIN supplies main() and the application object. The moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestDetail)
#include "tst_detail.moc"
