// The database module: the connection's driver settings and parameter list
// after creation from the connection file, and that creating it contacts no
// server.
#include "database/Sql.h"
#include "platform/ClientDataSet.h"
#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"
#include "support/AppFixture.h"
#include "support/TestDb.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

// Each data-driven slot is paired with a _data method that QtTest calls first to build the rows,
// and the slot then runs once per row with fresh fixtures, because every fixture is a local
// object.
class TestModule : public QObject {
    Q_OBJECT
private slots:
    void parameterList_data();
    void parameterList();
    void driverSettings();
    void creationSendsNothing();
    void unreachableHostFailsAtFirstQuery();
    void missingHost_data();
    void missingHost();
};

namespace {

// Turns the expected text lines into UTF-8 byte arrays so they compare directly with
// Params().Lines(); the order is kept, and an empty input gives an empty list.
QList<QByteArray> Lines(const QStringList& lines)
{
    QList<QByteArray> out;
    for (const QString& l : lines)
        out << l.toUtf8();
    return out;
}

// The four lines that open every parameter list, whatever the connection file holds; parameterList
// expects them first, followed by the lines taken from the file.
const QStringList DesignLines = {QStringLiteral("DriverName=MySQL"), QStringLiteral("BlobSize=-1"),
                                 QStringLiteral("ErrorResourceFile=./DbxMySqlErr.msg"),
                                 QStringLiteral("LocaleCode=0000")};

}  // namespace

void TestModule::parameterList_data()
{
    // The raw contents of the connection file, newlines included, written as they stand.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("expected");  // the lines after the four of the form description

    // The file key DBHostName appears in the list as HostName; likewise DBName becomes Database,
    // DBUserName becomes User_Name and DBPassword becomes Password, as the next row shows.
    QTest::newRow("only the host") << QByteArray("DBHostName=db.example\n")
                                   << QStringList{QStringLiteral("HostName=db.example")};
    QTest::newRow("all four")
        << QByteArray("DBHostName=db.example\nDBName=guide\nDBUserName=viewer\nDBPassword=secret\n")
        << QStringList{QStringLiteral("HostName=db.example"), QStringLiteral("Database=guide"),
                       QStringLiteral("User_Name=viewer"), QStringLiteral("Password=secret")};
    // Keys in another order in the file; the list keeps the order of the names.
    QTest::newRow("keys in file order reversed")
        << QByteArray("DBPassword=secret\nDBUserName=viewer\nDBName=guide\nDBHostName=db.example\n")
        << QStringList{QStringLiteral("HostName=db.example"), QStringLiteral("Database=guide"),
                       QStringLiteral("User_Name=viewer"), QStringLiteral("Password=secret")};
    // An empty value drops its line entirely rather than giving "Database=", and the lines after
    // it still follow in the usual order.
    QTest::newRow("empty database name between the others")
        << QByteArray("DBHostName=db.example\nDBName=\nDBUserName=viewer\nDBPassword=secret\n")
        << QStringList{QStringLiteral("HostName=db.example"), QStringLiteral("User_Name=viewer"),
                       QStringLiteral("Password=secret")};
    QTest::newRow("empty user, password only")
        << QByteArray("DBHostName=db.example\nDBUserName=\nDBPassword=secret\n")
        << QStringList{QStringLiteral("HostName=db.example"), QStringLiteral("Password=secret")};
    // Only the first '=' separates key from value, so "DBPassword=a=b==c=" yields the value
    // "a=b==c=" unchanged.
    QTest::newRow("password holding '='")
        << QByteArray("DBHostName=db.example\nDBUserName=viewer\nDBPassword=a=b==c=\n")
        << QStringList{QStringLiteral("HostName=db.example"), QStringLiteral("User_Name=viewer"),
                       QStringLiteral("Password=a=b==c=")};
    // Values are not trimmed: three blanks stay three blanks, and they count as a host being
    // present.
    QTest::newRow("host of blanks is kept") << QByteArray("DBHostName=   \n")
                                            << QStringList{QStringLiteral("HostName=   ")};
    // Each key takes its last value in the file: HostName ends as "second", and DBName ends empty,
    // so no Database line appears.
    QTest::newRow("later line overrides") << QByteArray("DBHostName=first\nDBName=x\nDBName=\nDBHostName=second\n")
                                          << QStringList{QStringLiteral("HostName=second")};
}

