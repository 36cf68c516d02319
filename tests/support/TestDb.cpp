/*
 * Supports the tests with a throwaway database on the run's server, a temporary HOME holding the
 * connection file, readers of the server's general log and control of the real binary on the X
 * display named by ZELVIK_TEST_DISPLAY. TestDb::create connects as root over the socket in
 * MYSQL_UNIX_PORT and makes a uniquely named utf8mb4 database loaded from the schema fixture;
 * every exec, rows or scalar then goes through runStatements on that one connection, and the
 * destructor drops the database. Log helpers take a byte offset with logMark before an action and
 * parse only what the server wrote after it. Window lookups open a fresh Xlib connection per call
 * and poll by title.
 */
#include "TestDb.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <mysql.h>
#include <unistd.h>

// Xlib comes last: its macros (None, Bool, Status, ...) must not meet Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

QString envString(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

void fail(const QByteArray& message, const char* file, int line)
{
    // QTest::qFail records the failure at the given file and line, so the report points at the
    // test's line and not at this helper.
    QTest::qFail(message.constData(), file, line);
}

QByteArray serverError(MYSQL* mysql, const QByteArray& sql)
{
    // Long statements, such as a whole schema file run by execFile, are cut to their first 600
    // bytes so the failure message stays readable.
    QByteArray shown = sql.size() > 600 ? sql.left(600) + "..." : sql;
    return QByteArray("server error ") + QByteArray::number(mysql_errno(mysql)) + " ("
        + mysql_sqlstate(mysql) + "): " + mysql_error(mysql) + "\n   Statement: " + shown;
}

// Connects as root over MYSQL_UNIX_PORT; nullptr with message set on failure.
MYSQL* connectRoot(QByteArray* message)
{
    const QByteArray socket = qgetenv("MYSQL_UNIX_PORT");
    if (socket.isEmpty()) {
        *message = "MYSQL_UNIX_PORT is not set: run the tests through scripts/test";
        return nullptr;
    }
    return connectRootOver(socket, message);
}

QString sanitizedTag(const QString& tag)
{
    QString out;
    // The tag is lowercased first, then every character outside a-z and 0-9 becomes '_', and the
    // result is cut to 24 characters; e.g. "My Test!" gives "my_test_".
    for (QChar c : tag.toLower()) {
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        out += plain ? c : u'_';
    }
    return out.left(24);
}

}  // namespace

// --- TestDb ----------------------------------------------------------------

st_mysql* connectRootOver(const QByteArray& socket, QByteArray* message)
{
    MYSQL* mysql = mysql_init(nullptr);
    // The 5-second connect timeout makes an absent or hung server fail quickly;
    // CLIENT_MULTI_STATEMENTS lets one query carry several ';'-separated statements, which
    // execFile relies on.
    const my_bool reconnect = 1;
    mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned int timeout = 5;
    mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // With host "localhost" the client library uses the given Unix socket rather than TCP; root
    // logs in with an empty password.
    if (!mysql_real_connect(mysql, "localhost", "root", "", nullptr, 0, socket.constData(),
                            CLIENT_MULTI_STATEMENTS)) {
        *message = QByteArray("cannot connect as root over ") + socket + ": " + mysql_error(mysql);
        mysql_close(mysql);
        return nullptr;
    }
    return mysql;
}

// Sends sql as one query and walks each result it produces: rows are copied only when the first
// statement returns a result set, each cell as UTF-8 text (SQL NULL as a null QString, an empty
// value as an empty non-null one), and affected counts of statements without a result set are
// summed. A failing statement is reported and ends the walk; statements before it have already
// taken effect.
bool runStatements(st_mysql* mysql, const QByteArray& sql, QList<QStringList>* rows,
                   quint64* affected, const char* file, int line)
{
    if (affected)
        *affected = 0;
    if (mysql_real_query(mysql, sql.constData(), sql.size()) != 0) {
        fail(serverError(mysql, sql), file, line);
        return false;
    }
    bool first = true;
    for (;;) {
        MYSQL_RES* result = mysql_store_result(mysql);
        if (result) {
            if (first && rows) {
                const unsigned int columns = mysql_num_fields(result);
                while (MYSQL_ROW row = mysql_fetch_row(result)) {
                    const unsigned long* lengths = mysql_fetch_lengths(result);
                    QStringList values;
                    for (unsigned int i = 0; i < columns; ++i) {
                        if (!row[i])
                            values << QString();
                        else if (lengths[i] == 0)
                            values << QStringLiteral("");
                        else
                            values << QString::fromUtf8(row[i], qsizetype(lengths[i]));
                    }
                    *rows << values;
                }
            }
            mysql_free_result(result);
        } else if (mysql_field_count(mysql) != 0) {
            fail(serverError(mysql, sql), file, line);
            return false;
        } else if (affected) {
            *affected += mysql_affected_rows(mysql);
        }
        first = false;
        // mysql_next_result gives 0 when another result follows, -1 when none is left and a
        // positive value when the next statement failed.
        const int next = mysql_next_result(mysql);
        if (next > 0) {
            fail(serverError(mysql, sql), file, line);
            return false;
        }
        if (next < 0)
            return true;
    }
}

