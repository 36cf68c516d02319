// Opens one showing of a guide with a large rule table in detail windows:
// the time of SetID (its four statements and what the window does with the
// rows) against the mariadb client running the same four statements in one
// run, and the memory that a loaded window keeps against the bytes of its rows.
//
//   bench_detail [--db NAME] [--load] [--runs N] [--windows W]
//
// The server is the one of MYSQL_UNIX_PORT, reached as root without password
// over the socket (the throwaway server of scripts/lib/devserver or
// scripts/test), by the program's connection and by the client alike. --load
// (re)creates database NAME (default zelvik_bench_detail) from
// tests/fixtures/schema.sql and `gen_guide --channels 100 --days 14 --rules
// 20000`. SetID and the client are each run N times (default 7), interleaved;
// the best time is reported. The memory is measured over W windows (default
// 20), loaded and kept hidden, and again over W windows shown and closed.
// The window runs on the offscreen platform unless QT_QPA_PLATFORM says
// otherwise. See bench/README.md.
#include "database/Sql.h"
#include "detail/Detail.h"
#include "platform/Application.h"
#include "platform/ClientDataSet.h"
#include "platform/DateTime.h"
#include "platform/SqlConnection.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

QByteArray g_socket;
QString g_db = QStringLiteral("zelvik_bench_detail");

[[noreturn]] void Die(const QString& message)
{
    std::fprintf(stderr, "bench_detail: %s\n", qPrintable(message));
    std::exit(1);
}

QStringList ClientArgs()
{
    return {QStringLiteral("--no-defaults"), QStringLiteral("--user=root"),
            QStringLiteral("--socket=") + QString::fromLocal8Bit(g_socket)};
}

