// Input the program does not choose: connection files of random or oversized
// content, guide text with empty, null, huge, control and invalid UTF-8
// titles, a programme that ends before it starts, and random text typed into
// the date and time lists. Nothing may crash, and text is compared and
// written back byte for byte.
#include "database/Config.h"
#include "database/Sql.h"
#include "detail/Detail.h"
#include "overview/Main.h"
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DataSource.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/RadioGroup.h"
#include "platform/SqlConnection.h"
#include "support/AppFixture.h"
#include "support/TestDb.h"
#include "support/WindowFixture.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <unistd.h>

Q_DECLARE_METATYPE(settings_t)

namespace {

// --- connection files --------------------------------------------------------

// What the line rules make of a file: pieces of at most 999 bytes, each
// ending after its newline; a piece's text ends at its first zero byte, loses
// one trailing newline, and is an entry when it is not empty, does not start
// with '#' and holds '='.
settings_t ByTheRules(const QByteArray& content, settings_t settings)
{
    qsizetype pos = 0;
    while (pos < content.size()) {
        qsizetype end = pos;
        while (end < content.size() && end - pos < 999) {
            if (content[end++] == '\n')
                break;
        }
        QByteArray text = content.mid(pos, end - pos);
        pos = end;
        const qsizetype zero = text.indexOf('\0');
        if (zero >= 0)
            text.truncate(zero);
        if (text.endsWith('\n'))
            text.chop(1);
        if (text.isEmpty() || text.startsWith('#'))
            continue;
        const qsizetype eq = text.indexOf('=');
        if (eq < 0)
            continue;
        settings[text.left(eq).toStdString()] = text.mid(eq + 1).toStdString();
    }
    return settings;
}

// 1 MiB from a fixed seed; lineLike makes newlines, '=', '#', zero bytes and
// carriage returns frequent, so that many pieces are entries.
QByteArray RandomBytes(quint32 seed, bool lineLike)
{
    QRandomGenerator random(seed);
    QByteArray out(1 << 20, Qt::Uninitialized);
    for (char& c : out) {
        const quint32 r = random.bounded(1000);
        if (!lineLike || r >= 200)
            c = static_cast<char>(random.bounded(256));
        else
            c = "\n\n\n\n==#\0\r"[r % 9];
    }
    return out;
}

// Makes the keys readable in a failure message.
QStringList Render(const settings_t& settings)
{
    QStringList out;
    for (const auto& [key, value] : settings)
        out << QString::fromLatin1(QByteArray::fromStdString(key).toPercentEncoding()) + u'='
                + QString::fromLatin1(QByteArray::fromStdString(value).toPercentEncoding());
    return out;
}

// --- guide data ----------------------------------------------------------------

QString Hex(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex().toUpper()); }

// 'bytes' as a hexadecimal literal, which puts every byte into the column as it is.
QString HexLiteral(const QByteArray& bytes) { return bytes.isEmpty() ? QStringLiteral("''") : "X'" + Hex(bytes) + u'\''; }