// Lets a test check for a server without reporting a failure: it only connects as root and closes
// again.
bool haveServer()
{
    QByteArray message;
    MYSQL* mysql = connectRoot(&message);
    if (!mysql)
        return false;
    mysql_close(mysql);
    return true;
}

QString testUser() { return envString("ZELVIK_TEST_USER"); }
QString testPassword() { return envString("ZELVIK_TEST_PASSWORD"); }

QString fixturePath(const QString& name)
{
    // ZELVIK_FIXTURES is a path fixed at compile time; name is appended after a '/'.
    return QStringLiteral(ZELVIK_FIXTURES) + u'/' + name;
}

TestDb TestDb::create(const QString& tag, const char* file, int line)
{
    // The counter, shared by all threads of the process, and the pid keep names distinct within
    // and across test processes: tag "My Test!", pid 4321 and the first call give
    // t_my_test__4321_1.
    static std::atomic<int> counter{0};
    TestDb db;
    QByteArray message;
    MYSQL* mysql = connectRoot(&message);
    if (!mysql) {
        fail("TestDb::create: " + message, file, line);
        return db;
    }
    db.mysql_ = mysql;
    db.name_ = QStringLiteral("t_%1_%2_%3")
                   .arg(sanitizedTag(tag))
                   .arg(QCoreApplication::applicationPid())
                   .arg(++counter);
    const QByteArray name = db.name_.toUtf8();
    // Dropping first keeps a leftover database of the same name, e.g. from a killed process that
    // had the same pid, from blocking CREATE DATABASE.
    if (!db.exec("DROP DATABASE IF EXISTS `" + name + "`", file, line)
        || !db.exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4", file, line)) {
        // With mysql_ cleared, run() reports each later use of this object as a failure and the
        // destructor drops nothing.
        mysql_close(db.mysql_);
        db.mysql_ = nullptr;
        return db;
    }
    // Selecting the database makes it the default for schema.sql and every later statement, so
    // they need no qualified table names.
    if (mysql_select_db(mysql, name.constData()) != 0) {
        fail(serverError(mysql, "USE " + name), file, line);
    } else if (db.execFile(fixturePath(QStringLiteral("schema.sql")), file, line)) {
        return db;
    }
    // The database exists but is unusable here, so it is dropped at once; plain mysql_query
    // reports nothing, the failure having been reported already.
    mysql_query(mysql, ("DROP DATABASE IF EXISTS `" + name + "`").constData());
    mysql_close(db.mysql_);
    db.mysql_ = nullptr;
    return db;
}

TestDb::TestDb(TestDb&& other) noexcept
    : mysql_(other.mysql_), name_(std::move(other.name_)), affected_(other.affected_)
{
    // The moved-from object loses its connection, so its destructor neither drops the database nor
    // closes anything.
    other.mysql_ = nullptr;
}

TestDb& TestDb::operator=(TestDb&& other) noexcept
{
    // Swapping hands this object's former connection and database to other, whose destructor then
    // drops and closes them.
    std::swap(mysql_, other.mysql_);
    std::swap(name_, other.name_);
    std::swap(affected_, other.affected_);
    return *this;
}

TestDb::~TestDb()
{
    if (!mysql_)
        return;
    const QByteArray sql = "DROP DATABASE IF EXISTS `" + name_.toUtf8() + "`";
    // A failed drop only warns; the connection is closed either way.
    if (mysql_query(mysql_, sql.constData()) != 0)
        qWarning("TestDb: could not drop %s: %s", qPrintable(name_), mysql_error(mysql_));
    mysql_close(mysql_);
    mysql_ = nullptr;
}

