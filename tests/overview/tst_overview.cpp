// The overview window against the test server: the defaults its creation
// sets, the listing each refresh runs (the statement the server receives,
// the rows and the count), the events that refresh it, and what failures
// leave behind.
#include "database/Sql.h"
#include "detail/Detail.h"
#include "overview/Main.h"
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DateTime.h"
#include "platform/Form.h"
#include "support/AppFixture.h"
#include "support/TestDb.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <ctime>
#include <locale.h>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QtTest>

#include <memory>

namespace {

// Channels 1 to 4 and 20; channel 12 has programmes but no channel row. All
// on 2031-03-10; the comments give what a window 10:00 to 12:00 makes of them.
const char* const ListingGuide = R"sql(
INSERT INTO channel (chanid, channum, callsign, name) VALUES
  (1, '101', 'ONE', 'One'), (2, '102', 'TWO', 'Two'), (3, '103', 'THR', 'Three'),
  (4, '104', 'FOU', 'Four'), (20, '120', 'TWE', 'Twenty');
INSERT INTO program (chanid, starttime, endtime, title, subtitle, category, category_type) VALUES
  -- ends exactly at the start: listed
  (1, '2031-03-10 08:00:00', '2031-03-10 10:00:00', 'Ends at start', 'Chapter one', 'Film', 'movie'),
  -- ends a second before the start: not listed
  (2, '2031-03-10 09:00:00', '2031-03-10 09:59:59', 'Ends before', NULL, 'Film', 'movie'),
  -- runs through the whole window; no category type
  (3, '2031-03-10 09:00:00', '2031-03-10 13:00:00', 'Runs through', NULL, 'Talk', NULL),
  -- 'Movie' is not the word 'movie'
  (20, '2031-03-10 10:00:00', '2031-03-10 11:00:00', 'High channel', NULL, 'Film', 'Movie'),
  -- same start on channels 4 and 2: channel 2 first
  (4, '2031-03-10 10:30:00', '2031-03-10 11:00:00', 'Half past on four', NULL, 'Quiz', 'tvshow'),
  (2, '2031-03-10 10:30:00', '2031-03-10 11:30:00', 'Half past on two', NULL, 'Film', 'movie'),
  -- no channel row
  (12, '2031-03-10 11:00:00', '2031-03-10 11:30:00', 'Orphan', NULL, 'Football', 'sports'),
  -- starts exactly at the end: listed
  (2, '2031-03-10 12:00:00', '2031-03-10 13:00:00', 'Starts at end', 'Episode 4', 'Drama', 'series'),
  -- starts a second after the end: not listed
  (1, '2031-03-10 12:00:01', '2031-03-10 13:00:00', 'Starts after', NULL, 'Drama', 'series');
)sql";

// What the default window, today from now to tomorrow 00:00 on channels 1 to
// 9, lists of this guide: "All day" and "At midnight", whatever the time.
const char* const TodayGuide = R"sql(
INSERT INTO program (chanid, starttime, endtime, title, category_type) VALUES
  (1, CURDATE(), CURDATE() + INTERVAL 1 DAY, 'All day', 'movie'),
  (9, CURDATE() + INTERVAL 1 DAY, CURDATE() + INTERVAL 25 HOUR, 'At midnight', NULL),
  (2, CURDATE() + INTERVAL 1 DAY + INTERVAL 1 SECOND, CURDATE() + INTERVAL 26 HOUR, 'After midnight', NULL),
  (10, CURDATE(), CURDATE() + INTERVAL 1 DAY, 'Channel ten', NULL),
  (3, CURDATE() - INTERVAL 1 DAY, CURDATE() - INTERVAL 1 SECOND, 'Yesterday', NULL);
)sql";

// The seven rows that the 10:00 to 12:00 window on channels 1 to 20 lists, in grid order, which is
// by start time and then chanid. "Half past on two" comes before "Half past on four" because 2 <
// 4. "Ends before" (ends at 09:59:59) and "Starts after" (starts at 12:00:01) fall outside the
// window. "|Orphan" has an empty channel cell because the left join finds no channel row for
// chanid 12.
const QStringList AllInWindow = {
    QStringLiteral("One|Ends at start"),     QStringLiteral("Three|Runs through"),
    QStringLiteral("Twenty|High channel"),   QStringLiteral("Two|Half past on two"),
    QStringLiteral("Four|Half past on four"), QStringLiteral("|Orphan"),
    QStringLiteral("Two|Starts at end")};

// The header texts in column order. Column() finds columns by these exact strings, so renaming a
// header makes Shown() read the wrong cells.
const QStringList GridTitles = {QStringLiteral("Channel"), QStringLiteral("Start time"),
                                QStringLiteral("End time"), QStringLiteral("Title"),
                                QStringLiteral("Category"), QStringLiteral("Subtitle")};

// Rebuilds, character for character, the listing statement the server must receive. The tests
// compare it with QCOMPARE, so any change in spacing, quoting, column order or the trailing empty
// literal after the last bound breaks them. The category never appears in it.
QString ListingStatement(const QString& chanMin, const QString& chanMax, const QString& timeMin,
                         const QString& timeMax)
{
    // The multi-argument arg() fills %1 to %4 in a single pass, so a bound text holding "%2" is
    // not substituted again.
    return QStringLiteral(
               "select program.chanid as chanid, channum, callsign, name, title, subtitle, category, "
               "category_type, starttime, endtime from program left join channel on program.chanid = "
               "channel.chanid where program.chanid >= '%1' and program.chanid <= '%2' and endtime >= "
               "'%3' and starttime <= '%4' '' order by starttime, program.chanid")
        .arg(chanMin, chanMax, timeMin, timeMax);
}

// The day every ListingGuide row falls on. Tests turn it into text with DateToStr, so the date
// text follows whichever locale is active.
QDate ListingDay() { return QDate(2031, 3, 10); }

// A scratch database, HOME with its connection file, recorded message boxes,
// the module and one overview window; the window goes first.
struct Session {
    // Members are built in declaration order: db first, because locale and home are initialised
    // from it (home takes db.name()). They are destroyed in the reverse order, so the scratch
    // database goes last.
    TestDb db;
    // The process locale for the whole session. It decides the date and time texts the window
    // writes and reads, and with them the bounds the server receives.
    ScopedLocale locale;
    ScopedHome home;
    // Collects every message box the window raises. Tests count them, read their icon and text,
    // and clear() them between phases.
    BoxRecorder boxes;
    // Null until open(). Reset in the destructor only after the window is deleted.
    std::unique_ptr<ModuleScope> module;
    // Owned by Session through this raw pointer and deleted in the destructor. It stays null if
    // open() is never called.
    TOverviewWin* win = nullptr;

    // The defaults give the "C" locale and the loopback host. The tag names the scratch database
    // passed to TestDb::create.
    explicit Session(const QString& tag, const QByteArray& localeName = "C",
                     const QString& host = QStringLiteral("127.0.0.1"))
        : db(TestDb::create(tag)), locale(localeName), home(db.name(), testUser(), testPassword(), host)
    {
    }
    // Deletes the window and then the module explicitly, before any member destructor runs. The
    // window is therefore gone while the locale, HOME and the database it used still exist.
    ~Session()
    {
        delete win;
        module.reset();
    }

    // Creates the module and the window as start-up does; FormCreate runs.
    TOverviewWin* open()
    {
        // The module is created before the window, as the comment above says start-up does.
        module = std::make_unique<ModuleScope>();
        win = new TOverviewWin(nullptr);
        // Runs FormCreate. startupChannels shows this sends two statements: the channel query and
        // then one listing with the default window.
        win->RunCreateHandler();
        return win;
    }

    // The listing statements that the server received after mark.
    QStringList listings(qint64 mark) const
    {
        QStringList out;
        // Only statements logged after mark for db.connectionId() are read. The prefix test keeps
        // listing statements and drops the channel query and any other statement.
        for (const QString& q : queriesSince(mark, db.connectionId()))
            if (q.startsWith(QLatin1String("select program.chanid")))
                out << q;
        return out;
    }
};

int Column(TOverviewWin* w, const QString& title)
{
    // Searches the header texts linearly and returns the first match. It returns -1 when no header
    // has that title.
    QAbstractItemModel* m = w->ProgramGrid->model();
    for (int c = 0; c < m->columnCount(); ++c)
        if (m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString() == title)
            return c;
    return -1;
}

