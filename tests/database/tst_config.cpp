// Reading the connection file: line kinds, pieces of long lines, places and HOME.
#include "database/Config.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

// Registers settings_t with Qt's meta-type system so that the _data tables can carry it as a
// column and QFETCH can take it back out; without it the expected-settings columns would not
// compile.
Q_DECLARE_METATYPE(settings_t)

namespace {

// A byte string literal with its embedded zero bytes kept.
template <std::size_t N>
QByteArray Bytes(const char (&text)[N])
{
    // N counts the literal's terminating zero, so N - 1 keeps every byte up to it, embedded zeros
    // included: Bytes("A=1\0junk") is 8 bytes long, while the plain char* constructor would stop
    // after "A=1".
    return QByteArray(text, static_cast<qsizetype>(N - 1));
}

// Run builds an expected string and RunBytes the matching file content; rows pair them with the
// same counts, so that RunBytes('v', 997) in a file is compared against Run('v', 997) in the
// expected settings.
std::string Run(char c, std::size_t n) { return std::string(n, c); }
QByteArray RunBytes(char c, int n) { return QByteArray(n, c); }

// Readable form of a byte string for failure messages: control and high bytes
// as \xNN, runs of one byte longer than eight as c{count}.
QByteArray Escape(const std::string& text)
{
    QByteArray out;
    // Each turn measures the run [i, end) of bytes equal to text[i] before deciding how to write
    // it.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && text[end] == text[i])
            ++end;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from space to '~' are written as they are, except '\\', '[' and ']'. Render uses
        // brackets as delimiters, so a key holding ']' cannot pass for a boundary. Byte 0 becomes
        // \x00 because rightJustified pads the "0" from number(0, 16).
        const QByteArray one = (c >= 0x20 && c < 0x7f && c != '\\' && c != '[' && c != ']')
            ? QByteArray(1, char(c))
            : "\\x" + QByteArray::number(c, 16).rightJustified(2, '0');
        // Twelve 'v' bytes become v{12}, but eight or fewer are written one by one. On that branch
        // i moves by one, so the rest of the run is measured again on the next turn.
        if (end - i > 8) {
            out += one + '{' + QByteArray::number(qulonglong(end - i)) + '}';
            i = end;
        } else {
            out += one;
            ++i;
        }
    }
    return out;
}

// Rendering both sides to text lets QCOMPARE print a readable difference, with long runs
// shortened. One [key]=[value] line is written per entry, in the container's iteration order.
QByteArray Render(const settings_t& settings)
{
    QByteArray out;
    for (const auto& [key, value] : settings)
        out += '[' + Escape(key) + "]=[" + Escape(value) + "]\n";
    return out;
}

bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    // Succeeds only when the file opens (WriteOnly truncates any old content) and every byte is
    // written. Otherwise a test would compare against content that is not on disk.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Place markers for the table of places: every other entry is a file's content.
const QByteArray NoFile = "<no file>";
// A place equal to Directory gets a directory created at the file's own path, so it exists but is
// no file. NoFile leaves the path absent. Neither marker has the Name=value form of the real
// contents.
const QByteArray Directory = "<directory>";

}  // namespace

// QtTest runs the slots in declaration order. initTestCase records HOME once, and cleanup restores
// it after every test function, so a test that changes HOME does not leak into the next.
class TestConfig : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void keysOrderByUnsignedBytes();
    void settingValue();
    // Each _data slot fills a table, and QtTest runs the test slot of the same name once per row.
    void readFile_data();
    void readFile();
    void readFileOnlyAddsAndReplaces();
    void readPlaces_data();
    void readPlaces();
    void unreadableFileSkipped();
    void placesFromHome_data();
    void placesFromHome();
    void readConfigUsesHome();

private:
    // Needed because qgetenv gives an empty value both for an unset HOME and for an empty one;
    // cleanup must restore the right one of the two.
    bool homeWasSet_ = false;
    QByteArray home_;
};

void TestConfig::initTestCase()
{
    homeWasSet_ = qEnvironmentVariableIsSet("HOME");
    home_ = qgetenv("HOME");
}