QDateTime At(const char* text)
{
    const QDateTime dt = QDateTime::fromString(QLatin1String(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    return MakeDateTime(dt.date(), dt.time());
}

// Types the listing window into the four lists, as the user does.
void SetWindow(TOverviewWin* win, const QDateTime& from, const QDateTime& to)
{
    win->DateMinCombo->setCurrentText(DateToStr(from.date()));
    win->TimeMinCombo->setCurrentText(from.time().toString(QStringLiteral("HH:mm")));
    win->DateMaxCombo->setCurrentText(DateToStr(to.date()));
    win->TimeMaxCombo->setCurrentText(to.time().toString(QStringLiteral("HH:mm")));
}

void DoubleClickRow(TDBGrid* grid, int row)
{
    const QRect cell = grid->visualRect(grid->model()->index(row, 1));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
}

QByteArray CellBytes(const TSQLClientDataSet* ds, int row, const char* field)
{
    const CellRef v = ds->Cell(row, ds->FieldIndex(QLatin1String(field)));
    return v.null ? QByteArray() : QByteArray(v.data, v.size);
}

// --- typing into the date and time lists ---------------------------------------

// What the listing shows: its bounds, rows and count.
struct Listing {
    bool active = false;
    QByteArray timemin, timemax;
    QList<QByteArray> rows;  // "chanid starttime" as fetched
    QString count;
    bool operator==(const Listing& o) const
    {
        return active == o.active && timemin == o.timemin && timemax == o.timemax && rows == o.rows
            && count == o.count;
    }
    QString describe() const
    {
        return QStringLiteral("[%1..%2] %3 rows, count %4")
            .arg(QString::fromUtf8(timemin), QString::fromUtf8(timemax))
            .arg(rows.size())
            .arg(count);
    }
};

Listing Snapshot(TOverviewWin* win)
{
    Listing l;
    TSQLClientDataSet* ds = win->ProgramDataSet;
    l.active = ds->Active();
    l.timemin = ds->ParamByName(QStringLiteral("timemin")).Value().raw;
    l.timemax = ds->ParamByName(QStringLiteral("timemax")).Value().raw;
    if (l.active)
        for (int r = 0; r < ds->RecordCount(); ++r)
            l.rows << CellBytes(ds, r, "chanid") + ' ' + CellBytes(ds, r, "starttime");
    l.count = win->CountLabel->text();
    return l;
}

// A date or time text that converts, near the programmes of the test.
QString ValidText(QRandomGenerator& random, bool date)
{
    if (date) {
        const QDate base = random.bounded(2) ? QDate(2031, 5, 12) : QDate::currentDate().addDays(-3);
        return DateToStr(base.addDays(random.bounded(12)));
    }
    const QTime t(random.bounded(24), random.bounded(60), random.bounded(60));
    return random.bounded(2) ? t.toString(QStringLiteral("HH:mm")) : TimeToStr(t);
}

// A text for a date or time list: half the time a valid one with a few
// random edits, otherwise random characters of the kinds that dates and
// times are made of.
QString RandomText(QRandomGenerator& random, bool date)
{
    static const QString alphabet = QStringLiteral("0123456789012345/.:-  aAPpMm.x\u00e4\u20ac,;");
    QString text;
    if (random.bounded(2) == 0) {
        text = ValidText(random, date);
        for (int edits = random.bounded(3); edits > 0 && !text.isEmpty(); --edits) {
            const int at = random.bounded(static_cast<int>(text.size()));
            switch (random.bounded(3)) {
            case 0: text.remove(at, 1); break;
            case 1: text.insert(at, alphabet[random.bounded(static_cast<int>(alphabet.size()))]); break;
            default: text[at] = alphabet[random.bounded(static_cast<int>(alphabet.size()))]; break;
            }
        }
    } else {
        for (int n = 1 + random.bounded(12); n > 0; --n)
            text += alphabet[random.bounded(static_cast<int>(alphabet.size()))];
    }
    return text;
}

// Types text key by key; characters beyond ASCII come as key events that
// carry only their text, as from an input method.
void TypeText(QWidget* widget, const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 && c.unicode() < 0x7f)
            QTest::keyClick(widget, c.toLatin1());
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

}  // namespace

class TestBadInput : public QObject {
    Q_OBJECT

private slots:
    void connectionFile_data();
    void connectionFile();
    void guideText_data();
    void guideText();
    void endBeforeStart_data();
    void endBeforeStart();
    void typingIntoLists_data();
    void typingIntoLists();
};

void TestBadInput::connectionFile_data()
{
    QTest::addColumn<QString>("kind");  // "file", "directory", "unreadable"
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<settings_t>("expected");  // the map, which held Keep=old before

    const settings_t before{{"Keep", "old"}};
    const QByteArray uniform = RandomBytes(20260101, false);
    const QByteArray lineLike = RandomBytes(20260102, true);
    QTest::newRow("1 MiB of random bytes") << QStringLiteral("file") << uniform << ByTheRules(uniform, before);
    QTest::newRow("1 MiB of random lines") << QStringLiteral("file") << lineLike << ByTheRules(lineLike, before);
    const QByteArray withHost = lineLike + "\nDBHostName=db.example\nDBName=guide\n";
    QTest::newRow("random lines, then a host") << QStringLiteral("file") << withHost << ByTheRules(withHost, before);

    // One line of 100,000 bytes: pieces of 999 bytes; the first and the
    // fourth start with a key, the rest hold no '='.
    QByteArray line = "DBHostName=";
    line += QByteArray(3 * 999 - line.size(), 'h');
    line += "DBUserName=";
    line += QByteArray(100000 - line.size(), 'u');
    const QByteArray longLine = line + "\nDBName=after\n";
    settings_t longExpected = before;
    longExpected["DBHostName"] = std::string(988, 'h');
    longExpected["DBUserName"] = std::string(988, 'u');
    longExpected["DBName"] = "after";
    QTest::newRow("a line of 100,000 bytes") << QStringLiteral("file") << longLine << longExpected;
    QVERIFY(ByTheRules(longLine, before) == longExpected);

    QTest::newRow("a directory in place of the file") << QStringLiteral("directory") << QByteArray() << before;
    QTest::newRow("a file without read permission")
        << QStringLiteral("unreadable") << QByteArray("DBHostName=locked\n") << before;
}

// ReadConfigFile takes every entry by the line rules and nothing else; where
// a host results, the module configures the connection with the values.
void TestBadInput::connectionFile()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(settings_t, expected);

    if (kind == u"unreadable" && geteuid() == 0)
        QSKIP("running as root: file permissions cannot keep root from reading the file");

    ScopedHome home;
    const QString path = home.configFile();
    if (kind == u"directory") {
        QVERIFY(QDir().mkpath(path));
    } else {
        QVERIFY(home.write(content));
        if (kind == u"unreadable")
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    }

    settings_t settings{{"Keep", "old"}};
    ReadConfigFile(QFile::encodeName(path).constData(), settings);
    QCOMPARE(Render(settings), Render(expected));

    const std::string host = SettingValue(expected, "DBHostName");
    if (host.empty())
        return;  // the module would stop the process: no host
    ModuleScope module;
    QVERIFY(SQLModule);
    QList<QByteArray> lines = {"DriverName=MySQL", "BlobSize=-1", "ErrorResourceFile=./DbxMySqlErr.msg",
                               "LocaleCode=0000"};
    const std::pair<const char*, const char*> params[] = {
        {"HostName", "DBHostName"}, {"Database", "DBName"}, {"User_Name", "DBUserName"}, {"Password", "DBPassword"}};
    for (const auto& [param, key] : params) {
        const std::string value = SettingValue(expected, key);
        if (!value.empty())
            lines << QByteArray(param) + '=' + QByteArray::fromStdString(value);
    }
    QCOMPARE(SQLModule->Conn->Params().Lines(), lines);
    QVERIFY(!SQLModule->Conn->Connected());
}