// Runs the mariadb client; stdin from a file or a process, stdout kept in
// output, thrown away (nullptr) or forwarded (forward).
double RunClient(const QStringList& args, QByteArray* output = nullptr, const QString& input = QString(),
                 QProcess* feeder = nullptr, bool forward = false)
{
    QProcess p;
    if (!input.isEmpty())
        p.setStandardInputFile(input);
    if (feeder)
        feeder->setStandardOutputProcess(&p);
    if (!forward && !output)
        p.setStandardOutputFile(QProcess::nullDevice());
    p.setProcessChannelMode(forward ? QProcess::ForwardedChannels : QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    p.start(QStringLiteral("mariadb"), ClientArgs() + args);
    if (feeder) {
        feeder->start();
        if (!feeder->waitForFinished(600000) || feeder->exitCode() != 0)
            Die(QStringLiteral("%1 failed").arg(feeder->program()));
    }
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        Die(QStringLiteral("mariadb %1 failed").arg(args.join(u' ').left(200)));
    const double ms = double(t.nsecsElapsed()) / 1e6;
    if (output)
        *output = p.readAllStandardOutput();
    return ms;
}

void Load()
{
    RunClient({QStringLiteral("-e"),
               QStringLiteral("DROP DATABASE IF EXISTS `%1`; CREATE DATABASE `%1` CHARACTER SET utf8mb4").arg(g_db)},
              nullptr, QString(), nullptr, true);
    const QString schema = QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/../tests/fixtures/schema.sql");
    RunClient({g_db}, nullptr, schema, nullptr, true);
    QProcess gen;
    gen.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/gen_guide"));
    gen.setArguments({"--channels", "100", "--days", "14", "--rules", "20000"});
    gen.setProcessChannelMode(QProcess::SeparateChannels);
    gen.setStandardErrorFile(QProcess::nullDevice());
    RunClient({g_db}, nullptr, QString(), &gen, true);
}

size_t Rss()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? size_t(fields[1].toULongLong()) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

// Bytes handed out by malloc, the large blocks it maps on their own included.
size_t HeapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

size_t Held(TDetailWin* w)
{
    return w->DetailDataSet->MemoryUsed() + w->RecordDataSet->MemoryUsed() + w->AiringsDataSet->MemoryUsed()
        + w->CreditsDataSet->MemoryUsed();
}

double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A statement as the window sends it: the command text with the airings
// query's two values as quoted literals.
QString Sent(TSQLClientDataSet* ds)
{
    if (ds->IsTableCommand())
        return QStringLiteral("SELECT * FROM `%1`").arg(ds->CommandText());
    QString s = ds->CommandText();
    for (const char* name : {"title", "start"}) {
        const QString marker = QLatin1Char(':') + QLatin1String(name);
        if (s.contains(marker))
            s.replace(marker, QString::fromUtf8(ds->Connection()->QuoteLiteral(ds->ParamByName(QLatin1String(name)).Value().raw)));
    }
    return s;
}

double TimeMs(const std::function<void()>& f)
{
    QElapsedTimer t;
    t.start();
    f();
    return double(t.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    // The offscreen platform warns about every window it shows.
    static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (!message.contains(QLatin1String("does not support propagateSizeHints")))
            previous(type, context, message);
    });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int runs = 7, windows = 20;
    bool doLoad = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == u"--load")
            doLoad = true;
        else if (a == u"--db" && i + 1 < args.size())
            g_db = args[++i];
        else if (a == u"--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (a == u"--windows" && i + 1 < args.size())
            windows = std::max(2, args[++i].toInt());
        else
            Die(QStringLiteral("usage: bench_detail [--db NAME] [--load] [--runs N] [--windows W]"));
    }
    g_socket = qgetenv("MYSQL_UNIX_PORT");
    if (g_socket.isEmpty())
        Die(QStringLiteral("MYSQL_UNIX_PORT is not set: start the server with scripts/lib/devserver"));
    if (doLoad)
        Load();
    TApplication::Initialize(argc, argv);

    QTemporaryDir home;
    QDir().mkpath(home.path() + QStringLiteral("/.zelvik"));
    QFile config(home.path() + QStringLiteral("/.zelvik/mysql.txt"));
    if (!config.open(QIODevice::WriteOnly))
        Die(QStringLiteral("cannot write the connection file"));
    config.write(("DBHostName=localhost\nDBName=" + g_db + "\nDBUserName=root\n").toUtf8());
    config.close();
    qputenv("HOME", QFile::encodeName(home.path()));
    TApplication::SetPresenter([](const BoxRequest& box) { Die(QStringLiteral("error box: ") + box.text); });
    TApplication::CreateForm(SQLModule);

    // A showing to come with a rule and credits, whose title airs about as
    // often as a weekly series does on a guide of this size (some 20 times).
    TSQLClientDataSet pick;
    pick.SetConnection(SQLModule->Conn);
    pick.SetCommandText(QStringLiteral(
        "select p.chanid, p.starttime, (select count(*) from program a where a.title = p.title and a.starttime >= "
        "now()) as airings from program p join record r on r.chanid = p.chanid and r.startdate = date(p.starttime) "
        "and r.starttime = time(p.starttime) where p.starttime > now() + interval 1 hour and exists (select 1 from "
        "credits c where c.chanid = p.chanid and c.starttime = p.starttime) order by abs(airings - 20), p.starttime limit 1"));
    TSQLClientDataSet count;
    count.SetConnection(SQLModule->Conn);
    count.SetCommandText(QStringLiteral("select (select count(*) from program), (select count(*) from record)"));
    TApplication::Invoke([&] {
        pick.Open();
        count.Open();
    });
    if (pick.RecordCount() != 1)
        Die(QStringLiteral("no showing to come with a rule and credits: load the guide with --load"));
    const int chanid = pick.FieldByName(QStringLiteral("chanid")).AsInteger();
    const QDateTime start = pick.FieldByName(QStringLiteral("starttime")).AsDateTime();
    std::printf("guide: %s programmes, %s rules; showing %d at %s\n", qPrintable(count.DisplayText(0, 0)),
                qPrintable(count.DisplayText(0, 1)), chanid, qPrintable(start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));

    QWidget owner;
    // One window first, for the statements and to warm the caches.
    auto* first = new TDetailWin(&owner);
    first->SetID(chanid, start);
    const QString statements = QStringList{Sent(first->DetailDataSet), Sent(first->RecordDataSet),
                                           Sent(first->AiringsDataSet), Sent(first->CreditsDataSet)}
                                   .join(QStringLiteral(";\n"));
    std::printf("rows: detail %d, record %d (%d for the showing), airings %d, credits %d\n",
                first->DetailDataSet->RecordCount(), [&] {
                    first->RecordDataSet->SetFiltered(false);
                    const int n = first->RecordDataSet->RecordCount();
                    first->RecordDataSet->SetFiltered(true);
                    return n;
                }(),
                first->RecordDataSet->RecordCount(), first->AiringsDataSet->RecordCount(),
                first->CreditsDataSet->RecordCount());

    std::vector<double> build, load, client, empty;
    for (int run = 0; run < runs; ++run) {
        TDetailWin* w = nullptr;
        build.push_back(TimeMs([&] { w = new TDetailWin(&owner); }));
        load.push_back(TimeMs([&] { w->SetID(chanid, start); }));
        delete w;
        client.push_back(RunClient({g_db, QStringLiteral("--batch"), QStringLiteral("--quick"), QStringLiteral("-e"), statements}));
        empty.push_back(RunClient({g_db, QStringLiteral("--batch"), QStringLiteral("--quick"), QStringLiteral("-e"), QStringLiteral("DO 1")}));
    }
    QByteArray rows;
    RunClient({g_db, QStringLiteral("--batch"), QStringLiteral("--quick"), QStringLiteral("-e"), statements}, &rows);

    // Where SetID's time goes: each statement opened alone on a scratch
    // dataset, and the rule table with the window's filter.
    auto openAlone = [&](const QString& text, const QString& filter) {
        std::vector<double> t;
        for (int run = 0; run < runs; ++run) {
            TSQLClientDataSet ds;
            ds.SetConnection(SQLModule->Conn);
            ds.SetCommandText(text);
            if (!filter.isEmpty()) {
                ds.SetFilter(filter);
                ds.SetFiltered(true);
            }
            t.push_back(TimeMs([&] { ds.Open(); }));
        }
        return Best(t);
    };
    const double tDetail = openAlone(first->DetailDataSet->CommandText(), QString());
    const double tRecord = openAlone(QStringLiteral("record"), QString());
    const double tRecordFiltered = openAlone(QStringLiteral("record"), first->RecordDataSet->Filter());
    const double tAirings = openAlone(Sent(first->AiringsDataSet), QString());
    const double tCredits = openAlone(first->CreditsDataSet->CommandText(), QString());

    // Memory: W windows loaded and kept hidden, then W shown and closed.
    malloc_trim(0);
    const size_t rss0 = Rss(), heap0 = HeapInUse();
    for (int i = 0; i < windows; ++i)
        (new TDetailWin(&owner))->SetID(chanid, start);
    malloc_trim(0);
    const size_t rss1 = Rss(), heap1 = HeapInUse();
    for (int i = 0; i < windows; ++i) {
        auto* w = new TDetailWin(&owner);
        w->SetID(chanid, start);
        w->show();
        app.processEvents();
        w->close();
        app.processEvents();
    }
    malloc_trim(0);
    const size_t rss2 = Rss(), heap2 = HeapInUse();
    // Widgets alone: windows built, never loaded.
    for (int i = 0; i < windows; ++i)
        new TDetailWin(&owner);
    malloc_trim(0);
    const size_t heap3 = HeapInUse();

    const double bestLoad = Best(load), bestClient = Best(client), bestEmpty = Best(empty);
    const double netClient = std::max(bestClient - bestEmpty, 0.001);
    const double held = double(Held(first));
    const double bytes = double(rows.size());
    std::printf("window built      best %8.2f ms  median %8.2f ms\n", Best(build), Median(build));
    std::printf("SetID             best %8.2f ms  median %8.2f ms\n", bestLoad, Median(load));
    std::printf("mariadb client    best %8.2f ms  median %8.2f ms  (empty statement %.2f ms)\n", bestClient,
                Median(client), bestEmpty);
    std::printf("  alone: detail %.2f, record %.2f (with the filter %.2f), airings %.2f, credits %.2f ms\n", tDetail,
                tRecord, tRecordFiltered, tAirings, tCredits);
    std::printf("SetID / client run (whole):             %.2f  (goal <= 1.30)\n", bestLoad / bestClient);
    std::printf("SetID / client fetch (net of start-up): %.2f\n", bestLoad / netClient);
    std::printf("client output (the rows as text):       %.0f bytes\n", bytes);
    std::printf("held by the four datasets:              %.0f bytes  (%.2f x the output; goal <= 2)\n", held,
                held / bytes);
    std::printf("  detail %zu, record %zu, airings %zu, credits %zu bytes\n", first->DetailDataSet->MemoryUsed(),
                first->RecordDataSet->MemoryUsed(), first->AiringsDataSet->MemoryUsed(),
                first->CreditsDataSet->MemoryUsed());
    std::printf("per loaded window, hidden:   RSS %+.0f bytes (%.2f x), heap %+.0f bytes (%.2f x)\n",
                (double(rss1) - double(rss0)) / windows, (double(rss1) - double(rss0)) / windows / bytes,
                (double(heap1) - double(heap0)) / windows, (double(heap1) - double(heap0)) / windows / bytes);
    std::printf("per window shown and closed: RSS %+.0f bytes (%.2f x), heap %+.0f bytes (%.2f x)\n",
                (double(rss2) - double(rss1)) / windows, (double(rss2) - double(rss1)) / windows / bytes,
                (double(heap2) - double(heap1)) / windows, (double(heap2) - double(heap1)) / windows / bytes);
    std::printf("per window built, not loaded (widgets): heap %+.0f bytes\n", (double(heap3) - double(heap2)) / windows);

    TApplication::SetPresenter({});
    TApplication::FreeAll();
    return 0;
}
