// Locale-aware date and time conversion against the real glibc locales.
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

#include <QtTest>

#include <cstdio>
#include <ctime>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

namespace {

// The five locales that roundTrips_data crosses with each of its six values, giving thirty rows.
const char* const kLocales[] = {"C", "en_US.UTF-8", "de_DE.UTF-8", "fi_FI.UTF-8", "en_GB.UTF-8"};

// Values go through MakeDateTime so that they compare equal to what the parsers return, which
// accepted checks to carry Qt::UTC. The time fields default to midnight.
QDateTime DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return MakeDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

// A time of day on 1899-12-30, the date that Parse and StrToDateTime give a text holding only a
// time.
QDateTime TimeOnly(int h, int mi, int s = 0) { return DT(1899, 12, 30, h, mi, s); }

// Runs one parser by name so that one table can hold all three.
QDateTime Parse(const QString& kind, const QString& text) {
    // "date" pads the result with midnight and "time" puts it on 1899-12-30, so every kind
    // compares as a whole QDateTime. Any other kind, "datetime" included, goes to StrToDateTime.
    if (kind == QLatin1String("date")) return MakeDateTime(StrToDate(text), QTime(0, 0));
    if (kind == QLatin1String("time")) return MakeDateTime(QDate(1899, 12, 30), StrToTime(text));
    return StrToDateTime(text);
}

// The noun that rejected expects in the error message: "datetime" becomes "date and time" ("'' is
// not a valid date and time"), and other kinds are used as they stand.
QString What(const QString& kind) {
    return kind == QLatin1String("datetime") ? QStringLiteral("date and time") : kind;
}

// The names `locale -a` lists.
QList<QByteArray> InstalledLocales() {
    // An empty list comes back if popen fails; everyLocaleRoundTrips then fails on its check for
    // "C".
    QList<QByteArray> names;
    FILE* pipe = popen("locale -a", "r");
    if (!pipe) return names;
    char line[256];
    // Each fgets call reads at most 255 characters and keeps the newline, which trimmed() removes;
    // blank lines are dropped.
    while (std::fgets(line, sizeof line, pipe)) {
        const QByteArray name = QByteArray(line).trimmed();
        if (!name.isEmpty()) names << name;
    }
    // pclose waits for the child process and closes the pipe.
    pclose(pipe);
    return names;
}

// Snapshots LC_ALL and LANG on construction and restores them on destruction. This holds even when
// a failing QCOMPARE returns early from initFromEnvironment, so later tests see the environment as
// it was.
class EnvGuard {
public:
    // The had flags tell an unset variable from one set to empty, since qgetenv returns an empty
    // array for both; the destructor unsets only those that were unset.
    EnvGuard() : lcAll_(qgetenv("LC_ALL")), lang_(qgetenv("LANG")), hadLcAll_(qEnvironmentVariableIsSet("LC_ALL")),
                 hadLang_(qEnvironmentVariableIsSet("LANG")) {}
    ~EnvGuard() {
        hadLcAll_ ? qputenv("LC_ALL", lcAll_) : qunsetenv("LC_ALL");
        hadLang_ ? qputenv("LANG", lang_) : qunsetenv("LANG");
    }

private:
    QByteArray lcAll_, lang_;
    bool hadLcAll_, hadLang_;
};

}  // namespace

// QtTest runs each private slot as a test function, fetching a row at a time for those with a
// _data slot.
class TestDateTime : public QObject {
    Q_OBJECT

private slots:
    // Runs after each test function, so a locale chosen by one test never reaches the next; "C" is
    // also what Init picks with no environment.
    void cleanup() { Locale::InitFromName("C"); }

    void derivedFormats_data();
    void derivedFormats();
    void pictures_data();
    void pictures();
    void localeStrings_data();
    void localeStrings();
    void roundTrips_data();
    void roundTrips();
    void everyLocaleRoundTrips();
    void everyLocaleAgreesWithStrftime();
    void accepted_data();
    void accepted();
    void centuryWindow_data();
    void centuryWindow();
    void rejected_data();
    void rejected();
    void initFromEnvironment();
    void unknownLocaleFallsBackToC();
    void nowIsLocalWallClock();
};

// Pictures use dd/d, mm/m, yy/yyyy, hh, nn for minutes, ss and AMPM, with literal text in double
// quotes. Each row gives the pictures and separators derived from one locale's glibc formats.
void TestDateTime::derivedFormats_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("shortDate");
    QTest::addColumn<QString>("longTime");
    QTest::addColumn<QChar>("timeSep");
    QTest::addColumn<QChar>("decimalSep");
    QTest::newRow("C") << QByteArray("C") << "mm/dd/yy" << "hh:nn:ss" << QChar(':') << QChar('.');
    QTest::newRow("en_US") << QByteArray("en_US.UTF-8") << "mm/dd/yyyy" << "hh:nn:ss AMPM" << QChar(':')
                           << QChar('.');
    QTest::newRow("de_DE") << QByteArray("de_DE.UTF-8") << "dd.mm.yyyy" << "hh:nn:ss" << QChar(':') << QChar(',');
    QTest::newRow("fi_FI") << QByteArray("fi_FI.UTF-8") << "dd.mm.yyyy" << "hh.nn.ss" << QChar('.') << QChar(',');
    QTest::newRow("en_GB") << QByteArray("en_GB.UTF-8") << "dd/mm/yy" << "hh:nn:ss" << QChar(':') << QChar('.');
    // Not one of the program's target locales: month names, a literal word and
    // a time zone in the formats ("%d. %b %Y", "kl. %H.%M %z").
    QTest::newRow("nb_NO") << QByteArray("nb_NO.UTF-8") << "dd. mm yyyy" << "\"kl. \"hh.nn" << QChar('.')
                           << QChar(',');
    // Regression: a 12-hour time format without AM/PM words ("%I:%M:%S %p %Z")
    // wrote 21:05 and 09:05 alike; it is on the 24-hour clock.
    QTest::newRow("ms_MY") << QByteArray("ms_MY.UTF-8") << "dd mm yyyy" << "hh:nn:ss" << QChar(':') << QChar('.');
    // Day and month without padding ("%-d.%-m.%Y").
    QTest::newRow("cs_CZ") << QByteArray("cs_CZ.UTF-8") << "d.m.yyyy" << "hh:nn:ss" << QChar(':') << QChar(',');
    // No ':' or '.' in the time format: the separator stays ':'.
    QTest::newRow("ja_JP") << QByteArray("ja_JP.UTF-8") << "yyyy\"年\"mm\"月\"dd\"日\"" << "hh\"時\"nn\"分\"ss\"秒\""
                           << QChar(':') << QChar('.');
}

