// Client datasets against the test server: reading every column type,
// parameters, and writing the change log back.
#include "platform/ClientDataSet.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/TestDb.h"

#include <QFile>
#include <QtTest>

#include <memory>

namespace {

// Builds the dataset's date-time type from a date and a time of day; hours, minutes and seconds
// default to midnight.
QDateTime DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    return MakeDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

// The display texts of the rows that pass, as a grid shows them.
QList<QStringList> shownRows(const TSQLClientDataSet& ds)
{
    QList<QStringList> out;
    // Reads by row and field index, so the current row stays where it was; column below moves it
    // instead.
    for (int r = 0; r < ds.RecordCount(); ++r) {
        QStringList row;
        for (int f = 0; f < ds.FieldCount(); ++f)
            row << ds.DisplayText(r, f);
        out << row;
    }
    return out;
}

// Values of one field over the rows that pass, walked with First/Next.
QStringList column(TSQLClientDataSet& ds, const QString& field)
{
    QStringList out;
    // Leaves the dataset at Eof, so a caller that needs a current row afterwards must move it
    // again.
    for (ds.First(); !ds.Eof(); ds.Next())
        out << ds.FieldByName(field).AsString();
    return out;
}

// Makes the row whose field 'key' is 'value' current.
bool locate(TSQLClientDataSet& ds, const QString& key, qint64 value)
{
    // On a hit the matching row stays current; on a miss the dataset ends at Eof. The null check
    // comes first because reading a null field as a number raises EConvertError.
    for (ds.First(); !ds.Eof(); ds.Next())
        if (!ds.FieldByName(key).IsNull() && ds.FieldByName(key).AsLargeInt() == value)
            return true;
    return false;
}

bool haveGeneralLog()
{
    // Statement-level checks run only when this variable names an existing file; otherwise tests
    // skip them after their other checks.
    const QString path = QString::fromLocal8Bit(qgetenv("ZELVIK_TEST_GENERAL_LOG"));
    return !path.isEmpty() && QFile::exists(path);
}

// Statements that one connection sent after mark, as the server logged them.
QStringList statementsOf(quint64 connection, qint64 mark)
{
    QStringList out;
    // Keeps only Query entries of the given connection, so statements of other sessions are left
    // out.
    for (const LogEntry& e : generalLogSince(mark))
        if (e.connection == connection && e.command == u"Query")
            out << e.argument;
    return out;
}

// Three rules; rule 2 has a null last_record, and rule 3 has null chanid, description and
// last_record, which the null-matching tests depend on.
const char* const kRecordRows =
    "insert into record (recordid, type, chanid, starttime, startdate, title, description, last_record) values"
    " (1, 1, 1001, '20:00:00', '2026-12-15', 'News', 'Daily news', '2026-12-01 20:00:00'),"
    " (2, 1, 1002, '21:00:00', '2026-12-15', 'Film', 'A film', NULL),"
    " (3, 4, NULL, '00:00:00', '1970-01-01', 'Any time', NULL, NULL)";

// Five columns in a fixed order; the expected states in the data tables list values in this order,
// with null as an empty QString.
const char* const kRecordState = "select recordid, type, chanid, title, description from record order by recordid";

}  // namespace

class TestDataSet : public QObject {
    Q_OBJECT

private slots:
    void init() { Locale::InitFromName("C"); }
    void cleanup() { Locale::InitFromName("C"); }

    void typeCases_data();
    void typeCases();
    void displayFollowsLocale_data();
    void displayFollowsLocale();
    void emptyDataSetReadsNull();
    void unknownFieldIsNamed();
    void tableCommandReadsAllColumns();

    void hostileParameters_data();
    void hostileParameters();
    void parameterForms_data();
    void parameterForms();
    void newCommandTextDropsParameters();
    void undeclaredParameterIsAnError();

    void applyWritesOneRow_data();
    void applyWritesOneRow();
    void conflictRollsBack_data();
    void conflictRollsBack();
    void duplicateKeyRollsBack();
    void nullOriginalIsMatched();
    void textAndFloatLeftOutOfWhere();
    void decimalInWhere();
    void writtenRowsReadBack();
    void commitInDoubt_data();
    void commitInDoubt();
    void sameValueUpdateCounts();
    void changeLogFolds();
    void cancelUpdatesRestoresRows();
    void readOnlyAndSelectCannotApply();
};

// ---- reading ---------------------------------------------------------------