void TestConfig::cleanup()
{
    // Puts HOME back exactly as initTestCase found it: the saved value when it was set, otherwise
    // unset.
    if (homeWasSet_)
        qputenv("HOME", home_);
    else
        qunsetenv("HOME");
}

void TestConfig::keysOrderByUnsignedBytes()
{
    // Keys picked to pin the order: the empty key first, 'B' (0x42) before 'a' (0x61), and a
    // prefix before its extension. 0x7f and 0xff come last, whereas a signed byte comparison would
    // put 0xff right after the empty key.
    const settings_t settings = {{"\xff", "1"}, {"ab", "2"}, {"a", "3"}, {"B", "4"}, {"", "5"}, {"\x7f", "6"}};
    std::vector<std::string> keys;
    for (const auto& entry : settings)
        keys.push_back(entry.first);
    const std::vector<std::string> expected = {"", "B", "a", "ab", "\x7f", "\xff"};
    QVERIFY(keys == expected);
}

void TestConfig::settingValue()
{
    const settings_t settings = {{"DBHostName", "db.local"}, {"DBName", ""}};
    QCOMPARE(QByteArray::fromStdString(SettingValue(settings, "DBHostName")), QByteArray("db.local"));
    // An empty value and an absent key both read as empty, and the lookup is case-sensitive.
    QCOMPARE(QByteArray::fromStdString(SettingValue(settings, "DBName")), QByteArray());
    QCOMPARE(QByteArray::fromStdString(SettingValue(settings, "DBUserName")), QByteArray());
    QCOMPARE(QByteArray::fromStdString(SettingValue(settings, "dbhostname")), QByteArray());
    QCOMPARE(int(settings.size()), 2);  // a lookup adds nothing
}