// Name must echo the requested name, which also proves the locale was created rather than falling
// back to "C". The last two checks tie each picture to the text DateToStr and TimeToStr write.
void TestDateTime::derivedFormats() {
    QFETCH(QByteArray, locale);
    QFETCH(QString, shortDate);
    QFETCH(QString, longTime);
    QFETCH(QChar, timeSep);
    QFETCH(QChar, decimalSep);
    Locale::InitFromName(locale);
    QCOMPARE(Locale::Name(), locale);
    QCOMPARE(Locale::ShortDateFormat(), shortDate);
    QCOMPARE(Locale::LongTimeFormat(), longTime);
    QCOMPARE(Locale::TimeSeparator(), timeSep);
    QCOMPARE(Locale::DecimalSeparator(), decimalSep);
    // The pictures describe what the locale writes.
    const QDateTime v = DT(2026, 1, 5, 9, 4, 3);
    QCOMPARE(FormatDateTime(shortDate, v), DateToStr(v.date()));
    QCOMPARE(FormatDateTime(longTime, v), TimeToStr(v.time()));
}

void TestDateTime::pictures_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("picture");
    QTest::addColumn<QDateTime>("value");
    QTest::addColumn<QString>("expected");
    // A value with two-digit fields and an afternoon hour, so that AMPM and padding rows differ
    // from the early value below.
    const QDateTime v = DT(2026, 12, 15, 14, 37, 5);
    const QDateTime early = DT(2026, 1, 5, 9, 4, 3);
    for (const char* loc : {"C", "de_DE.UTF-8", "en_US.UTF-8"}) {
        const QByteArray l(loc);
        // The time separator is ':' in all three of these locales, so each row writes the same
        // text in each of them.
        QTest::addRow("%s db", loc) << l << "yyyy-mm-dd hh:nn:ss" << v << "2026-12-15 14:37:05";
        QTest::addRow("%s date", loc) << l << "yyyy-mm-dd" << v << "2026-12-15";
        QTest::addRow("%s time", loc) << l << "hh:nn:ss" << v << "14:37:05";
        QTest::addRow("%s hh:nn", loc) << l << "hh:nn" << v << "14:37";
    }
    const QByteArray fi("fi_FI.UTF-8");
    // The ':' of a picture is written as the locale's time separator, '.' in fi_FI, while '-'
    // stays as typed.
    QTest::newRow("fi db") << fi << "yyyy-mm-dd hh:nn:ss" << v << "2026-12-15 14.37.05";
    QTest::newRow("fi date") << fi << "yyyy-mm-dd" << v << "2026-12-15";
    QTest::newRow("fi time") << fi << "hh:nn:ss" << v << "14.37.05";
    QTest::newRow("fi hh:nn") << fi << "hh:nn" << v << "14.37";
    QTest::newRow("fi padded") << fi << "yyyy-mm-dd hh:nn:ss" << early << "2026-01-05 09.04.03";
    // Single letters write without padding: 5 January, 09:04:03 becomes "5.1.26 9:4:3".
    QTest::newRow("C unpadded") << QByteArray("C") << "d.m.yy h:n:s" << early << "5.1.26 9:4:3";
    QTest::newRow("C midnight") << QByteArray("C") << "yyyy-mm-dd hh:nn:ss" << DT(2026, 1, 1) << "2026-01-01 00:00:00";
    // On the 12-hour clock hour 14 becomes 2 with PM; "h" leaves it unpadded.
    QTest::newRow("en_US 12-hour") << QByteArray("en_US.UTF-8") << "h:nn AMPM" << v << "2:37 PM";
    // Hour 0 is written as 12 with AM.
    QTest::newRow("en_US 12 AM") << QByteArray("en_US.UTF-8") << "hh:nn AMPM" << DT(2026, 1, 1, 0, 5) << "12:05 AM";
    // Text in double or single quotes is copied as is, so the quoted h is no hour field.
    QTest::newRow("C quoted") << QByteArray("C") << "dd \"days\" 'h' hh" << v << "15 days h 14";
    // An invalid QDateTime writes an empty text.
    QTest::newRow("invalid value") << QByteArray("C") << "yyyy-mm-dd" << QDateTime() << "";
    // ee and gg: the year in the locale's era and the era's name, from the
    // entry that holds the date; "C" has no era and writes %y and the century.
    const QByteArray ja("ja_JP.UTF-8");
    QTest::newRow("ja_JP Reiwa") << ja << "gg ee" << v << "令和 08";
    // The era's year counts from the era's start: 1990 is year 02 of its era.
    QTest::newRow("ja_JP Heisei") << ja << "gg ee" << DT(1990, 6, 1) << "平成 02";
    // 7 January 1989 still belongs to the earlier era, as its 64th year; the entry holding the
    // date decides the name.
    QTest::newRow("ja_JP Showa, last day") << ja << "gg ee" << DT(1989, 1, 7) << "昭和 64";
    // The Buddhist era's year is 543 more than the Gregorian one: 2026 becomes 2569.
    QTest::newRow("th_TH era") << QByteArray("th_TH.UTF-8") << "dd/mm/ee gg" << v << "15/12/2569 พ.ศ.";
    QTest::newRow("C without era") << QByteArray("C") << "gg ee" << v << "20 26";
}

void TestDateTime::pictures() {
    QFETCH(QByteArray, locale);
    QFETCH(QString, picture);
    QFETCH(QDateTime, value);
    QFETCH(QString, expected);
    Locale::InitFromName(locale);
    QCOMPARE(FormatDateTime(picture, value), expected);
}