void TestBadInput::guideText_data()
{
    QTest::addColumn<QByteArray>("columnType");  // of program.title and record.title
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<bool>("null");

    QString tenThousand;
    for (int i = 0; i < 2500; ++i)
        tenThousand += QStringLiteral("a\u00c4\u20ac\U0001D11E");  // 1 to 4 bytes each
    QByteArray invalidRun;
    for (int i = 0; i < 10000; ++i)
        invalidRun += static_cast<char>(0x80 + i % 0x80);

    const QByteArray text("TEXT"), binary("VARBINARY(20000)");
    QTest::newRow("empty") << text << QByteArray("") << false;
    QTest::newRow("null") << text << QByteArray() << true;
    QTest::newRow("10,000 characters") << text << tenThousand.toUtf8() << false;
    QTest::newRow("control characters")
        << text << QByteArray("\x01\x02\x07\x08\t\n\r\x0b\x0c\x1b\x7f Titel \xc2\x85\xe2\x80\xae end") << false;
    QTest::newRow("quotes, backslashes, markers")
        << text << QByteArray("It's \"q\" \\ \\' '' %s %1 :title :start ?") << false;
    QTest::newRow("invalid UTF-8")
        << binary << QByteArray("\xff\xfe bad \xc3\x28 \xa0\xa1 \xe2\x28\xa1 \xf0\x28\x8c\xbc \xc0\xaf \xed\xa0\x80 end")
        << false;
    QTest::newRow("cut sequence at the end") << binary << QByteArray("Titel \xe2\x82") << false;
    QTest::newRow("zero byte") << binary << QByteArray("before\0after", 12) << false;
    QTest::newRow("10,000 invalid bytes") << binary << invalidRun << false;
}