bool TestDb::run(const QByteArray& sql, QList<QStringList>* rows, const char* file, int line)
{
    if (!mysql_) {
        fail("TestDb used after a failed create: " + sql, file, line);
        return false;
    }
    // runStatements resets affected_ to 0 first, so after each call it holds the count of that
    // call only.
    return runStatements(mysql_, sql, rows, &affected_, file, line);
}

bool TestDb::exec(const QString& sql, const char* file, int line)
{
    return run(sql.toUtf8(), nullptr, file, line);
}

bool TestDb::execFile(const QString& path, const char* file, int line)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        fail("TestDb::execFile: cannot read " + path.toLocal8Bit(), file, line);
        return false;
    }
    // The whole file goes as one multi-statement query, so a failure report shows the file's text,
    // cut to 600 bytes, and not the failing statement alone.
    return run(f.readAll(), nullptr, file, line);
}

QList<QStringList> TestDb::rows(const QString& sql, const char* file, int line)
{
    QList<QStringList> result;
    // Rows gathered before an error are discarded, so a failure always yields an empty list.
    if (!run(sql.toUtf8(), &result, file, line))
        result.clear();
    return result;
}

QString TestDb::scalar(const QString& sql, const char* file, int line)
{
    const QList<QStringList> result = rows(sql, file, line);
    // The result is empty both on failure and when no row comes back, and a NULL first cell also
    // gives a null QString, so the value alone does not tell these apart.
    if (result.isEmpty() || result.first().isEmpty())
        return QString();
    return result.first().first();
}

QByteArray TestDb::escape(const QString& text) const
{
    const QByteArray from = text.toUtf8();
    // mysql_real_escape_string may need two output bytes per input byte plus a terminator, hence
    // the buffer size; escaping follows the connection's utf8mb4 character set.
    QByteArray to(from.size() * 2 + 1, Qt::Uninitialized);
    if (!mysql_)
        return from;
    const unsigned long n = mysql_real_escape_string(mysql_, to.data(), from.constData(),
                                                     static_cast<unsigned long>(from.size()));
    to.resize(qsizetype(n));
    return to;
}

QString TestDb::quote(const QString& text) const
{
    // A null QString becomes the SQL keyword NULL, while an empty one becomes ''; e.g. a'b gives
    // 'a\'b'.
    if (text.isNull())
        return QStringLiteral("NULL");
    return u'\'' + QString::fromUtf8(escape(text)) + u'\'';
}

// The server thread id of the root connection, the number the general log shows as an entry's
// connection, so it can be passed to queriesSince to leave this object's statements out; 0 without
// a connection.
quint64 TestDb::connectionId() const { return mysql_ ? mysql_thread_id(mysql_) : 0; }

// --- connection file and HOME ---------------------------------------------

QStringList connectionLines(const QString& database, const QString& user,
                            const QString& password, const QString& host)
{
    // One "Key=value" line each for host, database, user and password, in that order; values are
    // written as given.
    return {QStringLiteral("DBHostName=") + host, QStringLiteral("DBName=") + database, QStringLiteral("DBUserName=") + user,
            QStringLiteral("DBPassword=") + password};
}

bool writeConnectionFile(const QString& homeDir, const QByteArray& content)
{
    // The file is always homeDir/.zelvik/mysql.txt; an existing one is truncated and replaced.
    const QString dir = homeDir + QStringLiteral("/.zelvik");
    if (!QDir().mkpath(dir)) {
        qWarning("writeConnectionFile: cannot create %s", qPrintable(dir));
        return false;
    }
    QFile f(dir + QStringLiteral("/mysql.txt"));
    // A short write counts as a failure just as a failed open does.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size()) {
        qWarning("writeConnectionFile: cannot write %s", qPrintable(f.fileName()));
        return false;
    }
    return true;
}

bool writeConnectionFile(const QString& homeDir, const QStringList& lines)
{
    QByteArray content;
    for (const QString& l : lines)
        content += l.toUtf8() + '\n';
    return writeConnectionFile(homeDir, content);
}