void TestDataSet::typeCases_data()
{
    // Each row gives a column type, the literal stored under it, the field kind expected and what
    // each accessor must return for that value.
    QTest::addColumn<QString>("sqlType");
    QTest::addColumn<QString>("literal");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariant>("asInteger");    // invalid: EConvertError
    QTest::addColumn<QVariant>("asLargeInt");   // invalid: EConvertError
    QTest::addColumn<QByteArray>("bytes");      // as the server sent it
    QTest::addColumn<QString>("display");       // in the C locale
    QTest::addColumn<QDateTime>("asDateTime");  // invalid: EConvertError

    const QVariant err;
    const QDateTime noDate;
    auto I = [](qint64 v) { return QVariant(v); };
    auto row = [](const char* name) -> QTestData& { return QTest::newRow(name); };
    // FieldKind values are turned into ints so they fit an int column of the data table.
    const int Integer = int(FieldKind::Integer), Float = int(FieldKind::Float), Date = int(FieldKind::Date),
              Time = int(FieldKind::Time), DateTime = int(FieldKind::DateTime), Year = int(FieldKind::Year),
              String = int(FieldKind::String), Blob = int(FieldKind::Blob);

    row("int min") << "INT" << "-2147483648" << Integer << I(-2147483648LL) << I(-2147483648LL)
                   << QByteArray("-2147483648") << "-2147483648" << noDate;
    // 4294967295 is above the 32-bit int range, so AsInteger raises while AsLargeInt returns it.
    row("int unsigned max") << "INT UNSIGNED" << "4294967295" << Integer << err << I(4294967295LL)
                            << QByteArray("4294967295") << "4294967295" << noDate;
    row("tinyint(1)") << "TINYINT(1)" << "1" << Integer << I(1) << I(1) << QByteArray("1") << "1" << noDate;
    // The 64-bit minimum fits only AsLargeInt; the unsigned 64-bit maximum on the next row fits
    // neither reader.
    row("bigint min") << "BIGINT" << "-9223372036854775808" << Integer << err
                      << I(std::numeric_limits<qint64>::min()) << QByteArray("-9223372036854775808")
                      << "-9223372036854775808" << noDate;
    row("bigint unsigned max") << "BIGINT UNSIGNED" << "18446744073709551615" << Integer << err << err
                               << QByteArray("18446744073709551615") << "18446744073709551615" << noDate;
    // Fractions are rounded to the nearest integer rather than cut: 1234.56 gives 1235, 0.25 gives
    // 0 and -2.75 gives -3.
    row("decimal") << "DECIMAL(10,2)" << "1234.56" << Float << I(1235) << I(1235) << QByteArray("1234.56")
                   << "1234.56" << noDate;
    row("float") << "FLOAT" << "0.25" << Float << I(0) << I(0) << QByteArray("0.25") << "0.25" << noDate;
    row("double") << "DOUBLE" << "-2.75" << Float << I(-3) << I(-3) << QByteArray("-2.75") << "-2.75" << noDate;
    // The C locale shows a date as month/day/two-digit year.
    row("date") << "DATE" << "'2026-12-15'" << Date << err << err << QByteArray("2026-12-15") << "12/15/26"
                << DT(2026, 12, 15);
    // A zero date has no calendar value: its text is shown as sent and AsDateTime raises.
    row("zero date") << "DATE" << "'0000-00-00'" << Date << err << err << QByteArray("0000-00-00")
                     << "0000-00-00" << noDate;
    // A bare time reads as that time of day on 1899-12-30.
    row("time") << "TIME" << "'20:05:09'" << Time << err << err << QByteArray("20:05:09") << "20:05:09"
                << DT(1899, 12, 30, 20, 5, 9);
    // 100 hours is no time of day, so AsDateTime raises while the text is kept as sent.
    row("time past a day") << "TIME" << "'100:00:00'" << Time << err << err << QByteArray("100:00:00")
                           << "100:00:00" << noDate;
    row("datetime") << "DATETIME" << "'2026-12-15 20:05:09'" << DateTime << err << err
                    << QByteArray("2026-12-15 20:05:09") << "12/15/26 20:05:09" << DT(2026, 12, 15, 20, 5, 9);
    row("datetime midnight") << "DATETIME" << "'2026-12-15 00:00:00'" << DateTime << err << err
                             << QByteArray("2026-12-15 00:00:00") << "12/15/26 00:00:00" << DT(2026, 12, 15);
    // The expected value is the literal's wall-clock time, unchanged by any time-zone handling.
    row("timestamp") << "TIMESTAMP NULL" << "'2026-03-29 02:30:00'" << DateTime << err << err
                     << QByteArray("2026-03-29 02:30:00") << "03/29/26 02:30:00" << DT(2026, 3, 29, 2, 30);
    row("year") << "YEAR" << "2026" << Year << I(2026) << I(2026) << QByteArray("2026") << "2026" << noDate;
    row("varchar") << "VARCHAR(64)" << "'Straße – Folge 1000 «ünd» 😀'" << String << err << err
                   << QByteArray("Straße – Folge 1000 «ünd» 😀") << "Straße – Folge 1000 «ünd» 😀" << noDate;
    // A leading space is accepted when the digits are read as a number.
    row("varchar digits") << "VARCHAR(10)" << "' 42'" << String << I(42) << I(42) << QByteArray(" 42") << " 42"
                          << noDate;
    // An empty string is not null: AsBytes gives an empty array and both integer readers raise.
    row("empty varchar") << "VARCHAR(10)" << "''" << String << err << err << QByteArray() << "" << noDate;
    // TEXT and BLOB both come back as the Blob kind; the escaped \n in the SQL literal arrives as
    // a real newline.
    row("text") << "TEXT" << "'line 1\\nline 2'" << Blob << err << err << QByteArray("line 1\nline 2")
                << "line 1\nline 2" << noDate;
    // The length 3 is passed so the leading zero byte does not end the array; the display text is
    // those bytes read as UTF-8.
    row("blob") << "BLOB" << "x'00FF27'" << Blob << err << err << QByteArray("\0\xff'", 3)
                << QString::fromUtf8(QByteArray("\0\xff'", 3)) << noDate;
}

void TestDataSet::typeCases()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, sqlType);
    QFETCH(QString, literal);
    QFETCH(int, kind);
    QFETCH(QVariant, asInteger);
    QFETCH(QVariant, asLargeInt);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, display);
    QFETCH(QDateTime, asDateTime);

    DataFixture fx(QStringLiteral("types"));
    QVERIFY(fx.db.isValid());
    // Each row gets a fresh table: id 1 holds the literal, id 2 holds NULL.
    QVERIFY(fx.db.exec(QStringLiteral("create table tc (id int primary key, v %1)").arg(sqlType)));
    QVERIFY(fx.db.exec(QStringLiteral("insert into tc values (1, %1), (2, NULL)").arg(literal)));
    auto ds = fx.open(QStringLiteral("select v from tc order by id"));
    QCOMPARE(ds->RecordCount(), 2);
    // The kind is the type the dataset assigned to the field on Open.
    QCOMPARE(int(ds->Fields()[0].kind), kind);

    ds->First();
    // v is taken once, on row 1; after Next it reports row 2, so a TField reads the current row
    // rather than keeping a value.
    TField v = ds->FieldByName(QStringLiteral("v"));
    QVERIFY(!v.IsNull());
    if (asInteger.isValid())
        QCOMPARE(v.AsInteger(), asInteger.toInt());
    else
        QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsInteger());
    if (asLargeInt.isValid())
        QCOMPARE(v.AsLargeInt(), asLargeInt.toLongLong());
    else
        QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsLargeInt());
    QCOMPARE(v.AsBytes(), bytes);
    // AsString, the field's DisplayText and DisplayText by row and field index all give the same
    // text.
    QCOMPARE(v.AsString(), display);
    QCOMPARE(v.DisplayText(), display);
    QCOMPARE(ds->DisplayText(0, 0), display);
    if (asDateTime.isValid())
        QCOMPARE(v.AsDateTime(), asDateTime);
    else
        QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsDateTime());

    // The null row: readable as null only.
    ds->Next();
    QCOMPARE(ds->RecNo(), 1);
    QVERIFY(v.IsNull());
    QVERIFY(v.Value().null);
    QCOMPARE(v.DisplayText(), QString());
    QCOMPARE(ds->DisplayText(1, 0), QString());
    // On null every typed reader raises, while DisplayText gives an empty string.
    QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsInteger());
    QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsLargeInt());
    QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsString());
    QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsBytes());
    QVERIFY_THROWS_EXCEPTION(EConvertError, v.AsDateTime());
    // The conversion error names the field in quotes.
    const QString message = messageOf<EConvertError>([&] { v.AsInteger(); });
    QVERIFY2(message.contains(QStringLiteral("'v'")), qPrintable(message));
}

void TestDataSet::displayFollowsLocale_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("dateTime");
    QTest::addColumn<QString>("number");
    // C uses a two-digit year and a 24-hour clock, en_US a four-digit year and a 12-hour clock;
    // fi_FI separates time parts with dots, and de_DE and fi_FI use a decimal comma.
    QTest::newRow("C") << QByteArray("C") << "12/15/26" << "20:05:09" << "12/15/26 20:05:09" << "1.5";
    QTest::newRow("en_US") << QByteArray("en_US.UTF-8") << "12/15/2026" << "08:05:09 PM"
                           << "12/15/2026 08:05:09 PM" << "1.5";
    QTest::newRow("de_DE") << QByteArray("de_DE.UTF-8") << "15.12.2026" << "20:05:09" << "15.12.2026 20:05:09"
                           << "1,5";
    QTest::newRow("fi_FI") << QByteArray("fi_FI.UTF-8") << "15.12.2026" << "20.05.09" << "15.12.2026 20.05.09"
                           << "1,5";
}

