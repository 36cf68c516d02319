// The real program on the Xvfb display: without a connection file, with a
// server out of reach, and against the test server with a small guide.
#include "support/TestDb.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Xlib, declared here so that its macros stay out of this file.
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace {

// The standard error box is titled with the application's title.
const QString MainTitle = QStringLiteral("TV Guide");
const QString MissingConfigTitle = QStringLiteral("Error");
const QString ErrorBoxTitle = QStringLiteral("Zelvik EPG");

QString PicturePath(const QString& name)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

// A TCP port on 127.0.0.1 where nothing listens: one the system hands out,
// released again.
quint16 ClosedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Gives the window the keyboard focus and presses key there.
bool PressKey(quint64 window, const QString& key)
{
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)})
        && xdotool({QStringLiteral("key"), key});
}

// Waits for the program to end; meanwhile a window titled forbidden must
// never be mapped. Returns false on timeout or when it was.
bool WaitForExit(QProcess& app, const QString& forbidden, int timeoutMs = 20000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (app.state() != QProcess::NotRunning) {
        if (!forbidden.isEmpty() && findWindow(forbidden)) {
            qWarning("a window \"%s\" appeared", qPrintable(forbidden));
            return false;
        }
        if (deadline.hasExpired())
            return false;
        app.waitForFinished(100);
    }
    return true;
}

QString Output(QProcess& app) { return QString::fromLocal8Bit(app.readAll()); }

}  // namespace

class TestStartupE2E : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void missingConfiguration_data();
    void missingConfiguration();
    void serverOutOfReach();
    void normalRun();

private:
    _XDisplay* keepAlive_ = nullptr;
};

// An X server started without -noreset resets itself when its last client
// leaves and drops the connections that arrive meanwhile; the helpers connect
// only briefly, so one connection stays open for the whole run.
void TestStartupE2E::initTestCase()
{
    const QByteArray display = qgetenv("ZELVIK_TEST_DISPLAY");
    if (display.isEmpty())
        return;
    for (int attempt = 0; attempt < 50 && !keepAlive_; ++attempt) {
        keepAlive_ = XOpenDisplay(display.constData());
        if (!keepAlive_)
            QTest::qWait(100);
    }
}

void TestStartupE2E::cleanupTestCase()
{
    if (keepAlive_)
        XCloseDisplay(keepAlive_);
    keepAlive_ = nullptr;
}

void TestStartupE2E::missingConfiguration_data()
{
    QTest::addColumn<QString>("dismiss");  // a key, or "close" for the window manager's close
    QTest::newRow("Return") << QStringLiteral("Return");
    QTest::newRow("Escape") << QStringLiteral("Escape");
    QTest::newRow("closed by the window manager") << QStringLiteral("close");
}

// No connection file: the box comes before any window; however it is
// dismissed, the program ends with status 1 and the main window never shows.
void TestStartupE2E::missingConfiguration()
{
    SKIP_WITHOUT_DISPLAY();
    QFETCH(QString, dismiss);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcess app;
    QVERIFY(startApp(app, home.path()));

    const quint64 box = waitForWindow(MissingConfigTitle, 20000, true);
    QVERIFY2(box, qPrintable(windowTitles().join(QStringLiteral(", ")) + u'\n' + Output(app)));
    QVERIFY(!findWindow(MainTitle));
    if (dismiss == QLatin1String("Return"))
        QVERIFY(screenshot(PicturePath(QStringLiteral("tst_startup_e2e-missing-config.png"))));

    if (dismiss == QLatin1String("close"))
        QVERIFY(closeWindow(box));
    else
        QVERIFY(PressKey(box, dismiss));
    QVERIFY2(WaitForExit(app, MainTitle), qPrintable(Output(app)));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 1);
}

