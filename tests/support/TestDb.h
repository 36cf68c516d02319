#pragma once
// Fixtures for tests that look at the program from outside: a scratch
// database on the throwaway MariaDB server (through the client library
// itself, not the program's own classes), the connection file under a
// scratch HOME, the server's statement log, control of the server process,
// and the real binary on the Xvfb display.
//
// scripts/test (or `eval "$(scripts/lib/devserver)"`) provides the server
// and the display through these environment variables:
//   MYSQL_UNIX_PORT, MYSQL_TCP_PORT     the server's socket and TCP port; the
//                                       client library takes them as defaults
//   ZELVIK_TEST_USER, ZELVIK_TEST_PASSWORD      all privileges; the password
//                                       holds '=' and a quote
//   ZELVIK_TEST_NOPASS_USER             all privileges, empty password
//   ZELVIK_TEST_READONLY_USER, ZELVIK_TEST_READONLY_PASSWORD  SELECT only
//   ZELVIK_TEST_GENERAL_LOG             the server's general (statement) log
//   ZELVIK_TEST_SERVER_CTL              scripts/lib/dbctl: stop|start|restart
//   ZELVIK_TEST_DISPLAY                 Xvfb display for end-to-end runs
// root connects over the socket without a password.
//
// Database helpers report a server error as a test failure (QTest::qFail)
// at the caller's line, quoting the server's message and the statement, and
// then return false / an empty result; write QVERIFY(db.exec(...)) to stop
// the test function right there.
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

struct st_mysql;

// True when root can connect over MYSQL_UNIX_PORT.
bool haveServer();
#define SKIP_WITHOUT_SERVER()                                                       \
    do {                                                                            \
        if (!haveServer())                                                          \
            QSKIP("no test server: run through scripts/test, or first "            \
                  "eval \"$(scripts/lib/devserver)\"");                             \
    } while (false)

QString testUser();      // ZELVIK_TEST_USER
QString testPassword();  // ZELVIK_TEST_PASSWORD
// A file of tests/fixtures.
QString fixturePath(const QString& name);

// The pieces of TestDb that fixtures for other servers share (ServerPair.h).
// A root connection over socket: utf8mb4, several statements per query,
// reconnecting by itself; nullptr with message set on failure.
st_mysql* connectRootOver(const QByteArray& socket, QByteArray* message);
// Runs sql as TestDb::exec / rows do: the first result's rows appended to
// rows and the affected rows of the others summed into affected (either may
// be nullptr); a server error is a test failure at file:line.
bool runStatements(st_mysql* mysql, const QByteArray& sql, QList<QStringList>* rows,
                   quint64* affected, const char* file, int line);

// A fresh database holding the tables of tests/fixtures/schema.sql, dropped
// again by the destructor. Connected as root over the socket, utf8mb4; the
// connection reconnects by itself after the server was restarted.
class TestDb {
public:
    // Database "t_<tag>_<pid>_<counter>". On failure the result is not valid.
    static TestDb create(const QString& tag, const char* file = __builtin_FILE(),
                         int line = __builtin_LINE());
    TestDb(TestDb&& other) noexcept;
    TestDb& operator=(TestDb&& other) noexcept;
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;
    ~TestDb();

    bool isValid() const { return mysql_ != nullptr; }
    const QString& name() const { return name_; }

    // Runs one statement or several separated by ';'.
    bool exec(const QString& sql, const char* file = __builtin_FILE(), int line = __builtin_LINE());
    // Runs the statements of a file (no DELIMITER lines).
    bool execFile(const QString& path, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE());
    // All rows of the first result; SQL NULL is a null QString, '' an empty
    // non-null one. Values are decoded as UTF-8.
    QList<QStringList> rows(const QString& sql, const char* file = __builtin_FILE(),
                            int line = __builtin_LINE());
    // First column of the first row; null when NULL or no row.
    QString scalar(const QString& sql, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE());

    // text escaped by mysql_real_escape_string for this connection (UTF-8).
    QByteArray escape(const QString& text) const;
    // 'escaped text', or NULL for a null QString.
    QString quote(const QString& text) const;

    quint64 affectedRows() const { return affected_; }  // of the last exec
    quint64 connectionId() const;  // server thread id, as in the general log

private:
    TestDb() = default;
    bool run(const QByteArray& sql, QList<QStringList>* rows, const char* file, int line);

    st_mysql* mysql_ = nullptr;
    QString name_;
    quint64 affected_ = 0;
};