void TestDataSet::displayFollowsLocale()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QByteArray, locale);
    QFETCH(QString, date);
    QFETCH(QString, time);
    QFETCH(QString, dateTime);
    QFETCH(QString, number);
    DataFixture fx(QStringLiteral("locale"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QStringLiteral("create table tl (d DATE, t TIME, dt DATETIME, n DOUBLE)")));
    QVERIFY(fx.db.exec(QStringLiteral("insert into tl values ('2026-12-15', '20:05:09', '2026-12-15 20:05:09', 1.5)")));
    // The locale is set before Open, so the rows are shown under it.
    Locale::InitFromName(locale);
    auto ds = fx.open(QStringLiteral("select d, t, dt, n from tl"));
    QCOMPARE(shownRows(*ds), (QList<QStringList>{{date, time, dateTime, number}}));
    QCOMPARE(ds->FieldByName(QStringLiteral("dt")).AsString(), dateTime);
    // A date-time reads as short date, blank, long time of the same locale.
    QCOMPARE(dateTime, DateToStr(QDate(2026, 12, 15)) + u' ' + TimeToStr(QTime(20, 5, 9)));
    // The stored value does not depend on the locale.
    QCOMPARE(ds->FieldByName(QStringLiteral("dt")).AsDateTime(), DT(2026, 12, 15, 20, 5, 9));
    // AsBytes gives the server's text, with a decimal point, whatever the locale.
    QCOMPARE(ds->FieldByName(QStringLiteral("n")).AsBytes(), QByteArray("1.5"));
}

void TestDataSet::emptyDataSetReadsNull()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("empty"));
    QVERIFY(fx.db.isValid());
    auto ds = fx.open(QStringLiteral("select chanid, callsign from channel"));
    // An empty result is still active and knows its two fields.
    QVERIFY(ds->Active());
    QCOMPARE(ds->RecordCount(), 0);
    QCOMPARE(ds->FieldCount(), 2);
    QVERIFY(ds->Eof());
    // With no rows RecNo is -1 and Eof holds from the start; First and Next do not change that.
    QCOMPARE(ds->RecNo(), -1);
    TField chanid = ds->FieldByName(QStringLiteral("chanid"));
    QVERIFY(chanid.IsNull());
    QCOMPARE(chanid.DisplayText(), QString());
    // With no current row, fields read as null and the typed readers raise.
    QVERIFY_THROWS_EXCEPTION(EConvertError, chanid.AsInteger());
    QVERIFY_THROWS_EXCEPTION(EConvertError, ds->FieldByName(QStringLiteral("callsign")).AsString());
    ds->First();
    ds->Next();
    QVERIFY(ds->Eof());
    // There is no row to edit or delete, so both raise EDatabaseError.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ds->Edit());
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ds->Delete());
}

void TestDataSet::unknownFieldIsNamed()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("unknown"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QStringLiteral("insert into channel (chanid) values (1)")));
    auto ds = fx.open(QStringLiteral("select chanid from channel"));
    // FieldByName raises for an unknown name and quotes it in the message, while FieldIndex
    // reports -1 instead of raising.
    const QString message = messageOf<EDatabaseError>([&] { ds->FieldByName(QStringLiteral("chanidx")); });
    QVERIFY2(message.contains(QStringLiteral("'chanidx'")), qPrintable(message));
    QCOMPARE(ds->FieldIndex(QStringLiteral("chanidx")), -1);
    // Field names are matched without regard to case.
    QCOMPARE(ds->FieldByName(QStringLiteral("CHANID")).AsInteger(), 1);
    // FieldName gives the name as the dataset holds it, not as it was asked for.
    QCOMPARE(ds->FieldByName(QStringLiteral("CHANID")).FieldName(), QStringLiteral("chanid"));
}

void TestDataSet::tableCommandReadsAllColumns()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("table"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    // The command text is a bare table name; dataSet creates the dataset without opening it, so
    // IsTableCommand is checked before Open.
    auto ds = fx.dataSet(QStringLiteral("record"));
    QVERIFY(ds->IsTableCommand());
    ds->Open();
    QCOMPARE(ds->RecordCount(), 3);
    // All 21 columns of record are read; profile was not in the insert and reads its column
    // default on every row.
    QCOMPARE(ds->FieldCount(), 21);
    QCOMPARE(column(*ds, QStringLiteral("title")), (QStringList{"News", "Film", "Any time"}));
    QCOMPARE(column(*ds, QStringLiteral("profile")), (QStringList{"Default", "Default", "Default"}));
    // Close drops the field list as well as the rows.
    ds->Close();
    QVERIFY(!ds->Active());
    QCOMPARE(ds->RecordCount(), 0);
    QCOMPARE(ds->FieldCount(), 0);
}

// ---- parameters ------------------------------------------------------------

void TestDataSet::hostileParameters_data()
{
    // Each value holds characters that quoting a parameter into SQL text must keep intact.
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("quote") << QByteArray("O'Brien");
    QTest::newRow("two quotes") << QByteArray("O''Brien");
    QTest::newRow("backslash") << QByteArray("back\\slash");
    QTest::newRow("two backslashes") << QByteArray("back\\\\slash");
    QTest::newRow("backslash quote") << QByteArray("\\'");
    QTest::newRow("injection") << QByteArray("' or 1=1 --");
    QTest::newRow("double quotes") << QByteArray("\"quoted\"");
    QTest::newRow("newline") << QByteArray("line\nbreak");
    QTest::newRow("nul byte") << QByteArray("nul\0byte", 8);
    QTest::newRow("utf-8") << QByteArray("Straße – Folge 1000 «ünd» 😀");
    QTest::newRow("parameter name inside") << QByteArray(":title");
    QTest::newRow("percent and underscore") << QByteArray("100%_");
}

void TestDataSet::hostileParameters()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QByteArray, value);
    DataFixture fx(QStringLiteral("hostile"));
    QVERIFY(fx.db.isValid());
    // Every value of the table, plus plain rows that a broken quoting would also return.
    QList<QByteArray> titles = {"O'Brien",  "O''Brien", "back\\slash",  "back\\\\slash", "\\'",
                                "' or 1=1 --", "\"quoted\"", "line\nbreak", QByteArray("nul\0byte", 8),
                                "Straße – Folge 1000 «ünd» 😀", ":title", "100%_", "OBrien", "nul",
                                "backslash", "1000", "line", "100%x"};
    // Each title gets its own start time, i minutes past midnight, and is quoted by the database
    // helper. The list holds every test value plus near-misses such as OBrien, nul and backslash,
    // which an altered value could match instead.
    for (int i = 0; i < titles.size(); ++i) {
        QVERIFY(fx.db.exec(QStringLiteral("insert into program (chanid, starttime, endtime, title) values "
                                          "(1, '2026-12-15 00:00:00' + interval %1 minute, '2026-12-16', %2)")
                               .arg(i)
                               .arg(fx.db.quote(QString::fromUtf8(titles[i])))));
    }
    // The value goes first as bytes, then as text; each way exactly one row must come back,
    // holding the very bytes sent.
    auto ds = fx.dataSet(QStringLiteral("select title from program where title = :title"));
    ds->CreateParam(QStringLiteral("title")).SetAsBytes(value);
    ds->Open();
    QCOMPARE(ds->RecordCount(), 1);
    QCOMPARE(ds->FieldByName(QStringLiteral("title")).AsBytes(), value);

    // The same through a text parameter.
    ds->Close();
    // The parameter created before the Close is still declared, so ParamByName finds it.
    ds->ParamByName(QStringLiteral("title")).SetAsString(QString::fromUtf8(value));
    ds->Open();
    QCOMPARE(ds->RecordCount(), 1);
    QCOMPARE(ds->FieldByName(QStringLiteral("title")).AsBytes(), value);
}