// The title is listed, shown and compared as stored: the detail window's
// airings are exactly the showings whose title has the same bytes, and a new
// rule gets those bytes.
void TestBadInput::guideText()
{
    QFETCH(QByteArray, columnType);
    QFETCH(QByteArray, title);
    QFETCH(bool, null);

    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("badtext"));
    QVERIFY(db.isValid());
    const QString type = QString::fromLatin1(columnType);
    QVERIFY(db.exec(QStringLiteral("ALTER TABLE program DROP KEY title, MODIFY title %1 NULL, MODIFY description %1 NULL")
                        .arg(type)));
    QVERIFY(db.exec(QStringLiteral("ALTER TABLE record DROP KEY title, MODIFY title %1 NOT NULL DEFAULT '', "
                                   "MODIFY description %1 NULL")
                        .arg(type)));
    QVERIFY(db.exec(QStringLiteral("INSERT INTO channel (chanid, channum, callsign, name) VALUES "
                                   "(1, '1', 'A', 'Eins'), (2, '2', 'B', 'Zwei'), (3, '3', 'C', 'Drei')")));
    // The showing on 1 (its description the same text), another airing of
    // the same bytes on 3, and a title one byte longer at the same time on 2.
    // Subtitle and category are given: the rule table takes no null there.
    const QString value = null ? QStringLiteral("NULL") : HexLiteral(title);
    const QString nearValue = HexLiteral(title + '!');
    QVERIFY(db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title, subtitle, category, "
                                   "description) VALUES "
                                   "(1, '2031-05-17 20:00:00', '2031-05-17 21:00:00', %1, 'Teil 1', 'Serie', %1), "
                                   "(2, '2031-05-17 20:00:00', '2031-05-17 21:00:00', %2, 'Teil 1', 'Serie', NULL), "
                                   "(3, '2031-05-18 20:00:00', '2031-05-18 21:00:00', %1, 'Teil 2', 'Serie', NULL)")
                        .arg(value, nearValue)));
    if (!null)
        QCOMPARE(db.scalar(QStringLiteral("SELECT HEX(title) FROM program WHERE chanid = 1")), Hex(title));

    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> win = OpenOverview();
    SetWindow(win.get(), At("2031-05-17 00:00:00"), At("2031-05-19 00:00:00"));
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(win->CountLabel->text(), QStringLiteral("3"));
    QAbstractItemModel* model = win->ProgramGrid->model();
    QCOMPARE(model->rowCount(), 3);
    const QString shown = QString::fromUtf8(title);
    QCOMPARE(model->index(0, 3).data().toString(), shown);
    QCOMPARE(model->index(1, 3).data().toString(), QString::fromUtf8(title + '!'));
    QCOMPARE(model->index(2, 3).data().toString(), shown);
    QVERIFY(!win->ProgramGrid->grab().isNull());

    DoubleClickRow(win->ProgramGrid, 0);
    const QList<TDetailWin*> opened = VisibleDetailWindows(win.get());
    if (null) {
        // Reading the null title for the airings query fails: the conversion
        // error is shown and no window opens.
        QCOMPARE(boxes.boxes().size(), qsizetype(1));
        QVERIFY2(boxes.texts().first().contains(QLatin1String("null")), qPrintable(boxes.texts().first()));
        QVERIFY(opened.isEmpty());
        return;
    }
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(opened.size(), 1);
    TDetailWin* detail = opened.first();
    QCOMPARE(detail->DetailDataSet->FieldByName(QStringLiteral("title")).AsBytes(), title);
    QCOMPARE(detail->findChild<QLineEdit*>(QStringLiteral("DBEdit1"))->text(), shown);
    // The memo breaks lines at a carriage return too.
    QCOMPARE(detail->DBMemo1->toPlainText(), QString(shown).replace(u'\r', u'\n'));
    TSQLClientDataSet* airings = detail->AiringsDataSet;
    QCOMPARE(airings->RecordCount(), 2);
    QCOMPARE(CellBytes(airings, 0, "chanid"), QByteArray("1"));
    QCOMPARE(CellBytes(airings, 1, "chanid"), QByteArray("3"));
    for (int r = 0; r < 2; ++r)
        QCOMPARE(CellBytes(airings, r, "title"), title);
    QVERIFY(detail->AiringsPanel->isVisible());
    QVERIFY(!detail->grab().isNull());

    // The rule takes the title's bytes unchanged.
    Choose(detail, 1);
    QVERIFY2(detail->close(), qPrintable(boxes.texts().join(u'|')));
    QCOMPARE(boxes.texts(), QStringList());
    const QList<QStringList> rules = db.rows(QStringLiteral("SELECT HEX(title), type, chanid FROM record"));
    QCOMPARE(rules, (QList<QStringList>{{Hex(title), "1", "1"}}));
}