void TestModule::parameterList()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, expected);
    // The file has to be written before ModuleScope is created, since the parameters checked below
    // come from it; BoxRecorder is set up before the module so that any box shown during creation
    // is caught.
    ScopedHome home;
    QVERIFY(home.write(file));
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    // For "only the host" the expected list is the four fixed lines followed by
    // HostName=db.example, five in all.
    QCOMPARE(SQLModule->Conn->Params().Lines(), Lines(DesignLines + expected));
    // With a host present, creation shows no box, and the connection stays closed.
    QVERIFY(boxes.boxes().isEmpty());
    QVERIFY(!SQLModule->Conn->Connected());
}

void TestModule::driverSettings()
{
    ScopedHome home;
    QVERIFY(home.write(QByteArray("DBHostName=db.example\n")));
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    // Beyond the object name, the connection's Qt parent is checked to be the module, so Qt
    // ownership deletes it together with the module.
    QCOMPARE(SQLModule->objectName(), QStringLiteral("SQLModule"));
    // Held by reference into the connection, so it is read only while the module is alive.
    const TSQLConnection::DriverSettings& s = SQLModule->Conn->Settings();
    QCOMPARE(s.ConnectionName, QStringLiteral("MySQLConnection"));
    QCOMPARE(s.DriverName, QStringLiteral("MySQL"));
    QCOMPARE(s.LibraryName, QStringLiteral("libsqlmy.so"));
    QCOMPARE(s.GetDriverFunc, QStringLiteral("getSQLDriverMYSQL"));
    QCOMPARE(s.VendorLib, QStringLiteral("libmysqlclient.so"));
    QCOMPARE(s.LoginPrompt, false);
    QCOMPARE(SQLModule->Conn->parent(), SQLModule);

    // The search dataset is wired to the module's own connection but starts closed, with no
    // command text and no parameters.
    TSQLClientDataSet* search = SQLModule->SearchDataSet;
    QVERIFY(search);
    QCOMPARE(search->Connection(), SQLModule->Conn);
    QVERIFY(!search->Active());
    QVERIFY(search->CommandText().isEmpty());
    QCOMPARE(search->ParamCount(), 0);
}

// Against the test server itself: the module configures the connection
// without opening it, so the server sees no connection attempt.
void TestModule::creationSendsNothing()
{
    // This slot needs the live server; the slots before it run without one.
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("module"));
    QVERIFY(db.isValid());
    // With a database name, ScopedHome writes a connection file that points at that scratch
    // database.
    ScopedHome home(db.name());
    // Marks the current end of the server's general log so that only later entries are examined.
    const qint64 mark = generalLogMark();
    BoxRecorder boxes;
    {
        ModuleScope module;
        QVERIFY(SQLModule);
        QVERIFY(!SQLModule->Conn->Connected());
        QCOMPARE(SQLModule->Conn->StatementCount(), quint64(0));
        // The password from the file reaches the parameter list; Value returns bytes, hence the
        // toUtf8 on the expected side.
        QCOMPARE(SQLModule->Conn->Params().Value("Password"), testPassword().toUtf8());
    }
    // Freeing a module whose connection never opened sends nothing either.
    QVERIFY(db.exec(QStringLiteral("DO 1")));  // an entry after the module's time, so the log is flushed
    // Every entry after the mark must come from the fixture's own connection; any other connection
    // id, such as a Connect from the module, fails and reports the command, connection and
    // argument.
    for (const LogEntry& e : generalLogSince(mark))
        QVERIFY2(e.connection == db.connectionId(),
                 qPrintable(QStringLiteral("unexpected %1 from connection %2: %3").arg(e.command).arg(e.connection).arg(e.argument)));
    QVERIFY(boxes.boxes().isEmpty());
}

void TestModule::unreachableHostFailsAtFirstQuery()
{
    // Nothing listens on 127.0.0.2 (the test server binds 127.0.0.1): the
    // connection is refused at once.
    ScopedHome home(QStringLiteral("guide"), QStringLiteral("viewer"), QStringLiteral("pw"),
                    QStringLiteral("127.0.0.2"));
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    QVERIFY(boxes.boxes().isEmpty());
    QVERIFY(!SQLModule->Conn->Connected());
    QCOMPARE(SQLModule->Conn->StatementCount(), quint64(0));

    // A separate dataset on the module's connection; opening it is the first step that needs the
    // server, so the refusal shows up here and not at module creation.
    TSQLClientDataSet ds;
    ds.SetConnection(SQLModule->Conn);
    ds.SetCommandText(QStringLiteral("channel"));
    bool raised = false;
    try {
        ds.Open();
    } catch (const EDatabaseError& e) {
        raised = true;
        // The error text must contain the host that was tried.
        QVERIFY2(e.Message().contains(QStringLiteral("127.0.0.2")), qPrintable(e.Message()));
    }
    // Without this flag the slot would pass even if Open threw nothing, since the checks sit only
    // inside the catch.
    QVERIFY(raised);
    // A failed attempt leaves the connection closed.
    QVERIFY(!SQLModule->Conn->Connected());
}