void TestDataSet::parameterForms_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("params");  // name, value, name, value, ... in order of declaration
    QTest::addColumn<QStringList>("titles");

    // One parameter used twice takes one value: title News matches News, and by its subtitle,
    // Film.
    QTest::newRow("twice") << "select title from program where title = :t or subtitle = :t order by starttime, chanid"
                           << QStringList{"t", "News"} << QStringList{"News", "Film"};
    // A colon inside a quoted literal is no parameter; only :t is bound.
    QTest::newRow("colon in a literal")
        << "select title from program where title = 'a:b' or title = :t order by starttime, chanid"
        << QStringList{"t", "Late"} << QStringList{"a:b", "Late"};
    QTest::newRow("colon in a double-quoted literal")
        << "select title from program where title = \"a:b\" or title = :t order by starttime, chanid"
        << QStringList{"t", "Late"} << QStringList{"a:b", "Late"};
    // The backslash-escaped quote must not end the literal, or :t inside it would be taken as a
    // parameter; the literal reads it's :t, the title of the chanid 3 row.
    QTest::newRow("escaped quote before a colon")
        << "select title from program where title = 'it\\'s :t' or title = :t order by starttime"
        << QStringList{"t", "Late"} << QStringList{"it's :t", "Late"};
    QTest::newRow("doubled quote before a colon")
        << "select title from program where title = 'it''s :t' or title = :t order by starttime"
        << QStringList{"t", "Late"} << QStringList{"it's :t", "Late"};
    // The colons of the time literal are no parameters; chanid 2 from 20:00 on gives a:b and Late.
    QTest::newRow("time literal and a parameter")
        << "select title from program where starttime >= '2026-12-15 20:00:00' and chanid = :c order by starttime"
        << QStringList{"c", "2"} << QStringList{"a:b", "Late"};
    // Parameters bind by name, so declaring from before chan changes nothing: chanid 1 from 19:00
    // on gives only Film.
    QTest::newRow("declared in another order")
        << "select title from program where chanid = :chan and starttime >= :from order by starttime"
        << QStringList{"from", "2026-12-15 19:00:00", "chan", "1"} << QStringList{"Film"};
    // A parameter right after = and before a closing parenthesis is still found.
    QTest::newRow("in parentheses") << "select title from program where (chanid=:c) order by starttime"
                                    << QStringList{"c", "1"} << QStringList{"News", "Film"};
    // Start times from 19:00 to 21:00 give Film and a:b, both at 20:00 and ordered by chanid.
    QTest::newRow("window") << "select title from program where starttime >= :timemin and starttime <= :timemax "
                               "order by starttime, chanid"
                            << QStringList{"timemin", "2026-12-15 19:00:00", "timemax", "2026-12-15 21:00:00"}
                            << QStringList{"Film", "a:b"};
    // An empty clause right after a parameter joins that literal and changes nothing.
    QTest::newRow("empty clause after a parameter")
        << "select title from program where starttime >= :timemin and starttime <= :timemax :clause "
           "order by starttime, chanid"
        << QStringList{"timemin", "2026-12-15 19:00:00", "timemax", "2026-12-15 21:00:00", "clause", ""}
        << QStringList{"Film", "a:b"};
    // The same statement with the parameters declared in reverse order.
    QTest::newRow("empty clause first")
        << "select title from program where starttime >= :timemin and starttime <= :timemax :clause "
           "order by starttime, chanid"
        << QStringList{"clause", "", "timemax", "2026-12-15 21:00:00", "timemin", "2026-12-15 19:00:00"}
        << QStringList{"Film", "a:b"};
    // Parameter names are matched without regard to case.
    QTest::newRow("name case") << "select title from program where title = :Title order by starttime"
                               << QStringList{"tITLE", "Late"} << QStringList{"Late"};
}

void TestDataSet::parameterForms()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, command);
    QFETCH(QStringList, params);
    QFETCH(QStringList, titles);
    DataFixture fx(QStringLiteral("params"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QStringLiteral(
        "insert into program (chanid, starttime, endtime, title, subtitle) values"
        " (1, '2026-12-15 18:00:00', '2026-12-15 19:00:00', 'News', 'Evening'),"
        " (1, '2026-12-15 20:00:00', '2026-12-15 22:00:00', 'Film', 'News'),"
        " (2, '2026-12-15 20:00:00', '2026-12-15 22:00:00', 'a:b', NULL),"
        " (2, '2026-12-15 22:00:00', '2026-12-15 23:00:00', 'Late', NULL),"
        " (3, '2026-12-15 18:00:00', '2026-12-15 19:00:00', 'it''s :t', NULL)")));
    auto ds = fx.dataSet(command);
    // Declares each name in the listed order and sets its value as text.
    for (int i = 0; i + 1 < params.size(); i += 2)
        ds->CreateParam(params[i]).SetAsString(params[i + 1]);
    ds->Open();
    QCOMPARE(column(*ds, QStringLiteral("title")), titles);
}

void TestDataSet::newCommandTextDropsParameters()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("newtext"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QStringLiteral("insert into channel (chanid, callsign) values (1, 'A'), (2, 'B')")));
    auto ds = fx.dataSet(QStringLiteral("select callsign from channel where chanid = :id"));
    ds->CreateParam(QStringLiteral("id")).SetAsString(QStringLiteral("2"));
    // ParamCount counts the declared parameters.
    QCOMPARE(ds->ParamCount(), 1);
    ds->Open();
    QCOMPARE(column(*ds, QStringLiteral("callsign")), QStringList{"B"});
    // Changing the command while open raises and keeps the declared parameter.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ds->SetCommandText(QStringLiteral("channel")));  // open
    QCOMPARE(ds->ParamCount(), 1);
    ds->Close();

    // After Close, setting the command text drops declared parameters even when the text is the
    // same, so Open raises until id is declared again.
    ds->SetCommandText(QStringLiteral("select callsign from channel where chanid = :id"));
    QCOMPARE(ds->ParamCount(), 0);
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ds->ParamByName(QStringLiteral("id")));
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ds->Open());
    ds->CreateParam(QStringLiteral("id")).SetAsString(QStringLiteral("1"));
    ds->Open();
    QCOMPARE(column(*ds, QStringLiteral("callsign")), QStringList{"A"});
}

void TestDataSet::undeclaredParameterIsAnError()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("undeclared"));
    QVERIFY(fx.db.isValid());
    auto ds = fx.dataSet(QStringLiteral("select title from program where chanid = :chanid and title = :title"));
    ds->CreateParam(QStringLiteral("chanid")).SetAsString(QStringLiteral("1"));
    // Open checks the parameters named in the text against the declared ones before sending
    // anything; the message names the missing one.
    const QString message = messageOf<EDatabaseError>([&] { ds->Open(); });
    QVERIFY2(message.contains(QStringLiteral("'title'")), qPrintable(message));
    QVERIFY(!ds->Active());
    QCOMPARE(fx.conn.StatementCount(), quint64(0));  // nothing was sent
    // The failed Open declares nothing, so ParamByName still raises for title.
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ds->ParamByName(QStringLiteral("title")));
}