void TestConfig::readFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<settings_t>("expected");

    QTest::newRow("typical file")
        << Bytes("# back-end connection\nDBHostName=db.local\nDBUserName=mythtv\nDBPassword=secret\nDBName=zelvik\n")
        << settings_t{{"DBHostName", "db.local"}, {"DBUserName", "mythtv"}, {"DBPassword", "secret"}, {"DBName", "zelvik"}};
    QTest::newRow("empty file") << QByteArray() << settings_t{};

    // Line kinds, tested in order: comment, empty, no '=', entry.
    QTest::newRow("comment holding '='") << Bytes("#DBHostName=db\n") << settings_t{};
    // Only a '#' as the very first byte makes a comment; after a blank it is part of the key.
    QTest::newRow("blank before '#' makes a key")
        << Bytes(" #DBHostName=db\n") << settings_t{{" #DBHostName", "db"}};
    QTest::newRow("'#' later belongs to key and value")
        << Bytes("Key#1=va#lue\nDBPassword=#x\n") << settings_t{{"Key#1", "va#lue"}, {"DBPassword", "#x"}};
    QTest::newRow("empty lines and lines without '='")
        << Bytes("\n\nDBHostName db\n  \n\t\n") << settings_t{};

    // Nothing is trimmed.
    QTest::newRow("blank before '='") << Bytes("DBHostName =db\n") << settings_t{{"DBHostName ", "db"}};
    QTest::newRow("blank after '=' and at the end")
        << Bytes("DBHostName= db \n") << settings_t{{"DBHostName", " db "}};
    QTest::newRow("tabs kept") << Bytes("\tK\t=\tv\t\n") << settings_t{{"\tK\t", "\tv\t"}};
    QTest::newRow("CR kept as last byte") << Bytes("DBHostName=db\r\n") << settings_t{{"DBHostName", "db\r"}};
    QTest::newRow("line of only CR") << Bytes("\r\n\r") << settings_t{};
    QTest::newRow("CR before '='") << Bytes("K\r=v\n") << settings_t{{"K\r", "v"}};
    QTest::newRow("high bytes unchanged")
        << Bytes("Schl\xfcssel=\xc3\xa9t\xe9\xff\n") << settings_t{{"Schl\xfcssel", "\xc3\xa9t\xe9\xff"}};

    // End of file.
    QTest::newRow("last line without newline")
        << Bytes("A=1\nDBPassword=last") << settings_t{{"A", "1"}, {"DBPassword", "last"}};
    QTest::newRow("last line only '='") << Bytes("A=1\n=") << settings_t{{"A", "1"}, {"", ""}};

    // A zero byte ends the text of its piece.
    QTest::newRow("zero byte in value")
        << Bytes("A=1\0junk=2\nB=3\n") << settings_t{{"A", "1"}, {"B", "3"}};
    // The zero byte ends the piece's text at "AB", which has no '=', so the line is dropped.
    QTest::newRow("zero byte before '='") << Bytes("AB\0=1\nC=2\n") << settings_t{{"C", "2"}};
    QTest::newRow("piece starting with zero byte") << Bytes("\0X=1\nB=2\n") << settings_t{{"B", "2"}};
    // The text of the first line ends at "v", and "#=x" is still read as a line of its own, which
    // is a comment.
    QTest::newRow("zero byte before newline: next line its own")
        << Bytes("K=v\0\n#=x\n") << settings_t{{"K", "v"}};

    // '=' and empty parts.
    QTest::newRow("further '=' in value") << Bytes("DBPassword=a=b==c=\n") << settings_t{{"DBPassword", "a=b==c="}};
    QTest::newRow("line starting with '='") << Bytes("=value\n") << settings_t{{"", "value"}};
    QTest::newRow("only '='") << Bytes("=\n") << settings_t{{"", ""}};
    QTest::newRow("empty value") << Bytes("DBName=\n") << settings_t{{"DBName", ""}};

    // Keys.
    QTest::newRow("letter case significant")
        << Bytes("dbhostname=a\nDBHostName=b\nDBHOSTNAME=c\n")
        << settings_t{{"dbhostname", "a"}, {"DBHostName", "b"}, {"DBHOSTNAME", "c"}};
    QTest::newRow("key set twice, later wins")
        << Bytes("DBHostName=first\nDBName=n\nDBHostName=second\n")
        << settings_t{{"DBHostName", "second"}, {"DBName", "n"}};
    QTest::newRow("later empty value wins") << Bytes("K=v\nK=\n") << settings_t{{"K", ""}};
    QTest::newRow("comment does not unset") << Bytes("K=v\n#K=\n") << settings_t{{"K", "v"}};

    // Pieces of 999 bytes: sizes are the bytes before the newline.
    QTest::newRow("998 bytes: one piece")
        << "K=" + RunBytes('v', 996) + "\nN=1\n" << settings_t{{"K", Run('v', 996)}, {"N", "1"}};
    // "K=" plus 997 bytes fills one piece exactly. The newline left over forms an empty piece,
    // which sets nothing.
    QTest::newRow("999 bytes: read whole, newline an empty piece")
        << "K=" + RunBytes('v', 997) + "\nN=1\n" << settings_t{{"K", Run('v', 997)}, {"N", "1"}};
    QTest::newRow("999-byte key, empty value")
        << RunBytes('k', 998) + "=\n" << settings_t{{Run('k', 998), ""}};
    QTest::newRow("999 bytes at end of file")
        << "K=" + RunBytes('v', 997) << settings_t{{"K", Run('v', 997)}};
    // The first piece takes "K=" and 997 'v'. The remaining "v" has no '=', so it is ignored.
    QTest::newRow("1000 bytes: value cut, tail without '=' ignored")
        << "K=" + RunBytes('v', 998) + "\nN=1\n" << settings_t{{"K", Run('v', 997)}, {"N", "1"}};
    QTest::newRow("1001 bytes: tail '=w' sets the empty key")
        << "K=" + RunBytes('v', 997) + "=w\n" << settings_t{{"K", Run('v', 997)}, {"", "w"}};
    // The first piece holds 999 'k' bytes and no '=', so it is dropped. The tail "=v" then sets
    // the empty key to "v".
    QTest::newRow("'=' as the 1000th byte ends the first piece's key")
        << RunBytes('k', 999) + "=v\n" << settings_t{{"", "v"}};
    // Pieces of 999, 999 and 502 bytes. The second begins a new key, "xT", and the third begins
    // with '#', so it is a comment.
    QTest::newRow("2500 bytes: second piece a key of its own, third a comment")
        << "K=" + RunBytes('a', 997) + "xT=" + RunBytes('b', 996) + "#U=" + RunBytes('c', 499) + "\n"
        << settings_t{{"K", Run('a', 997)}, {"xT", Run('b', 996)}};
    // The second piece is 999 'b' bytes with no '=', so it is ignored. The third, "U=" plus 500
    // 'c', is an entry.
    QTest::newRow("2500 bytes: third piece an entry")
        << "K=" + RunBytes('a', 997) + RunBytes('b', 999) + "U=" + RunBytes('c', 500) + "\nN=1\n"
        << settings_t{{"K", Run('a', 997)}, {"U", Run('c', 500)}, {"N", "1"}};
}