void TestModule::missingHost_data()
{
    // Rows with an empty value write no connection file at all.
    QTest::addColumn<QByteArray>("file");  // empty: no connection file
    QTest::addColumn<bool>("withHome");
    QTest::newRow("no connection file") << QByteArray() << true;
    QTest::newRow("HOME not set") << QByteArray() << false;
    // Keys are matched with their case, so a lowercase dbhostname counts as a missing host.
    QTest::newRow("host key missing") << QByteArray("DBName=guide\nDBUserName=viewer\nDBPassword=pw\n") << true;
    QTest::newRow("host value empty") << QByteArray("DBHostName=\nDBName=guide\n") << true;
    // The last line wins, so the host ends up empty.
    QTest::newRow("a later line empties it") << QByteArray("DBHostName=db.example\nDBHostName=\n") << true;
    QTest::newRow("host key in other case") << QByteArray("dbhostname=db.example\n") << true;
}

// Without a host the module shows its box and ends the process with status 1
// before anything else runs: this test runs in a child copy of itself.
void TestModule::missingHost()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, withHome);
    // A fresh temporary directory serves as the child's HOME and is removed when the slot ends.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    if (!file.isEmpty())
        QVERIFY(writeConnectionFile(home.path(), file));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This variable makes main take the RunChild branch in the child instead of running the tests
    // again.
    env.insert(QStringLiteral("ZELVIK_MODULE_CHILD"), QStringLiteral("1"));
    // The offscreen platform lets the child create a QApplication without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Without HOME the child has nowhere to find the file; this row expects the same box as a
    // missing file.
    if (withHome)
        env.insert(QStringLiteral("HOME"), home.path());
    else
        env.remove(QStringLiteral("HOME"));
    QProcess child;
    child.setProcessEnvironment(env);
    // Starts this same executable with no arguments.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(30000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // Exit code 1 shows that the process ended before RunChild could return 0; the child's stdout
    // serves as the failure message.
    QVERIFY2(child.exitCode() == 1, qPrintable(out));
    // An exact match: the presenter's two lines and nothing after them, so a "module created" line
    // would fail the row.
    QCOMPARE(out, QStringLiteral("box icon=critical title=[Error] buttons=abort default=abort\n"
                                 "[mysql.txt cound not be found and read. Please create a valid config file. "
                                 "See the Zelvik docs for more info.]\n"));
}

// In the child: create the module as the program's entry does, with the box
// written to stdout instead of shown.
static int RunChild(int argc, char** argv)
{
    // A full QApplication, as in the program, because creating the module may show a box.
    QApplication app(argc, argv);
    // The presenter prints the box instead of showing it; icon and buttons are reduced to
    // critical/abort or "other", which the parent compares exactly.
    TApplication::SetPresenter([](const BoxRequest& box) {
        std::printf("box icon=%s title=[%s] buttons=%s default=%s\n[%s]\n",
                    box.icon == QMessageBox::Critical ? "critical" : "other", box.title.toUtf8().constData(),
                    box.buttons == QMessageBox::Abort ? "abort" : "other",
                    box.defaultButton == QMessageBox::Abort ? "abort" : "other", box.text.toUtf8().constData());
        // Flushed at once so the text reaches the parent's pipe even if the process ends right
        // after the box.
        std::fflush(stdout);
    });
    // Creates SQLModule the way the program's entry does.
    TApplication::CreateForm(SQLModule);
    // Reached only if creation returns normally.
    std::printf("module created\n");
    return 0;
}

int main(int argc, char** argv)
{
    // The child branch is chosen before any QApplication exists, so each process creates exactly
    // one.
    if (qEnvironmentVariableIsSet("ZELVIK_MODULE_CHILD"))
        return RunChild(argc, argv);
    QApplication app(argc, argv);
    TestModule test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_module.moc"