// Expected DateToStr and TimeToStr texts per locale; localeStrings also checks DateTimeToStr
// against the two joined by one blank.
void TestDateTime::localeStrings_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QDateTime>("value");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    const QDateTime v = DT(2026, 12, 15, 14, 37, 5);
    const QDateTime early = DT(2026, 1, 5, 9, 4, 3);
    QTest::newRow("C") << QByteArray("C") << v << "12/15/26" << "14:37:05";
    // en_US's long time is the padded 12-hour clock: 14:37:05 becomes "02:37:05 PM".
    QTest::newRow("en_US") << QByteArray("en_US.UTF-8") << v << "12/15/2026" << "02:37:05 PM";
    QTest::newRow("de_DE") << QByteArray("de_DE.UTF-8") << v << "15.12.2026" << "14:37:05";
    QTest::newRow("fi_FI") << QByteArray("fi_FI.UTF-8") << v << "15.12.2026" << "14.37.05";
    QTest::newRow("en_GB") << QByteArray("en_GB.UTF-8") << v << "15/12/26" << "14:37:05";
    QTest::newRow("de_DE padded") << QByteArray("de_DE.UTF-8") << early << "05.01.2026" << "09:04:03";
    // Midnight and noon are the two hours where the 12-hour clock writes 12, with AM and PM
    // respectively.
    QTest::newRow("en_US midnight") << QByteArray("en_US.UTF-8") << DT(2026, 1, 5, 0, 5) << "01/05/2026"
                                    << "12:05:00 AM";
    QTest::newRow("en_US noon") << QByteArray("en_US.UTF-8") << DT(2026, 1, 5, 12, 30) << "01/05/2026"
                                << "12:30:00 PM";
    // With a two-digit year, 2000 writes as "00".
    QTest::newRow("en_GB 2000") << QByteArray("en_GB.UTF-8") << DT(2000, 3, 1) << "01/03/00" << "00:00:00";
    // Regression: no AM/PM words, so the 12-hour clock would write morning and evening alike.
    const QByteArray ms("ms_MY.UTF-8");
    QTest::newRow("ms_MY evening") << ms << DT(2026, 12, 15, 21, 5) << "15 12 2026" << "21:05:00";
    QTest::newRow("ms_MY morning") << ms << DT(2026, 12, 15, 9, 5) << "15 12 2026" << "09:05:00";
    // Hour 0 stays "00" on the 24-hour clock used for these locales, not "12".
    QTest::newRow("ms_MY midnight") << ms << DT(2026, 1, 5, 0, 0) << "05 01 2026" << "00:00:00";
    // hy_AM and sm_WS are in everyLocaleAgreesWithStrftime's list of deliberate differences for
    // the same reason as ms_MY; these rows pin their 24-hour output.
    QTest::newRow("hy_AM") << QByteArray("hy_AM.UTF-8") << v << "12/15/26" << "14:37:05";
    QTest::newRow("sm_WS") << QByteArray("sm_WS.UTF-8") << v << "15/12/2026" << "14:37:05";
    // Day and month as the locale writes them, without padding where it asks for none.
    QTest::newRow("cs_CZ unpadded") << QByteArray("cs_CZ.UTF-8") << early << "5.1.2026" << "09:04:03";
    QTest::newRow("ca_ES unpadded") << QByteArray("ca_ES.UTF-8") << early << "5/1/26" << "09:04:03";
    QTest::newRow("ne_NP unpadded, year first") << QByteArray("ne_NP.UTF-8") << early << "26/1/5" << "09:04:03";
    QTest::newRow("cs_CZ two digits") << QByteArray("cs_CZ.UTF-8") << v << "15.12.2026" << "14:37:05";
    // The day is written without padding ("5", not "05"), and so is the hour ("9:04:03").
    QTest::newRow("bg_BG %e") << QByteArray("bg_BG.UTF-8") << early << "5.01.2026" << "9:04:03";
    // The Buddhist era's year where the locale's date has one ("%d/%m/%Ey").
    QTest::newRow("th_TH era") << QByteArray("th_TH.UTF-8") << v << "15/12/2569" << "14:37:05";
    QTest::newRow("lo_LA era") << QByteArray("lo_LA") << early << "05/01/2569" << "09:04:03";
    // Regression: the century run together with the year ("%OC%Oy") lost its
    // century, and a month name right before the day ran into it ("%B%Od").
    QTest::newRow("my_MM century and year") << QByteArray("my_MM") << v << "2026 12 15" << "02:37:05 ညနေ";
    QTest::newRow("lzh_TW month name before day") << QByteArray("lzh_TW") << early << "2026年01月05日" << "09時04分03秒";
}

// Each of the three writers is checked for the same value, and DateTimeToStr must be exactly the
// date, one blank and the time.
void TestDateTime::localeStrings() {
    QFETCH(QByteArray, locale);
    QFETCH(QDateTime, value);
    QFETCH(QString, date);
    QFETCH(QString, time);
    Locale::InitFromName(locale);
    QCOMPARE(DateToStr(value.date()), date);
    QCOMPARE(TimeToStr(value.time()), time);
    QCOMPARE(DateTimeToStr(value), date + QLatin1Char(' ') + time);
}

void TestDateTime::roundTrips_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QDateTime>("value");
    // The values cover a leap day, midnight, noon, the last second of a day and hour 0 with
    // nonzero minutes and seconds. In the two-digit-year locales each year must read back through
    // the century window that centuryWindow checks.
    const QDateTime values[] = {
        DT(2026, 12, 15, 14, 37, 5), DT(2024, 2, 29, 0, 0, 0), DT(2030, 1, 1, 12, 0, 0),
        DT(2025, 7, 4, 23, 59, 59),  DT(2026, 11, 10, 10, 11, 12),  // reads as a date too in fi_FI
        DT(2026, 3, 1, 0, 59, 1),
    };
    for (const char* loc : kLocales)
        for (const QDateTime& v : values)
            QTest::addRow("%s %s", loc, qPrintable(v.toString(Qt::ISODate))) << QByteArray(loc) << v;
}

// Every writer must be undone by its reader in each locale. StrToDateTime must also take a time
// alone (onto 1899-12-30) or a date alone (at midnight).
void TestDateTime::roundTrips() {
    QFETCH(QByteArray, locale);
    QFETCH(QDateTime, value);
    Locale::InitFromName(locale);
    const QDate date = value.date();
    const QTime time = value.time();
    QCOMPARE(StrToDate(DateToStr(date)), date);
    QCOMPARE(StrToTime(TimeToStr(time)), time);
    QCOMPARE(StrToDateTime(DateTimeToStr(value)), value);
    // For 10:11:12 in fi_FI the text "10.11.12" could be a date; StrToDateTime must read it as a
    // time.
    QCOMPARE(StrToDateTime(TimeToStr(time)), MakeDateTime(QDate(1899, 12, 30), time));
    QCOMPARE(StrToDateTime(DateToStr(date)), MakeDateTime(date, QTime(0, 0)));
    // A picture without seconds reads back without them: 14:37:05 writes "14:37" ("14.37" in
    // fi_FI) and reads as TimeOnly(14, 37).
    QCOMPARE(StrToDateTime(FormatDateTime("hh:nn", value)), TimeOnly(time.hour(), time.minute()));
}

