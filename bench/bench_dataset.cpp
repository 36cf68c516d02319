// Opens a guide listing of about 100,000 rows and compares our client dataset
// with the mariadb command-line client and with Qt's QSqlQueryModel on the
// QMYSQL driver, all over the same Unix socket:
//
//   bench_dataset [--db NAME] [--load] [--runs N] [--days D]
//
// The server is the one of MYSQL_UNIX_PORT, reached as root without password
// (the throwaway server of scripts/lib/devserver or scripts/test). --load
// (re)creates database NAME (default zelvik_bench) from tests/fixtures/schema.sql
// and `gen_guide --channels 500 --days 14`. The listing covers the first D
// days of the guide (default 8, about 100,000 rows of 175,000). Each way is
// run N times (default 5), interleaved, and the best time is reported.
#include "platform/ClientDataSet.h"
#include "platform/SqlConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QTemporaryFile>

#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Filled from MYSQL_UNIX_PORT in main before anything connects. clientArgs, the QMYSQL connect
// options and mysql_real_connect all read it, so every way of fetching goes over the same socket.
QByteArray g_socket;
// The --db option replaces this before load and before any connection is opened.
QString g_db = QStringLiteral("zelvik_bench");

// Exits with status 1 through std::exit, so destructors of locals in main do not run. Usage
// errors, failed child processes, failed connections and disagreeing row counts all end here.
[[noreturn]] void die(const QString& message)
{
    std::fprintf(stderr, "bench_dataset: %s\n", qPrintable(message));
    std::exit(1);
}

QStringList clientArgs()
{
    // --no-defaults keeps option files from changing the user, the socket or the output format of
    // any client run.
    return {QStringLiteral("--no-defaults"), QStringLiteral("--user=root"),
            QStringLiteral("--socket=") + QString::fromLocal8Bit(g_socket)};
}

// Runs the mariadb client with args, stdin from a file or a process.
void runClient(const QStringList& args, const QString& input = QString(), QProcess* feeder = nullptr)
{
    QProcess p;
    // An empty input leaves the client's stdin as it is.
    if (!input.isEmpty())
        p.setStandardInputFile(input);
    // The pipe from the feeder's stdout into the client is set up before either process starts, so
    // the generator's output streams straight into mariadb.
    if (feeder)
        feeder->setStandardOutputProcess(&p);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    // The client is started before the feeder, so the pipe has its reader first.
    p.start(QStringLiteral("mariadb"), clientArgs() + args);
    if (feeder) {
        feeder->start();
        // Waits up to 600,000 ms (ten minutes) for the feeder. A timeout or a nonzero exit ends
        // the program before the client is waited for.
        if (!feeder->waitForFinished(600000) || feeder->exitCode() != 0)
            die(QStringLiteral("%1 failed").arg(feeder->program()));
    }
    // Checking exitStatus as well as exitCode makes a crashed client a failure even when its exit
    // code reads 0.
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        die(QStringLiteral("mariadb %1 failed").arg(args.join(u' ')));
}

void load(const QString& repo)
{
    const QByteArray name = g_db.toUtf8();
    // arg fills both %1 markers with the name, so the database that is dropped is the one that is
    // created.
    runClient({QStringLiteral("-e"), QStringLiteral("DROP DATABASE IF EXISTS `%1`; CREATE DATABASE `%1` "
                                                    "CHARACTER SET utf8mb4").arg(g_db)});
    // The schema goes into the freshly created database through the client's stdin, before the
    // generated rows that depend on it.
    runClient({g_db}, repo + QStringLiteral("/tests/fixtures/schema.sql"));
    QProcess gen;
    gen.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/gen_guide"));
    // Fixed arguments, so every --load produces the same guide and runs stay comparable.
    gen.setArguments({"--channels", "500", "--days", "14", "--start", "2026-12-15"});
    // SeparateChannels keeps the generator's stderr off its stdout, so only its output reaches the
    // client through the pipe.
    gen.setProcessChannelMode(QProcess::SeparateChannels);
    runClient({g_db}, QString(), &gen);
}

std::unique_ptr<TSQLConnection> ourConnection()
{
    auto c = std::make_unique<TSQLConnection>();
    c->Params().SetValue("HostName", "localhost");
    c->Params().SetValue("Database", g_db.toUtf8());
    c->Params().SetValue("User_Name", "root");
    c->Open();
    return c;
}

// Wall-clock time, which includes the server's work, and the CPU time of
// the fetching side alone (this process, or the client process).
struct Best {
    // Both fields start at the largest double, so the first measurement always replaces them.
    double ms = std::numeric_limits<double>::max();
    double cpuMs = std::numeric_limits<double>::max();
};

