// Filter expressions: the compiler on rows held in memory, and filtered
// datasets against the test server in several locales.
#include "platform/ClientDataSet.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/Filter.h"
#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/TestDb.h"

#include <QSignalSpy>
#include <QtTest>

#include <clocale>
#include <memory>
#include <string>

namespace {

// Rows for the compiler alone: category_type, chanid, title, startdate, starttime.
const std::vector<FieldDef> kFields = {
    {"category_type", FieldKind::String, false}, {"chanid", FieldKind::Integer, true},
    {"title", FieldKind::String, false},         {"startdate", FieldKind::Date, false},
    {"starttime", FieldKind::Time, false},
};

// A null pointer gives a null cell and "" gives an empty but non-null one, so row 5 passes
// "category_type = ''" while row 4 passes only "is null".
FieldValue V(const char* text) { return text ? FieldValue::Of(QByteArray(text)) : FieldValue::Null(); }

// Built once on first use. Each row's cells follow the order of kFields, since filters read cells
// by that index. The trailing numbers are the indexes that expressions_data expects, so reordering
// rows changes every expected list.
const std::vector<std::vector<FieldValue>>& sampleRows()
{
    static const std::vector<std::vector<FieldValue>> rows = {
        {V("movie"), V("1001"), V("Film"), V("2026-12-15"), V("20:00:00")},    // 0
        {V("Movie"), V("1002"), V("FILM"), V("2026-12-15"), V("08:00:00")},    // 1
        {V("movie "), V("1001"), V("it's"), V("2026-12-16"), V("20:00:00")},   // 2
        {V("movies"), V(nullptr), V("Straße"), V(nullptr), V(nullptr)},        // 3
        {V(nullptr), V("1003"), V(nullptr), V("2026-12-15"), V("20:00:00")},   // 4
        {V(""), V("1002"), V("Strasse"), V("2026-12-15"), V("20:00:00")},      // 5
        {V("série"), V("-5"), V("série"), V("0000-00-00"), V("100:00:00")},    // 6
    };
    return rows;
}

// Indexes of the sample rows that pass 'expression'.
QList<int> passing(const QString& expression)
{
    // Compile runs before any row is read, so a malformed expression throws out of passing() and
    // no row is tried.
    const auto filter = CompiledFilter::Compile(expression, kFields);
    QList<int> out;
    const auto& rows = sampleRows();
    for (int r = 0; r < int(rows.size()); ++r) {
        // When Compile yields no filter, every row passes. Otherwise Matches pulls each cell
        // through the callback, which maps a field index in kFields to that cell of row r.
        if (!filter || filter->Matches([&](int f) { return rows[size_t(r)][size_t(f)].ref(); }))
            out << r;
    }
    return out;
}

// Values of one field over the rows that pass, walked with First/Next.
QStringList column(TSQLClientDataSet& ds, const QString& field)
{
    // Walks from First until Eof, so the dataset is left at its last passing row. Checks made
    // after a call here see that position.
    QStringList out;
    for (ds.First(); !ds.Eof(); ds.Next())
        out << ds.FieldByName(field).DisplayText();
    return out;
}

// Rules 1 to 3 and 4 each differ from rule 1 in only one of time, channel or date. Rule 5 has
// single-digit month, day, hour, minute and second, to show zero padding. Rule 6 has a null
// chanid.
const char* const kRules =
    "insert into record (recordid, chanid, startdate, starttime, title) values"
    " (1, 1001, '2026-12-15', '20:00:00', 'Evening'),"
    " (2, 1001, '2026-12-15', '08:00:00', 'Morning'),"
    " (3, 1002, '2026-12-15', '20:00:00', 'Other channel'),"
    " (4, 1001, '2026-12-16', '20:00:00', 'Next day'),"
    " (5, 1001, '2026-01-05', '09:04:03', 'Padded'),"
    " (6, NULL, '2026-12-15', '20:00:00', 'Any channel')";

// Only A, E and G hold exactly 'movie'. C differs by case, F by a trailing blank, and D is null.
// Ordering by chanid and starttime lists the titles A to G.
const char* const kPrograms =
    "insert into program (chanid, starttime, endtime, title, category_type) values"
    " (1, '2026-12-15 18:00:00', '2026-12-15 20:00:00', 'A', 'movie'),"
    " (1, '2026-12-15 20:00:00', '2026-12-15 21:00:00', 'B', 'series'),"
    " (1, '2026-12-15 21:00:00', '2026-12-15 23:00:00', 'C', 'Movie'),"
    " (2, '2026-12-15 18:00:00', '2026-12-15 19:00:00', 'D', NULL),"
    " (2, '2026-12-15 19:00:00', '2026-12-15 21:00:00', 'E', 'movie'),"
    " (2, '2026-12-15 21:00:00', '2026-12-15 22:00:00', 'F', 'movie '),"
    " (3, '2026-12-15 18:00:00', '2026-12-15 20:00:00', 'G', 'movie')";

}  // namespace

