// The real program on the test display: a double click on a programme of the
// guide opens its detail window; a picture of the screen is kept in the
// build directory (detail_e2e.png) for a look at the layout. On X11 a window
// title carries the application's name after the caption, so windows are
// found by the caption their title contains.
#include "tst_detail_fixture.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QtTest>

using namespace dw;

class TestDetailE2E : public QObject {
    Q_OBJECT
private slots:
    void doubleClickOpensDetail();
};

namespace {

// x, y, width and height of a window, from xdotool.
QRect Geometry(quint64 window)
{
    QByteArray out;
    if (!xdotool({QStringLiteral("getwindowgeometry"), QString::number(window)}, &out))
        return {};
    const QRegularExpression position(QStringLiteral("Position: (-?\\d+),(-?\\d+)"));
    const QRegularExpression size(QStringLiteral("Geometry: (\\d+)x(\\d+)"));
    const QString text = QString::fromUtf8(out);
    const auto p = position.match(text);
    const auto s = size.match(text);
    if (!p.hasMatch() || !s.hasMatch())
        return {};
    return QRect(p.captured(1).toInt(), p.captured(2).toInt(), s.captured(1).toInt(), s.captured(2).toInt());
}

}  // namespace

void TestDetailE2E::doubleClickOpensDetail()
{
    SKIP_WITHOUT_SERVER();
    SKIP_WITHOUT_DISPLAY();
    ScopedLocale locale("de_DE.UTF-8");  // for the fixture's date arithmetic only
    TestDb db = TestDb::create(QStringLiteral("e2e"));
    QVERIFY(db.isValid());
    // The first row of the default listing has begun; two later airings and
    // credits, so that all four areas of its window show.
    const QDateTime begun = MinutesFromNow(-10);
    const QString title = QString::fromUtf8("Kommissar O'Brien – Über den Wolken");
    QVERIFY(AddChannel(db, 1, QString::fromUtf8("Zel Süd")));
    QVERIFY(AddShowing(db, {1, begun, begun.addSecs(7200), title, QStringLiteral("Teil 2: Die Rückkehr"),
                            QString::fromUtf8("Die Ermittler stehen vor einem Rätsel. Zwei Brüder, ein Erbe und "
                                              "viele Fragen. Eine Reise durch Europas schönste Landschaften, bis "
                                              "das Gewitter das Dorf von der Welt abschneidet."),
                            QStringLiteral("Krimi"), QStringLiteral("2019"), QStringLiteral("0.875")}));
    QVERIFY(AddShowing(db, {2, begun.addSecs(600), begun.addSecs(3600), QStringLiteral("Wetter")}));
    QVERIFY(AddShowing(db, {1, At(1, 20, 15), At(1, 22, 0), title, QStringLiteral("Teil 3")}));
    QVERIFY(AddShowing(db, {3, At(2, 21, 0), At(2, 22, 45), title, QStringLiteral("Teil 2: Die Rückkehr")}));
    QVERIFY(AddCredit(db, 1, begun, 1, QString::fromUtf8("Jürgen Müller"), QStringLiteral("director")));
    QVERIFY(AddCredit(db, 1, begun, 2, QStringLiteral("Anna D'Angelo"), QStringLiteral("actor")));
    QVERIFY(AddCredit(db, 1, begun, 3, QString::fromUtf8("Zoë Ångström"), QStringLiteral("guest_star")));
    QVERIFY(AddRule(db, 1, 3, 1, begun, title));
    ScopedHome home(db.name());

    QProcess app;
    QVERIFY(startApp(app, home.path(), {}, {QStringLiteral("LC_ALL=de_DE.UTF-8"), QStringLiteral("LANG=de_DE.UTF-8")}));
    const quint64 guide = waitForWindow(QStringLiteral("TV Guide"), 15000);
    QVERIFY2(guide, qPrintable(windowTitles().join(u", ") + QString::fromUtf8(app.readAll())));
    const QRect guideRect = Geometry(guide);
    QVERIFY(guideRect.isValid());

    // The grid stands at 8, 80; the first data row lies below its title row.
    const qint64 mark = generalLogMark();
    const QPoint row(guideRect.x() + 8 + 300, guideRect.y() + 80 + 40);
    QVERIFY(xdotool({QStringLiteral("mousemove"), QString::number(row.x()), QString::number(row.y()),
                     QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
                     QStringLiteral("80"), QStringLiteral("1")}));
    const quint64 detail = waitForWindow(QStringLiteral("TV Program Detail"), 15000);
    QVERIFY2(detail, qPrintable(windowTitles().join(u", ") + QString::fromUtf8(app.readAll())));
    // The designed place, moved up to fit the 1920x1080 screen.
    QCOMPARE(Geometry(detail), QRect(466, 1080 - 789, 720, 789));
    // The row double-clicked is the one that was opened.
    QVERIFY(db.exec(QStringLiteral("DO 1")));
    bool opened = false;
    for (const QString& q : queriesSince(mark, db.connectionId()))
        opened = opened || q.endsWith(QStringLiteral("where program.chanid = 1 and program.starttime = '%1'").arg(Sql(begun)));
    QVERIFY(opened);

    QTest::qWait(500);  // let the window paint before the picture is taken
    const QString picture = QCoreApplication::applicationDirPath() + QStringLiteral("/detail_e2e.png");
    QVERIFY(screenshot(picture));
    qInfo("screenshot: %s", qPrintable(picture));

    // Closing the main window ends the program, the detail window open.
    QVERIFY(closeWindow(guide));
    QVERIFY2(app.waitForFinished(15000), "the program did not end");
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    const QString output = QString::fromUtf8(app.readAll());
    if (!output.isEmpty())
        qInfo("program output: %s", qPrintable(output));
    // Nothing was written: the rule is as stored.
    QCOMPARE(db.scalar(QStringLiteral("SELECT type FROM record WHERE recordid = 1")), QStringLiteral("3"));
    QCOMPARE(db.scalar(QStringLiteral("SELECT data FROM settings WHERE value = 'RecordChanged'")), QStringLiteral("no"));
}

QTEST_MAIN(TestDetailE2E)
#include "tst_detail_e2e.moc"
