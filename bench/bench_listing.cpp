// Times the overview's listing on a large guide: one refresh of all channels
// over a number of days, from binding the parameters to the count written,
// against the mariadb client fetching the same statement to /dev/null; and
// the time until the grid has painted its first screen after the refresh.
//
//   bench_listing --database DB [--start YYYY-MM-DD] [--days 7] [--runs 5]
//                 [--host 127.0.0.1] [--user U] [--password P] [--client mariadb]
//
// User and password default to ZELVIK_TEST_USER and ZELVIK_TEST_PASSWORD; the
// port comes from MYSQL_TCP_PORT, as for the program. The window runs on the
// offscreen platform unless QT_QPA_PLATFORM says otherwise. See bench/README.md.
#include "database/Sql.h"
#include "overview/Main.h"
#include "platform/Application.h"
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DateTime.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

namespace {

// Reports when a paint of the watched widget has been handled completely.
class PaintClock : public QApplication {
public:
    using QApplication::QApplication;
    // Set in main to the grid's viewport, the widget the grid's cells are painted on. Paints to
    // any other widget are ignored.
    QWidget* watched = nullptr;
    // main clears this before each refresh; notify sets it only once after that.
    bool painted = false;
    qint64 paintedAt = 0;  // ns on clock
    QElapsedTimer clock;

    // Every event of the application passes through here. The type is checked before dispatch, and
    // the time is taken after QApplication::notify returns, so the stamp includes the whole paint.
    // Only the first paint after a reset is recorded.
    bool notify(QObject* receiver, QEvent* event) override
    {
        const bool paint = receiver == watched && event->type() == QEvent::Paint;
        const bool result = QApplication::notify(receiver, event);
        if (paint && !painted) {
            painted = true;
            paintedAt = clock.nsecsElapsed();
        }
        return result;
    }
};

struct Options {
    QString database, host = QStringLiteral("127.0.0.1"), user, password, client = QStringLiteral("mariadb");
    // Defaults to today when --start is not given.
    QDate start = QDate::currentDate();
    int days = 7;
    int runs = 5;
};

// Exit status 2 sets usage errors apart from run failures, which exit with 1. A null message, from
// --help, prints only the usage.
[[noreturn]] void Usage(const char* message)
{
    if (message)
        std::fprintf(stderr, "bench_listing: %s\n", message);
    std::fprintf(stderr,
                 "usage: bench_listing --database DB [--start YYYY-MM-DD] [--days D] [--runs R]\n"
                 "                     [--host H] [--user U] [--password P] [--client PATH]\n");
    std::exit(2);
}

Options Parse(const QStringList& args)
{
    Options o;
    o.user = qEnvironmentVariable("ZELVIK_TEST_USER");
    o.password = qEnvironmentVariable("ZELVIK_TEST_PASSWORD");
    // Every option except --help takes a value, and the value is consumed before the name is
    // checked.
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--help"))
            Usage(nullptr);
        if (i + 1 >= args.size())
            Usage(qPrintable(QStringLiteral("missing value for ") + a));
        const QString v = args[++i];
        if (a == QLatin1String("--database"))
            o.database = v;
        else if (a == QLatin1String("--host"))
            o.host = v;
        else if (a == QLatin1String("--user"))
            o.user = v;
        else if (a == QLatin1String("--password"))
            o.password = v;
        else if (a == QLatin1String("--client"))
            o.client = v;
        else if (a == QLatin1String("--start"))
            o.start = QDate::fromString(v, Qt::ISODate);
        else if (a == QLatin1String("--days"))
            o.days = v.toInt();
        else if (a == QLatin1String("--runs"))
            o.runs = v.toInt();
        else
            Usage(qPrintable(QStringLiteral("unknown option ") + a));
    }
    if (o.database.isEmpty())
        Usage("--database is required");
    if (!o.start.isValid() || o.days < 1 || o.runs < 1)
        Usage("bad --start, --days or --runs");
    return o;
}

double Ms(qint64 ns) { return double(ns) / 1e6; }