class TestFilter : public QObject {
    Q_OBJECT

private slots:
    // The C locale is restored before and after each test and data row, so a locale set by one row
    // does not reach the next.
    void init() { Locale::InitFromName("C"); }
    void cleanup() { Locale::InitFromName("C"); }

    // The compiler on rows in memory.
    void expressions_data();
    void expressions();
    void malformed_data();
    void malformed();
    void literalNotReadableInLocale_data();
    void literalNotReadableInLocale();
    void storedFormInEveryLocale_data();
    void storedFormInEveryLocale();
    // Has no data rows. It changes the C library's numeric locale, not Locale.
    void numbersWhateverTheNumericLocale();

    // Filtered datasets.
    void categoryType();
    void ruleFilter_data();
    void ruleFilter();
    void notInLocaleAtOpen_data();
    void notInLocaleAtOpen();
    void malformedAtOpen();
    void emptyExpressionPassesAll();
    void navigationOverPassingRows();
    void toggleWhileOpen();
};

// Each row pairs an expression with the indexes of sampleRows that pass it. All rows run in the C
// locale set by init().
void TestFilter::expressions_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QList<int>>("rows");
    using L = QList<int>;
    // Words are compared byte for byte: case, trailing blanks and accents count.
    QTest::newRow("word") << "category_type = 'movie'" << L{0};
    QTest::newRow("bracketed name, other case") << "[CATEGORY_TYPE] = 'movie'" << L{0};
    // Row 4's null is missing from both this list and "word", so a null word passes neither = nor
    // <>.
    QTest::newRow("not equal skips null") << "category_type <> 'movie'" << L{1, 2, 3, 5, 6};
    // Byte order: "movie " and "movies" extend "movie", so they are greater. "série" starts with
    // 's', which is above 'm'. "Movie" is below because 'M' (0x4D) sorts before 'm' (0x6D), and ""
    // is below any non-empty word.
    QTest::newRow("greater, bytewise") << "category_type > 'movie'" << L{2, 3, 6};
    QTest::newRow("less, bytewise") << "category_type < 'movie'" << L{1, 5};
    QTest::newRow("empty word") << "category_type = ''" << L{5};
    // Two quotes inside a literal stand for one, so the literal is it's and matches row 2.
    QTest::newRow("doubled quote") << "title = 'it''s'" << L{2};
    // Row 5's "Strasse" does not match, so ß is not folded to ss.
    QTest::newRow("utf-8") << "title = 'Straße'" << L{3};
    QTest::newRow("utf-8 accent") << "category_type = 'série'" << L{6};
    QTest::newRow("is null") << "category_type is null" << L{4};
    QTest::newRow("is not null") << "category_type IS NOT NULL" << L{0, 1, 2, 3, 5, 6};
    // Numbers compare as numbers; a null number passes no comparison.
    QTest::newRow("number") << "chanid = 1001" << L{0, 2};
    // A quoted literal against the integer field chanid still compares as a number, giving rows 1
    // and 5 (1002).
    QTest::newRow("number as text") << "chanid = '1002'" << L{1, 5};
    // 1001.5 excludes both 1001 rows. It keeps 1002, 1003 and 1002 (rows 1, 4, 5), and drops row 6
    // (-5) and row 3 (null).
    QTest::newRow("number range") << "chanid >= 1001.5 and chanid <= 1003" << L{1, 4, 5};
    QTest::newRow("negative number") << "chanid < 0" << L{6};
    // Row 6 (-5) passes, while row 3's null chanid does not.
    QTest::newRow("number not equal") << "chanid <> 1001" << L{1, 4, 5, 6};
    // Read as chanid = 1002 or (chanid = 1001 and category_type = 'movie'). Rows 1 and 5 pass by
    // the first part and row 0 by the second. Row 2 is 1001 but its word is 'movie ', so it fails.
    QTest::newRow("and binds tighter than or")
        << "chanid = 1002 or chanid = 1001 and category_type = 'movie'" << L{0, 1, 5};
    QTest::newRow("parentheses") << "(chanid = 1002 or chanid = 1001) and category_type = 'movie'" << L{0};
    // not applies to the first comparison only, and "is not null" then drops row 3.
    QTest::newRow("not") << "not chanid = 1001 and chanid is not null" << L{1, 4, 5, 6};
    // Dates and times in the locale's form match the stored ones.
    QTest::newRow("date") << "startdate = '12/15/26'" << L{0, 1, 4, 5};
    QTest::newRow("time") << "starttime = '20:00:00'" << L{0, 2, 4, 5};
    QTest::newRow("date and time") << "startdate = '12/15/26' and starttime = '08:00:00'" << L{1};
    // Row 6's "0000-00-00" does not pass as earlier or later than the literal, so only row 2 (the
    // 16th) is left.
    QTest::newRow("date after") << "startdate > '12/15/26'" << L{2};
    // An empty or blank expression passes all seven rows.
    QTest::newRow("empty") << "" << L{0, 1, 2, 3, 4, 5, 6};
    QTest::newRow("blank") << "  \t " << L{0, 1, 2, 3, 4, 5, 6};
}