// Every installed locale: the short date, the long time and the date-time
// text read back as the value written, but for what the locale's formats do
// not show (seconds in nb_NO, the century of a two-digit year).
void TestDateTime::everyLocaleRoundTrips() {
    // The check for "C" also catches an empty list from a failed popen.
    const QList<QByteArray> names = InstalledLocales();
    QVERIFY2(names.contains("C"), "locale -a lists no locales");
    QList<QDate> dates{QDate(2024, 2, 29)};
    // Nine dates: the leap day, then 1 January and 31 December of each of the four years.
    for (int y : {1999, 2000, 2069, 2070}) dates << QDate(y, 1, 1) << QDate(y, 12, 31);
    // The times take in the hour-0 and hour-12 edges where 12-hour clocks wrap and change marker,
    // on both sides.
    const QList<QTime> times{QTime(0, 0, 0),  QTime(0, 0, 1),  QTime(11, 59, 59), QTime(12, 0, 0),
                             QTime(12, 0, 1), QTime(13, 25, 0), QTime(23, 59, 59)};
    // A two-digit year reads back inside the window from 50 years before to
    // 49 years after the current year.
    const int low = QDate::currentDate().year() - 50;
    auto windowed = [low](const QDate& d) { return QDate(low + ((d.year() - low) % 100 + 100) % 100, d.month(), d.day()); };

    // Per failing locale: how many texts failed, and the first of them.
    QMap<QByteArray, QPair<int, QString>> failures;
    // parse is a generic lambda and expected is a QDate, QTime or QDateTime, so one checker serves
    // all three readers. A thrown EConvertError counts as a failure with its message.
    auto check = [&](const QByteArray& name, const QString& text, auto parse, const auto& expected) {
        QString failure;
        try {
            const auto got = parse(text);
            if (got != expected)
                failure = QStringLiteral("'%1' reads as %2, not %3")
                              .arg(text, got.toString(Qt::ISODate), expected.toString(Qt::ISODate));
        } catch (const EConvertError& e) {
            failure = e.Message();
        }
        if (failure.isEmpty()) return;
        auto& f = failures[name];
        // The post-increment is zero only on a locale's first failure, so the count grows each
        // time while the stored text stays the first failure.
        if (f.first++ == 0) f.second = failure;
    };
    int checked = 0;
    for (const QByteArray& name : names) {
        Locale::InitFromName(name);
        // Name differs when InitFromName fell back to "C" (see unknownLocaleFallsBackToC); such
        // locales are skipped and not counted.
        if (Locale::Name() != name) {
            qInfo("%s skipped: the locale cannot be created", name.constData());
            continue;
        }
        ++checked;
        // If 00:00:00 and 00:00:01 write alike the long time has no seconds, and the expected
        // times are cut to whole minutes.
        const bool seconds = TimeToStr(QTime(0, 0, 1)) != TimeToStr(QTime(0, 0, 0));
        // If 1999 and 2099 write alike the year has only two digits, and the expected dates go
        // through windowed.
        const bool century = DateToStr(QDate(1999, 1, 1)) != DateToStr(QDate(2099, 1, 1));
        for (const QDate& d : dates)
            check(name, DateToStr(d), [](const QString& t) { return StrToDate(t); }, century ? d : windowed(d));
        for (const QTime& t : times)
            check(name, TimeToStr(t), [](const QString& x) { return StrToTime(x); },
                  seconds ? t : QTime(t.hour(), t.minute()));
        // Every date with every time: 9 × 7 = 63 date-time texts per locale, beside the 9 dates
        // and 7 times.
        for (const QDate& d : dates)
            for (const QTime& t : times)
                check(name, DateTimeToStr(MakeDateTime(d, t)), [](const QString& x) { return StrToDateTime(x); },
                      MakeDateTime(century ? d : windowed(d), seconds ? t : QTime(t.hour(), t.minute())));
    }
    // The gap between the two numbers is the locales skipped above.
    qInfo("%d of %lld locales checked", checked, static_cast<long long>(names.size()));
    QStringList report;
    for (auto it = failures.cbegin(); it != failures.cend(); ++it)
        report << QStringLiteral("%1 (%2 texts): %3").arg(QString::fromLatin1(it.key())).arg(it->first).arg(it->second);
    // One report line per failing locale, with its failure count and first failure.
    QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("\n") + report.join(QLatin1Char('\n'))));
}

namespace {

// A locale format turned into one that strftime writes with ASCII digits and
// that keeps only the fields whose values the program writes: the O modifier
// dropped, a month name as its number between '<' and '>' (so that it stays a
// field of its own, as the name is), weekday, time zone and the like left out.
// The E forms of the year stay: they are the era's year.
QByteArray ValueFormat(const QByteArray& fmt, locale_t loc, int depth = 0) {
    // Literal bytes are copied. At each '%' the code reads flags, then a width (skipped), then E/O
    // modifiers (only E is remembered), then the conversion letter. For example "%-d.%-m.%Y" stays
    // as is, "%OC%Oy" becomes "%C%y", and "%d. %b %Y" becomes "%d. <%m> %Y".
    QByteArray out;
    for (int i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        QByteArray flags;
        while (++i < fmt.size() && QByteArray("_-0^#").contains(fmt[i])) flags += fmt[i];
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') ++i;
        bool era = false;
        while (i < fmt.size() && (fmt[i] == 'E' || fmt[i] == 'O')) era = era || fmt[i++] == 'E';
        // A format ending in '%' or a lone modifier loses that tail.
        if (i >= fmt.size()) break;
        const char c = fmt[i];
        if (QByteArray("dempyYCHIklMS%").contains(c)) {
            // E stays only on the year and century forms: "%Ey" is kept, "%Od" becomes "%d", and
            // "%%" stays "%%".
            out += '%' + flags + (era && QByteArray("yYC").contains(c) ? "E" : "") + c;
        } else if (c == 'b' || c == 'B' || c == 'h') {
            // The brackets keep a month name a separate digit run: "%B%Od" becomes "<%m>%d",
            // written "<12>15", which Values reads as 12 and 15, not 1215.
            out += "<%m>";
        } else if (c == 'P') {
            // %P, glibc's lower-case marker, becomes %p so that everyLocaleAgreesWithStrftime's
            // marker check sees it.
            out += "%p";
        } else if (depth < 4) {
            // Composite forms are expanded and then processed in turn: %r to the locale's 12-hour
            // format, or its common form where that is empty, and %x and %X to the locale's own
            // date and time formats. Any other letter (weekday, zone and the like) maps to "" and
            // vanishes. The depth limit of 4 stops a format that leads back to itself.
            const QByteArray sub = c == 'T' ? "%H:%M:%S" : c == 'R' ? "%H:%M" : c == 'D' ? "%m/%d/%y"
                                 : c == 'F' ? "%Y-%m-%d" : c == 'r' ? (*nl_langinfo_l(T_FMT_AMPM, loc) ? nl_langinfo_l(T_FMT_AMPM, loc) : "%I:%M:%S %p")
                                 : c == 'x' ? nl_langinfo_l(D_FMT, loc) : c == 'X' ? nl_langinfo_l(T_FMT, loc) : "";
            out += ValueFormat(sub, loc, depth + 1);
        }
    }
    return out;
}

// Builds a struct tm from the value's fields, writes it with strftime_l in the given locale, and
// converts the bytes from that locale's code set to UTF-8.
QString Strftime(const QByteArray& fmt, const QDateTime& v, locale_t loc) {
    std::tm tm{};
    tm.tm_year = v.date().year() - 1900;
    tm.tm_mon = v.date().month() - 1;
    tm.tm_mday = v.date().day();
    tm.tm_hour = v.time().hour();
    tm.tm_min = v.time().minute();
    tm.tm_sec = v.time().second();
    // Qt numbers weekdays 1 (Monday) to 7 (Sunday); % 7 gives tm's 0 for Sunday. tm_yday is
    // zero-based.
    tm.tm_wday = v.date().dayOfWeek() % 7;
    tm.tm_yday = v.date().dayOfYear() - 1;
    char buf[512];
    // A format whose fields were all dropped skips strftime and gives an empty text; strftime_l's
    // 0 for a too-long result also gives an empty text.
    const std::size_t n = fmt.isEmpty() ? 0 : strftime_l(buf, sizeof buf, fmt.constData(), &tm, loc);
    // The text is in the locale's code set.
    iconv_t cd = iconv_open("UTF-8", nl_langinfo_l(CODESET, loc));
    // Without a conversion the bytes are read as Latin-1, which still leaves ASCII digits intact,
    // and those are all that Values reads.
    if (cd == reinterpret_cast<iconv_t>(-1)) return QString::fromLatin1(buf, static_cast<int>(n));
    char out[2048];
    char* in = buf;
    char* dst = out;
    std::size_t inLeft = n, outLeft = sizeof out;
    iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    // The length is the part of out that iconv filled.
    return QString::fromUtf8(out, static_cast<int>(sizeof out - outLeft));
}

// The runs of ASCII digits of a text, as numbers: the values of its fields.
QList<int> Values(const QString& text) {
    // The blank appended to the text ends a digit run at its end. "02:37:05 PM" gives 2, 37, 5, so
    // padding differences disappear.
    QList<int> out;
    int value = -1;
    for (QChar c : text + QLatin1Char(' ')) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
            value = (value < 0 ? 0 : value * 10) + (c.unicode() - '0');
        } else if (value >= 0) {
            out << value;
            value = -1;
        }
    }
    return out;
}