// The grid's rows as "Channel|Title" (or the given columns).
QStringList Shown(TOverviewWin* w, const QStringList& titles = {QStringLiteral("Channel"), QStringLiteral("Title")})
{
    // One string per model row, in model order. A null channel name gives an empty cell, as in
    // "|Orphan".
    QAbstractItemModel* m = w->ProgramGrid->model();
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (const QString& t : titles)
            cells << m->data(m->index(r, Column(w, t)), Qt::DisplayRole).toString();
        out << cells.join(u'|');
    }
    return out;
}

int GridRows(TOverviewWin* w) { return w->ProgramGrid->model()->rowCount(); }

// Sets the four texts without the change events, as a starting state.
void SetTexts(TOverviewWin* w, const QString& dateMin, const QString& timeMin, const QString& dateMax,
              const QString& timeMax)
{
    // Each combo's signals are blocked only for its own setCurrentText. No refresh runs, so the
    // order of the four pairs does not matter.
    const std::pair<TComboBox*, QString> texts[] = {
        {w->DateMinCombo, dateMin}, {w->TimeMinCombo, timeMin}, {w->DateMaxCombo, dateMax}, {w->TimeMaxCombo, timeMax}};
    for (const auto& [combo, text] : texts) {
        const QSignalBlocker blocker(combo);
        combo->setCurrentText(text);
    }
}

// The listing window 10:00 to 12:00 on the listing day, channels 1 to 20, "All".
void SetListingWindow(TOverviewWin* w)
{
    // The dates go through DateToStr in the active locale, while both times are typed with ':'. In
    // fi_FI they still convert, and the server then receives them with '.' (see
    // finnishFractionTypedAsStartTime).
    SetTexts(w, DateToStr(ListingDay()), QStringLiteral("10:00"), DateToStr(ListingDay()), QStringLiteral("12:00"));
    w->ChannelMinCombo->SetKeyValue(1);
    w->ChannelMaxCombo->SetKeyValue(20);
    // Index 0 is "All". listing_data uses 1 to 4 for Movies, Series, TV Shows and Sports.
    w->CatTypeCombo->setCurrentIndex(0);
}

// Loads the listing guide, opens s's window, shows it and sets the listing
// window; null (the failure reported) if any of it fails.
TOverviewWin* OpenListing(Session& s)
{
    // Returns null without recording a failure here. The caller's QVERIFY(w) is what fails.
    if (!s.db.isValid() || !s.db.exec(QString::fromUtf8(ListingGuide)))
        return nullptr;
    TOverviewWin* w = s.open();
    // The window must be shown and exposed for the later key clicks, popups and mouse clicks to
    // reach it.
    w->show();
    if (!QTest::qWaitForWindowExposed(w)) {
        // qFail records the failure, and returning null also stops the caller at its QVERIFY(w).
        QTest::qFail("the overview window was not exposed", __FILE__, __LINE__);
        return nullptr;
    }
    // The texts are set with signals blocked after the window is shown, so no listing runs yet.
    // Tests call Refresh() next.
    SetListingWindow(w);
    return w;
}

bool Refresh(TOverviewWin* w)
{
    // Runs the refresh action's handler through TApplication::Invoke and returns its result.
    // listing expects true, and conversionOrder expects false when a filter text does not convert
    // and a box is shown.
    return TApplication::Invoke([w] { w->RefreshActionExecute(w); });
}

// Opens the drop-down list and closes it again without a choice.
void ReopenList(TComboBox* combo)
{
    // Showing and hiding the popup with no choice in between is enough to start a listing
    // (reopeningListRefreshes). Tests wait for it with QTRY or qWait(0).
    combo->showPopup();
    combo->hidePopup();
}

// Finds detail windows only among the overview window's descendants. A detail window made without
// this parent would not be counted.
QList<TDetailWin*> DetailWindows(TOverviewWin* w) { return w->findChildren<TDetailWin*>(); }

QStringList Entries(const QComboBox* combo)
{
    // Reads the item texts only, so an edited current text that never became an item is not
    // included. returnKeepsEntries relies on this.
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

}  // namespace

// QtTest runs these slots in declaration order and calls each _data slot before its test for every
// row. Each test builds its own Session, so only initTestCase's locale and the server's state
// carry over.
class TestOverview : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    void listing_data();
    void listing();
    void statementAndColumns();

    void startupChannels_data();
    void startupChannels();
    void startupDefaults_data();
    void startupDefaults();
    void finnishStartTimeListsAtStart();
    void finnishFractionTypedAsStartTime();
    void thaiEraDates();
    // One of only two tests without SKIP_WITHOUT_SERVER, along with fitOnScreen. It needs the
    // connection to fail.
    void unreachableAtStart();
    void listingFailsAtStart();
    void fitOnScreen_data();
    void fitOnScreen();
    void placedOnScreenWhenShown();

    void typingRefreshesAtEveryChange();
    void returnKeepsEntries_data();
    void returnKeepsEntries();
    void conversionOrder_data();
    void conversionOrder();
    void serverGoneAtRefresh();
    void reopeningListRefreshes_data();
    void reopeningListRefreshes();
    void choosingFromListRefreshesWithChoice_data();
    void choosingFromListRefreshesWithChoice();
    void detailsWithNothingListed();
};

// Runs once before all tests. The _data functions call DateToStr before any Session exists, so
// their date texts take this locale's short date form.
void TestOverview::initTestCase()
{
    // The texts of the data tables are written in this locale.
    Locale::InitFromName("C");
}

// --- the listing --------------------------------------------------------------

void TestOverview::listing_data()
{
    QTest::addColumn<QString>("dateMin");
    QTest::addColumn<QString>("timeMin");
    QTest::addColumn<QString>("dateMax");
    QTest::addColumn<QString>("timeMax");
    QTest::addColumn<int>("chanMin");  // -1: no key value
    QTest::addColumn<int>("chanMax");
    QTest::addColumn<int>("category");
    QTest::addColumn<QStringList>("rows");  // "Channel|Title"
    // the five values the server receives
    QTest::addColumn<QString>("boundMin");
    QTest::addColumn<QString>("boundMax");
    QTest::addColumn<QString>("boundTimeMin");
    QTest::addColumn<QString>("boundTimeMax");

    // Written in "C", the locale the listing test's Session also uses, so the date text converts
    // back to the listing day.
    const QString day = DateToStr(ListingDay());
    const QString from = QStringLiteral("2031-03-10 10:00:00");
    const QString to = QStringLiteral("2031-03-10 12:00:00");
    // Holds the window fixed at 10:00 to 12:00 on the listing day, so only the channel bounds, the
    // category and the expected rows vary. The expected time bounds are always from and to.
    auto row = [&](const char* name, int min, int max, int cat, const QStringList& rows, const QString& bMin,
                   const QString& bMax) {
        QTest::newRow(name) << day << QStringLiteral("10:00") << day << QStringLiteral("12:00") << min << max << cat
                            << rows << bMin << bMax << from << to;
    };

    // Time bounds: touching either bound counts, a second beyond does not.
    row("window 10:00-12:00, all channels, All", 1, 20, 0, AllInWindow, "1", "20");
    // With index -1 the rows and the statement match "All": no selected entry means no category
    // filter.
    row("no category entry selected", 1, 20, -1, AllInWindow, "1", "20");
    // The statement still carries the swapped bounds: endtime >= 12:00:00 and starttime <=
    // 10:00:00. Only "Runs through" (09:00 to 13:00) satisfies both.
    QTest::newRow("end of the window before its start")
        << day << QStringLiteral("12:00") << day << QStringLiteral("10:00") << 1 << 20 << 0
        << QStringList{QStringLiteral("Three|Runs through")} << QStringLiteral("1") << QStringLiteral("20") << to
        << from;
    // Same statement as the row above, so the category is applied to the fetched rows and not in
    // the SQL. "Runs through" has a null category_type and drops out, leaving nothing.
    QTest::newRow("end before start, Movies: null category_type never passes")
        << day << QStringLiteral("12:00") << day << QStringLiteral("10:00") << 1 << 20 << 1 << QStringList{}
        << QStringLiteral("1") << QStringLiteral("20") << to << from;
    // A start of 10:00:01 drops "Ends at start", which ends at 10:00:00. That row is the first of
    // AllInWindow, hence mid(1).
    QTest::newRow("seconds typed reach the query")
        << day << QStringLiteral("10:00:01") << day << QStringLiteral("12:00") << 1 << 20 << 0
        << AllInWindow.mid(1) << QStringLiteral("1") << QStringLiteral("20")
        << QStringLiteral("2031-03-10 10:00:01") << to;
    // A date text counts with its date only, a time text with its time only.
    QTest::newRow("date text with a time, time text with a date")
        << DateTimeToStr(MakeDateTime(ListingDay(), QTime(23, 30)))
        << DateTimeToStr(MakeDateTime(QDate(2030, 1, 2), QTime(10, 0)))
        << DateTimeToStr(MakeDateTime(ListingDay(), QTime(1, 15, 7)))
        << DateTimeToStr(MakeDateTime(QDate(2032, 5, 6), QTime(12, 0))) << 1 << 20 << 0 << AllInWindow
        << QStringLiteral("1") << QStringLiteral("20") << from << to;

    // Categories: the word is compared with its letter case.
    row("Movies", 1, 20, 1, {QStringLiteral("One|Ends at start"), QStringLiteral("Two|Half past on two")}, "1", "20");
    // "Starts at end" is the only series row inside the window, because "Starts after" begins a
    // second past 12:00.
    row("Series", 1, 20, 2, {QStringLiteral("Two|Starts at end")}, "1", "20");
    // "Half past on four" is the only tvshow row.
    row("TV Shows", 1, 20, 3, {QStringLiteral("Four|Half past on four")}, "1", "20");
    // Listed although chanid 12 has no channel row: it lies in 1 to 20 and the join is a left
    // join.
    row("Sports", 1, 20, 4, {QStringLiteral("|Orphan")}, "1", "20");

    // Channel bounds.
    row("low bound above high bound", 4, 2, 0, {}, "4", "2");
    // A lookup with no key value is sent as '0', so chanid <= '0' lists nothing.
    row("ChannelMaxCombo without key value", 1, -1, 0, {}, "1", "0");
    // The missing low bound becomes '0', so channels 1 to 3 count. In start order that gives 08:00
    // on One, 09:00 on Three, 10:30 on Two and 12:00 on Two.
    row("ChannelMinCombo without key value", -1, 3, 0,
        {QStringLiteral("One|Ends at start"), QStringLiteral("Three|Runs through"), QStringLiteral("Two|Half past on two"),
         QStringLiteral("Two|Starts at end")},
        "0", "3");
    // Bounds 12 to 12 match only the orphan row, whose channel cell is empty.
    row("bounds without channel rows", 12, 12, 0, {QStringLiteral("|Orphan")}, "12", "12");
    // Channel 2's 09:00 row is excluded by time ("Ends before"), leaving its 10:30 and 12:00 rows.
    row("single channel", 2, 2, 0, {QStringLiteral("Two|Half past on two"), QStringLiteral("Two|Starts at end")}, "2",
        "2");
}