// A host where nothing listens: the connection error shows while the main
// window is created, the main window opens after it, and closing it ends
// with status 0.
void TestStartupE2E::serverOutOfReach()
{
    SKIP_WITHOUT_DISPLAY();
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(writeConnectionFile(home.path(), connectionLines(QStringLiteral("guide"), QStringLiteral("viewer"),
                                                             QStringLiteral("pw"), QStringLiteral("127.0.0.1"))));
    const quint16 port = ClosedPort();
    QProcess app;
    QVERIFY(startApp(app, home.path(), {}, {QStringLiteral("MYSQL_TCP_PORT=%1").arg(port)}));

    const quint64 box = waitForWindow(ErrorBoxTitle, 20000, true);
    QVERIFY2(box, qPrintable(windowTitles().join(QStringLiteral(", ")) + u'\n' + Output(app)));
    QVERIFY(!findWindow(MainTitle));
    QVERIFY(PressKey(box, QStringLiteral("Return")));

    const quint64 main = waitForWindow(MainTitle, 20000, true);
    QVERIFY2(main, qPrintable(windowTitles().join(QStringLiteral(", ")) + u'\n' + Output(app)));
    QVERIFY(waitForWindowGone(ErrorBoxTitle, 5000, true));
    QTest::qWait(300);  // only so that the picture shows the painted window
    QVERIFY(screenshot(PicturePath(QStringLiteral("tst_startup_e2e-out-of-reach.png"))));

    QVERIFY(closeWindow(main));
    QVERIFY2(WaitForExit(app, QString()), qPrintable(Output(app)));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
}

// Against the test server: the main window opens with the listing of
// creation and no error; closing it ends with status 0.
void TestStartupE2E::normalRun()
{
    SKIP_WITHOUT_DISPLAY();
    SKIP_WITHOUT_SERVER();
    TestDb db = TestDb::create(QStringLiteral("e2e"));
    QVERIFY(db.isValid());
    QVERIFY(db.exec(QStringLiteral(
        "INSERT INTO channel (chanid, channum, callsign, name) VALUES (1, '101', 'ONE', 'One'), "
        "(2, '102', 'TWO', 'Two Channel'), (9, '109', 'NIN', 'Nine');"
        "INSERT INTO program (chanid, starttime, endtime, title, subtitle, category, category_type) VALUES "
        "(1, CURDATE(), CURDATE() + INTERVAL 1 DAY, 'All day long', 'The whole day', 'Documentary', 'tvshow'),"
        "(2, NOW() - INTERVAL 30 MINUTE, NOW() + INTERVAL 30 MINUTE, 'Now on two', 'Episode 2 of 6', 'Drama', 'series'),"
        "(9, CURDATE() + INTERVAL 1 DAY, CURDATE() + INTERVAL 25 HOUR, 'At midnight', NULL, 'Film', 'movie'),"
        "(2, CURDATE() + INTERVAL 2 DAY, CURDATE() + INTERVAL 49 HOUR, 'Day after tomorrow', NULL, 'News', NULL)")));
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(writeConnectionFile(home.path(), connectionLines(db.name())));

    const qint64 mark = generalLogMark();
    QProcess app;
    QVERIFY(startApp(app, home.path()));
    const quint64 main = waitForWindow(MainTitle, 20000, true);
    QVERIFY2(main, qPrintable(windowTitles().join(QStringLiteral(", ")) + u'\n' + Output(app)));
    QVERIFY2(!findWindow(ErrorBoxTitle, true), qPrintable(windowTitles().join(QStringLiteral(", "))));

    // The window shows only after creation, so its one listing has run.
    QStringList listings;
    for (const QString& q : queriesSince(mark, db.connectionId()))
        if (q.startsWith(QLatin1String("select program.chanid")))
            listings << q;
    QCOMPARE(listings.size(), 1);
    QVERIFY2(listings.first().contains(QLatin1String("program.chanid >= '1' and program.chanid <= '9'")),
             qPrintable(listings.first()));

    QTest::qWait(300);  // only so that the picture shows the painted window
    QVERIFY(screenshot(PicturePath(QStringLiteral("tst_startup_e2e-normal.png"))));
    QVERIFY(closeWindow(main));
    QVERIFY2(WaitForExit(app, QString()), qPrintable(Output(app)));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    QVERIFY(waitForWindowGone(MainTitle, 5000, true));
}

QTEST_MAIN(TestStartupE2E)
#include "tst_startup_e2e.moc"