void TestBadInput::endBeforeStart_data()
{
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<bool>("listed");  // endtime >= from and starttime <= to

    // The programme is stored from 20:00 to 19:00 of the same day.
    QTest::newRow("window around both") << At("2031-05-17 00:00:00") << At("2031-05-19 00:00:00") << true;
    QTest::newRow("window from before the end to after the start")
        << At("2031-05-17 18:00:00") << At("2031-05-17 21:00:00") << true;
    QTest::newRow("window exactly from end to start") << At("2031-05-17 19:00:00") << At("2031-05-17 20:00:00") << true;
    QTest::newRow("window between end and start") << At("2031-05-17 19:10:00") << At("2031-05-17 19:50:00") << false;
    QTest::newRow("window after the end") << At("2031-05-17 19:30:00") << At("2031-05-19 00:00:00") << false;
    QTest::newRow("window before the start") << At("2031-05-16 00:00:00") << At("2031-05-17 19:30:00") << false;
}

// A programme whose end lies before its start is listed exactly when the
// query's two conditions hold, and opens and takes a rule like any other.
void TestBadInput::endBeforeStart()
{
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(bool, listed);

    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("backwards"));
    QVERIFY(db.isValid());
    QVERIFY(db.exec(QStringLiteral("INSERT INTO channel (chanid, channum, callsign, name) VALUES (1, '1', 'A', 'Eins');"
                                   "INSERT INTO program (chanid, starttime, endtime, title, subtitle, category) "
                                   "VALUES (1, '2031-05-17 20:00:00', '2031-05-17 19:00:00', 'Rueckwaerts', '', '')")));
    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> win = OpenOverview();
    SetWindow(win.get(), from, to);
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(win->ProgramGrid->model()->rowCount(), listed ? 1 : 0);
    QCOMPARE(win->CountLabel->text(), listed ? QStringLiteral("1") : QStringLiteral("0"));
    if (!listed)
        return;

    QVERIFY(!win->ProgramGrid->grab().isNull());
    DoubleClickRow(win->ProgramGrid, 0);
    QCOMPARE(boxes.texts(), QStringList());
    const QList<TDetailWin*> opened = VisibleDetailWindows(win.get());
    QCOMPARE(opened.size(), 1);
    QVERIFY(!opened.first()->grab().isNull());
    Choose(opened.first(), 1);
    QVERIFY2(opened.first()->close(), qPrintable(boxes.texts().join(u'|')));
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(db.rows(QStringLiteral("SELECT startdate, starttime, enddate, endtime FROM record")),
             (QList<QStringList>{{"2031-05-17", "20:00:00", "2031-05-17", "19:00:00"}}));
}

void TestBadInput::typingIntoLists_data()
{
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("en_US") << QByteArray("en_US.UTF-8") << quint32(4711);
    QTest::newRow("de_DE") << QByteArray("de_DE.UTF-8") << quint32(815);
}