void TestOverview::listing()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, dateMin);
    QFETCH(QString, timeMin);
    QFETCH(QString, dateMax);
    QFETCH(QString, timeMax);
    QFETCH(int, chanMin);
    QFETCH(int, chanMax);
    QFETCH(int, category);
    QFETCH(QStringList, rows);
    QFETCH(QString, boundMin);
    QFETCH(QString, boundMax);
    QFETCH(QString, boundTimeMin);
    QFETCH(QString, boundTimeMax);

    Session s(QStringLiteral("listing"));
    QVERIFY(s.db.isValid());
    QVERIFY(s.db.exec(QString::fromUtf8(ListingGuide)));
    TOverviewWin* w = s.open();
    // Creation already ran a listing with the default window, today from now, and it must have
    // raised no box.
    QVERIFY(s.boxes.boxes().isEmpty());

    SetTexts(w, dateMin, timeMin, dateMax, timeMax);
    // A negative value in the data stands for "no key value". The lookup then has no key and its
    // bound is sent as '0'.
    w->ChannelMinCombo->SetKeyValue(chanMin < 0 ? std::nullopt : std::optional<qint64>(chanMin));
    w->ChannelMaxCombo->SetKeyValue(chanMax < 0 ? std::nullopt : std::optional<qint64>(chanMax));
    w->CatTypeCombo->setCurrentIndex(category);

    // The mark is taken after all filters are set, so only the one explicit Refresh's statement is
    // compared.
    const qint64 mark = generalLogMark();
    QVERIFY(Refresh(w));
    QCOMPARE(s.boxes.texts(), QStringList());
    QCOMPARE(s.listings(mark), QStringList{ListingStatement(boundMin, boundMax, boundTimeMin, boundTimeMax)});
    QCOMPARE(Shown(w), rows);
    // The count label shows the number of grid rows as plain digits.
    QCOMPARE(w->CountLabel->text(), QString::number(rows.size()));
    QCOMPARE(GridRows(w), rows.size());
}

// One refresh in full: the statement, the columns and their texts, the
// count label growing to the left.
void TestOverview::statementAndColumns()
{
    SKIP_WITHOUT_SERVER();
    // de_DE makes the date cells read dd.MM.yyyy, as in the expected strings below.
    Session s(QStringLiteral("columns"), "de_DE.UTF-8");
    QVERIFY(s.db.isValid());
    QVERIFY(s.db.exec(QString::fromUtf8(ListingGuide)));
    TOverviewWin* w = s.open();
    // The right edge is taken after creation's listing, before any row count in this test is
    // shown.
    const int countRight = w->CountLabel->geometry().right();

    SetListingWindow(w);
    QVERIFY(Refresh(w));
    QCOMPARE(s.boxes.texts(), QStringList());
    QCOMPARE(w->ProgramGrid->model()->columnCount(), GridTitles.size());
    for (int c = 0; c < GridTitles.size(); ++c)
        QCOMPARE(w->ProgramGrid->model()->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(), GridTitles[c]);
    const QStringList all = Shown(w, GridTitles);
    // Cells follow the header order: channel name, start, end, title, category, subtitle.
    QCOMPARE(all.first(), QStringLiteral("One|10.03.2031 08:00:00|10.03.2031 10:00:00|Ends at start|Film|Chapter one"));
    QCOMPARE(all.last(), QStringLiteral("Two|10.03.2031 12:00:00|10.03.2031 13:00:00|Starts at end|Drama|Episode 4"));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("7"));
    QCOMPARE(w->CountLabel->geometry().right(), countRight);

    // More rows: a longer count keeps its right edge.
    for (int i = 0; i < 120; ++i)
        QVERIFY(s.db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title) VALUES "
                                         "(%1, '2031-03-10 11:00:00', '2031-03-10 11:10:00', 'Filler')")
                              .arg(100 + i)));
    // Raising the high bound to 1000 takes the filler rows in: 7 + 120 = 127.
    w->ChannelMaxCombo->SetKeyValue(1000);
    QVERIFY(Refresh(w));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("127"));
    QCOMPARE(GridRows(w), 127);
    QCOMPARE(w->CountLabel->geometry().right(), countRight);
    // The label is at least wide enough for "127", so it grew to the left while its right edge
    // stayed put.
    QVERIFY(w->CountLabel->width() >= w->CountLabel->fontMetrics().horizontalAdvance(QStringLiteral("127")));
}

// --- start-up -------------------------------------------------------------------

void TestOverview::startupChannels_data()
{
    QTest::addColumn<QString>("channels");  // INSERT values, or empty
    QTest::addColumn<QString>("minName");
    QTest::addColumn<QString>("maxName");
    QTest::addColumn<int>("entries");

    // Builds the VALUES list "(1, 'Channel 1'), (2, 'Channel 2'), ...". The first arg() fills %1
    // with ", " from the second item on, and the next arg() fills both %2.
    QString ten;
    for (int i = 1; i <= 10; ++i)
        ten += QStringLiteral("%1(%2, 'Channel %2')").arg(i > 1 ? QStringLiteral(", ") : QString()).arg(i);
    QString twoToEight;
    for (int i = 2; i <= 8; ++i)
        twoToEight += QStringLiteral("%1(%2, 'Channel %2')").arg(i > 2 ? QStringLiteral(", ") : QString()).arg(i);
    // Ten entries, with the default keys 1 and 9 showing "Channel 1" and "Channel 9".
    QTest::newRow("channels 1 to 10") << ten << QStringLiteral("Channel 1") << QStringLiteral("Channel 9") << 10;
    // Keys 1 and 9 are still set, but no entry carries them, so both lookups show empty text among
    // 7 entries.
    QTest::newRow("no rows 1 and 9") << twoToEight << QString() << QString() << 7;
    // No entries at all, yet the key values are still 1 and 9.
    QTest::newRow("channel table empty") << QString() << QString() << QString() << 0;
}