void TestFilter::expressions()
{
    QFETCH(QString, expression);
    QFETCH(QList<int>, rows);
    QCOMPARE(passing(expression), rows);
}

// Regression: numbers were read with strtod, which stops at the '.' of
// "1001.5" when the process's numeric locale writes decimal commas.
void TestFilter::numbersWhateverTheNumericLocale()
{
    // Copied into a std::string because the pointer setlocale returns can be overwritten by the
    // next setlocale call.
    const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
    // Fails the test when the de_DE locale is not installed. The locale is unchanged at that
    // point, so returning early leaves nothing to restore.
    QVERIFY(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"));
    const QList<int> rows = passing(QStringLiteral("chanid >= 1001.5 and chanid <= 1003"));
    // Restored before QCOMPARE: a failed comparison returns at once and would leave decimal commas
    // in force for later tests.
    std::setlocale(LC_NUMERIC, previous.c_str());
    // The same expected rows as the "number range" row of expressions.
    QCOMPARE(rows, (QList<int>{1, 4, 5}));
}

// For each listed expression, the error message must quote the whole expression, and the row tag
// is that same text.
void TestFilter::malformed_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("named");  // what the message must hold
    for (const char* e : {"chanid =", "= 1", "chanid = = 1", "(chanid = 1", "chanid = 1)", "chanid 1",
                          "category_type = 'unterminated", "and", "chanid = 1 or", "chanid = 1 and and chanid = 2",
                          "[category_type = 'x'", "chanid == 1", "category_type = 'x' extra", "chanid = 1.2.3",
                          "chanid is 1", "chanid is not", "category_type = movie", "chanid ! 1", "chanid = 1;",
                          "chanid = 1 && chanid = 2", "title like 'F%'", "or chanid = 1", "is null",
                          "chanid = 1 and null = 2"}) {
        QTest::newRow(e) << QString::fromLatin1(e) << QString::fromLatin1(e);
    }
    // An unknown field is reported by its name.
    QTest::newRow("unknown field") << "nosuchfield = 'x'" << "nosuchfield";
    // Hostile nesting is refused rather than running out of stack.
    QTest::newRow("deep parentheses") << QString(100000, u'(') + "chanid = 1" + QString(100000, u')')
                                      << "Invalid filter expression";
    QTest::newRow("deep not") << QStringLiteral("not ").repeated(100000) + "chanid = 1"
                              << "Invalid filter expression";
}

void TestFilter::malformed()
{
    QFETCH(QString, expression);
    QFETCH(QString, named);
    // The message is taken from the EDatabaseError that Compile raises. A convert error would not
    // satisfy this check.
    const QString message = messageOf<EDatabaseError>([&] { CompiledFilter::Compile(expression, kFields); });
    // Prints at most 300 characters of the message on failure, since the deep rows' expressions
    // run to 200000 characters.
    QVERIFY2(message.contains(named), qPrintable(message.left(300)));
}