// ---- applying the change log -------------------------------------------------

void TestDataSet::applyWritesOneRow_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QList<QStringList>>("state");  // kRecordState afterwards
    // r1 to r3 are the rows of kRecordRows as kRecordState reads them.
    const QStringList r1{"1", "1", "1001", "News", "Daily news"};
    const QStringList r2{"2", "1", "1002", "Film", "A film"};
    const QStringList r3{"3", "4", QString(), "Any time", QString()};
    // The inserted rule has type 0, the column default, and no description.
    QTest::newRow("insert") << "insert" << "INSERT"
                            << QList<QStringList>{r1, r2, r3, {"9", "0", "1003", "New rule", QString()}};
    QTest::newRow("type change") << "type" << "UPDATE"
                                 << QList<QStringList>{r1, {"2", "5", "1002", "Film", "A film"}, r3};
    QTest::newRow("delete") << "delete" << "DELETE" << QList<QStringList>{r1, r3};
}

void TestDataSet::applyWritesOneRow()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, change);
    QFETCH(QString, verb);
    QFETCH(QList<QStringList>, state);
    DataFixture fx(QStringLiteral("apply"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    // The session id is read before the changes so that the server log can be filtered to this
    // dataset's statements.
    const quint64 connection = fx.connectionId();
    auto ds = fx.open(QStringLiteral("record"));
    if (change == u"insert") {
        // chanid is given as text; the field stores it as 1003.
        ds->Append();
        ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(9);
        ds->FieldByName(QStringLiteral("chanid")).SetAsString(QStringLiteral("1003"));
        ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("New rule"));
        ds->Post();
        QCOMPARE(ds->RecordCount(), 4);
    } else if (change == u"type") {
        QVERIFY(locate(*ds, QStringLiteral("recordid"), 2));
        ds->Edit();
        ds->FieldByName(QStringLiteral("type")).SetAsInteger(5);
        ds->Post();
        QCOMPARE(ds->FieldByName(QStringLiteral("type")).AsInteger(), 5);
    } else {
        QVERIFY(locate(*ds, QStringLiteral("recordid"), 2));
        ds->Delete();
        QCOMPARE(ds->RecordCount(), 2);
    }
    // Each change is one entry in the change log.
    QCOMPARE(ds->ChangeCount(), 1);
    // Nothing is written before ApplyUpdates.
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)).size(), 3);
    QCOMPARE(fx.db.scalar(QStringLiteral("select type from record where recordid = 2")), QStringLiteral("1"));

    const qint64 mark = generalLogMark();
    // The apply reports 0, records no errors and empties the log.
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QVERIFY(ds->LastApplyErrors().empty());
    QCOMPARE(ds->ChangeCount(), 0);
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)), state);
    if (change == u"insert") {
        // Columns the row did not name keep their defaults, NOT NULL ones included.
        QCOMPARE(fx.db.rows(QStringLiteral("select profile, storagegroup, startdate, starttime, `rank`, last_record "
                                           "from record where recordid = 9")),
                 (QList<QStringList>{{"Default", "Default", "1970-01-01", "00:00:00", "0", QString()}}));
    }
    // A second apply has nothing to write.
    QCOMPARE(ds->ApplyUpdates(0), 0);

    if (!haveGeneralLog())
        QSKIP("no general log (ZELVIK_TEST_GENERAL_LOG): statements not checked");
    const QStringList sent = statementsOf(connection, mark);
    // A written row is read back by its key before the commit.
    const bool readBack = change != u"delete";
    // One apply sends START TRANSACTION, the change, a SELECT of the row by key for insert and
    // update, and COMMIT: 4 statements, or 3 for a delete. The count also shows that the second,
    // empty apply sent nothing.
    QCOMPARE(sent.size(), readBack ? 4 : 3);
    QCOMPARE(sent[0], QStringLiteral("START TRANSACTION"));
    QVERIFY2(sent[1].startsWith(verb + u' '), qPrintable(sent[1]));
    if (readBack) {
        // The key is compared as a quoted string in the read-back's WHERE.
        const QString key = change == u"insert" ? QStringLiteral("9") : QStringLiteral("2");
        QVERIFY2(sent[2].startsWith(u"SELECT ") && sent[2].endsWith(QStringLiteral(" FROM `record` WHERE `recordid` = '%1'").arg(key)),
                 qPrintable(sent[2]));
    }
    QCOMPARE(sent.last(), QStringLiteral("COMMIT"));
}

void TestDataSet::conflictRollsBack_data()
{
    QTest::addColumn<QString>("ours");    // what this dataset does to row 2
    QTest::addColumn<QString>("theirs");  // what a second client did to it after the read
    // Each row names a change by another client that makes row 2 differ from what the dataset
    // read, or removes it.
    QTest::newRow("update after their update") << "update" << "update record set title = 'Film 2' where recordid = 2";
    QTest::newRow("update after their delete") << "update" << "delete from record where recordid = 2";
    QTest::newRow("delete after their update") << "delete" << "update record set chanid = 1009 where recordid = 2";
    QTest::newRow("delete after their delete") << "delete" << "delete from record where recordid = 2";
    QTest::newRow("update after their date change")
        << "update" << "update record set startdate = '2026-12-16' where recordid = 2";
}

void TestDataSet::conflictRollsBack()
{
    SKIP_WITHOUT_SERVER();
    QFETCH(QString, ours);
    QFETCH(QString, theirs);
    DataFixture fx(QStringLiteral("conflict"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    // Opened before their change runs, so the dataset holds row 2 as it was read.
    auto ds = fx.open(QStringLiteral("record"));
    QVERIFY(fx.db.exec(theirs));
    // before is taken after their change: the table as it must stay once our apply rolls back.
    const QList<QStringList> before = fx.db.rows(QString::fromLatin1(kRecordState));

    // A change that succeeds on its own comes first and must be rolled back too.
    ds->Append();
    ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(9);
    ds->Post();
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 2));
    if (ours == u"update") {
        ds->Edit();
        ds->FieldByName(QStringLiteral("type")).SetAsInteger(5);
        ds->Post();
    } else {
        ds->Delete();
    }
    // Two changes: the insert of rule 9, then the change to row 2, which no longer matches the
    // table.
    QCOMPARE(ds->ChangeCount(), 2);
    // The second change finds no row as read, so the apply returns 1, records one error marked as
    // a conflict, and rolls back the insert too: the table equals before and no transaction stays
    // open.
    QCOMPARE(ds->ApplyUpdates(0), 1);
    QCOMPARE(ds->LastApplyErrors().size(), size_t(1));
    QVERIFY(ds->LastApplyErrors()[0].conflict);
    QVERIFY(!ds->LastApplyErrors()[0].message.isEmpty());
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)), before);
    QVERIFY(!fx.conn.InTransaction());
    // The log is kept for another try.
    QCOMPARE(ds->ChangeCount(), 2);
    // A retry meets the same conflict, and the table still does not change.
    QCOMPARE(ds->ApplyUpdates(0), 1);
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)), before);
}