void TestOverview::startupChannels()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, channels);
    QFETCH(QString, minName);
    QFETCH(QString, maxName);
    QFETCH(int, entries);

    Session s(QStringLiteral("startchan"));
    QVERIFY(s.db.isValid());
    // The programmes go in before the channels. The expected listing does not depend on channel
    // rows.
    QVERIFY(s.db.exec(QString::fromUtf8(TodayGuide)));
    if (!channels.isEmpty())
        QVERIFY(s.db.exec(QStringLiteral("INSERT INTO channel (chanid, name) VALUES ") + channels));

    // Marked before open(), so creation's own queries are counted.
    const qint64 mark = generalLogMark();
    TOverviewWin* w = s.open();
    QCOMPARE(s.boxes.texts(), QStringList());

    for (TDBLookupComboBox* combo : {w->ChannelMinCombo, w->ChannelMaxCombo})
        QCOMPARE(combo->count(), entries);
    // The defaults 1 and 9 are set whether or not channel rows exist.
    QCOMPARE(w->ChannelMinCombo->KeyValue(), std::optional<qint64>(1));
    QCOMPARE(w->ChannelMaxCombo->KeyValue(), std::optional<qint64>(9));
    QCOMPARE(w->ChannelMinCombo->currentText(), minName);
    QCOMPARE(w->ChannelMaxCombo->currentText(), maxName);

    // The channel table first, then exactly one listing, with the range 1 to 9.
    const QStringList queries = queriesSince(mark, s.db.connectionId());
    const QStringList listings = s.listings(mark);
    QCOMPARE(listings.size(), 1);
    // Exactly two statements: the channel query first, then the listing.
    QVERIFY2(queries.size() == 2 && queries.last() == listings.first(), qPrintable(queries.join(u'\n')));
    QVERIFY2(queries.first().contains(QLatin1String("channel")), qPrintable(queries.first()));
    QVERIFY2(listings.first().contains(QLatin1String("program.chanid >= '1' and program.chanid <= '9'")),
             qPrintable(listings.first()));

    // Traced against TodayGuide: channel 10 is outside 1 to 9, "After midnight" starts a second
    // after the window ends, and "Yesterday" ends before today.
    QCOMPARE(Shown(w, {QStringLiteral("Title")}), (QStringList{QStringLiteral("All day"), QStringLiteral("At midnight")}));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("2"));
    QVERIFY(w->AutoRefreshCheck->isChecked());
    // After a successful creation this check is set but hidden. The tests that fail at start find
    // it unchecked, and later changes there list nothing.
    QVERIFY(!w->AutoRefreshCheck->isVisible());
}

void TestOverview::startupDefaults_data()
{
    QTest::addColumn<QByteArray>("localeName");
    QTest::addColumn<QChar>("separator");
    QTest::newRow("C") << QByteArray("C") << QChar(u':');
    QTest::newRow("en_US") << QByteArray("en_US.UTF-8") << QChar(u':');
    QTest::newRow("de_DE") << QByteArray("de_DE.UTF-8") << QChar(u':');
    // Only fi_FI writes times with '.' among these locales.
    QTest::newRow("fi_FI") << QByteArray("fi_FI.UTF-8") << QChar(u'.');
}

void TestOverview::startupDefaults()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QByteArray, localeName);
    QFETCH(QChar, separator);

    Session s(QStringLiteral("defaults"), localeName);
    QVERIFY(s.db.isValid());
    QVERIFY(s.db.exec(QString::fromUtf8(TodayGuide)));
    // Shows that the Session's locale is active for Locale before the window exists.
    QCOMPARE(Locale::TimeSeparator(), separator);

    // The start text is taken from the clock during open(), so it must equal now formatted just
    // before or just after. That covers a minute changing in between.
    const QDateTime before = Now();
    const qint64 mark = generalLogMark();
    TOverviewWin* w = s.open();
    const QDateTime after = Now();
    QCOMPARE(s.boxes.texts(), QStringList());

    // Start time: now as hh:nn with the locale's separator; end "00:00".
    const QString start = w->TimeMinCombo->currentText();
    const QStringList possible = {FormatDateTime(QStringLiteral("hh:nn"), before),
                                  FormatDateTime(QStringLiteral("hh:nn"), after)};
    QVERIFY2(possible.contains(start), qPrintable(start));
    // The separator is escaped, because an unescaped '.' in fi_FI would match any character.
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d\\%1\\d\\d$").arg(separator)).match(start).hasMatch(),
             qPrintable(start));
    // The end time stays "00:00" with a colon in every locale: it is entry 0 of the fixed list.
    QCOMPARE(w->TimeMaxCombo->currentText(), QStringLiteral("00:00"));
    QCOMPARE(w->TimeMaxCombo->currentIndex(), 0);
    // Twelve fixed entries, every two hours from 00:00 to 22:00, as unreachableAtStart checks.
    QCOMPARE(w->TimeMinCombo->count(), 12);
    QCOMPARE(w->TimeMaxCombo->count(), 12);

    // Seven days from today in the locale's short date; today and tomorrow.
    const QDate today = before.date();
    QStringList days;
    for (int i = 0; i < 7; ++i)
        days << DateToStr(today.addDays(i));
    for (TComboBox* combo : {w->DateMinCombo, w->DateMaxCombo}) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        QCOMPARE(items, days);
    }
    QCOMPARE(w->DateMinCombo->currentIndex(), 0);
    QCOMPARE(w->DateMinCombo->currentText(), days[0]);
    // Entry 1, tomorrow, is the default end date.
    QCOMPARE(w->DateMaxCombo->currentIndex(), 1);
    QCOMPARE(w->DateMaxCombo->currentText(), days[1]);
    QCOMPARE(w->CatTypeCombo->currentText(), QStringLiteral("All"));

    // The one listing of creation, with these defaults.
    const QString sep(separator);
    // Today's date plus the start text plus separator and "00". For example, a start of "14:05"
    // gives "<today> 14:05:00", or "14.05.00" in fi_FI.
    const QString timeMin = FormatDateTime(QStringLiteral("yyyy-mm-dd"), MakeDateTime(today, QTime(0, 0))) + u' '
        + start + sep + QStringLiteral("00");
    // Tomorrow at midnight, written with the locale's separator, so "00.00.00" in fi_FI.
    const QString timeMax = FormatDateTime(QStringLiteral("yyyy-mm-dd"), MakeDateTime(today.addDays(1), QTime(0, 0)))
        + QStringLiteral(" 00") + sep + QStringLiteral("00") + sep + QStringLiteral("00");
    QCOMPARE(s.listings(mark), QStringList{ListingStatement(QStringLiteral("1"), QStringLiteral("9"), timeMin, timeMax)});
    QCOMPARE(w->CountLabel->text(), QStringLiteral("2"));
    QCOMPARE(GridRows(w), 2);
    QVERIFY(w->AutoRefreshCheck->isChecked());
}

// Regression: in fi_FI the fixed end time "00:00" did not read back, so the first listing failed.
void TestOverview::finnishStartTimeListsAtStart()
{
    SKIP_WITHOUT_SERVER();
    Session s(QStringLiteral("finnish"), "fi_FI.UTF-8");
    QVERIFY(s.db.isValid());
    QVERIFY(s.db.exec(QString::fromUtf8(TodayGuide)));
    TOverviewWin* w = s.open();
    QCOMPARE(s.boxes.texts(), QStringList());
    // The start text uses fi_FI's '.' while the end keeps "00:00". Both still convert, so the
    // first listing succeeds.
    QVERIFY2(w->TimeMinCombo->currentText().contains(u'.'), qPrintable(w->TimeMinCombo->currentText()));
    QCOMPARE(w->TimeMaxCombo->currentText(), QStringLiteral("00:00"));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("2"));
    QCOMPARE(GridRows(w), 2);
    QVERIFY(w->AutoRefreshCheck->isChecked());

    // The fixed entries keep reading back: choosing 02:00 as the end lists "After midnight" too.
    const qint64 mark = generalLogMark();
    // Not blocked, so it refreshes. Entry 1 is 02:00, and "After midnight" starts a second past
    // midnight, so a third row appears.
    w->TimeMaxCombo->setCurrentIndex(1);
    QCOMPARE(s.boxes.texts(), QStringList());
    QCOMPARE(s.listings(mark).size(), 1);
    QCOMPARE(w->CountLabel->text(), QStringLiteral("3"));
    QCOMPARE(GridRows(w), 3);
}