void TestFilter::literalNotReadableInLocale_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("expression");
    // Each literal is well formed but cannot be read in its locale: day-first in en_US, month 31
    // read day-first in de_DE, hour 25, and words where a date or number is due. These raise
    // EConvertError, not the parse error of malformed().
    QTest::newRow("en_US day first") << QByteArray("en_US.UTF-8") << "startdate = '15.12.2026'";
    QTest::newRow("de_DE month first") << QByteArray("de_DE.UTF-8") << "startdate = '12/31/2026'";
    QTest::newRow("C hour 25") << QByteArray("C") << "starttime = '25:00:00'";
    QTest::newRow("C word for a date") << QByteArray("C") << "startdate = 'today'";
    QTest::newRow("C word for a number") << QByteArray("C") << "chanid = 'one'";
}

void TestFilter::literalNotReadableInLocale()
{
    QFETCH(QByteArray, locale);
    QFETCH(QString, expression);
    // Set before Compile, because date and time literals are read while compiling, in the locale
    // current at that moment.
    Locale::InitFromName(locale);
    QVERIFY_THROWS_EXCEPTION(EConvertError, CompiledFilter::Compile(expression, kFields));
}

void TestFilter::storedFormInEveryLocale_data()
{
    QTest::addColumn<QByteArray>("locale");
    // C writes two-digit years, nb_NO no seconds, th_TH the Buddhist era,
    // fi_FI dots between hours and minutes.
    for (const char* locale : {"C", "en_US.UTF-8", "de_DE.UTF-8", "fi_FI.UTF-8", "nb_NO.UTF-8", "th_TH.UTF-8"})
        QTest::newRow(locale) << QByteArray(locale);
}

// Dates and times written as they are stored ("2026-12-15", "20:00:00")
// match exactly in every locale, whatever its own forms show.
void TestFilter::storedFormInEveryLocale()
{
    QFETCH(QByteArray, locale);
    Locale::InitFromName(locale);
    // Rows 0, 4 and 5 hold both values. Row 6's zero date and 100-hour time match neither.
    QCOMPARE(passing(QStringLiteral("startdate = '2026-12-15' and starttime = '20:00:00'")), (QList<int>{0, 4, 5}));
    QCOMPARE(passing(QStringLiteral("startdate = '2026-12-16'")), QList<int>{2});
    QCOMPARE(passing(QStringLiteral("starttime = '08:00:00'")), QList<int>{1});
    // One second apart fails, so the match is exact rather than rounded.
    QCOMPARE(passing(QStringLiteral("starttime = '08:00:01'")), QList<int>{});
}

// ---- filtered datasets -------------------------------------------------------

void TestFilter::categoryType()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("cattype"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kPrograms)));
    auto ds = fx.dataSet(QStringLiteral("select chanid, title, category_type from program order by chanid, starttime"));
    // Filter and Filtered are set before Open, so the filter is applied as the rows load.
    ds->SetFilter(QStringLiteral("category_type = 'movie'"));
    ds->SetFiltered(true);
    ds->Open();
    // C ('Movie'), F ('movie ') and D (null) are dropped, as with the rows held in memory.
    QCOMPARE(column(*ds, QStringLiteral("title")), (QStringList{"A", "E", "G"}));
    // Close keeps both the filter text and Filtered, so reopening applies the new expression.
    ds->Close();
    ds->SetFilter(QStringLiteral("category_type <> 'movie'"));
    ds->Open();
    // D appears in neither list: a null category passes neither = nor <>.
    QCOMPARE(column(*ds, QStringLiteral("title")), (QStringList{"B", "C", "F"}));
}