// Whether HOME was set at all is kept apart from its value, so the destructor can unset it rather
// than leave it empty.
ScopedHome::ScopedHome() : oldHome_(qgetenv("HOME")), hadHome_(qEnvironmentVariableIsSet("HOME"))
{
    if (!dir_.isValid())
        qWarning("ScopedHome: cannot create a temporary directory: %s",
                 qPrintable(dir_.errorString()));
    // HOME changes for the whole process until the destructor runs; nested ScopedHome objects
    // restore correctly only when destroyed in reverse order.
    qputenv("HOME", QFile::encodeName(dir_.path()));
}

ScopedHome::ScopedHome(const QString& database, const QString& user, const QString& password,
                       const QString& host)
    : ScopedHome()
{
    write(connectionLines(database, user, password, host));
}

ScopedHome::~ScopedHome()
{
    if (hadHome_)
        qputenv("HOME", oldHome_);
    else
        qunsetenv("HOME");
}

QString ScopedHome::configFile() const { return path() + QStringLiteral("/.zelvik/mysql.txt"); }

// --- the server ------------------------------------------------------------

bool serverCtl(const char* action)
{
    // ZELVIK_TEST_SERVER_CTL names the control program, and action is its only argument; output is
    // merged so a failure warning shows stderr as well, and after 180 s the program is killed.
    const QString ctl = envString("ZELVIK_TEST_SERVER_CTL");
    if (ctl.isEmpty()) {
        qWarning("serverCtl: ZELVIK_TEST_SERVER_CTL is not set");
        return false;
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(ctl, {QString::fromLatin1(action)});
    if (!p.waitForFinished(180000)) {
        qWarning("serverCtl %s: %s", action, qPrintable(p.errorString()));
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("serverCtl %s failed (exit %d):\n%s", action, p.exitCode(),
                 p.readAll().constData());
        return false;
    }
    return true;
}

// A byte offset: the log's current size, or 0 when it does not exist yet, so generalLogOf started
// there reads only what the server writes afterwards.
qint64 logMark(const QString& logFile)
{
    QFile f(logFile);
    return f.exists() ? f.size() : 0;
}

qint64 generalLogMark() { return logMark(envString("ZELVIK_TEST_GENERAL_LOG")); }

QList<LogEntry> generalLogOf(const QString& logFile, qint64 mark)
{
    QList<LogEntry> entries;
    QFile f(logFile);
    if (!f.open(QIODevice::ReadOnly)) {
        qWarning("cannot read the general log %s", qPrintable(f.fileName()));
        return entries;
    }
    // Each entry line gives connection, command and argument; e.g. "\t\t   12 Query\tSELECT 1"
    // yields connection 12, command Query and argument SELECT 1, and commands may hold spaces, as
    // in Init DB.
    f.seek(mark);
    // "YYMMDD hh:mm:ss\t" or "\t\t", the thread id right-aligned, the command
    // and a tab; a statement's further lines follow as they are. The server
    // writes a three-line header whenever it (re)opens the log.
    static const QRegularExpression entry(
        QStringLiteral("^(?:\\d{6} [ \\d]\\d:\\d\\d:\\d\\d\\t|\\t\\t) *(\\d+) ([A-Z][A-Za-z ]*)\\t(.*)$"));
    // Header lines are skipped wherever they appear, so a log reopened during the test adds no
    // text to the previous entry.
    static const QRegularExpression header(
        QStringLiteral("^(\\S+, Version: .* started with:|Tcp port: \\d+ .*|Time\\s+Id Command\\s+Argument)$"));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString& l = lines[i];
        // Text ending in '\n' leaves one empty last piece, which is dropped; other empty lines
        // stay as blank lines inside a statement.
        if (i == lines.size() - 1 && l.isEmpty())
            break;
        const QRegularExpressionMatch m = entry.match(l);
        if (m.hasMatch()) {
            entries.append({m.captured(1).toULongLong(), m.captured(2), m.captured(3)});
        } else if (header.match(l).hasMatch()) {
            continue;
        } else if (!entries.isEmpty()) {
            entries.last().argument += u'\n' + l;
        }
    }
    return entries;
}

QList<LogEntry> generalLogSince(qint64 mark)
{
    return generalLogOf(envString("ZELVIK_TEST_GENERAL_LOG"), mark);
}