// Regression: in fi_FI a start time with a fraction of a second that begins
// like a date ("10.01.01,5") was refused; its seconds reach the query, the
// fraction does not.
void TestOverview::finnishFractionTypedAsStartTime()
{
    SKIP_WITHOUT_SERVER();
    Session s(QStringLiteral("fraction"), "fi_FI.UTF-8");
    TOverviewWin* w = OpenListing(s);
    QVERIFY(w);
    // Drops anything recorded while OpenListing ran, so only boxes from the typed text count.
    s.boxes.clear();
    const qint64 mark = generalLogMark();
    // Not blocked, so this one change sends one listing. The seconds "01" reach the bound and ",5"
    // does not.
    w->TimeMinCombo->setCurrentText(QStringLiteral("10.01.01,5"));
    QCOMPARE(s.boxes.texts(), QStringList());
    QCOMPARE(s.listings(mark), QStringList{ListingStatement(QStringLiteral("1"), QStringLiteral("20"),
                                                            QStringLiteral("2031-03-10 10.01.01"),
                                                            QStringLiteral("2031-03-10 12.00.00"))});
    // Starting at 10:01:01 drops "Ends at start", which ends at 10:00:00.
    QCOMPARE(Shown(w), AllInWindow.mid(1));
}

// th_TH writes its short date in the Buddhist era ("%d/%m/%Ey"): the date
// lists show the days as glibc writes them, a date typed in the era lists
// that day, and the server gets the Gregorian date.
void TestOverview::thaiEraDates()
{
    SKIP_WITHOUT_SERVER();
    const QByteArray thai("th_TH.UTF-8");
    Session s(QStringLiteral("thai"), thai);
    QVERIFY(s.db.isValid());
    QVERIFY(s.db.exec(QString::fromUtf8(TodayGuide)));
    // Nine days ahead, 20:00 to 21:00. It lies before the typed end date, today plus ten, at the
    // default end time 00:00.
    QVERIFY(s.db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title) VALUES "
                                     "(4, CURDATE() + INTERVAL 9 DAY + INTERVAL 20 HOUR, "
                                     "CURDATE() + INTERVAL 9 DAY + INTERVAL 21 HOUR, 'The evening before')")));
    // Uses glibc's own th_TH locale, independent of the process locale, to produce the texts the
    // date lists must hold.
    locale_t loc = newlocale(LC_ALL_MASK, thai.constData(), static_cast<locale_t>(nullptr));
    QVERIFY(loc);
    // Sets only year, month and day, which is all "%x" needs for a date.
    auto glibc = [loc](const QDate& d) {
        std::tm tm{};
        tm.tm_year = d.year() - 1900;
        tm.tm_mon = d.month() - 1;
        tm.tm_mday = d.day();
        char buf[64];
        return QString::fromUtf8(buf, static_cast<int>(strftime_l(buf, sizeof buf, "%x", &tm, loc)));
    };
    const QDate today = Today();
    QStringList days;
    for (int i = 0; i < 7; ++i)
        days << glibc(today.addDays(i));
    const QDate later = today.addDays(10);
    const QString typed = glibc(later);
    // Freed after the last glibc() call and before any QVERIFY that could return early. The
    // QVERIFY on loc above returns before this only when newlocale failed.
    freelocale(loc);
    // The era year is the Gregorian year plus 543, so the typed text really is in the Buddhist
    // era.
    QVERIFY2(typed.endsWith(QString::number(later.year() + 543)), qPrintable(typed));

    TOverviewWin* w = s.open();
    QCOMPARE(s.boxes.texts(), QStringList());
    for (TComboBox* combo : {w->DateMinCombo, w->DateMaxCombo}) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        QCOMPARE(items, days);
    }

    const qint64 mark = generalLogMark();
    // Not blocked, so it sends exactly one listing.
    w->DateMaxCombo->setCurrentText(typed);
    QCOMPARE(s.boxes.texts(), QStringList());
    const QStringList sent = s.listings(mark);
    QCOMPARE(sent.size(), 1);
    // The server receives the Gregorian date at the default end time 00:00.
    const QString bound = later.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00");
    QVERIFY2(sent[0].contains(QStringLiteral("starttime <= '%1' ''").arg(bound)), qPrintable(sent[0]));
    QVERIFY(Shown(w).contains(QStringLiteral("|The evening before")));
}

// Step 1 fails: the window keeps the texts of its form description, and no
// filter change lists anything for the rest of the run.
void TestOverview::unreachableAtStart()
{
    // Nothing listens on 127.0.0.2: the first query is refused.
    Session s(QStringLiteral("unreachable"), "C", QStringLiteral("127.0.0.2"));
    TOverviewWin* w = s.open();
    QCOMPARE(s.boxes.boxes().size(), 1);
    QCOMPARE(s.boxes.boxes().first().icon, QMessageBox::Critical);
    QVERIFY2(s.boxes.texts().first().contains(QLatin1String("127.0.0.2")), qPrintable(s.boxes.texts().first()));

    // The date lists got no entries and kept the placeholder texts the checks name.
    for (TComboBox* combo : {w->DateMinCombo, w->DateMaxCombo}) {
        QCOMPARE(combo->currentText(), QStringLiteral("DateMinCombo"));
        QCOMPARE(combo->count(), 0);
    }
    // The time lists keep the twelve fixed entries but not the defaults creation would have
    // chosen.
    for (TComboBox* combo : {w->TimeMinCombo, w->TimeMaxCombo}) {
        QCOMPARE(combo->currentText(), QStringLiteral("TimeMinCombo"));
        QCOMPARE(combo->count(), 12);
        QCOMPARE(combo->itemText(0), QStringLiteral("00:00"));
        QCOMPARE(combo->itemText(11), QStringLiteral("22:00"));
    }
    for (TDBLookupComboBox* combo : {w->ChannelMinCombo, w->ChannelMaxCombo}) {
        QCOMPARE(combo->count(), 0);
        QCOMPARE(combo->currentText(), QString());
        QCOMPARE(combo->KeyValue(), std::nullopt);
    }
    QCOMPARE(w->CatTypeCombo->currentText(), QStringLiteral("All"));
    // "?" stands in the count label until a listing succeeds.
    QCOMPARE(w->CountLabel->text(), QStringLiteral("?"));
    // The grid already has its six columns without any listing.
    QCOMPARE(w->ProgramGrid->model()->columnCount(), GridTitles.size());
    QCOMPARE(w->ProgramGrid->model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), GridTitles[0]);
    QCOMPARE(GridRows(w), 0);
    QVERIFY(!w->AutoRefreshCheck->isChecked());

    // Filter changes would each raise the connection error if they refreshed.
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    s.boxes.clear();
    // These changes are not blocked, so they would refresh if refreshing were on. Each refresh
    // would add a connection error.
    w->DateMinCombo->setCurrentText(DateToStr(ListingDay()));
    w->TimeMaxCombo->setCurrentIndex(3);
    ReopenList(w->CatTypeCombo);
    ReopenList(w->ChannelMaxCombo);
    // Processes queued events, so a deferred refresh from closing a popup would already have run.
    QTest::qWait(0);
    QCOMPARE(s.boxes.texts(), QStringList());
    QCOMPARE(w->CountLabel->text(), QStringLiteral("?"));
    QVERIFY(!w->AutoRefreshCheck->isChecked());

    // "Details..." with nothing ever listed: an error, and no window.
    QTest::mouseClick(w->DetailButton, Qt::LeftButton);
    QCOMPARE(s.boxes.boxes().size(), 1);
    QVERIFY(DetailWindows(w).isEmpty());
}