// Writes the values for a failure message: 15, 12, 2026 becomes "15 12 2026".
QString Joined(const QList<int>& values) {
    QStringList parts;
    for (int v : values) parts << QString::number(v);
    return parts.join(QLatin1Char(' '));
}

}  // namespace

// Every installed locale: the short date and the long time hold the values
// that glibc's strftime writes for the locale's own formats, field by field
// (year, month, day, hour, minute, second; the AM/PM word where glibc writes
// one). Padding may differ, and a month name is written as its number.
void TestDateTime::everyLocaleAgreesWithStrftime() {
    // The locales where the program deliberately differs, and why.
    // A 12-hour time format whose locale has no AM/PM words is written on
    // the 24-hour clock: glibc writes 09:05 and 21:05 alike there.
    const char* const noMarkers = "12-hour clock without AM/PM words";
    // Locales listed here are still run, but their failures are not reported. If one of them
    // agrees, the report asks for it to be taken off, so the list cannot go stale; both spellings
    // that locale -a may list are given.
    const QHash<QByteArray, const char*> differs = {
        {"hy_AM", noMarkers}, {"hy_AM.armscii8", noMarkers}, {"ms_MY", noMarkers}, {"ms_MY.utf8", noMarkers},
        {"sm_WS", noMarkers}};
    // An evening and a morning time tell the 12-hour clocks apart, next to midnight, one second
    // after noon, 13:45:59 and years on both sides of 2000.
    const QList<QDateTime> values{DT(2026, 12, 15, 20, 5, 30), DT(2024, 2, 29, 9, 4, 3), DT(1999, 1, 1, 0, 0, 0),
                                  DT(2069, 12, 31, 12, 0, 1), DT(2000, 10, 1, 13, 45, 59)};
    QStringList report;
    int checked = 0;
    for (const QByteArray& name : InstalledLocales()) {
        Locale::InitFromName(name);
        // A separate glibc locale object for the same name, independent of the process locale. It
        // must exist and Locale::Name must match, and it is freed on every path through the loop.
        locale_t loc = newlocale(LC_ALL_MASK, name.constData(), static_cast<locale_t>(nullptr));
        if (Locale::Name() != name || !loc) {
            if (loc) freelocale(loc);
            continue;
        }
        ++checked;
        // D_FMT and T_FMT are glibc's date and time formats, the ones DateToStr and TimeToStr are
        // compared against.
        const QByteArray dateFmt = ValueFormat(nl_langinfo_l(D_FMT, loc), loc);
        const QByteArray timeFmt = ValueFormat(nl_langinfo_l(T_FMT, loc), loc);
        QString failure;
        for (const QDateTime& v : values) {
            const QString glibcDate = Strftime(dateFmt, v, loc), glibcTime = Strftime(timeFmt, v, loc);
            const QString date = DateToStr(v.date()), time = TimeToStr(v.time());
            // Dates, then times, are compared as lists of field numbers; the first value that
            // fails ends the loop for that locale.
            if (Values(date) != Values(glibcDate))
                failure = QStringLiteral("date '%1' has %2, glibc '%3' %4")
                              .arg(date, Joined(Values(date)), glibcDate, Joined(Values(glibcDate)));
            else if (Values(time) != Values(glibcTime))
                failure = QStringLiteral("time '%1' has %2, glibc '%3' %4")
                              .arg(time, Joined(Values(time)), glibcTime, Joined(Values(glibcTime)));
            else if (timeFmt.contains("%p")) {
                // Only where the time format writes a marker: glibc's marker for this value must
                // appear in the program's time, case ignored. An empty marker (a locale without
                // words) is not checked.
                const QString marker = Strftime("%p", v, loc).trimmed();
                if (!marker.isEmpty() && !time.contains(marker, Qt::CaseInsensitive))
                    failure = QStringLiteral("time '%1' lacks glibc's '%2'").arg(time, marker);
            }
            if (!failure.isEmpty()) break;
        }
        freelocale(loc);
        // A listed locale never adds a failure line, only the reminder when it now agrees.
        if (differs.contains(name)) {
            if (failure.isEmpty()) report << QStringLiteral("%1 agrees now: take it off the list").arg(QString::fromLatin1(name));
            continue;
        }
        if (!failure.isEmpty()) report << QString::fromLatin1(name) + QStringLiteral(": ") + failure;
    }
    qInfo("%d locales checked", checked);
    QVERIFY2(report.isEmpty(), qPrintable(QStringLiteral("\n") + report.join(QLatin1Char('\n'))));
}