bool isSessionSetUp(const QString& statement)
{
    // Statements matching one of these four forms are left out by queriesSince.
    return statement.startsWith(u"SET SESSION autocommit = 1, SESSION wait_timeout = ")
        || statement == u"SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ"
        || statement.startsWith(u"SELECT ID, HOST, @@hostname, @@port, @@server_id FROM information_schema.PROCESSLIST")
        || statement == u"SHOW GLOBAL STATUS LIKE 'Uptime'";
}

QStringList queriesSince(qint64 mark, quint64 exceptConnection)
{
    QStringList out;
    for (const LogEntry& e : generalLogSince(mark)) {
        // exceptConnection 0 keeps every connection; only Query entries count, so entries of other
        // commands such as Connect or Quit are not returned.
        if (e.command == u"Query" && (exceptConnection == 0 || e.connection != exceptConnection)
            && !isSessionSetUp(e.argument))
            out << e.argument;
    }
    return out;
}

// --- the real binary on Xvfb -----------------------------------------------

namespace {

QByteArray testDisplay() { return qgetenv("ZELVIK_TEST_DISPLAY"); }

// Returning 0 ignores the error, so Xlib carries on instead of running its default handler, which
// ends the process.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// An Xlib connection to the test display that swallows protocol errors
// (windows vanish while they are looked at).
class XConnection {
public:
    XConnection()
    {
        const QByteArray name = testDisplay();
        if (!name.isEmpty())
            display_ = XOpenDisplay(name.constData());
        // The handler is process-wide, so it is installed only once a display is open and put back
        // on destruction.
        if (display_)
            oldHandler_ = XSetErrorHandler(ignoreXErrors);
    }
    ~XConnection()
    {
        if (!display_)
            return;
        // XSync comes first so that errors of requests still in flight reach the ignoring handler
        // and not the restored one.
        XSync(display_, False);
        XSetErrorHandler(oldHandler_);
        XCloseDisplay(display_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_ = nullptr;
    int (*oldHandler_)(Display*, XErrorEvent*) = nullptr;
};

QString windowName(Display* d, Window w)
{
    // _NET_WM_NAME as UTF8_STRING is tried first, reading at most 4096 32-bit units; a missing or
    // empty value falls back to WM_NAME.
    Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, netWmName, 0, 4096, False, utf8, &type, &format, &count, &after,
                           &data) == Success
        && data) {
        QString name;
        if (type == utf8 && format == 8)
            name = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(count));
        XFree(data);
        if (!name.isEmpty())
            return name;
    }
    XTextProperty text;
    if (XGetWMName(d, w, &text) && text.value) {
        QString name;
        char** list = nullptr;
        int n = 0;
        // A positive return only counts characters that could not be converted, so it is accepted;
        // a negative one falls back to the raw bytes as Latin-1.
        if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list && n > 0)
            name = QString::fromUtf8(list[0]);
        else
            name = QString::fromLatin1(reinterpret_cast<const char*>(text.value),
                                       qsizetype(text.nitems));
        if (list)
            XFreeStringList(list);
        XFree(text.value);
        return name;
    }
    return QString();
}

struct NamedWindow {
    Window window;
    QString title;
};

// Mapped windows with a title, looked for among the root's children and, for
// unnamed ones such as window-manager frames, one level further down.
void collectWindows(Display* d, Window parent, int depth, QList<NamedWindow>* out)
{
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    // A window destroyed meanwhile makes XQueryTree fail, and it is skipped without error.
    if (!XQueryTree(d, parent, &root, &up, &children, &n))
        return;
    // Depth 0 covers the root's children; only unnamed viewable windows are searched one level
    // down, so children of titled windows are never listed.
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        const QString title = windowName(d, children[i]);
        if (!title.isEmpty())
            out->append({children[i], title});
        else if (depth < 1)
            collectWindows(d, children[i], depth + 1, out);
    }
    if (children)
        XFree(children);
}

QList<NamedWindow> mappedWindows(Display* d)
{
    QList<NamedWindow> out;
    if (d)
        collectWindows(d, DefaultRootWindow(d), 0, &out);
    return out;
}

bool matches(const QString& have, const QString& want, bool exact)
{
    // With exact false this is a substring test, so an empty want matches the first titled window.
    return exact ? have == want : have.contains(want);
}