// The first listing fails on the server: the lists keep their defaults, the
// grid is empty, the count "?", and nothing refreshes afterwards.
void TestOverview::listingFailsAtStart()
{
    SKIP_WITHOUT_SERVER();
    Session s(QStringLiteral("nolisting"));
    QVERIFY(s.db.isValid());
    // The channel query succeeds and fills both lookups, while the listing fails because the
    // program table is gone. The box therefore names "program".
    QVERIFY(s.db.exec(QStringLiteral("INSERT INTO channel (chanid, name) VALUES (1, 'One'), (9, 'Nine'); DROP TABLE program")));
    TOverviewWin* w = s.open();
    QCOMPARE(s.boxes.boxes().size(), 1);
    QVERIFY2(s.boxes.texts().first().contains(QLatin1String("program")), qPrintable(s.boxes.texts().first()));

    QCOMPARE(w->ChannelMinCombo->currentText(), QStringLiteral("One"));
    QCOMPARE(w->ChannelMaxCombo->currentText(), QStringLiteral("Nine"));
    // Dates and times got their defaults before the listing failed.
    QCOMPARE(w->DateMinCombo->count(), 7);
    QCOMPARE(w->DateMaxCombo->currentIndex(), 1);
    QCOMPARE(w->TimeMaxCombo->currentText(), QStringLiteral("00:00"));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("?"));
    QCOMPARE(GridRows(w), 0);
    QVERIFY(!w->AutoRefreshCheck->isChecked());

    // The table is back, so any refresh from here would succeed. An empty log then shows none ran,
    // rather than that one failed.
    QVERIFY(s.db.exec(QStringLiteral("CREATE TABLE program (chanid INT, starttime DATETIME, endtime DATETIME, title TEXT, "
                                     "subtitle TEXT, category TEXT, category_type TEXT)")));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const qint64 mark = generalLogMark();
    w->DateMaxCombo->setCurrentIndex(3);
    w->TimeMinCombo->setCurrentIndex(0);
    ReopenList(w->CatTypeCombo);
    ReopenList(w->ChannelMinCombo);
    QTest::qWait(0);
    QVERIFY(s.db.exec(QStringLiteral("DO 1")));
    QCOMPARE(s.listings(mark), QStringList());
    // Still only the box from creation.
    QCOMPARE(s.boxes.boxes().size(), 1);
    QCOMPARE(w->CountLabel->text(), QStringLiteral("?"));
}

void TestOverview::fitOnScreen_data()
{
    QTest::addColumn<QPoint>("designed");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("expected");
    // The window is 1058 by 605, designed at (275, 942). On 1920x1080 only y moves, to 1080 - 605
    // = 475, while x + 1058 = 1333 already fits.
    const QPoint designed(275, 942);
    QTest::newRow("1920x1080: up only") << designed << QRect(0, 0, 1920, 1080) << QPoint(275, 475);
    // The area runs from y 27 to 27 + 1053 = 1080, so y is again 475.
    QTest::newRow("1920x1080 with a top panel") << designed << QRect(0, 27, 1920, 1053) << QPoint(275, 475);
    // 768 - 605 = 163, and 275 + 1058 = 1333 still fits within 1366.
    QTest::newRow("1366x768: up only") << designed << QRect(0, 0, 1366, 768) << QPoint(275, 163);
    // 1024 < 1058 and 600 < 605, so the window goes to the area's top-left corner although it
    // still overflows.
    QTest::newRow("1024x600: up and left to the corner") << designed << QRect(0, 0, 1024, 600) << QPoint(0, 0);
    // The corner is the panel's edge, x = 48.
    QTest::newRow("1024x600 with a left panel") << designed << QRect(48, 0, 976, 600) << QPoint(48, 0);
    // 2200 + 1058 = 3258 lies inside 1920 to 3840, so only y moves, to 475.
    QTest::newRow("second screen to the right") << QPoint(2200, 942) << QRect(1920, 0, 1920, 1080)
                                                << QPoint(2200, 475);
    QTest::newRow("already inside stays") << QPoint(275, 100) << QRect(0, 0, 1920, 1080) << QPoint(275, 100);
    // 862 + 1058 = 1920 and 475 + 605 = 1080 touch the edges exactly, which counts as inside.
    QTest::newRow("exactly at the edges stays") << QPoint(862, 475) << QRect(0, 0, 1920, 1080) << QPoint(862, 475);
}

void TestOverview::fitOnScreen()
{
    QFETCH(QPoint, designed);
    QFETCH(QRect, available);
    QFETCH(QPoint, expected);
    // FitOnScreen is called directly with fixed sizes, so this test needs no server or window.
    QCOMPARE(TForm::FitOnScreen(designed, QSize(1058, 605), available), expected);
}

// The window shown on the (offscreen) screen lands where FitOnScreen puts it.
void TestOverview::placedOnScreenWhenShown()
{
    SKIP_WITHOUT_SERVER();
    Session s(QStringLiteral("placed"));
    QVERIFY(s.db.isValid());
    TOverviewWin* w = s.open();
    QCOMPARE(w->windowTitle(), QStringLiteral("TV Guide"));
    QCOMPARE(w->size(), QSize(1058, 605));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const QRect available = w->screen()->availableGeometry();
    // The frame geometry includes decorations, so the check uses its size rather than the client
    // size.
    QCOMPARE(w->frameGeometry().topLeft(), TForm::FitOnScreen(QPoint(275, 942), w->frameGeometry().size(), available));
    // After showing, the grid holds the focus.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->ProgramGrid));
}

// --- events and failures --------------------------------------------------------

// Each typed character refreshes: a text that does not convert shows the error
// and leaves the listing; one that converts lists with what it gives. The text
// stands as typed: the start time's entry "10:00" would complete a typed "1"
// if completion were on, whatever the dates in the date lists.
void TestOverview::typingRefreshesAtEveryChange()
{
    SKIP_WITHOUT_SERVER();
    Session s(QStringLiteral("typing"), "de_DE.UTF-8");
    TOverviewWin* w = OpenListing(s);
    QVERIFY(w);
    // Brings the grid to 7 rows, which the first converting step is measured against.
    QVERIFY(Refresh(w));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("7"));
    s.boxes.clear();

    struct Step {
        TComboBox* combo;
        const char* text;
        int count;          // -1: does not convert
        const char* bound;  // what the server then receives for the list's bound
    };
    TComboBox* const dateMax = w->DateMaxCombo;
    TComboBox* const timeMin = w->TimeMinCombo;
    // "11.03.20" reads as 2020-03-11 (a shortened year): nothing then ends after the start.
    const Step steps[] = {{dateMax, "1", -1, nullptr},
                          {dateMax, "11", -1, nullptr},
                          {dateMax, "11.", -1, nullptr},
                          {dateMax, "11.0", -1, nullptr},
                          {dateMax, "11.03", -1, nullptr},
                          {dateMax, "11.03.", -1, nullptr},
                          {dateMax, "11.03.2", -1, nullptr},
                          {dateMax, "11.03.20", 0, "2020-03-11 12:00:00"},
                          {dateMax, "11.03.203", -1, nullptr},
                          {dateMax, "11.03.2031", 8, "2031-03-11 12:00:00"},
                          {timeMin, "1", -1, nullptr},
                          {timeMin, "11", -1, nullptr},
                          {timeMin, "11:", -1, nullptr},
                          {timeMin, "11:3", 5, "2031-03-10 11:03:00"},
                          {timeMin, "11:31", 3, "2031-03-10 11:31:00"}};
    QString boundMin = QStringLiteral("2031-03-10 10:00:00");
    QString boundMax = QStringLiteral("2031-03-10 12:00:00");
    // Tracks which combo the steps are typing into, so switching combos starts a fresh selection.
    TComboBox* typingInto = nullptr;
    QStringList shown = Shown(w);
    QString count = w->CountLabel->text();
    for (const Step& step : steps) {
        QLineEdit* edit = step.combo->lineEdit();
        // The first key into a combo replaces its selected text, and each later key appends one
        // character. After the first key the text therefore always equals the step's text.
        if (step.combo != typingInto) {
            typingInto = step.combo;
            edit->setFocus();
            edit->selectAll();
        }
        const QString text = QString::fromLatin1(step.text);
        const qint64 mark = generalLogMark();
        const int boxesBefore = s.boxes.boxes().size();
        // Sends only the last character, because the earlier ones are already in the edit.
        QTest::keyClick(edit, text.back().toLatin1());
        // No completion: "1" stays "1" although the list holds "10:00".
        QCOMPARE(step.combo->currentText(), text);
        if (step.count < 0) {
            // Each text that does not convert adds exactly one box, quoting that text.
            QCOMPARE(s.boxes.boxes().size(), boxesBefore + 1);
            const QString box = s.boxes.texts().last();
            QVERIFY2(box.contains(u'\'' + text + u'\''), qPrintable(box));
            // A failed conversion leaves the grid and the count as they were after the last
            // successful listing.
            QCOMPARE(Shown(w), shown);
            QCOMPARE(w->CountLabel->text(), count);
            QVERIFY(s.db.exec(QStringLiteral("DO 1")));
            // No statement was sent for a failed text.
            QCOMPARE(s.listings(mark), QStringList());
        } else {
            QCOMPARE(s.boxes.boxes().size(), boxesBefore);
            (step.combo == timeMin ? boundMin : boundMax) = QString::fromLatin1(step.bound);
            QCOMPARE(s.listings(mark),
                     QStringList{ListingStatement(QStringLiteral("1"), QStringLiteral("20"), boundMin, boundMax)});
            QCOMPARE(w->CountLabel->text(), QString::number(step.count));
            // At "11:31" Half past on two and Orphan (ending 11:30) drop out, leaving 3.
            QCOMPARE(GridRows(w), step.count);
            shown = Shown(w);
            count = w->CountLabel->text();
        }
    }
    // Came in when the end date moved to the 11th, since 12:00:01 on the 10th is before 12:00 on
    // the 11th.
    QVERIFY(Shown(w).contains(QStringLiteral("One|Starts after")));
}