// Each row parses text with the reader kind chooses and expects the whole QDateTime, date or time
// part included.
void TestDateTime::accepted_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");
    const QByteArray c("C"), us("en_US.UTF-8"), de("de_DE.UTF-8"), fi("fi_FI.UTF-8"), gb("en_GB.UTF-8");

    // Times: either separator in fi_FI, ':' everywhere.
    QTest::newRow("fi colon midnight") << fi << "time" << "00:00" << TimeOnly(0, 0);
    QTest::newRow("fi dot midnight") << fi << "time" << "00.00" << TimeOnly(0, 0);
    QTest::newRow("fi dot") << fi << "time" << "14.37" << TimeOnly(14, 37);
    QTest::newRow("fi colon seconds") << fi << "time" << "14:37:05" << TimeOnly(14, 37, 5);
    QTest::newRow("fi dot seconds") << fi << "time" << "14.37.05" << TimeOnly(14, 37, 5);
    QTest::newRow("fi datetime colon") << fi << "datetime" << "15.12.2026 14:37" << DT(2026, 12, 15, 14, 37);
    QTest::newRow("fi datetime dot") << fi << "datetime" << "15.12.2026 14.37.05" << DT(2026, 12, 15, 14, 37, 5);
    // A time alone through StrToDateTime lands on 1899-12-30.
    QTest::newRow("fi time alone dot") << fi << "datetime" << "00.00" << TimeOnly(0, 0);
    QTest::newRow("fi time alone colon") << fi << "datetime" << "23:59" << TimeOnly(23, 59);
    // In de_DE '.' separates only date fields, so "15.12.26" is 15 December 2026, not 15:12:26.
    QTest::newRow("de dot is no time separator") << de << "datetime" << "15.12.26" << DT(2026, 12, 15);
    QTest::newRow("single digits") << de << "time" << "7:5:9" << TimeOnly(7, 5, 9);
    QTest::newRow("blanks around time") << de << "time" << "  23:59:59 " << TimeOnly(23, 59, 59);

    // Fractions of a second are read and dropped.
    QTest::newRow("C fraction") << c << "time" << "14:37:05.987" << TimeOnly(14, 37, 5);
    QTest::newRow("de comma fraction") << de << "time" << "14:37:05,5" << TimeOnly(14, 37, 5);
    QTest::newRow("de dot fraction") << de << "time" << "14:37:05.5" << TimeOnly(14, 37, 5);
    QTest::newRow("fi comma fraction") << fi << "time" << "14.37.05,5" << TimeOnly(14, 37, 5);
    QTest::newRow("fraction in datetime") << c << "datetime" << "12/15/26 14:37:05.250" << DT(2026, 12, 15, 14, 37, 5);
    // Regression: a time that begins like a date with a shortened year was refused.
    QTest::newRow("fi fraction, begins like a date") << fi << "datetime" << "21.05.07,5" << TimeOnly(21, 5, 7);
    QTest::newRow("sv_FI fraction, begins like a date") << QByteArray("sv_FI.UTF-8") << "datetime" << "10.11.12,25"
                                                        << TimeOnly(10, 11, 12);

    // AM/PM where the locale has markers.
    QTest::newRow("12 AM") << us << "time" << "12:00 AM" << TimeOnly(0, 0);
    QTest::newRow("12:xx AM") << us << "time" << "12:59:59 AM" << TimeOnly(0, 59, 59);
    QTest::newRow("12 PM") << us << "time" << "12:00 PM" << TimeOnly(12, 0);
    QTest::newRow("12:xx PM") << us << "time" << "12:45 PM" << TimeOnly(12, 45);
    QTest::newRow("1 PM") << us << "time" << "1:05 PM" << TimeOnly(13, 5);
    QTest::newRow("11 PM") << us << "time" << "11:59:59 PM" << TimeOnly(23, 59, 59);
    QTest::newRow("lower case, no blank") << us << "time" << "2:37pm" << TimeOnly(14, 37);
    // en_US also takes a 24-hour time without a marker.
    QTest::newRow("24-hour in en_US") << us << "time" << "14:37" << TimeOnly(14, 37);
    QTest::newRow("en_GB markers") << gb << "time" << "2:37 pm" << TimeOnly(14, 37);
    // C has AM/PM markers as well, though its long time is on the 24-hour clock.
    QTest::newRow("C markers") << c << "time" << "09:15 AM" << TimeOnly(9, 15);
    // The locale's own long time form is read too.
    QTest::newRow("ja_JP form") << QByteArray("ja_JP.UTF-8") << "time" << "14時37分05秒" << TimeOnly(14, 37, 5);
    QTest::newRow("ja_JP generic") << QByteArray("ja_JP.UTF-8") << "time" << "14:37" << TimeOnly(14, 37);
    // The marker may come before the hour, as the locale writes it.
    QTest::newRow("zh_HK marker first") << QByteArray("zh_HK.UTF-8") << "datetime" << "2026年12月15日 下午 02時37分05秒"
                                        << DT(2026, 12, 15, 14, 37, 5);
    QTest::newRow("nb_NO form") << QByteArray("nb_NO.UTF-8") << "datetime" << "15. 12 2026 kl. 14.37"
                                << DT(2026, 12, 15, 14, 37);
    // Regression: shn_MM writes a 24-hour hour with a marker ("%OH:%OM:%OS %p"),
    // which was refused after 12:59 and before 01:00.
    const QByteArray shn("shn_MM.UTF-8");
    // shn_MM's hour is already on the 24-hour clock, so the marker does not shift it: 21 stays 21
    // and 00:30 stays 0:30.
    QTest::newRow("shn_MM evening") << shn << "time" << "21:05:00 ဝၢႆးဝၼ်း" << TimeOnly(21, 5);
    QTest::newRow("shn_MM midnight") << shn << "time" << "00:30:00 ပွတ်းၼႂ်" << TimeOnly(0, 30);
    QTest::newRow("shn_MM noon") << shn << "time" << "12:00:00 ဝၢႆးဝၼ်း" << TimeOnly(12, 0);
    // shn_MM's short date puts the two-digit year first: "26 12 15" is 2026-12-15.
    QTest::newRow("shn_MM datetime") << shn << "datetime" << "26 12 15 13:25:00 ဝၢႆးဝၼ်း" << DT(2026, 12, 15, 13, 25);
    QTest::newRow("datetime PM") << us << "datetime" << "12/15/2026 02:37:05 PM" << DT(2026, 12, 15, 14, 37, 5);

    // Dates: 1- or 2-digit day and month, 2- or 4-digit year, blanks.
    QTest::newRow("de single digits") << de << "date" << "5.1.2026" << DT(2026, 1, 5);
    QTest::newRow("de 2-digit year") << de << "date" << "05.01.26" << DT(2026, 1, 5);
    QTest::newRow("gb 4-digit year") << gb << "date" << "15/12/2026" << DT(2026, 12, 15);
    QTest::newRow("C 4-digit year") << c << "date" << "2/29/2024" << DT(2024, 2, 29);
    QTest::newRow("us leap day") << us << "date" << "02/29/2024" << DT(2024, 2, 29);
    QTest::newRow("blanks around date") << us << "date" << " 12/15/2026  " << DT(2026, 12, 15);
    QTest::newRow("date alone") << gb << "datetime" << "15/12/26" << DT(2026, 12, 15);
    QTest::newRow("many blanks between") << gb << "datetime" << " 15/12/26   14:37 " << DT(2026, 12, 15, 14, 37);
    QTest::newRow("tab between") << de << "datetime" << "15.12.2026\t14:37" << DT(2026, 12, 15, 14, 37);
    // A four-digit last field cannot be seconds, so the text is a date.
    QTest::newRow("fi date 4-digit year") << fi << "datetime" << "10.11.2012" << DT(2012, 11, 10);
    // StrToDate reads "10.11.12" as a date, while StrToDateTime prefers the time in the next row.
    QTest::newRow("fi date short year") << fi << "date" << "10.11.12" << DT(2012, 11, 10);
    QTest::newRow("fi short year or time") << fi << "datetime" << "10.11.12" << TimeOnly(10, 11, 12);
    // 99 is no valid second, so the text can only be a date, 1999 by the century window.
    QTest::newRow("fi short year, no time") << fi << "datetime" << "10.11.99" << DT(1999, 11, 10);

    // A date typed in the Buddhist era, as th_TH and lo_LA write it.
    const QByteArray th("th_TH.UTF-8");
    // Buddhist-era years read back 543 less: 2569 is 2026, and 2570 is 2027.
    QTest::newRow("th_TH era date") << th << "date" << "17/12/2569" << DT(2026, 12, 17);
    QTest::newRow("th_TH era date and time") << th << "datetime" << "1/1/2570 20:15" << DT(2027, 1, 1, 20, 15);
    QTest::newRow("lo_LA era date") << QByteArray("lo_LA") << "datetime" << "29/02/2567" << DT(2024, 2, 29);
    QTest::newRow("lzh_TW date") << QByteArray("lzh_TW") << "date" << "2026年12月15日" << DT(2026, 12, 15);
}