// User plus system time of who, in ms: seconds times 1e3 plus microseconds divided by 1e3. For
// example, 1 s user and 500,000 µs system give 1000 + 500 = 1500 ms.
double cpuMs(int who)
{
    rusage u{};
    getrusage(who, &u);
    return (double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3)
        + (double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}

class Measure {
public:
    // Both the CPU reading and the timer start in the constructor, so the enclosing scope is
    // exactly what gets measured.
    Measure(Best& best, int who = RUSAGE_SELF) : best_(best), who_(who), cpu_(cpuMs(who)) { timer_.start(); }
    ~Measure()
    {
        // Each field keeps its own minimum, so the best wall time and the best CPU time may come
        // from different runs.
        best_.ms = std::min(best_.ms, double(timer_.nsecsElapsed()) / 1e6);
        // With RUSAGE_CHILDREN the reading grows only once a child has been waited for. The scope
        // must therefore end after waitForFinished, and earlier children are already part of the
        // starting value.
        best_.cpuMs = std::min(best_.cpuMs, cpuMs(who_) - cpu_);
    }

private:
    Best& best_;
    int who_;
    double cpu_;
    QElapsedTimer timer_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5, days = 8;
    bool doLoad = false;
    const QStringList args = app.arguments();
    // Options are read in order. An unknown option, or one of the value options given last without
    // its value, ends in the usage message.
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == u"--load")
            doLoad = true;
        else if (a == u"--db" && i + 1 < args.size())
            g_db = args[++i];
        else if (a == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (a == u"--days" && i + 1 < args.size())
            days = std::max(1, args[++i].toInt());
        else
            die(QStringLiteral("usage: bench_dataset [--db NAME] [--load] [--runs N] [--days D]"));
    }
    // The socket is read after parsing, so usage errors are reported even when no server is set
    // up.
    g_socket = qgetenv("MYSQL_UNIX_PORT");
    if (g_socket.isEmpty())
        die(QStringLiteral("MYSQL_UNIX_PORT is not set: start a server with eval \"$(scripts/lib/devserver)\""));
    if (doLoad)
        load(QStringLiteral(ZELVIK_SOURCE_DIR));

    auto conn = ourConnection();
    // The inner scope below closes this dataset before the benchmark starts. Only the first 10
    // bytes of the smallest starttime are kept, the date part; for example "YYYY-MM-DD 06:30:00"
    // becomes "YYYY-MM-DD".
    QByteArray first;
    {
        TSQLClientDataSet ds;
        ds.SetConnection(conn.get());
        ds.SetCommandText(QStringLiteral("select min(starttime) as t from program"));
        ds.Open();
        if (ds.FieldByName(QStringLiteral("t")).IsNull())
            die(QStringLiteral("database %1 holds no guide: run with --load").arg(g_db));
        first = ds.FieldByName(QStringLiteral("t")).AsBytes().left(10);
    }
    const QString from = QString::fromLatin1(first) + QStringLiteral(" 00:00:00");
    // %1 appears twice, as the lower bound and as the base of the upper bound, and %2 takes days.
    // With days 8, the listing spans from 00:00 of the first day to 8 days later, upper bound
    // excluded.
    const QString statement =
        QStringLiteral("select program.chanid as chanid, channum, callsign, name, title, subtitle, category, "
                       "category_type, starttime, endtime from program left join channel on program.chanid = "
                       "channel.chanid where program.starttime >= '%1' and program.starttime < '%1' + interval %2 day "
                       "order by starttime, program.chanid")
            .arg(from)
            .arg(days);

    // What the client prints for the statement.
    qint64 clientBytes = 0;
    {
        // Done once, outside the timed runs, only to size the text the client prints for the
        // memory ratio at the end.
        QTemporaryFile out;
        if (!out.open())
            die(QStringLiteral("no temporary file"));
        QProcess p;
        p.setStandardOutputFile(out.fileName());
        p.start(QStringLiteral("mariadb"), clientArgs() + QStringList{"--batch", "--quick", g_db, "-e", statement});
        if (!p.waitForFinished(600000) || p.exitCode() != 0)
            die(QStringLiteral("mariadb failed"));
        clientBytes = QFileInfo(out.fileName()).size();
    }

    // Naming the connection "bench" keeps it from becoming Qt's default connection.
    QSqlDatabase qdb = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("bench"));
    qdb.setHostName(QStringLiteral("localhost"));
    qdb.setUserName(QStringLiteral("root"));
    qdb.setDatabaseName(g_db);
    qdb.setConnectOptions(QStringLiteral("UNIX_SOCKET=") + QString::fromLocal8Bit(g_socket));
    if (!qdb.open())
        die(QStringLiteral("QMYSQL: %1").arg(qdb.lastError().text()));

    // Setting utf8mb4 matches the database's character set. Host, user and database match the
    // other ways; the password is nullptr and the port is 0, so the socket is used.
    MYSQL* raw = mysql_init(nullptr);
    mysql_options(raw, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(raw, "localhost", "root", nullptr, g_db.toUtf8().constData(), 0, g_socket.constData(), 0))
        die(QStringLiteral("client library: %1").arg(QString::fromUtf8(mysql_error(raw))));
    const QByteArray sql = statement.toUtf8();

    // The row counts and the memory figure are overwritten on each run, so the ones printed come
    // from the last run.
    Best ours, client, model, library;
    int rows = 0, modelRows = 0;
    quint64 libraryRows = 0;
    size_t memory = 0;
    // The four ways alternate within each run, so a change in machine load falls on all of them
    // alike.
    for (int run = 0; run < runs; ++run) {
        {
            TSQLClientDataSet ds;
            ds.SetConnection(conn.get());
            ds.SetCommandText(statement);
            {
                // Only Open is timed. RecordCount and MemoryUsed are read after the scope closes.
                Measure m(ours);
                ds.Open();
            }
            rows = ds.RecordCount();
            memory = ds.MemoryUsed();
        }
        {
            QProcess p;
            p.setStandardOutputFile(QProcess::nullDevice());
            // Constructed before start, and destroyed after waitForFinished at the end of the
            // block, so the child's CPU time falls inside the RUSAGE_CHILDREN difference.
            Measure m(client, RUSAGE_CHILDREN);
            p.start(QStringLiteral("mariadb"), clientArgs() + QStringList{"--batch", "--quick", g_db, "-e", statement});
            if (!p.waitForFinished(600000) || p.exitCode() != 0)
                die(QStringLiteral("mariadb failed"));
        }
        {
            QSqlQueryModel m;
            {
                Measure measure(model);
                // setQuery fetches only the first batch. The loop pulls in every remaining row, so
                // the model ends up holding the whole result as the dataset does.
                m.setQuery(statement, qdb);
                while (m.canFetchMore())
                    m.fetchMore();
            }
            modelRows = m.rowCount();
            if (m.lastError().isValid())
                die(QStringLiteral("QSqlQueryModel: %1").arg(m.lastError().text()));
        }
        {
            // The floor: the client library streaming the rows and dropping them.
            Measure m(library);
            if (mysql_real_query(raw, sql.constData(), sql.size()) != 0)
                die(QString::fromUtf8(mysql_error(raw)));
            // mysql_use_result hands rows over one at a time as they arrive, without the client
            // library storing the whole result, which makes this the floor.
            MYSQL_RES* res = mysql_use_result(raw);
            libraryRows = 0;
            while (mysql_fetch_row(res))
                ++libraryRows;
            mysql_free_result(res);
        }
    }
    mysql_close(raw);

    std::printf("statement: %s\n", qPrintable(statement));
    std::printf("rows: dataset %d, QSqlQueryModel %d, client library %llu; best of %d runs\n", rows, modelRows,
                static_cast<unsigned long long>(libraryRows), runs);
    std::printf("%-44s %9s %9s\n", "", "wall", "CPU");
    std::printf("%-44s %6.1f ms %6.1f ms\n", "TSQLClientDataSet::Open", ours.ms, ours.cpuMs);
    // Each ratio is dataset over the other way. For example, 300 ms against 250 ms prints 1.20x,
    // within the 1.3x goal.
    std::printf("%-44s %6.1f ms %6.1f ms   dataset / client   %.2fx wall, %.2fx CPU (goal <= 1.3x)\n",
                "mariadb --batch --quick > /dev/null", client.ms, client.cpuMs, ours.ms / client.ms,
                ours.cpuMs / client.cpuMs);
    std::printf("%-44s %6.1f ms %6.1f ms   dataset / model    %.2fx wall, %.2fx CPU (goal < 1x)\n",
                "QSqlQueryModel (QMYSQL), all rows fetched", model.ms, model.cpuMs, ours.ms / model.ms,
                ours.cpuMs / model.cpuMs);
    std::printf("%-44s %6.1f ms %6.1f ms   (floor)\n", "client library, rows streamed and dropped", library.ms,
                library.cpuMs);
    std::printf("%-44s %6.1f MB\n", "TSQLClientDataSet::MemoryUsed", double(memory) / 1e6);
    // For example, 30 MB held against 20 MB printed gives 1.50x, within the 2x goal.
    std::printf("%-44s %6.1f MB             memory / printed   %.2fx (goal <= 2x)\n", "bytes the client prints",
                double(clientBytes) / 1e6, double(memory) / double(clientBytes));
    // The check comes after printing, so the table still appears when the counts disagree; the
    // exit status is then 1.
    if (rows != modelRows || quint64(rows) != libraryRows)
        die(QStringLiteral("the ways returned different row counts"));
    return 0;
}