void TestOverview::returnKeepsEntries_data()
{
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("typed");  // not an entry of the list
    // the bounds the server receives
    QTest::addColumn<QString>("timeMin");
    QTest::addColumn<QString>("timeMax");
    const QString from = QStringLiteral("2031-03-10 10:00:00");
    const QString to = QStringLiteral("2031-03-10 12:00:00");
    // Each typed bound takes in one more programme of the guide: eight listed.
    QTest::newRow("DateMinCombo") << QStringLiteral("DateMinCombo") << QStringLiteral("09.03.2031")
                                  << QStringLiteral("2031-03-09 10:00:00") << to;
    // "Ends before" ends at 09:59:59, after 09:30, so it joins the seven. The same row joins when
    // the start date moves back a day.
    QTest::newRow("TimeMinCombo") << QStringLiteral("TimeMinCombo") << QStringLiteral("09:30")
                                  << QStringLiteral("2031-03-10 09:30:00") << to;
    // "Starts after" at 12:00:01 falls before 12:30. It also joins when the end date moves to the
    // 11th.
    QTest::newRow("TimeMaxCombo") << QStringLiteral("TimeMaxCombo") << QStringLiteral("12:30") << from
                                  << QStringLiteral("2031-03-10 12:30:00");
    QTest::newRow("DateMaxCombo") << QStringLiteral("DateMaxCombo") << QStringLiteral("11.03.2031") << from
                                  << QStringLiteral("2031-03-11 12:00:00");
}

// Regression: Return in an editable list added the typed text as a new entry.
// The entries stay as they were, and the typed text lists as typed, also in
// the next listing.
void TestOverview::returnKeepsEntries()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, combo);
    QFETCH(QString, typed);
    QFETCH(QString, timeMin);
    QFETCH(QString, timeMax);
    Session s(QStringLiteral("return"), "de_DE.UTF-8");
    TOverviewWin* w = OpenListing(s);
    QVERIFY(w);
    QVERIFY(Refresh(w));
    // Looked up by object name. findChild returns null if no TComboBox has it.
    auto* list = w->findChild<TComboBox*>(combo);
    QVERIFY(list);
    const QStringList entries = Entries(list);
    // The typed text must not already be an entry, or keeping the entries would prove nothing.
    QVERIFY2(!entries.contains(typed), qPrintable(entries.join(u' ')));

    const QString statement = ListingStatement(QStringLiteral("1"), QStringLiteral("20"), timeMin, timeMax);
    QLineEdit* edit = list->lineEdit();
    edit->setFocus();
    edit->selectAll();
    const qint64 mark = generalLogMark();
    // Types the whole text. Intermediate texts may not convert and raise boxes, which are cleared
    // before Return.
    QTest::keyClicks(edit, typed);
    QCOMPARE(list->currentText(), typed);
    const QStringList typing = s.listings(mark);
    QVERIFY(!typing.isEmpty());
    // The last listing while typing used the complete typed text.
    QCOMPARE(typing.last(), statement);
    QCOMPARE(w->CountLabel->text(), QStringLiteral("8"));

    // Return leaves the entries and the text; nothing to report.
    s.boxes.clear();
    // Return must neither insert the typed text as an entry nor change it.
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(Entries(list), entries);
    QCOMPARE(list->currentText(), typed);
    QCOMPARE(s.boxes.texts(), QStringList());

    // The next listing, run by another list, still takes the typed text.
    const qint64 afterReturn = generalLogMark();
    // Closing another list runs a listing that reads the four texts again. QTRY waits, because the
    // listing may run from the event loop.
    ReopenList(w->CatTypeCombo);
    QTRY_COMPARE(s.listings(afterReturn), QStringList{statement});
    QCOMPARE(list->currentText(), typed);
    QCOMPARE(w->CountLabel->text(), QStringLiteral("8"));
}

void TestOverview::conversionOrder_data()
{
    QTest::addColumn<QString>("timeMin");
    QTest::addColumn<QString>("dateMin");
    QTest::addColumn<QString>("timeMax");
    QTest::addColumn<QString>("dateMax");
    QTest::addColumn<QString>("reported");

    const QString day = DateToStr(ListingDay());
    // Each text fails to convert: 24:00 is past the last minute of a day, there is no 30 February
    // in the C locale's short date, "9" is not a time, and "tomorrow" is not a date.
    const QString tMin = QStringLiteral("24:00"), dMin = QStringLiteral("02/30/31"), tMax = QStringLiteral("9"),
                  dMax = QStringLiteral("tomorrow");
    // With all four bad, the box reports the first in the order TimeMin, DateMin, TimeMax,
    // DateMax.
    QTest::newRow("all four: TimeMin") << tMin << dMin << tMax << dMax << tMin;
    QTest::newRow("DateMin, TimeMax, DateMax: DateMin") << QStringLiteral("10:00") << dMin << tMax << dMax << dMin;
    QTest::newRow("TimeMax, DateMax: TimeMax") << QStringLiteral("10:00") << day << tMax << dMax << tMax;
    QTest::newRow("DateMax only") << QStringLiteral("10:00") << day << QStringLiteral("12:00") << dMax << dMax;
    // TimeMin is reported before DateMax even though DateMax also fails.
    QTest::newRow("TimeMin and DateMax: TimeMin") << tMin << day << QStringLiteral("12:00") << dMax << tMin;
    // An empty date text also fails and is reported as the quoted empty text.
    QTest::newRow("empty DateMin") << QStringLiteral("10:00") << QString() << QStringLiteral("12:00") << day
                                   << QString();
}

void TestOverview::conversionOrder()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, timeMin);
    QFETCH(QString, dateMin);
    QFETCH(QString, timeMax);
    QFETCH(QString, dateMax);
    QFETCH(QString, reported);

    Session s(QStringLiteral("order"));
    QVERIFY(s.db.isValid());
    QVERIFY(s.db.exec(QString::fromUtf8(ListingGuide)));
    TOverviewWin* w = s.open();
    SetListingWindow(w);
    QVERIFY(Refresh(w));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("7"));
    const QStringList shown = Shown(w);
    s.boxes.clear();

    // A new category and channel range that a refresh would take up.
    SetTexts(w, dateMin, timeMin, dateMax, timeMax);
    w->CatTypeCombo->setCurrentIndex(1);
    w->ChannelMaxCombo->SetKeyValue(2);
    const qint64 mark = generalLogMark();
    // The refresh stops at the first bad text and reports a failure.
    QVERIFY(!Refresh(w));
    QCOMPARE(s.boxes.boxes().size(), 1);
    const QString box = s.boxes.texts().first();
    // The box begins with the failing text in single quotes.
    QVERIFY2(box.startsWith(u'\'' + reported + u'\''), qPrintable(box));
    QCOMPARE(s.boxes.boxes().first().icon, QMessageBox::Critical);

    QCOMPARE(Shown(w), shown);
    QCOMPARE(w->CountLabel->text(), QStringLiteral("7"));
    // The category change was not applied: the dataset keeps an empty filter and stays open on the
    // old rows.
    QCOMPARE(w->ProgramDataSet->Filter(), QString());
    QVERIFY(w->ProgramDataSet->Active());
    QVERIFY(s.db.exec(QStringLiteral("DO 1")));
    // The failed refresh sent no statement.
    QCOMPARE(s.listings(mark), QStringList());
}