// An EConvertError becomes a QFAIL with its message instead of escaping the test slot.
void TestDateTime::accepted() {
    QFETCH(QByteArray, locale);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    Locale::InitFromName(locale);
    try {
        const QDateTime got = Parse(kind, text);
        QCOMPARE(got, expected);
        // A parsed value must carry Qt::UTC, as MakeDateTime's values do, or equal values from
        // other sources might not compare as intended.
        QCOMPARE(got.timeSpec(), Qt::UTC);
    } catch (const EConvertError& e) {
        QFAIL(qPrintable(e.Message()));
    }
}

// A pattern for 1 March in each locale's short date order: month first for "C", day first for
// de_DE and en_GB.
void TestDateTime::centuryWindow_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("format");  // QString::asprintf pattern taking the 2-digit year
    for (const char* loc : {"C", "de_DE.UTF-8", "en_GB.UTF-8"}) {
        const QByteArray l(loc);
        const QString f = l == "C" ? "3/1/%02d" : l.startsWith("de") ? "1.3.%02d" : "1/3/%02d";
        QTest::addRow("%s", loc) << l << f;
    }
}

// Two-digit years must read as the year in [current − 50, current + 49]. With 2026 as the current
// year, "76" is 1976 and "75" is 2075, the two ends of the window.
void TestDateTime::centuryWindow() {
    QFETCH(QByteArray, locale);
    QFETCH(QString, format);
    Locale::InitFromName(locale);
    const int year = QDate::currentDate().year();
    for (int y : {year - 50, year - 1, year, year + 1, year + 49}) {
        // %02d pads the year: 5 gives "05".
        const QString text = QString::asprintf(qPrintable(format), y % 100);
        QCOMPARE(StrToDate(text), QDate(y, 3, 1));
    }
}