// CPU time of this process, ns.
qint64 CpuNs()
{
    timespec t{};
    // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread of the process, not wall time.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double Best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// For an even count this takes the upper of the two middle values; for example, {1,2,3,4} gives 3.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs the client once with the statement, its output to /dev/null; wall time in ms.
double RunClient(const Options& o, const QString& statement)
{
    // --batch --quick makes the client print rows as it receives them, without buffering the whole
    // result.
    QStringList args = {QStringLiteral("--no-defaults"), QStringLiteral("--batch"), QStringLiteral("--quick"),
                        QStringLiteral("--host=") + o.host, QStringLiteral("--user=") + o.user};
    // Left out when empty, so no password option is passed at all.
    if (!o.password.isEmpty())
        args << QStringLiteral("--password=") + o.password;
    // Taken from the same variable the program reads, so the client reaches the same server port.
    const QByteArray port = qgetenv("MYSQL_TCP_PORT");
    if (!port.isEmpty())
        args << QStringLiteral("--port=") + QString::fromLatin1(port);
    args << QStringLiteral("--database=") + o.database << QStringLiteral("--execute=") + statement;
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer t;
    t.start();
    p.start(o.client, args);
    if (!p.waitForFinished(600000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "bench_listing: %s failed\n", qPrintable(o.client));
        std::exit(1);
    }
    return Ms(t.nsecsElapsed());
}

// The statement as the window sends it: its command text with the bound
// values standing in as quoted literals.
QString Statement(TSQLClientDataSet* ds, const QString& timeMin, const QString& timeMax, const QString& chanMin,
                  const QString& chanMax)
{
    QString s = ds->CommandText();
    // The values are pasted as text in quotes. :clause becomes an empty string literal, the value
    // for listing without an extra condition.
    s.replace(QStringLiteral(":chanmin"), u'\'' + chanMin + u'\'');
    s.replace(QStringLiteral(":chanmax"), u'\'' + chanMax + u'\'');
    s.replace(QStringLiteral(":timemin"), u'\'' + timeMin + u'\'');
    s.replace(QStringLiteral(":timemax"), u'\'' + timeMax + u'\'');
    s.replace(QStringLiteral(":clause"), QStringLiteral("''"));
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    // This must happen before the application object is constructed, because the platform plugin
    // is chosen then.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The application itself is the PaintClock, so its notify sees every event of the grid.
    PaintClock app(argc, argv);
    const Options o = Parse(app.arguments());
    TApplication::Initialize(argc, argv);

    // The program reads its connection from HOME.
    QTemporaryDir home;
    // The connection file is written into a temporary home, and HOME is pointed at it before
    // CreateForm reads the connection.
    QDir().mkpath(home.path() + QStringLiteral("/.zelvik"));
    QFile config(home.path() + QStringLiteral("/.zelvik/mysql.txt"));
    if (!config.open(QIODevice::WriteOnly))
        return 1;
    config.write(("DBHostName=" + o.host + "\nDBName=" + o.database + "\nDBUserName=" + o.user + "\nDBPassword="
                  + o.password + "\n")
                     .toUtf8());
    config.close();
    qputenv("HOME", QFile::encodeName(home.path()));

    // Error boxes only set this flag, so a failure to connect or build the forms ends in exit
    // status 1 instead of a dialog.
    bool failed = false;
    TApplication::SetPresenter([&failed](const BoxRequest& box) {
        std::fprintf(stderr, "bench_listing: error box: %s\n", qPrintable(box.text));
        failed = true;
    });
    TApplication::CreateForm(SQLModule);
    TApplication::CreateForm(OverviewWin);
    TOverviewWin* w = OverviewWin;
    if (failed || !w)
        return 1;

    // All channels over the days from the start day 00:00.
    const QDate end = o.start.addDays(o.days);
    // Blocking signals keeps each combo change from starting a listing of its own, so only the
    // timed refresh below loads rows.
    for (auto [combo, text] : {std::pair<TComboBox*, QString>{w->DateMinCombo, DateToStr(o.start)},
                               {w->TimeMinCombo, QStringLiteral("00:00")},
                               {w->DateMaxCombo, DateToStr(end)},
                               {w->TimeMaxCombo, QStringLiteral("00:00")}}) {
        const QSignalBlocker blocker(combo);
        combo->setCurrentText(text);
    }
    // 0 up to the largest int takes in every channel.
    w->ChannelMinCombo->SetKeyValue(0);
    w->ChannelMaxCombo->SetKeyValue(std::numeric_limits<int>::max());
    w->CatTypeCombo->setCurrentIndex(0);

    // The window is shown and its first paint awaited before the clock is used for runs, so the
    // initial paint is never counted.
    w->show();
    app.watched = w->ProgramGrid->viewport();
    app.clock.start();
    QEventLoop loop;
    // Processes events, blocking up to 50 ms at a time, until the watched paint arrives or the
    // 60-second single-shot guard expires. Callers check painted to tell which happened.
    auto waitForPaint = [&] {
        QTimer guard;
        guard.setSingleShot(true);
        guard.start(60000);
        while (!app.painted && guard.isActive())
            loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    };
    waitForPaint();

    const QString fmt = QStringLiteral("yyyy-mm-dd");
    const QString statement =
        Statement(w->ProgramDataSet, FormatDateTime(fmt, MakeDateTime(o.start, QTime(0, 0))) + QStringLiteral(" 00:00:00"),
                  FormatDateTime(fmt, MakeDateTime(end, QTime(0, 0))) + QStringLiteral(" 00:00:00"),
                  QStringLiteral("0"), QString::number(std::numeric_limits<int>::max()));

    // The client runs right after each refresh, so that both meet the same
    // load on the machine.
    std::vector<double> refresh, refreshCpu, screen, client, empty;
    int rows = 0;
    for (int run = 0; run < o.runs; ++run) {
        // Cleared right before the refresh, so only a paint caused by this refresh sets it again.
        app.painted = false;
        const qint64 c0 = CpuNs();
        const qint64 t0 = app.clock.nsecsElapsed();
        if (!TApplication::Invoke([w] { w->RefreshActionExecute(w); }))
            return 1;
        // Taken as soon as the refresh returns, before pending events run, so the refresh time
        // leaves out painting.
        const qint64 t1 = app.clock.nsecsElapsed();
        refreshCpu.push_back(Ms(CpuNs() - c0));
        waitForPaint();
        if (!app.painted) {
            std::fprintf(stderr, "bench_listing: the grid did not paint\n");
            return 1;
        }
        refresh.push_back(Ms(t1 - t0));
        // Measured from t0, so the first-screen time includes the refresh itself.
        screen.push_back(Ms(app.paintedAt - t0));
        // The label's count must match the grid's model, or the run would time a listing the grid
        // does not show.
        rows = w->CountLabel->text().toInt();
        if (rows != w->ProgramGrid->model()->rowCount()) {
            std::fprintf(stderr, "bench_listing: count %d but %d rows in the grid\n", rows,
                         w->ProgramGrid->model()->rowCount());
            return 1;
        }
        client.push_back(RunClient(o, statement));
        empty.push_back(RunClient(o, QStringLiteral("DO 1")));
    }

    const double bestRefresh = Best(refresh), bestScreen = Best(screen);
    const double bestClient = Best(client), bestEmpty = Best(empty);
    // Subtracting the empty statement leaves the client's fetch without its start-up. The 0.001
    // floor keeps the ratio finite when the empty run is as slow as the full one.
    const double netClient = std::max(bestClient - bestEmpty, 0.001);
    std::printf("rows listed:                      %d (%.1f MB held by the listing)\n", rows,
                double(w->ProgramDataSet->MemoryUsed()) / 1e6);
    std::printf("refresh            best %8.1f ms  median %8.1f ms\n", bestRefresh, Median(refresh));
    std::printf("  of it CPU here   best %8.1f ms  median %8.1f ms  (the rest waits for the server)\n",
                Best(refreshCpu), Median(refreshCpu));
    std::printf("first screen       best %8.1f ms  median %8.1f ms  (refresh + first paint)\n", bestScreen,
                Median(screen));
    std::printf("mariadb client     best %8.1f ms  median %8.1f ms  (empty statement %.1f ms)\n", bestClient,
                Median(client), bestEmpty);
    // For example, a 650 ms refresh against a 600 ms client and a 100 ms empty run gives a net of
    // 500 ms and a ratio of 1.30, right at the goal.
    std::printf("refresh / client fetch (net of start-up): %.2f  (goal <= 1.30)\n", bestRefresh / netClient);
    std::printf("refresh / client run (whole):             %.2f\n", bestRefresh / bestClient);
    std::printf("first screen / refresh:                   %.2f  (goal <= 1.20)\n", bestScreen / bestRefresh);

    // The presenter is cleared before FreeAll, so the lambda that captures failed is not called
    // while the forms are freed.
    TApplication::SetPresenter({});
    TApplication::FreeAll();
    return 0;
}