// The server goes away: the refresh shows the error, the grid empties and the
// count stays; once it is back, the next refresh lists again.
void TestOverview::serverGoneAtRefresh()
{
    SKIP_WITHOUT_SERVER();
    Session s(QStringLiteral("gone"));
    TOverviewWin* w = OpenListing(s);
    QVERIFY(w);
    QVERIFY(Refresh(w));
    QCOMPARE(GridRows(w), 7);
    s.boxes.clear();

    // The guard restarts the server if a check below returns early, so later tests keep a server.
    QVERIFY(serverCtl("stop"));
    auto restart = qScopeGuard([] { serverCtl("start"); });
    // The category index and the closing popup lead to a listing attempt while the server is down.
    w->CatTypeCombo->setCurrentIndex(1);
    ReopenList(w->CatTypeCombo);
    QTRY_COMPARE(s.boxes.boxes().size(), 1);
    QCOMPARE(s.boxes.boxes().first().icon, QMessageBox::Critical);
    QVERIFY(!s.boxes.texts().first().isEmpty());
    QCOMPARE(GridRows(w), 0);
    // Unlike a conversion failure, a failed query closes the dataset and empties the grid while
    // the count keeps its last value.
    QVERIFY(!w->ProgramDataSet->Active());
    QCOMPARE(w->CountLabel->text(), QStringLiteral("7"));
    // The new category filter was set before the query failed.
    QCOMPARE(w->ProgramDataSet->Filter(), QStringLiteral("category_type = 'movie'"));

    // Dismissed so the restart below runs once and its result is checked.
    restart.dismiss();
    QVERIFY(serverCtl("start"));
    ReopenList(w->CatTypeCombo);
    // With Movies still selected, the listing gives the two movie rows.
    QTRY_COMPARE(w->CountLabel->text(), QStringLiteral("2"));
    // Still only the box from while the server was down.
    QCOMPARE(s.boxes.boxes().size(), 1);
    QCOMPARE(Shown(w), (QStringList{QStringLiteral("One|Ends at start"), QStringLiteral("Two|Half past on two")}));
}

void TestOverview::reopeningListRefreshes_data()
{
    QTest::addColumn<QString>("combo");
    QTest::newRow("ChannelMinCombo") << QStringLiteral("ChannelMinCombo");
    QTest::newRow("ChannelMaxCombo") << QStringLiteral("ChannelMaxCombo");
    QTest::newRow("CatTypeCombo") << QStringLiteral("CatTypeCombo");
}

// Closing a drop-down list without a new choice runs the listing again, which
// picks up rows added meanwhile.
void TestOverview::reopeningListRefreshes()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, combo);
    Session s(QStringLiteral("reopen"));
    TOverviewWin* w = OpenListing(s);
    QVERIFY(w);
    QVERIFY(Refresh(w));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("7"));

    // Channel 3 at 11:00 to 11:30 lies in the window and the default "All", so the count becomes
    // 8.
    QVERIFY(s.db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title) VALUES "
                                     "(3, '2031-03-10 11:00:00', '2031-03-10 11:30:00', 'Added')")));
    // The channel rows find TDBLookupComboBox objects through findChild<TComboBox*>, so those
    // lookups must derive from TComboBox for this to pass.
    auto* list = w->findChild<TComboBox*>(combo);
    QVERIFY(list);
    const qint64 mark = generalLogMark();
    ReopenList(list);
    QTRY_COMPARE(w->CountLabel->text(), QStringLiteral("8"));
    // One close sends exactly one listing.
    QCOMPARE(s.listings(mark).size(), 1);
    QCOMPARE(GridRows(w), 8);
    QCOMPARE(s.boxes.texts(), QStringList());
}

void TestOverview::choosingFromListRefreshesWithChoice_data()
{
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<bool>("byMouse");
    for (bool mouse : {false, true}) {
        const char* how = mouse ? "click" : "Return";
        // Series leaves "Starts at end" alone inside the window.
        QTest::addRow("CatTypeCombo: Series, %s", how)
            << QStringLiteral("CatTypeCombo") << QStringLiteral("Series")
            << QStringList{QStringLiteral("Two|Starts at end")} << mouse;
        // A low bound of 20 with the high bound 20 lists only "High channel".
        QTest::addRow("ChannelMinCombo: Twenty, %s", how)
            << QStringLiteral("ChannelMinCombo") << QStringLiteral("Twenty")
            << QStringList{QStringLiteral("Twenty|High channel")} << mouse;
        // A high bound of 1 leaves channel 1's "Ends at start", because "Starts after" is out of
        // the window.
        QTest::addRow("ChannelMaxCombo: One, %s", how)
            << QStringLiteral("ChannelMaxCombo") << QStringLiteral("One")
            << QStringList{QStringLiteral("One|Ends at start")} << mouse;
    }
}

// Choosing an entry in the open list, with the keyboard or a click: the
// listing that the closing runs uses the new choice.
void TestOverview::choosingFromListRefreshesWithChoice()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, combo);
    QFETCH(QString, entry);
    QFETCH(QStringList, rows);
    QFETCH(bool, byMouse);
    Session s(QStringLiteral("choose"));
    TOverviewWin* w = OpenListing(s);
    QVERIFY(w);
    QVERIFY(Refresh(w));

    auto* list = w->findChild<TComboBox*>(combo);
    QVERIFY(list);
    const int index = list->findText(entry);
    QVERIFY(index >= 0);
    const qint64 mark = generalLogMark();
    // Waits for the view to be visible, since a click or key on a hidden view would do nothing.
    list->showPopup();
    QTRY_VERIFY(list->view()->isVisible());
    const QModelIndex item = list->model()->index(index, 0);
    if (byMouse) {
        // Moves the mouse first, so the view tracks the item under the pointer before the click.
        const QPoint at = list->view()->visualRect(item).center();
        QTest::mouseMove(list->view()->viewport(), at);
        QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, at);
    } else {
        // Makes the entry current, then Return accepts it.
        list->view()->setCurrentIndex(item);
        QTest::keyClick(list->view(), Qt::Key_Return);
    }
    QTRY_VERIFY(!list->view()->isVisible());
    // Closing with a choice runs one listing, and it uses the new choice.
    QTRY_COMPARE(s.listings(mark).size(), 1);
    QCOMPARE(Shown(w), rows);
    QCOMPARE(w->CountLabel->text(), QString::number(rows.size()));
    QCOMPARE(s.boxes.texts(), QStringList());
}

// With no programme listed, "Details..." and a double click show the
// conversion error and open no window.
void TestOverview::detailsWithNothingListed()
{
    SKIP_WITHOUT_SERVER();
    Session s(QStringLiteral("nodetail"));
    TOverviewWin* w = OpenListing(s);
    QVERIFY(w);
    // Channels 5 and 6 have no programmes, so the listing succeeds with 0 rows.
    w->ChannelMinCombo->SetKeyValue(5);
    w->ChannelMaxCombo->SetKeyValue(6);
    QVERIFY(Refresh(w));
    QCOMPARE(w->CountLabel->text(), QStringLiteral("0"));
    QCOMPARE(GridRows(w), 0);
    // Taken after the listing, so any window opened by the clicks below would add to it.
    const int topLevels = QApplication::topLevelWidgets().size();

    QTest::mouseClick(w->DetailButton, Qt::LeftButton);
    // Double-clicks an empty spot of the grid's viewport.
    QTest::mouseDClick(w->ProgramGrid->viewport(), Qt::LeftButton, {}, QPoint(40, 20));
    // One box each from the button and the double click. Each names chanid and null, so a null
    // chanid was read from the empty listing.
    QCOMPARE(s.boxes.boxes().size(), 2);
    for (const QString& text : s.boxes.texts())
        QVERIFY2(text.contains(QLatin1String("chanid")) && text.contains(QLatin1String("null")), qPrintable(text));
    QVERIFY(DetailWindows(w).isEmpty());
    QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
}

// Creates the application, runs the slots in order and returns the failure count. The moc include
// is needed because TestOverview is declared with Q_OBJECT in this .cpp file.
QTEST_MAIN(TestOverview)
#include "tst_overview.moc"