// Each text must make its reader throw EConvertError; rejected checks that the message quotes the
// text unchanged.
void TestDateTime::rejected_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    const QByteArray c("C"), us("en_US.UTF-8"), de("de_DE.UTF-8"), fi("fi_FI.UTF-8"), gb("en_GB.UTF-8");

    QTest::newRow("empty date") << de << "date" << "";
    QTest::newRow("blank date") << de << "date" << "   ";
    QTest::newRow("31 Feb") << de << "date" << "31.02.2026";
    QTest::newRow("29 Feb not leap") << de << "date" << "29.02.2025";
    QTest::newRow("month 13") << de << "date" << "01.13.2026";
    QTest::newRow("day 0") << de << "date" << "0.12.2026";
    // Year 0 is refused even with four digits.
    QTest::newRow("year 0000") << de << "date" << "01.01.0000";
    // A year has two or four digits and a day at most two.
    QTest::newRow("3-digit year") << de << "date" << "15.12.202";
    QTest::newRow("1-digit year") << de << "date" << "15.12.6";
    QTest::newRow("5-digit year") << de << "date" << "15.12.20266";
    QTest::newRow("3-digit day") << de << "date" << "015.12.2026";
    // de_DE takes only its own separator '.' in dates.
    QTest::newRow("wrong separator") << de << "date" << "15/12/2026";
    // In day-first order 12/15/26 has month 15.
    QTest::newRow("US order in GB") << gb << "date" << "12/15/26";
    QTest::newRow("missing year") << us << "date" << "12/15";
    QTest::newRow("trailing text") << us << "date" << "12/15/2026x";
    // StrToDate takes a date alone; only StrToDateTime allows a time after it.
    QTest::newRow("date with time") << us << "date" << "12/15/2026 14:37";
    QTest::newRow("ISO date") << de << "date" << "2026-12-15";
    // The message must keep the blanks as typed, since the expected message is built from the text
    // unchanged.
    QTest::newRow("quoted as typed") << de << "date" << "  31.02.2026 ";

    QTest::newRow("empty time") << c << "time" << "";
    // Hours must be 0–23, and minutes and seconds 0–59.
    QTest::newRow("hour 24") << c << "time" << "24:00";
    QTest::newRow("minute 60") << c << "time" << "12:60";
    QTest::newRow("second 60") << c << "time" << "12:00:60";
    QTest::newRow("hour alone") << c << "time" << "14";
    QTest::newRow("3-digit hour") << c << "time" << "014:00";
    QTest::newRow("trailing separator") << c << "time" << "14:37:";
    QTest::newRow("four parts") << c << "time" << "14:37:05:01";
    // With a marker the hour must be 1–12.
    QTest::newRow("13 PM") << us << "time" << "13:00 PM";
    QTest::newRow("0 AM") << us << "time" << "0:30 AM";
    QTest::newRow("unknown marker") << us << "time" << "2:30 XM";
    QTest::newRow("two markers") << us << "time" << "2:30 AM PM";
    // de_DE has no markers, so "PM" is trailing junk.
    QTest::newRow("no markers in de") << de << "time" << "2:30 PM";
    // '.' separates time fields only where it is the locale's time separator, as in fi_FI.
    QTest::newRow("dot in de") << de << "time" << "14.37";
    // One time must use one separator throughout.
    QTest::newRow("mixed separators") << fi << "time" << "14:37.05";
    // With '.' as the time separator a '.' fraction reads as a fourth field; a fraction needs
    // seconds before it and digits after it.
    QTest::newRow("fraction clashes") << fi << "time" << "14.37.05.5";
    QTest::newRow("fraction after minutes") << c << "time" << "14:37.5";
    QTest::newRow("fraction without digits") << c << "time" << "14:37:05.";
    QTest::newRow("negative") << c << "time" << "-1:00";
    QTest::newRow("time words") << c << "time" << "noon";

    QTest::newRow("empty datetime") << de << "datetime" << "";
    QTest::newRow("bad date before time") << de << "datetime" << "31.02.2026 14:37";
    QTest::newRow("bad time after date") << de << "datetime" << "15.12.2026 25:00";
    // Date and time must be parted by at least one blank or tab.
    QTest::newRow("no blank before time") << de << "datetime" << "15.12.202614:37";
    QTest::newRow("junk after time") << de << "datetime" << "15.12.2026 14:37 x";
    QTest::newRow("time before date") << de << "datetime" << "14:37 15.12.2026";
    // "24.00" is neither a time nor, without a year, a date.
    QTest::newRow("hour 24 alone") << fi << "datetime" << "24.00";
    QTest::newRow("two times") << c << "datetime" << "12/15/26 14:37 15:00";
    QTest::newRow("fi date, then no fraction") << fi << "datetime" << "21.05.07,";
    QTest::newRow("fi date, then junk") << fi << "datetime" << "21.05.2007,5";
}

// An accepted text fails the row with the value it was read as.
void TestDateTime::rejected() {
    QFETCH(QByteArray, locale);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    Locale::InitFromName(locale);
    try {
        const QDateTime got = Parse(kind, text);
        QFAIL(qPrintable(QStringLiteral("accepted as ") + got.toString(Qt::ISODate)));
    } catch (const EConvertError& e) {
        QCOMPARE(e.Message(), QStringLiteral("'%1' is not a valid %2").arg(text, What(kind)));
    }
}

// LC_ALL wins over LANG, an empty LC_ALL counts as unset, and with neither set the locale is "C".
// EnvGuard puts both variables back afterwards.
void TestDateTime::initFromEnvironment() {
    EnvGuard guard;
    qputenv("LC_ALL", "fi_FI.UTF-8");
    qputenv("LANG", "de_DE.UTF-8");
    Locale::Init();
    QCOMPARE(Locale::Name(), QByteArray("fi_FI.UTF-8"));
    QCOMPARE(TimeToStr(QTime(14, 37, 5)), QStringLiteral("14.37.05"));

    // Set but empty, not unset: Init must still fall through to LANG.
    qputenv("LC_ALL", "");
    Locale::Init();
    QCOMPARE(Locale::Name(), QByteArray("de_DE.UTF-8"));
    QCOMPARE(DateToStr(QDate(2026, 12, 15)), QStringLiteral("15.12.2026"));

    qunsetenv("LC_ALL");
    qunsetenv("LANG");
    Locale::Init();
    QCOMPARE(Locale::Name(), QByteArray("C"));
    QCOMPARE(DateToStr(QDate(2026, 12, 15)), QStringLiteral("12/15/26"));
}

// The unknown name follows a valid one, so the fallback must replace de_DE with "C" and not keep
// the previous locale.
void TestDateTime::unknownLocaleFallsBackToC() {
    Locale::InitFromName("de_DE.UTF-8");
    Locale::InitFromName("xx_NOWHERE.UTF-8");
    QCOMPARE(Locale::Name(), QByteArray("C"));
    QCOMPARE(Locale::ShortDateFormat(), QStringLiteral("mm/dd/yy"));
    QCOMPARE(DateTimeToStr(DT(2026, 12, 15, 14, 37, 5)), QStringLiteral("12/15/26 14:37:05"));
}

void TestDateTime::nowIsLocalWallClock() {
    const QDateTime before = QDateTime::currentDateTime();
    // Now is read between two system clock readings, so it can be bounded without a race.
    const QDateTime now = Now();
    const QDateTime after = QDateTime::currentDateTime();
    QCOMPARE(now.timeSpec(), Qt::UTC);
    // Now holds whole seconds, so the lower bound drops before's milliseconds too.
    QCOMPARE(now.time().msec(), 0);
    // The wall-clock fields are the local ones, whatever the zone.
    const QDateTime lo = MakeDateTime(before.date(), before.time()).addMSecs(-before.time().msec());
    const QDateTime hi = MakeDateTime(after.date(), after.time());
    QVERIFY2(now >= lo && now <= hi, qPrintable(now.toString(Qt::ISODate) + " vs " + before.toString(Qt::ISODate)));
    const QDate today = Today();
    // Today is bounded by two dates, so a midnight passing during the test does not fail it.
    QVERIFY(today >= before.date() && today <= QDate::currentDate());

    // With Qt::UTC there is no gap, so a local time that does not exist in a DST change keeps its
    // fields.
    const QDateTime made = MakeDateTime(QDate(2026, 3, 29), QTime(2, 30));  // in a DST gap in much of Europe
    QCOMPARE(made.timeSpec(), Qt::UTC);
    QCOMPARE(made.date(), QDate(2026, 3, 29));
    QCOMPARE(made.time(), QTime(2, 30));
    // An invalid QTime is taken as midnight.
    QCOMPARE(MakeDateTime(QDate(2026, 3, 29), QTime()), DT(2026, 3, 29));
}

// A main without a QApplication that runs TestDateTime; the .moc include is needed because the
// Q_OBJECT class is in this .cpp.
QTEST_APPLESS_MAIN(TestDateTime)
#include "tst_datetime.moc"