void TestDataSet::duplicateKeyRollsBack()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("dupkey"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    // before is the table ahead of any change; the edit of row 2 must be undone along with the
    // failed insert.
    const QList<QStringList> before = fx.db.rows(QString::fromLatin1(kRecordState));
    auto ds = fx.open(QStringLiteral("record"));
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 2));
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Film, edited"));
    ds->Post();
    ds->Append();
    // Key 1 already exists, so the server rejects the insert.
    ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(1);
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Same key"));
    ds->Post();
    QCOMPARE(ds->ApplyUpdates(0), 1);
    QCOMPARE(ds->LastApplyErrors().size(), size_t(1));
    // A server error is no conflict; its message is the server's, here containing Duplicate entry.
    QVERIFY(!ds->LastApplyErrors()[0].conflict);
    QVERIFY2(ds->LastApplyErrors()[0].message.contains(QStringLiteral("Duplicate entry")),
             qPrintable(ds->LastApplyErrors()[0].message));
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)), before);
    QCOMPARE(ds->ChangeCount(), 2);
    // The failure leaves the connection up and both changes in the log for another try.
    QVERIFY(fx.conn.Connected());
}

void TestDataSet::nullOriginalIsMatched()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("nullorig"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    const quint64 connection = fx.connectionId();
    auto ds = fx.open(QStringLiteral("record"));
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 3));  // chanid, description and last_record are null
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Any time, edited"));
    // Two fields change; the WHERE for the row must still match its null originals.
    ds->FieldByName(QStringLiteral("chanid")).SetAsInteger(1005);
    ds->Post();
    const qint64 mark = generalLogMark();
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.rows(QStringLiteral("select chanid, title from record where recordid = 3")),
             (QList<QStringList>{{"1005", "Any time, edited"}}));
    // sent is captured now, before the later applies add their statements.
    const QStringList sent = haveGeneralLog() ? statementsOf(connection, mark) : QStringList();

    // Setting a value back to null, then deleting a row found by its nulls.
    ds->Edit();
    // Clear sets chanid back to null, and the UPDATE must write NULL.
    ds->FieldByName(QStringLiteral("chanid")).Clear();
    ds->Post();
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QVERIFY(fx.db.scalar(QStringLiteral("select chanid from record where recordid = 3")).isNull());
    // The delete must find row 3 with chanid, description and last_record all null.
    ds->Delete();
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.scalar(QStringLiteral("select count(*) from record where recordid = 3")), QStringLiteral("0"));

    if (!haveGeneralLog())
        QSKIP("no general log (ZELVIK_TEST_GENERAL_LOG): statements not checked");
    QCOMPARE(sent.size(), 4);  // with the read-back of the row
    // Nulls are matched with IS NULL, since a comparison with = NULL matches no row in SQL.
    QVERIFY2(sent[1].contains(QStringLiteral("`chanid` IS NULL")), qPrintable(sent[1]));
    QVERIFY2(sent[1].contains(QStringLiteral("`last_record` IS NULL")), qPrintable(sent[1]));
}

void TestDataSet::textAndFloatLeftOutOfWhere()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("textwhere"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    // The program row has a TEXT description and a FLOAT stars of 0.1.
    QVERIFY(fx.db.exec(QStringLiteral("insert into program (chanid, starttime, endtime, title, description, stars)"
                                      " values (1, '2026-12-15 20:00:00', '2026-12-15 21:00:00', 'Film',"
                                      " 'Long text', 0.1)")));
    const quint64 connection = fx.connectionId();
    // Both datasets open before the other client's update, so rules holds the old description.
    auto rules = fx.open(QStringLiteral("record"));
    auto programs = fx.open(QStringLiteral("program"));
    // Another client rewrites the TEXT column: equality on it would no longer find the row.
    QVERIFY(fx.db.exec(QStringLiteral("update record set description = 'Daily news, rewritten' where recordid = 1")));

    QVERIFY(locate(*rules, QStringLiteral("recordid"), 1));
    rules->Edit();
    rules->FieldByName(QStringLiteral("type")).SetAsInteger(2);
    rules->Post();
    const qint64 mark = generalLogMark();
    // The update still finds rule 1 and leaves the rewritten description in place.
    QCOMPARE(rules->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.rows(QStringLiteral("select type, description from record where recordid = 1")),
             (QList<QStringList>{{"2", "Daily news, rewritten"}}));

    // A FLOAT read as "0.1" does not equal the stored single-precision value.
    programs->First();
    programs->Edit();
    programs->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Film (2026)"));
    programs->Post();
    // Had stars been compared, the row would be missed; the new title is written.
    QCOMPARE(programs->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.scalar(QStringLiteral("select title from program")), QStringLiteral("Film (2026)"));

    if (!haveGeneralLog())
        QSKIP("no general log (ZELVIK_TEST_GENERAL_LOG): statements not checked");
    const QStringList sent = statementsOf(connection, mark);
    QCOMPARE(sent.size(), 8);  // each with the read-back of its row
    // Two applies of four statements each, START TRANSACTION, UPDATE, read-back and COMMIT, put
    // the UPDATEs at 1 and 5. Only the text from WHERE on is checked, so column names in the SET
    // list do not count.
    for (const int i : {1, 5}) {
        const QString where = sent[i].mid(sent[i].indexOf(QStringLiteral(" WHERE ")));
        QVERIFY2(where.contains(QStringLiteral("`title` = ")), qPrintable(sent[i]));
        QVERIFY2(!where.contains(QStringLiteral("description")), qPrintable(sent[i]));
        QVERIFY2(!where.contains(QStringLiteral("stars")), qPrintable(sent[i]));
    }
}

// DECIMAL is exact: two rows that differ only there are told apart.
void TestDataSet::decimalInWhere()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("decimalwhere"));
    QVERIFY(fx.db.isValid());
    // prices has no key, so a row can be found only by its values; the two rows differ only in
    // price.
    QVERIFY(fx.db.exec(QStringLiteral("create table prices (item varchar(20), price decimal(8,2), note varchar(20));"
                                      "insert into prices values ('tea', 1.50, 'a'), ('tea', 2.50, 'a')")));
    auto ds = fx.open(QStringLiteral("prices"));
    ds->First();
    ds->Edit();
    ds->FieldByName(QStringLiteral("note")).SetAsString(QStringLiteral("b"));
    ds->Post();
    // Only the 1.50 row changes, since price is compared exactly.
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.rows(QStringLiteral("select price, note from prices order by price")),
             (QList<QStringList>{{"1.50", "b"}, {"2.50", "a"}}));
}