void TestConfig::readFile()
{
    QFETCH(QByteArray, content);
    QFETCH(settings_t, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("mysql.txt");
    QVERIFY(WriteFile(path, content));

    settings_t settings;
    // QFile::encodeName turns the path into the local 8-bit form that the char* interface expects.
    ReadConfigFile(QFile::encodeName(path).constData(), settings);
    QCOMPARE(Render(settings), Render(expected));
}

void TestConfig::readFileOnlyAddsAndReplaces()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("mysql.txt");
    QVERIFY(WriteFile(path, "DBHostName=new\nDBName=\n"));

    // Keys absent from the file survive the read. DBName's old value is replaced by the file's
    // empty value, not kept.
    settings_t settings = {{"DBHostName", "old"}, {"DBName", "keep?"}, {"Other", "kept"}};
    ReadConfigFile(QFile::encodeName(path).constData(), settings);
    QCOMPARE(Render(settings), Render({{"DBHostName", "new"}, {"DBName", ""}, {"Other", "kept"}}));

    // A missing file must leave the settings exactly as they were.
    ReadConfigFile(QFile::encodeName(dir.filePath("missing.txt")).constData(), settings);
    QCOMPARE(Render(settings), Render({{"DBHostName", "new"}, {"DBName", ""}, {"Other", "kept"}}));
}

void TestConfig::readPlaces_data()
{
    QTest::addColumn<QList<QByteArray>>("places");
    QTest::addColumn<settings_t>("expected");

    QTest::newRow("later place wins, earlier keys survive")
        << QList<QByteArray>{"DBHostName=a\nDBName=n1\nDBUserName=u1\n", "DBHostName=b\nDBName=n2\n",
                             "DBHostName=c\n", "DBPassword=p4\n"}
        << settings_t{{"DBHostName", "c"}, {"DBName", "n2"}, {"DBUserName", "u1"}, {"DBPassword", "p4"}};
    QTest::newRow("empty value in the last place wins")
        << QList<QByteArray>{NoFile, NoFile, "DBHostName=etc-host\n", "DBHostName=\n"}
        << settings_t{{"DBHostName", ""}};
    QTest::newRow("missing places skipped")
        << QList<QByteArray>{NoFile, "DBHostName=b\n", NoFile, NoFile} << settings_t{{"DBHostName", "b"}};
    QTest::newRow("directory as place skipped")
        << QList<QByteArray>{"DBHostName=a\n", Directory, Directory, NoFile} << settings_t{{"DBHostName", "a"}};
    QTest::newRow("nothing readable") << QList<QByteArray>{NoFile, Directory, NoFile, NoFile} << settings_t{};
    QTest::newRow("empty files change nothing")
        << QList<QByteArray>{"DBHostName=a\n", "", "# only a comment\n", "\n"} << settings_t{{"DBHostName", "a"}};
}