// Every change of a list's text refreshes: a set of texts that converts lists
// what the query gives for its bounds; one that does not shows the
// conversion error of the first text that fails and leaves the listing as
// the last converting texts left it.
void TestBadInput::typingIntoLists()
{
    QFETCH(QByteArray, locale);
    QFETCH(quint32, seed);

    SKIP_WITHOUT_SERVER();
    ScopedLocale scopedLocale(locale);
    TestDb db = TestDb::create(QStringLiteral("typing"));
    QVERIFY(db.isValid());
    QVERIFY(db.exec(QStringLiteral("INSERT INTO channel (chanid, channum, callsign, name) VALUES "
                                   "(1, '1', 'A', 'Eins'), (2, '2', 'B', 'Zwei'), (3, '3', 'C', 'Drei')")));
    // Programmes of six hours, one channel after the other, around the dates
    // the random texts aim at.
    QStringList values;
    for (const QDate& first : {QDate(2031, 5, 11), QDate::currentDate().addDays(-4)}) {
        for (int day = 0; day < 14; ++day) {
            for (int slot = 0; slot < 4; ++slot) {
                const QDateTime start(first.addDays(day), QTime(slot * 6, 0));
                values << QStringLiteral("(%1, '%2', '%3', 'P')")
                              .arg(1 + (day + slot) % 3)
                              .arg(start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                   start.addSecs(6 * 3600 - 60).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
            }
        }
    }
    QVERIFY(db.exec(QStringLiteral("INSERT IGNORE INTO program (chanid, starttime, endtime, title) VALUES ")
                    + values.join(u',')));

    ScopedHome home(db.name());
    ModuleScope module;
    QVERIFY(SQLModule);
    BoxRecorder boxes;
    std::unique_ptr<TOverviewWin> win = OpenOverview();
    QCOMPARE(boxes.texts(), QStringList());
    QVERIFY(win->ProgramDataSet->Active());

    TComboBox* const lists[] = {win->TimeMinCombo, win->DateMinCombo, win->TimeMaxCombo, win->DateMaxCombo};
    Listing lastGood = Snapshot(win.get());
    qsizetype seenBoxes = 0;
    int changes = 0, converting = 0;
    QString problem;
    // Runs after the window's own handler of each change.
    auto check = [&] {
        ++changes;
        if (!problem.isEmpty())
            return;
        QString error;
        QDateTime value[4];
        for (int i = 0; i < 4 && error.isEmpty(); ++i) {
            try {
                value[i] = StrToDateTime(lists[i]->currentText());
            } catch (const EConvertError& e) {
                error = TApplication::ErrorText(e.Message());
            }
        }
        const QString texts = QStringLiteral("texts \"%1\" \"%2\" \"%3\" \"%4\"")
                                  .arg(lists[0]->currentText(), lists[1]->currentText(), lists[2]->currentText(),
                                       lists[3]->currentText());
        const Listing now = Snapshot(win.get());
        const QStringList newBoxes = boxes.texts().mid(seenBoxes);
        seenBoxes = boxes.boxes().size();
        if (!error.isEmpty()) {
            if (newBoxes != QStringList{error})
                problem = texts + ": boxes " + newBoxes.join(u'|') + ", expected " + error;
            else if (!(now == lastGood))
                problem = texts + ": listing " + now.describe() + ", expected " + lastGood.describe();
            return;
        }
        ++converting;
        const QString from = value[1].date().toString(QStringLiteral("yyyy-MM-dd")) + u' '
            + value[0].time().toString(QStringLiteral("HH:mm:ss"));
        const QString to = value[3].date().toString(QStringLiteral("yyyy-MM-dd")) + u' '
            + value[2].time().toString(QStringLiteral("HH:mm:ss"));
        Listing expected;
        expected.active = true;
        expected.timemin = from.toUtf8();
        expected.timemax = to.toUtf8();
        for (const QStringList& row : db.rows(QStringLiteral("SELECT chanid, starttime FROM program WHERE chanid >= 1 "
                                                             "AND chanid <= 9 AND endtime >= '%1' AND starttime <= "
                                                             "'%2' ORDER BY starttime, chanid")
                                                  .arg(from, to)))
            expected.rows << (row[0] + u' ' + row[1]).toUtf8();
        expected.count = QString::number(expected.rows.size());
        if (!newBoxes.isEmpty())
            problem = texts + ": unexpected boxes " + newBoxes.join(u'|');
        else if (!(now == expected))
            problem = texts + ": listing " + now.describe() + ", expected " + expected.describe();
        lastGood = now;
    };
    for (TComboBox* list : lists)
        connect(list, &QComboBox::editTextChanged, this, check);

    QRandomGenerator random(seed);
    const int strings = 200;
    for (int n = 0; n < strings && problem.isEmpty(); ++n) {
        const int which = random.bounded(4);
        QLineEdit* edit = lists[which]->lineEdit();
        edit->setFocus();
        edit->selectAll();
        TypeText(edit, RandomText(random, which % 2 == 1));
        for (int back = random.bounded(4) == 0 ? random.bounded(1, 4) : 0; back > 0; --back)
            QTest::keyClick(edit, Qt::Key_Backspace);
        // Mostly the user then puts a valid text in, so that the four lists
        // often convert together.
        if (random.bounded(4) != 0) {
            edit->selectAll();
            TypeText(edit, ValidText(random, which % 2 == 1));
        }
    }
    for (TComboBox* list : lists)
        disconnect(list, &QComboBox::editTextChanged, this, nullptr);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    qInfo("%d strings, %d text changes, %d of them converting", strings, changes, converting);
    QVERIFY(converting > 0 && converting < changes);
    QVERIFY(win->isVisible());
}

QTEST_MAIN(TestBadInput)
#include "tst_badinput.moc"