// After a commit the rows held are the table's: defaults it filled in and
// values its triggers set are known, so a later change finds its row.
void TestDataSet::writtenRowsReadBack()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("readback"));
    QVERIFY(fx.db.isValid());
    // The trigger adds 1 to recpriority on every UPDATE, a value the dataset never sets itself.
    QVERIFY(fx.db.exec(QStringLiteral("create trigger record_stamp before update on record for each row "
                                      "set new.recpriority = old.recpriority + 1")));
    auto ds = fx.open(QStringLiteral("record"));
    ds->Append();
    ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(7);
    ds->FieldByName(QStringLiteral("type")).SetAsInteger(1);
    // No Post is called, yet the appended row is written; the read-back then holds profile and
    // startdate as the column defaults filled them in.
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(ds->FieldByName(QStringLiteral("profile")).AsString(), QStringLiteral("Default"));
    QCOMPARE(ds->FieldByName(QStringLiteral("startdate")).AsDateTime(), DT(1970, 1, 1));

    // Each update sees recpriority as the trigger left it: type 2 gives 1, type 3 gives 2. The
    // second update matches its row only because the held row carries the value from the previous
    // read-back.
    for (int type : {2, 3}) {
        ds->Edit();
        ds->FieldByName(QStringLiteral("type")).SetAsInteger(type);
        QCOMPARE(ds->ApplyUpdates(0), 0);
        QVERIFY(ds->LastApplyErrors().empty());
        QCOMPARE(ds->FieldByName(QStringLiteral("recpriority")).AsInteger(), type - 1);
    }
    // The delete likewise finds the row with its trigger-set value.
    ds->Delete();
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.scalar(QStringLiteral("select count(*) from record")), QStringLiteral("0"));
}

// The answer to COMMIT does not come: the next apply reads the row by its
// key and writes only when the change is not there.
void TestDataSet::commitInDoubt_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QStringList>("retry");  // what the next apply sends
    QTest::addColumn<QList<QStringList>>("state");

    using F = TSQLConnection::Fault;
    // The lose rows end with the change committed and the drop rows without it, as the row names
    // and expected retries show; refuse leaves the session up.
    const int lose = int(F::LoseAnswer), drop = int(F::DropBefore), refuse = int(F::Refuse);
    // byKey is the start of the lookup SELECT of a row by its key.
    const QString byKey = QStringLiteral("SELECT `recordid`, ");
    const QStringList r1{"1", "1", "1001", "News", "Daily news"};
    const QStringList r2{"2", "1", "1002", "Film", "A film"};
    const QStringList r3{"3", "4", QString(), "Any time", QString()};
    const QList<QStringList> inserted{r1, r2, r3, {"9", "2", "1003", "New", QString()}};
    const QList<QStringList> rewritten{r1, r2, r3, {"9", "2", "1003", "New!", QString()}};
    const QList<QStringList> updated{r1, {"2", "5", "1002", "Film", "A film"}, r3};
    const QList<QStringList> described{r1, {"2", "1", "1002", "Film", "A film, edited"}, r3};
    const QList<QStringList> deleted{r1, r3};
    // When the lookup finds the change absent, the retry writes it in a new transaction after that
    // SELECT.
    const QStringList written{byKey, "START TRANSACTION"};
    // Committed cases: the retry sends only the lookup, finds the change there and writes nothing.
    QTest::newRow("insert committed") << "insert" << lose << QStringList{byKey} << inserted;
    // The trigger stores the title as New!, yet the lookup still takes the insert as done.
    QTest::newRow("insert rewritten by a trigger, committed") << "trigger" << lose << QStringList{byKey} << rewritten;
    QTest::newRow("update committed") << "update" << lose << QStringList{byKey} << updated;
    QTest::newRow("delete committed") << "delete" << lose << QStringList{byKey} << deleted;
    QTest::newRow("insert not committed") << "insert" << drop << (written + QStringList{"INSERT", byKey, "COMMIT"})
                                          << inserted;
    // Only description, a TEXT column, changed; the lookup must still see that the change is
    // missing and write it.
    QTest::newRow("update of a text column only, not committed")
        << "text" << drop << (written + QStringList{"UPDATE", byKey, "COMMIT"}) << described;
    // A delete leaves no row to read back, so no SELECT follows the DELETE.
    QTest::newRow("delete not committed") << "delete" << drop << (written + QStringList{"DELETE", "COMMIT"}) << deleted;
    // Refused by the server on a session that stays: known not written, no lookup.
    QTest::newRow("update, COMMIT refused") << "update" << refuse
                                            << QStringList{"START TRANSACTION", "UPDATE", byKey, "COMMIT"} << updated;
}

void TestDataSet::commitInDoubt()
{
    QFETCH(QString, change);
    QFETCH(int, fault);
    QFETCH(QStringList, retry);
    QFETCH(QList<QStringList>, state);

    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("indoubt"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    if (change == u"trigger")
        QVERIFY(fx.db.exec(QStringLiteral("create trigger record_mark before insert on record for each row "
                                          "set new.title = concat(new.title, '!')")));
    auto ds = fx.open(QStringLiteral("record"));
    // No Post follows; the apply takes the pending row as it stands.
    if (change == u"insert" || change == u"trigger") {
        ds->Append();
        ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(9);
        ds->FieldByName(QStringLiteral("type")).SetAsInteger(2);
        ds->FieldByName(QStringLiteral("chanid")).SetAsInteger(1003);
        ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("New"));
    } else {
        QVERIFY(locate(*ds, QStringLiteral("recordid"), 2));
        if (change == u"update") {
            ds->Edit();
            ds->FieldByName(QStringLiteral("type")).SetAsInteger(5);
        } else if (change == u"text") {
            ds->Edit();
            ds->FieldByName(QStringLiteral("description")).SetAsString(QStringLiteral("A film, edited"));
        } else {
            ds->Delete();
        }
    }
    FaultOnce atCommit{TSQLConnection::Fault(fault), "COMMIT"};
    // std::ref passes the hook by reference, so the one FaultOnce object sees every statement the
    // connection sends.
    fx.conn.SetFaultHook(std::ref(atCommit));
    // Refused: the apply knows the change was not written, so it is not in doubt.
    if (fault == int(TSQLConnection::Fault::Refuse)) {
        QCOMPARE(ds->ApplyUpdates(0), 1);
        QCOMPARE(ds->LastApplyErrors().front().message, QStringLiteral("statement refused"));
        QVERIFY(!ds->InDoubt());
    } else {
        // Whether COMMIT reached the server is unknown: counted, not raised.
        QCOMPARE(ds->ApplyUpdates(0), 1);
        QVERIFY(ds->InDoubt());
        QVERIFY2(ds->LastApplyErrors().front().message.contains(u"server", Qt::CaseInsensitive),
                 qPrintable(ds->LastApplyErrors().front().message));
    }
    // Either way the change stays in the log for the next apply.
    QCOMPARE(ds->ChangeCount(), 1);

    // Read only after the faulted apply, so the log is filtered by the session the retry runs on.
    const quint64 connection = fx.connectionId();
    const qint64 mark = generalLogMark();
    // The retry clears the doubt and the log and leaves the table in the expected state.
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QVERIFY(!ds->InDoubt());
    QCOMPARE(ds->ChangeCount(), 0);
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)), state);
    // The rows held are the table's: a further change finds its row.
    if (change != u"delete") {
        // Inserted rows have key 9; the other changes were made to row 2.
        QVERIFY(locate(*ds, QStringLiteral("recordid"), change == u"insert" || change == u"trigger" ? 9 : 2));
        ds->Edit();
        ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Edited"));
        QCOMPARE(ds->ApplyUpdates(0), 0);
    }
    if (!haveGeneralLog())
        QSKIP("no general log (ZELVIK_TEST_GENERAL_LOG): statements not checked");
    // Only the first retry.size() statements are compared, which leaves out those of the further
    // edit; each must start with its listed prefix.
    const QStringList sent = statementsOf(connection, mark).mid(0, retry.size());
    QCOMPARE(sent.size(), retry.size());
    for (int i = 0; i < retry.size(); ++i)
        QVERIFY2(sent[i].startsWith(retry[i]), qPrintable(sent.join(u'\n')));
    // The lookup waits for the row's lock rather than reading past it.
    if (retry.first() == u"SELECT `recordid`, ")
        QVERIFY2(sent.first().endsWith(u" LOCK IN SHARE MODE"), qPrintable(sent.first()));
}