// --- connection file and HOME ---------------------------------------------

// The lines of a connection file.
QStringList connectionLines(const QString& database, const QString& user = testUser(),
                            const QString& password = testPassword(),
                            const QString& host = QStringLiteral("127.0.0.1"));
// Writes homeDir/.zelvik/mysql.txt: content as it stands, or the lines
// joined with '\n' plus a final '\n' (UTF-8).
bool writeConnectionFile(const QString& homeDir, const QByteArray& content);
bool writeConnectionFile(const QString& homeDir, const QStringList& lines);

// Points HOME at a fresh temporary directory for its lifetime and restores
// the previous HOME (or its absence) afterwards.
class ScopedHome {
public:
    // No connection file.
    ScopedHome();
    // .zelvik/mysql.txt for the database, by default over TCP as the test user.
    explicit ScopedHome(const QString& database, const QString& user = testUser(),
                        const QString& password = testPassword(),
                        const QString& host = QStringLiteral("127.0.0.1"));
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    QString path() const { return dir_.path(); }
    QString configFile() const;  // path()/.zelvik/mysql.txt
    bool write(const QStringList& lines) { return writeConnectionFile(path(), lines); }
    bool write(const QByteArray& content) { return writeConnectionFile(path(), content); }

private:
    QTemporaryDir dir_;
    QByteArray oldHome_;
    bool hadHome_ = false;
};

// --- the server ------------------------------------------------------------

// Runs ZELVIK_TEST_SERVER_CTL with "stop", "start" or "restart" and waits for
// it; the server is down or answering when it returns true.
bool serverCtl(const char* action);

// One entry of the general log.
struct LogEntry {
    quint64 connection = 0;  // server thread id
    QString command;         // "Connect", "Query", "Init DB", "Quit", ...
    QString argument;        // the statement for "Query"
};
// The current end of the general log; pass it to the functions below.
qint64 generalLogMark();
// Entries logged after mark. The server logs a statement when it receives it.
QList<LogEntry> generalLogSince(qint64 mark);
// The same for the general log file of any server (ExtraServers::generalLog).
qint64 logMark(const QString& logFile);
QList<LogEntry> generalLogOf(const QString& logFile, qint64 mark);
// The statements with which the program sets up each new session of its
// connection, before anything else.
bool isSessionSetUp(const QString& statement);
// Statements ("Query" entries) logged after mark, except those of the
// connection exceptConnection (e.g. TestDb::connectionId()) and the set-up
// of new sessions.
QStringList queriesSince(qint64 mark, quint64 exceptConnection = 0);

// --- the real binary on Xvfb -----------------------------------------------

// True when ZELVIK_TEST_DISPLAY names a display that accepts connections.
bool haveDisplay();
#define SKIP_WITHOUT_DISPLAY()                                                      \
    do {                                                                            \
        if (!haveDisplay())                                                         \
            QSKIP("no test display: run through scripts/test, or first "           \
                  "eval \"$(scripts/lib/devserver)\"");                             \
    } while (false)

// Starts ZELVIK_BINARY in process with DISPLAY=ZELVIK_TEST_DISPLAY,
// QT_QPA_PLATFORM=xcb, HOME=home (and XDG_RUNTIME_DIR=home/.runtime when
// unset) and stdout/stderr merged; env entries
// "NAME=value" are added last (e.g. "LC_ALL=de_DE.UTF-8"). The QProcess
// destructor kills the program if it still runs.
bool startApp(QProcess& process, const QString& home, const QStringList& args = {},
              const QStringList& env = {});

// Top-level windows on ZELVIK_TEST_DISPLAY that are mapped, matched by title
// (_NET_WM_NAME, else WM_NAME): exactly, or as a substring unless exact.
quint64 findWindow(const QString& title, bool exact = false);  // 0 when none
quint64 waitForWindow(const QString& title, int timeoutMs = 10000, bool exact = false);
bool waitForWindowGone(const QString& title, int timeoutMs = 10000, bool exact = false);
QStringList windowTitles();  // of all mapped top-level windows, for messages
// Asks the window to close as a window manager does (WM_DELETE_WINDOW), so
// the program sees a close event.
bool closeWindow(quint64 window);
bool closeWindow(const QString& title, bool exact = false);
// Saves a picture of the whole display (ImageMagick's import) to file.
bool screenshot(const QString& file);
// Runs xdotool with args on the test display; its stdout into output.
bool xdotool(const QStringList& args, QByteArray* output = nullptr);