// Each filter string is what DateToStr and TimeToStr are expected to produce: en_US writes month
// first with a 12-hour clock and AM/PM, de_DE writes day.month.year, and C writes two-digit years.
void TestFilter::ruleFilter_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<int>("chanid");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QString>("filter");    // in the locale's own date and time form
    QTest::addColumn<QList<int>>("rules");  // recordids that pass
    using L = QList<int>;
    // jan5 and padded have single-digit parts, so the expected strings show zero padding:
    // '01/05/2026' and '09:04:03 AM'.
    const QDate dec15(2026, 12, 15), jan5(2026, 1, 5);
    const QTime evening(20, 0), morning(8, 0), padded(9, 4, 3);
    QTest::newRow("en_US evening") << QByteArray("en_US.UTF-8") << 1001 << dec15 << evening
                                   << "chanid = 1001 and startdate = '12/15/2026' and starttime = '08:00:00 PM'" << L{1};
    QTest::newRow("en_US morning") << QByteArray("en_US.UTF-8") << 1001 << dec15 << morning
                                   << "chanid = 1001 and startdate = '12/15/2026' and starttime = '08:00:00 AM'" << L{2};
    QTest::newRow("en_US padded") << QByteArray("en_US.UTF-8") << 1001 << jan5 << padded
                                  << "chanid = 1001 and startdate = '01/05/2026' and starttime = '09:04:03 AM'" << L{5};
    QTest::newRow("en_US other channel") << QByteArray("en_US.UTF-8") << 1002 << dec15 << evening
                                         << "chanid = 1002 and startdate = '12/15/2026' and starttime = '08:00:00 PM'"
                                         << L{3};
    QTest::newRow("de_DE evening") << QByteArray("de_DE.UTF-8") << 1001 << dec15 << evening
                                   << "chanid = 1001 and startdate = '15.12.2026' and starttime = '20:00:00'" << L{1};
    QTest::newRow("de_DE morning") << QByteArray("de_DE.UTF-8") << 1001 << dec15 << morning
                                   << "chanid = 1001 and startdate = '15.12.2026' and starttime = '08:00:00'" << L{2};
    QTest::newRow("de_DE padded") << QByteArray("de_DE.UTF-8") << 1001 << jan5 << padded
                                  << "chanid = 1001 and startdate = '05.01.2026' and starttime = '09:04:03'" << L{5};
    // No rule has channel 1003, and rule 6's null chanid does not pass chanid = 1003.
    QTest::newRow("de_DE no such rule") << QByteArray("de_DE.UTF-8") << 1003 << dec15 << evening
                                        << "chanid = 1003 and startdate = '15.12.2026' and starttime = '20:00:00'"
                                        << L{};
    QTest::newRow("C evening") << QByteArray("C") << 1001 << dec15 << evening
                               << "chanid = 1001 and startdate = '12/15/26' and starttime = '20:00:00'" << L{1};
    QTest::newRow("C morning") << QByteArray("C") << 1001 << dec15 << morning
                               << "chanid = 1001 and startdate = '12/15/26' and starttime = '08:00:00'" << L{2};
    QTest::newRow("C next day") << QByteArray("C") << 1001 << QDate(2026, 12, 16) << evening
                                << "chanid = 1001 and startdate = '12/16/26' and starttime = '20:00:00'" << L{4};
}

// Builds the filter from a QDate and QTime with the locale's own formatters, checks the text, then
// checks that the dataset reads it back to the right rules.
void TestFilter::ruleFilter()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QByteArray, locale);
    QFETCH(int, chanid);
    QFETCH(QDate, date);
    QFETCH(QTime, time);
    QFETCH(QString, filter);
    QFETCH(QList<int>, rules);
    DataFixture fx(QStringLiteral("rulefilter"));
    QVERIFY(fx.db.isValid());
    // The rows are inserted before the locale changes, so their stored form does not depend on the
    // row's locale.
    QVERIFY(fx.db.exec(QString::fromLatin1(kRules)));
    Locale::InitFromName(locale);
    const QString built = QString::asprintf("chanid = %d and startdate = '%s' and starttime = '%s'", chanid,
                                            qUtf8Printable(DateToStr(date)), qUtf8Printable(TimeToStr(time)));
    // A change in the locale's formatting fails here, before the dataset is involved.
    QCOMPARE(built, filter);
    auto ds = fx.dataSet(QStringLiteral("record"));
    ds->Open();
    // Nothing is filtered yet because Filtered is still false, so all six rules are present.
    QCOMPARE(ds->RecordCount(), 6);
    // On an open dataset, the filter applies as soon as Filtered is turned on.
    ds->SetFilter(built);
    ds->SetFiltered(true);
    QList<int> passed;
    for (ds->First(); !ds->Eof(); ds->Next())
        passed << ds->FieldByName(QStringLiteral("recordid")).AsInteger();
    QCOMPARE(passed, rules);
    // The same when the filter is set before the open.
    ds->Close();
    ds->Open();
    QCOMPARE(ds->RecordCount(), int(rules.size()));
}