// Runs program with DISPLAY set to the test display, waiting up to 30 s; stderr goes into the
// failure warning and stdout into output, which is filled even when the exit code is nonzero.
bool runOnDisplay(const QString& program, const QStringList& args, QByteArray* output)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(testDisplay()));
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(30000)) {
        qWarning("%s: %s", qPrintable(program), qPrintable(p.errorString()));
        p.kill();
        p.waitForFinished();
        return false;
    }
    const QByteArray err = p.readAllStandardError();
    if (output)
        *output = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s %s failed (exit %d): %s", qPrintable(program), qPrintable(args.join(u' ')),
                 p.exitCode(), err.constData());
        return false;
    }
    return true;
}

}  // namespace

// True when the display in ZELVIK_TEST_DISPLAY opens; false also when that variable is empty.
bool haveDisplay()
{
    XConnection x;
    return x.get() != nullptr;
}

// Waits only for the process to start, up to 10 s, not for any window; callers poll with
// waitForWindow afterwards.
bool startApp(QProcess& process, const QString& home, const QStringList& args,
              const QStringList& env)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(testDisplay()));
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    e.insert(QStringLiteral("HOME"), home);
    if (!e.contains(QStringLiteral("XDG_RUNTIME_DIR"))) {
        // Qt warns on stderr without one.
        const QString runtime = home + QStringLiteral("/.runtime");
        QDir().mkpath(runtime);
        // The runtime directory is made readable, writable and searchable by its owner alone.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
    for (const QString& entry : env) {
        const qsizetype eq = entry.indexOf(u'=');
        // Entries are "NAME=value" and override the defaults set above; one without '=' or
        // starting with it is ignored.
        if (eq > 0)
            e.insert(entry.left(eq), entry.mid(eq + 1));
    }
    process.setProcessEnvironment(e);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(ZELVIK_BINARY), args);
    if (!process.waitForStarted(10000)) {
        qWarning("startApp: %s: %s", ZELVIK_BINARY, qPrintable(process.errorString()));
        return false;
    }
    return true;
}

quint64 findWindow(const QString& title, bool exact)
{
    XConnection x;
    for (const NamedWindow& w : mappedWindows(x.get())) {
        if (matches(w.title, title, exact))
            return w.window;
    }
    return 0;
}

// Polls every 50 ms with QTest::qWait, which keeps this process's events running; the lookup
// precedes the deadline check, so timeoutMs 0 still looks once, and 0 means not found.
quint64 waitForWindow(const QString& title, int timeoutMs, bool exact)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (const quint64 w = findWindow(title, exact))
            return w;
        if (deadline.hasExpired())
            return 0;
        QTest::qWait(50);
    }
}

bool waitForWindowGone(const QString& title, int timeoutMs, bool exact)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The same polling as waitForWindow, succeeding once no matching window is left.
        if (!findWindow(title, exact))
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
}

QStringList windowTitles()
{
    XConnection x;
    QStringList out;
    for (const NamedWindow& w : mappedWindows(x.get()))
        out << w.title;
    return out;
}

// Sends WM_DELETE_WINDOW through WM_PROTOCOLS, the same request a window manager sends for a close
// button, so the application may still keep the window; true only says the event was sent.
bool closeWindow(quint64 window)
{
    XConnection x;
    Display* d = x.get();
    if (!d || !window)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = Window(window);
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(d, Window(window), False, NoEventMask, &event) != 0;
    // XSync flushes the event before the XConnection closes the display.
    XSync(d, False);
    return sent;
}

bool closeWindow(const QString& title, bool exact)
{
    const quint64 w = findWindow(title, exact);
    if (!w) {
        // The warning lists every current title, so a mistyped or changed title can be seen in the
        // test output.
        qWarning("closeWindow: no window titled \"%s\"; windows: %s", qPrintable(title),
                 qPrintable(windowTitles().join(QStringLiteral(", "))));
        return false;
    }
    return closeWindow(w);
}

bool screenshot(const QString& file)
{
    // The import program grabs the whole root window of the test display into file.
    return runOnDisplay(QStringLiteral("import"),
                        {QStringLiteral("-display"), QString::fromLocal8Bit(testDisplay()), QStringLiteral("-window"),
                         QStringLiteral("root"), file},
                        nullptr);
}

bool xdotool(const QStringList& args, QByteArray* output)
{
    // Runs xdotool with args on the test display; output, when given, receives its stdout.
    return runOnDisplay(QStringLiteral("xdotool"), args, output);
}