void TestConfig::readPlaces()
{
    QFETCH(QList<QByteArray>, places);
    QFETCH(settings_t, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    std::vector<std::string> paths;
    for (int i = 0; i < places.size(); ++i) {
        // Each place gets its own numbered directory, so the paths stay distinct. A path is passed
        // to ReadConfigFiles even when nothing was created there, so absent places are part of the
        // list as well.
        const QString path = dir.filePath(QString("place%1/mysql.txt").arg(i));
        if (places[i] == Directory) {
            QVERIFY(QDir().mkpath(path));
        } else if (places[i] != NoFile) {
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
            QVERIFY(WriteFile(path, places[i]));
        }
        paths.push_back(QFile::encodeName(path).toStdString());
    }

    settings_t settings;
    ReadConfigFiles(paths, settings);
    QCOMPARE(Render(settings), Render(expected));
}

void TestConfig::unreadableFileSkipped()
{
    // Permission bits do not stop root from reading, so the locked file would be read and the test
    // would fail.
    if (geteuid() == 0)
        QSKIP("file permissions do not stop root");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString locked = dir.filePath("locked.txt");
    const QString open = dir.filePath("open.txt");
    QVERIFY(WriteFile(locked, "DBHostName=locked\nDBName=locked\n"));
    QVERIFY(WriteFile(open, "DBName=open\n"));
    // Only owner-write is left, so the owner can no longer read the file.
    QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));

    settings_t settings;
    // The locked file comes second, so reading it would have replaced DBName. DBName=open and the
    // absence of DBHostName show that it was skipped.
    ReadConfigFiles({QFile::encodeName(open).toStdString(), QFile::encodeName(locked).toStdString()}, settings);
    QCOMPARE(Render(settings), Render({{"DBName", "open"}}));
}

void TestConfig::placesFromHome_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("home");
    QTest::addColumn<QString>("fourth");  // empty: no fourth place

    QTest::newRow("HOME unset") << false << QByteArray() << QString();
    // HOME is joined to "/.zelvik/mysql.txt" unchanged: an empty HOME gives an absolute path, a
    // trailing '/' gives a double slash, and a relative HOME stays relative.
    QTest::newRow("HOME empty") << true << QByteArray("") << QString("/.zelvik/mysql.txt");
    QTest::newRow("HOME plain") << true << QByteArray("/home/anna") << QString("/home/anna/.zelvik/mysql.txt");
    QTest::newRow("HOME ending in '/'") << true << QByteArray("/home/anna/") << QString("/home/anna//.zelvik/mysql.txt");
    QTest::newRow("HOME relative with blank") << true << QByteArray("my home") << QString("my home/.zelvik/mysql.txt");
}

void TestConfig::placesFromHome()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, home);
    QFETCH(QString, fourth);

    if (set)
        QVERIFY(qputenv("HOME", home));
    else
        QVERIFY(qunsetenv("HOME"));

    std::vector<std::string> expected = {
        "/usr/local/share/zelvik/mysql.txt",
        "/usr/share/zelvik/mysql.txt",
        "/etc/zelvik/mysql.txt",
    };
    // The user's place is expected last, and only when HOME is set, even if it is set to empty.
    if (set)
        expected.push_back(fourth.toStdString());

    const std::vector<std::string> places = ConfigPlaces();
    QCOMPARE(int(places.size()), int(expected.size()));
    for (std::size_t i = 0; i < places.size(); ++i)
        QCOMPARE(QByteArray::fromStdString(places[i]), QByteArray::fromStdString(expected[i]));
}

void TestConfig::readConfigUsesHome()
{
    // Only the user's own place is under the test's control; the machine's
    // places are read as they are and must not set this key.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(".zelvik"));
    QVERIFY(WriteFile(dir.filePath(".zelvik/mysql.txt"), "ZelvikTestKey=from home\n"));

    // The trailing '/' makes the user's path contain "//", which still names the same file.
    QVERIFY(qputenv("HOME", QFile::encodeName(dir.path() + '/')));
    settings_t settings = {{"Preset", "kept"}};
    ReadConfig(settings);
    QCOMPARE(QByteArray::fromStdString(SettingValue(settings, "ZelvikTestKey")), QByteArray("from home"));
    QCOMPARE(QByteArray::fromStdString(SettingValue(settings, "Preset")), QByteArray("kept"));

    QVERIFY(qunsetenv("HOME"));
    settings_t without;
    ReadConfig(without);
    // With HOME unset the key is gone, which shows that the earlier value came from HOME's place.
    QCOMPARE(QByteArray::fromStdString(SettingValue(without, "ZelvikTestKey")), QByteArray());
}

// No application object is created; none of these tests needs one. The .moc include is required
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_APPLESS_MAIN(TestConfig)
#include "tst_config.moc"