void TestDataSet::sameValueUpdateCounts()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("samevalue"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    const QList<QStringList> before = fx.db.rows(QString::fromLatin1(kRecordState));
    auto ds = fx.open(QStringLiteral("record"));
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 1));
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Changed"));
    ds->Post();
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("News"));
    // Changed, then set back to News: the log still holds one update, whose new value equals the
    // stored one.
    ds->Post();
    // The UPDATE sets what the row already holds: the row is found, so it counts as done.
    QCOMPARE(ds->ChangeCount(), 1);
    // The server changes nothing, but the row is found, so no error is recorded and the log
    // empties.
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(ds->ChangeCount(), 0);
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)), before);

    // Setting a field to the value it holds is no change at all.
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("News"));
    ds->Post();
    // With the log empty, setting title to its current value adds no entry.
    QCOMPARE(ds->ChangeCount(), 0);
}

void TestDataSet::changeLogFolds()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("fold"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    const quint64 connection = fx.connectionId();
    auto ds = fx.open(QStringLiteral("record"));

    // Appended, then edited: one INSERT with the final values.
    ds->Append();
    ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(9);
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("First"));
    ds->Post();
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Second"));
    ds->FieldByName(QStringLiteral("type")).SetAsInteger(3);
    ds->Post();
    // Appended, then deleted: nothing.
    ds->Append();
    ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(10);
    ds->Post();
    // Rule 9 folded into one insert, plus the insert of 10: two entries.
    QCOMPARE(ds->ChangeCount(), 2);
    ds->Delete();
    // Deleting the unwritten rule 10 cancels its insert, leaving one entry.
    QCOMPARE(ds->ChangeCount(), 1);
    // Edited, then deleted: one DELETE that finds the row as read.
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 2));
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Film, edited"));
    ds->Post();
    ds->Delete();
    // Editing then deleting row 2 leaves a single delete: two entries, with rules 1, 3 and 9 still
    // held.
    QCOMPARE(ds->ChangeCount(), 2);
    QCOMPARE(ds->RecordCount(), 3);

    const qint64 mark = generalLogMark();
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.rows(QStringLiteral("select recordid, type, title from record order by recordid")),
             (QList<QStringList>{{"1", "1", "News"}, {"3", "4", "Any time"}, {"9", "3", "Second"}}));

    if (!haveGeneralLog())
        QSKIP("no general log (ZELVIK_TEST_GENERAL_LOG): statements not checked");
    const QStringList sent = statementsOf(connection, mark);
    QCOMPARE(sent.size(), 5);  // with the read-back of the inserted row
    // START TRANSACTION, INSERT of 9, its read-back, DELETE and COMMIT; the DELETE finds row 2 by
    // its title as read, Film, not the edited one.
    QVERIFY2(sent[1].startsWith(QStringLiteral("INSERT ")), qPrintable(sent[1]));
    QVERIFY2(sent[3].startsWith(QStringLiteral("DELETE ")) && sent[3].contains(QStringLiteral("'Film'")),
             qPrintable(sent[3]));
}

void TestDataSet::cancelUpdatesRestoresRows()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("cancel"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    const QList<QStringList> stored = fx.db.rows(QString::fromLatin1(kRecordState));
    auto ds = fx.open(QStringLiteral("record"));
    // asRead is the texts as first read, before any change.
    const QList<QStringList> asRead = shownRows(*ds);

    QVERIFY(locate(*ds, QStringLiteral("recordid"), 1));
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Edited"));
    ds->Post();
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 2));
    ds->Delete();
    ds->Append();
    ds->FieldByName(QStringLiteral("recordid")).SetAsInteger(9);
    ds->Post();
    // An edit, a delete and an insert: three entries.
    QCOMPARE(ds->ChangeCount(), 3);
    QVERIFY(shownRows(*ds) != asRead);

    // CancelUpdates empties the log and restores the rows as read; an apply then has nothing to
    // write.
    ds->CancelUpdates();
    QCOMPARE(ds->ChangeCount(), 0);
    QCOMPARE(shownRows(*ds), asRead);
    QCOMPARE(ds->ApplyUpdates(0), 0);
    QCOMPARE(fx.db.rows(QString::fromLatin1(kRecordState)), stored);

    // After an apply, cancelling returns to the rows as written.
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 1));
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Applied"));
    ds->Post();
    // After the apply, the applied title becomes the state CancelUpdates returns to.
    QCOMPARE(ds->ApplyUpdates(0), 0);
    const QList<QStringList> applied = shownRows(*ds);
    QVERIFY(locate(*ds, QStringLiteral("recordid"), 1));
    ds->Edit();
    ds->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("Not applied"));
    ds->Post();
    ds->CancelUpdates();
    QCOMPARE(shownRows(*ds), applied);
    // The rows stay in their order, with the applied title kept and the unapplied one gone.
    QCOMPARE(column(*ds, QStringLiteral("title")), (QStringList{"Applied", "Film", "Any time"}));
}

void TestDataSet::readOnlyAndSelectCannotApply()
{
    SKIP_WITHOUT_SERVER();
    DataFixture fx(QStringLiteral("readonly"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.db.exec(QString::fromLatin1(kRecordRows)));
    auto ro = fx.dataSet(QStringLiteral("record"));
    // ReadOnly is set before Open; edits are refused, but the rows are still read.
    ro->SetReadOnly(true);
    ro->Open();
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ro->Edit());
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ro->Append());
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, ro->Delete());
    QCOMPARE(ro->RecordCount(), 3);

    // A SELECT names no table to write to: refused before any transaction starts.
    auto sel = fx.open(QStringLiteral("select recordid, title from record"));
    // A SELECT dataset accepts edits in memory; only ApplyUpdates refuses them.
    sel->Edit();
    sel->FieldByName(QStringLiteral("title")).SetAsString(QStringLiteral("x"));
    sel->Post();
    QVERIFY_THROWS_EXCEPTION(EDatabaseError, sel->ApplyUpdates(0));
    // No transaction was started and the stored title is unchanged.
    QVERIFY(!fx.conn.InTransaction());
    QCOMPARE(fx.db.scalar(QStringLiteral("select title from record where recordid = 1")), QStringLiteral("News"));
}

// The dataset tests use no widgets, so no GUI application is created.
QTEST_GUILESS_MAIN(TestDataSet)
#include "tst_dataset.moc"