// The same unreadable literals as literalNotReadableInLocale, now met when Open compiles the
// filter.
void TestFilter::notInLocaleAtOpen_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("expression");
    QTest::newRow("en_US day first") << QByteArray("en_US.UTF-8") << "chanid = 1001 and startdate = '15.12.2026'";
    QTest::newRow("de_DE month first") << QByteArray("de_DE.UTF-8") << "startdate = '12/31/2026'";
    QTest::newRow("C hour 25") << QByteArray("C") << "starttime = '25:00:00'";
}

void TestFilter::notInLocaleAtOpen()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QByteArray, locale);
    QFETCH(QString, expression);
    DataFixture fx(QStringLiteral("notlocale"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRules)));
    // Set before Open, since the literals are read when the dataset opens.
    Locale::InitFromName(locale);
    auto ds = fx.dataSet(QStringLiteral("record"));
    ds->SetFilter(expression);
    ds->SetFiltered(true);
    // Counts AfterOpen emissions. None is expected, because the conversion error aborts Open
    // before the signal is sent.
    QSignalSpy opened(ds.get(), &TSQLClientDataSet::AfterOpen);
    QVERIFY_THROWS_EXCEPTION(EConvertError, ds->Open());
    QVERIFY(!ds->Active());
    QCOMPARE(ds->RecordCount(), 0);
    QCOMPARE(opened.count(), 0);

    // On an open dataset the bad filter is refused and the rows stay as they were.
    ds->SetFiltered(false);
    ds->Open();
    // Turning Filtered on compiles the expression and throws. Filtered stays false and the six
    // rows stay unchanged.
    QVERIFY_THROWS_EXCEPTION(EConvertError, ds->SetFiltered(true));
    QVERIFY(ds->Active());
    QVERIFY(!ds->Filtered());
    QCOMPARE(ds->RecordCount(), 6);
}

// A parse error at Open quotes the expression and leaves the dataset closed. A valid filter then
// opens with rules 1, 2, 4 and 5 (chanid 1001).
void TestFilter::malformedAtOpen()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("badfilter"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRules)));
    auto ds = fx.dataSet(QStringLiteral("record"));
    ds->SetFilter(QStringLiteral("chanid = = 1001"));
    ds->SetFiltered(true);
    const QString message = messageOf<EDatabaseError>([&] { ds->Open(); });
    QVERIFY2(message.contains(QStringLiteral("chanid = = 1001")), qPrintable(message));
    QVERIFY(!ds->Active());

    ds->SetFilter(QStringLiteral("chanid = 1001"));
    ds->Open();
    QCOMPARE(ds->RecordCount(), 4);
    // A malformed filter set on the open dataset leaves the current one in force.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ds->SetFilter(QStringLiteral("chanid = 1001 and")));
    QCOMPARE(ds->Filter(), QStringLiteral("chanid = 1001"));
    QCOMPARE(ds->RecordCount(), 4);
    // An unknown field is refused in the same way and named in the message.
    const QString unknown = messageOf<EDatabaseError>([&] { ds->SetFilter(QStringLiteral("nosuchfield = 1")); });
    QVERIFY2(unknown.contains(QStringLiteral("nosuchfield")), qPrintable(unknown));
    QCOMPARE(ds->RecordCount(), 4);
}

// No filter text is ever set, so with Filtered on, all six rules still pass. A blank filter later
// brings all six back.
void TestFilter::emptyExpressionPassesAll()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("emptyfilter"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRules)));
    auto ds = fx.dataSet(QStringLiteral("record"));
    ds->SetFiltered(true);
    ds->Open();
    QCOMPARE(ds->RecordCount(), 6);
    ds->SetFilter(QStringLiteral("chanid = 1002"));
    QCOMPARE(ds->RecordCount(), 1);
    ds->SetFilter(QStringLiteral("   "));
    QCOMPARE(ds->RecordCount(), 6);
}

void TestFilter::navigationOverPassingRows()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("navigate"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRules)));
    // The query gives rules 6, 5, 4, 2, 1. The filter drops 4 and 2, leaving 6, 5, 1 as passing
    // rows 0 to 2.
    auto ds = fx.dataSet(QStringLiteral("select recordid, title from record where recordid <> 3 order by recordid desc"));
    ds->SetFilter(QStringLiteral("recordid <> 4 and recordid <> 2"));
    ds->SetFiltered(true);
    ds->Open();
    QCOMPARE(ds->RecordCount(), 3);
    QCOMPARE(ds->RecNo(), 0);
    QVERIFY(!ds->Eof());
    // Fetched once and read after each move, so it follows the current row.
    TField id = ds->FieldByName(QStringLiteral("recordid"));
    QCOMPARE(id.AsInteger(), 6);
    ds->Next();
    QCOMPARE(ds->RecNo(), 1);
    QCOMPARE(id.AsInteger(), 5);
    ds->Next();
    QCOMPARE(id.AsInteger(), 1);
    QVERIFY(!ds->Eof());
    ds->Next();  // past the last row: Eof, still on the last row
    QVERIFY(ds->Eof());
    QCOMPARE(ds->RecNo(), 2);
    QCOMPARE(id.AsInteger(), 1);
    ds->Prior();
    QCOMPARE(id.AsInteger(), 5);
    // RecNo counts passing rows only: row 2 is rule 1.
    ds->SetRecNo(2);
    QCOMPARE(id.AsInteger(), 1);
    ds->SetRecNo(3);  // no such row: stays
    QCOMPARE(ds->RecNo(), 2);
    ds->First();
    QCOMPARE(id.AsInteger(), 6);
    // Prior on the first row stays at row 0.
    ds->Prior();
    QCOMPARE(ds->RecNo(), 0);
    // Cells address the passing rows only.
    QCOMPARE(ds->DisplayText(1, 0), QStringLiteral("5"));
    QCOMPARE(ds->DisplayText(2, 1), QStringLiteral("Evening"));

    // A filter that nothing passes.
    ds->SetFilter(QStringLiteral("recordid = 99"));
    QCOMPARE(ds->RecordCount(), 0);
    QVERIFY(ds->Eof());
    QCOMPARE(ds->RecNo(), -1);
    QVERIFY(id.IsNull());
}

// The filter text is set but Filtered is off, so Open shows all six rules.
void TestFilter::toggleWhileOpen()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("toggle"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRules)));
    auto ds = fx.dataSet(QStringLiteral("select recordid, chanid from record order by recordid"));
    ds->SetFilter(QStringLiteral("chanid = 1001"));
    ds->Open();
    QCOMPARE(ds->RecordCount(), 6);
    QSignalSpy rowsChanged(ds.get(), &TSQLClientDataSet::RowsChanged);
    QSignalSpy currentChanged(ds.get(), &TSQLClientDataSet::CurrentChanged);
    // Moves off row 0 first, so the reset of the current row to 0 when filtering can be seen.
    ds->SetRecNo(3);

    // Filtering leaves rules 1, 2, 4 and 5. RowsChanged fires once, and CurrentChanged reports row
    // 0.
    ds->SetFiltered(true);
    QCOMPARE(ds->RecordCount(), 4);
    QCOMPARE(rowsChanged.count(), 1);
    QCOMPARE(ds->RecNo(), 0);
    QCOMPARE(currentChanged.last().at(0).toInt(), 0);
    QCOMPARE(column(*ds, QStringLiteral("recordid")), (QStringList{"1", "2", "4", "5"}));

    // A new filter applies at once while filtered, and only then while not.
    ds->SetFilter(QStringLiteral("chanid is null"));
    QCOMPARE(column(*ds, QStringLiteral("recordid")), QStringList{"6"});
    ds->SetFiltered(false);
    QCOMPARE(ds->RecordCount(), 6);
    ds->SetFilter(QStringLiteral("chanid = 1002"));
    QCOMPARE(ds->RecordCount(), 6);
    ds->SetFiltered(true);
    QCOMPARE(column(*ds, QStringLiteral("recordid")), QStringList{"3"});
    // Four emissions: filtering on, the "is null" filter, filtering off, and filtering on again.
    // Setting "chanid = 1002" while unfiltered emits nothing.
    QCOMPARE(rowsChanged.count(), 4);

    // Edits are filtered too: a row edited out of the filter leaves the view.
    ds->SetFilter(QStringLiteral("chanid = 1001"));
    ds->First();
    ds->Edit();
    ds->FieldByName(QStringLiteral("chanid")).SetAsInteger(1002);
    ds->Post();
    QCOMPARE(column(*ds, QStringLiteral("recordid")), (QStringList{"2", "4", "5"}));
}

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestFilter)
#include "tst_filter.moc"
