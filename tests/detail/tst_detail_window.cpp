// The detail window as a window: its form, read-only fields and scrolling;
// opening showings from the overview and from the airings, what a failed
// opening leaves behind, ownership, and closing.
#include "tst_detail_fixture.h"

#include "platform/Exceptions.h"

#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

using namespace dw;

// Each private slot is one test run by QTEST_MAIN; every test slot except scrolling_data starts
// with SKIP_WITHOUT_SERVER, because each one builds its own database on the server.
class TestDetailWindow : public QObject {
    Q_OBJECT
private slots:
    void form();
    void fieldsAreReadOnly();
    // QtTest pairs this with scrolling() by its _data suffix, so scrolling runs once per row added
    // here.
    void scrolling_data();
    void scrolling();
    void nothingListed();
    void showingRemovedAfterListing();
    void serverGoneWhileOpening();
    void sameShowingTwice();
    void windowsFromAirings();
};

namespace {

// A showing with credits and a later airing, so that all four areas show.
bool SeedFull(TestDb& db, const QString& description = QStringLiteral("Ein Fall."))
{
    // The && chain stops at the first failed insert and returns false. Channel 4 on day 1 is the
    // showing that the tests open. Channel 5 on day 2 has the same title, so it lists as the later
    // airing. The credit names channel 4 and its start time, which attaches it to the first
    // showing.
    return AddShowing(db, {4, At(1, 20, 15), At(1, 21, 45), QStringLiteral("Tatort"), QStringLiteral("Teil 1"),
                           description, QStringLiteral("Krimi"), QStringLiteral("2001"), QStringLiteral("0.5")})
        && AddShowing(db, {5, At(2, 20, 15), At(2, 21, 45), QStringLiteral("Tatort"), QStringLiteral("Teil 2")})
        && AddCredit(db, 4, At(1, 20, 15), 1, QStringLiteral("Anna Weber"), QStringLiteral("actor"));
}

// Mapping the panel's own origin into the window gives the panel's offset from the window's
// top-left corner, however deeply the panel sits inside the scroll box.
QPoint PanelTop(TDetailWin* window, QWidget* panel)
{
    return panel->mapTo(window, QPoint(0, 0));
}

// Restarts the server when the test leaves, however it leaves.
struct ServerBack {
    // The destructor runs on every way out of the scope, including the early return of a failed
    // QVERIFY. This lets a test that stops the server still leave it running for the tests after
    // it. A failed start only prints a warning.
    ~ServerBack()
    {
        if (!serverCtl("start"))
            qWarning("the test server did not start again");
    }
};

}  // namespace

void TestDetailWindow::form()
{
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("form"));
    QVERIFY(db.isValid());
    QVERIFY(SeedFull(db));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    QWidget owner;
    // The window has the stack-held owner as its parent, so it is deleted when the owner goes out
    // of scope at the end of the test.
    auto* window = new TDetailWin(&owner);
    // Built hidden, nothing chosen, every dataset closed.
    QVERIFY(window->isWindow());
    QVERIFY(window->isHidden());
    QCOMPARE(window->parent(), &owner);
    QCOMPARE(window->RecordRadios->ItemIndex(), -1);
    for (TSQLClientDataSet* ds : {window->DetailDataSet, window->RecordDataSet, window->AiringsDataSet, window->CreditsDataSet}) {
        QVERIFY(!ds->Active());
        QCOMPARE(ds->Connection(), SQLModule->Conn);
    }
    // RecordDataSet is the only one of the four datasets left writable. It is also the only one
    // given a filter.
    QCOMPARE(window->RecordDataSet->CommandText(), QStringLiteral("record"));
    QVERIFY(window->RecordDataSet->Filtered());
    QVERIFY(!window->RecordDataSet->ReadOnly());
    QVERIFY(window->DetailDataSet->ReadOnly());
    QVERIFY(window->AiringsDataSet->ReadOnly());
    QVERIFY(window->CreditsDataSet->ReadOnly());

    // The showing is identified by channel and start time, here the channel-4 showing from
    // SeedFull, which has credits and an airing, so all four panels are shown.
    window->SetID(4, At(1, 20, 15));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->windowTitle(), QStringLiteral("TV Program Detail"));
    // The panels stack with no gaps: 241 + 271 + 164 + 113 = 789, the window height. The expected
    // tops below are running sums: 0, 241, 241 + 271 = 512 and 512 + 164 = 676.
    QCOMPARE(window->size(), QSize(720, 789));
    QCOMPARE(window->MainPanel->height(), 241);
    QCOMPARE(window->DescrPanel->height(), 271);
    QCOMPARE(window->CreditsPanel->height(), 164);
    QCOMPARE(window->AiringsPanel->height(), 113);
    QCOMPARE(PanelTop(window, window->MainPanel), QPoint(0, 0));
    QCOMPARE(PanelTop(window, window->DescrPanel), QPoint(0, 241));
    QCOMPARE(PanelTop(window, window->CreditsPanel), QPoint(0, 512));
    QCOMPARE(PanelTop(window, window->AiringsPanel), QPoint(0, 676));
    for (QWidget* panel : {window->MainPanel, window->DescrPanel, window->CreditsPanel, window->AiringsPanel})
        QCOMPARE(panel->width(), 720);

    QCOMPARE(window->RecordRadios->title(), QStringLiteral("Record"));
    // Indexes 0 to 4; the entry texts must equal the fixture's Entries list, in order.
    QCOMPARE(window->RecordRadios->ItemCount(), 5);
    QStringList entries;
    for (int i = 0; i < window->RecordRadios->ItemCount(); ++i)
        entries << window->RecordRadios->Button(i)->text();
    QCOMPARE(entries, Entries);
    // The group's right edge is 320 + 393 = 713, so 7 px of the 720 px window are left free.
    QCOMPARE(window->RecordRadios->geometry(), QRect(320, 104, 393, 129));
    // Every entry fits the group's width.
    for (int i = 0; i < 5; ++i) {
        QRadioButton* b = window->RecordRadios->Button(i);
        // Each button must end inside the group and be no narrower than its size hint, so none of
        // the texts is cut off.
        QVERIFY2(b->geometry().right() < window->RecordRadios->width() && b->width() >= b->sizeHint().width(),
                 qPrintable(b->text()));
    }

    // Labels of the areas.
    const QList<QPair<const char*, const char*>> labels = {
        {"Label5", "Title"},  {"Label4", "Subtitle"}, {"Label6", "Category"},      {"Label9", "Release"},
        {"StarsLabel", "Rating"}, {"Label1", "Station"}, {"Label2", "Start time"}, {"Label3", "End time"},
        {"Label8", "Descr."}, {"Label7", "Credits"},  {"Airings1Label", "Other"}, {"Airings2Label", "Airings"}};
    for (const auto& l : labels) {
        QLabel* label = Child<QLabel>(window, l.first);
        QVERIFY2(label, l.first);
        QCOMPARE(label->text(), QString::fromLatin1(l.second));
        // The label must be wide enough for its text in the label's own font, so that no text is
        // clipped in this locale.
        QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->width(), l.first);
    }
    QCOMPARE(window->AiringsOpenButton->text(), QStringLiteral("Open..."));
    QCOMPARE(Child<TDBEdit>(window, "DBEdit1")->font().pixelSize(), 25);
    QVERIFY(Child<TDBEdit>(window, "DBEdit1")->font().bold());
    QCOMPARE(Child<TDBEdit>(window, "DBEdit2")->font().pixelSize(), 15);
    QCOMPARE(window->DBMemo1->font().pixelSize(), 15);
    QVERIFY(!window->DBMemo1->font().bold());

    // The first focused control is the radio group (its chosen entry).
    QWidget* focus = window->focusWidget();
    // The focus can be on the group itself or on one of its buttons.
    QVERIFY(focus == window->RecordRadios || window->RecordRadios->isAncestorOf(focus));

    // Wider: the radio group and the description follow the right edge, the
    // title, subtitle and grids keep their width.
    window->resize(820, 789);
    // QTRY waits for the resize to reach the layout. Growing by 100 px widens the radio group from
    // 393 to 493 and the memo to 733, while the edits and grids keep 633.
    QTRY_COMPARE(window->MainPanel->width(), 820);
    QCOMPARE(window->RecordRadios->width(), 493);
    QCOMPARE(window->DBMemo1->width(), 733);
    QCOMPARE(Child<TDBEdit>(window, "DBEdit1")->width(), 633);
    QCOMPARE(Child<TDBEdit>(window, "DBEdit2")->width(), 633);
    QCOMPARE(window->DBGrid1->width(), 633);
    QCOMPARE(window->AiringsGrid->width(), 633);
    // No message box may appear at any point in the test.
    QVERIFY(boxes.boxes().isEmpty());
}

void TestDetailWindow::fieldsAreReadOnly()
{
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("de_DE.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("readonly"));
    QVERIFY(db.isValid());
    QVERIFY(SeedFull(db));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    QWidget owner;
    auto* window = new TDetailWin(&owner);
    window->SetID(4, At(1, 20, 15));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto* title = Child<TDBEdit>(window, "DBEdit1");
    auto* subtitle = Child<TDBEdit>(window, "DBEdit2");
    // Both TDBEdits are used through QLineEdit, so one loop covers typing, Backspace, Delete,
    // select-all and cut on each.
    for (QLineEdit* edit : {static_cast<QLineEdit*>(title), static_cast<QLineEdit*>(subtitle)}) {
        const QString before = edit->text();
        // The click and the explicit setFocus make sure the key events reach this edit and not the
        // radio group.
        QTest::mouseClick(edit, Qt::LeftButton);
        edit->setFocus();
        QTest::keyClicks(edit, QStringLiteral("xyz"));
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(edit->text(), before);
    }
    QCOMPARE(title->text(), QStringLiteral("Tatort"));
    QCOMPARE(subtitle->text(), QStringLiteral("Teil 1"));
    window->DBMemo1->setFocus();
    QTest::keyClicks(window->DBMemo1, QStringLiteral("abc"));
    QTest::keyClick(window->DBMemo1, Qt::Key_Return);
    QTest::keyClick(window->DBMemo1, Qt::Key_Backspace);
    // Typing and Return in the memo must leave the description exactly as seeded.
    QCOMPARE(window->DBMemo1->toPlainText(), QStringLiteral("Ein Fall."));
    // The dataset stays in browse state with no pending changes, so the keys did not start an edit
    // on the data either.
    QCOMPARE(window->DetailDataSet->GetState(), TSQLClientDataSet::dsBrowse);
    QCOMPARE(window->DetailDataSet->ChangeCount(), 0);
    QCOMPARE(window->DetailDataSet->FieldByName(QStringLiteral("title")).AsString(), QStringLiteral("Tatort"));
    QVERIFY(boxes.boxes().isEmpty());
}

void TestDetailWindow::scrolling_data()
{
    QTest::addColumn<bool>("credits");
    QTest::addColumn<int>("threshold");  // the lowest height without a scroll bar
    // 518 = 241 + 164 + 113: the main, credits and airings panels at full height with the
    // description at zero. Without credits the threshold is 518 - 164 = 354.
    QTest::newRow("all four areas") << true << 518;
    QTest::newRow("credits hidden") << false << 354;
}

// Lower and lower: the description shrinks first, then the window scrolls.
void TestDetailWindow::scrolling()
{
    QFETCH(bool, credits);
    QFETCH(int, threshold);
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("scroll"));
    QVERIFY(db.isValid());
    QVERIFY(SeedFull(db));
    // With no credits left, SetID leaves the credits panel hidden, which the check below confirms
    // for this row.
    if (!credits)
        QVERIFY(db.exec(QStringLiteral("DELETE FROM credits")));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    QWidget owner;
    auto* window = new TDetailWin(&owner);
    window->SetID(4, At(1, 20, 15));
    QCOMPARE(window->CreditsPanel->isVisibleTo(window), credits);
    QVERIFY(window->AiringsPanel->isVisibleTo(window));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto* box = Child<QScrollArea>(window, "ScrollBox");
    QVERIFY(box);
    QVERIFY(!box->verticalScrollBar()->isVisible());

    // At 60 px over the threshold, the description takes all of the spare 60 px, while the main
    // and airings panels keep their fixed heights.
    window->resize(720, threshold + 60);
    QTRY_COMPARE(window->DescrPanel->height(), 60);
    QCOMPARE(window->MainPanel->height(), 241);
    QCOMPARE(window->AiringsPanel->height(), 113);
    QVERIFY(!box->verticalScrollBar()->isVisible());

    window->resize(720, threshold);
    // At exactly the threshold the description reaches zero and the content still fits, so no
    // scroll bar appears.
    QTRY_COMPARE(window->DescrPanel->height(), 0);
    QVERIFY(!box->verticalScrollBar()->isVisible());

    window->resize(720, threshold - 20);
    QTRY_VERIFY(box->verticalScrollBar()->isVisible());
    // Being 20 px short of the threshold gives a scroll range of exactly 20, and the other panels
    // do not shrink.
    QCOMPARE(box->verticalScrollBar()->maximum(), 20);
    QCOMPARE(window->MainPanel->height(), 241);
    QCOMPARE(window->AiringsPanel->height(), 113);
    // Scrolled to the end, the "Open..." button is reachable.
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
    // The button's bottom edge, mapped into the window, must lie within the viewport once the view
    // is scrolled fully down.
    QTRY_VERIFY(window->AiringsOpenButton->mapTo(window, QPoint(0, window->AiringsOpenButton->height())).y()
                <= box->viewport()->height());

    window->resize(720, 789);
    // Back at full height the scroll bar goes away again.
    QTRY_VERIFY(!box->verticalScrollBar()->isVisible());
    QVERIFY(boxes.boxes().isEmpty());
}

// "Details..." and a double click on the grid with nothing listed.
void TestDetailWindow::nothingListed()
{
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("de_DE.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("empty"));
    QVERIFY(db.isValid());
    // Channels but no showings, so the overview opens with an empty listing.
    QVERIFY(AddChannel(db, 1));
    QVERIFY(AddChannel(db, 2));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    QVERIFY(QTest::qWaitForWindowExposed(overview.get()));
    QCOMPARE(overview->ProgramDataSet->RecordCount(), 0);
    QVERIFY(boxes.boxes().isEmpty());
    // With no current row, the chanid read for the detail window is null. This conversion error is
    // shown for both ways of opening.
    const QString error = QStringLiteral("Field 'chanid' is null and cannot be read as an integer.");

    QTest::mouseClick(overview->DetailButton, Qt::LeftButton);
    QCOMPARE(boxes.texts(), QStringList{error});
    QCOMPARE(boxes.boxes().first().icon, QMessageBox::Critical);
    // No detail window is created here, unlike the removed-showing case, where a hidden one
    // remains.
    QCOMPARE(DetailWindows(overview.get()).size(), 0);

    boxes.clear();
    // A double click inside the empty grid reaches the same path and shows the same error.
    QTest::mouseDClick(overview->ProgramGrid->viewport(), Qt::LeftButton, {}, QPoint(60, 40));
    QCOMPARE(boxes.texts(), QStringList{error});
    QCOMPARE(DetailWindows(overview.get()).size(), 0);
    // findChildren searches the whole object tree under the overview, to confirm that no window
    // was created anywhere beneath it.
    QCOMPARE(overview->findChildren<TDetailWin*>().size(), 0);
}

// Removed from the guide between listing and opening: the conversion error
// for the missing title, a hidden window, and the database untouched.
void TestDetailWindow::showingRemovedAfterListing()
{
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("removed"));
    QVERIFY(db.isValid());
    QVERIFY(SeedFull(db));
    // A rule on the channel-5 showing; it is why the next window opened below shows entry 2.
    QVERIFY(AddRule(db, 7, 2, 5, At(2, 20, 15), QStringLiteral("Tatort")));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    const int row = RowOf(overview->ProgramDataSet, 4, At(1, 20, 15));
    QVERIFY(row >= 0);
    // The row is selected before the delete, so the overview still lists the showing that no
    // longer exists.
    QVERIFY(ClickRow(overview->ProgramGrid, row));
    QVERIFY(db.exec(QStringLiteral("DELETE FROM program WHERE chanid = 4")));
    // A snapshot of every table, and the log position, are taken before the attempt; both are
    // compared afterwards.
    const QList<QStringList> stored = Everything(db);
    const qint64 mark = generalLogMark();

    QTest::mouseClick(overview->DetailButton, Qt::LeftButton);
    // The listing still supplies chanid and start time, so the failure comes later, when the
    // detail query returns no row and the title is read.
    QCOMPARE(boxes.texts(), QStringList{QStringLiteral("Field 'title' is null and cannot be read as text.")});
    const QList<TDetailWin*> windows = DetailWindows(overview.get());
    // Unlike the empty listing, a window is built for the attempt and stays behind as a child of
    // the overview.
    QCOMPARE(windows.size(), 1);
    TDetailWin* window = windows.first();
    QVERIFY(window->isHidden());
    QCOMPARE(window->DetailDataSet->RecordCount(), 0);
    // Loading stopped before the airings and credits queries.
    QVERIFY(!window->AiringsDataSet->Active());
    QVERIFY(!window->CreditsDataSet->Active());
    QVERIFY(!window->AiringsPanel->isHidden());
    QVERIFY(!window->CreditsPanel->isHidden());

    QVERIFY(db.exec(QStringLiteral("DO 1")));
    QStringList sent = queriesSince(mark, db.connectionId());
    // Only the detail select and the read of `record` reached the server; nothing was written.
    QCOMPARE(sent.size(), 2);
    QVERIFY(sent[0].startsWith(QStringLiteral("select program.chanid as chanid, channum, callsign, name, starttime")));
    QCOMPARE(sent[1], QStringLiteral("SELECT * FROM `record`"));
    // Every table equals the snapshot taken before the attempt.
    QCOMPARE(Everything(db), stored);

    // The next showing still opens.
    boxes.clear();
    TDetailWin* next = OpenFromListing(overview.get(), 5, At(2, 20, 15));
    QVERIFY(next);
    QVERIFY(next->isVisible());
    QCOMPARE(next->ShownRecordChoice, 2);
    QVERIFY(boxes.boxes().isEmpty());
    // Opening another showing does not bring the failed window back.
    QVERIFY(window->isHidden());
}

// The server stops after the listing: the error is shown, and the window
// built for the showing stays hidden, owned by the overview.
void TestDetailWindow::serverGoneWhileOpening()
{
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("de_DE.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("gone"));
    QVERIFY(db.isValid());
    QVERIFY(SeedFull(db));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    const int row = RowOf(overview->ProgramDataSet, 4, At(1, 20, 15));
    QVERIFY(row >= 0);
    QVERIFY(ClickRow(overview->ProgramGrid, row));
    {
        // ServerBack is declared before the stop, so the server restarts at the end of this block
        // even if a check in it fails.
        ServerBack back;
        QVERIFY(serverCtl("stop"));
        QTest::mouseClick(overview->DetailButton, Qt::LeftButton);
        QCOMPARE(boxes.boxes().size(), 1);
        // Only a non-empty text is required, since the wording comes from the database layer. The
        // text is logged below for inspection.
        QVERIFY2(!boxes.texts().first().isEmpty(), "an empty error text");
        QCOMPARE(boxes.boxes().first().icon, QMessageBox::Critical);
        const QList<TDetailWin*> windows = DetailWindows(overview.get());
        QCOMPARE(windows.size(), 1);
        QVERIFY(windows.first()->isHidden());
        QVERIFY(!windows.first()->DetailDataSet->Active());
        QCOMPARE(windows.first()->parent(), overview.get());
        qInfo("error shown: %s", qPrintable(boxes.texts().first()));
    }
    // A later request after the server is back.
    QPointer<TDetailWin> hidden = DetailWindows(overview.get()).first();
    boxes.clear();
    const QList<TDetailWin*> before = DetailWindows(overview.get());
    QTest::mouseClick(overview->DetailButton, Qt::LeftButton);
    // NewWindow looks for a detail window that is not in the list taken before the click.
    TDetailWin* again = NewWindow(overview.get(), before);
    QVERIFY(again);
    // After the restart the connection may or may not work again, so the test accepts either a
    // visible window or logged error texts.
    if (boxes.boxes().isEmpty())
        QVERIFY(again->isVisible());
    else
        qInfo("after the restart: %s", qPrintable(boxes.texts().join(u' ')));
    QVERIFY(hidden);
    QVERIFY(hidden->isHidden());
}

// Two windows on one showing, each with the rows read at its own opening.
void TestDetailWindow::sameShowingTwice()
{
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("en_US.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("twice"));
    QVERIFY(db.isValid());
    QVERIFY(SeedFull(db));
    // This rule on the channel-4 showing is why the first window shows entry 1.
    QVERIFY(AddRule(db, 3, 1, 4, At(1, 20, 15), QStringLiteral("Tatort")));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    std::unique_ptr<TOverviewWin> overview = OpenOverview();
    // The mark comes before the first opening, so the statements of both windows are counted.
    const qint64 mark = generalLogMark();
    TDetailWin* first = OpenFromListing(overview.get(), 4, At(1, 20, 15));
    QVERIFY(first);
    // These changes fall between the two openings: the second window must read type 3 and the new
    // subtitle, while the first keeps what it read.
    QVERIFY(db.exec(QStringLiteral("UPDATE record SET type = 3 WHERE recordid = 3")));
    QVERIFY(db.exec(QStringLiteral("UPDATE program SET subtitle = 'Teil 1 (neu)' WHERE chanid = 4")));
    const QList<TDetailWin*> before = DetailWindows(overview.get());
    // The double click is aimed at the centre of column 0 in the overview's current row, which the
    // first opening left on the showing.
    QTest::mouseDClick(overview->ProgramGrid->viewport(), Qt::LeftButton, {},
                       overview->ProgramGrid->visualRect(overview->ProgramGrid->model()->index(
                                                             overview->ProgramDataSet->RecNo(), 0))
                           .center());
    TDetailWin* second = NewWindow(overview.get(), before);
    QVERIFY(second);
    QVERIFY(boxes.boxes().isEmpty());
    QVERIFY(first != second);
    QVERIFY(first->isVisible());
    QVERIFY(second->isVisible());
    QCOMPARE(first->parent(), overview.get());
    QCOMPARE(second->parent(), overview.get());
    QCOMPARE(first->ShownRecordChoice, 1);
    QCOMPARE(second->ShownRecordChoice, 3);
    QCOMPARE(Child<TDBEdit>(first, "DBEdit2")->text(), QStringLiteral("Teil 1"));
    QCOMPARE(Child<TDBEdit>(second, "DBEdit2")->text(), QStringLiteral("Teil 1 (neu)"));
    // Each window ran the four statements itself.
    QVERIFY(db.exec(QStringLiteral("DO 1")));
    int records = 0;
    for (const QString& q : queriesSince(mark, db.connectionId()))
        records += q == u"SELECT * FROM `record`";
    QCOMPARE(records, 2);

    // A choice in one leaves the other alone; closing one leaves the other open.
    QTest::mouseClick(first->RecordRadios->Button(4), Qt::LeftButton, {}, QPoint(6, first->RecordRadios->Button(4)->height() / 2));
    QCOMPARE(first->RecordRadios->ItemIndex(), 4);
    QCOMPARE(second->RecordRadios->ItemIndex(), 3);
    // Closing hides the window without deleting it; both windows are still children of the
    // overview afterwards.
    QVERIFY(second->close());
    QVERIFY(second->isHidden());
    QVERIFY(first->isVisible());
    QCOMPARE(DetailWindows(overview.get()).size(), 2);
    QVERIFY(boxes.boxes().isEmpty());
}

// "Open..." and double clicks on the airings grid; the windows opened belong
// to the window they came from and outlive its closing.
void TestDetailWindow::windowsFromAirings()
{
    SKIP_WITHOUT_SERVER();
    ScopedLocale locale("de_DE.UTF-8");
    TestDb db = TestDb::create(QStringLiteral("airings"));
    QVERIFY(db.isValid());
    const QString title = QStringLiteral("Nachrichten");
    // This showing began 15 minutes ago and runs for an hour. The airings list holds only the two
    // later showings, ordered by start.
    const QDateTime begun = MinutesFromNow(-15);
    const QDateTime first = At(1, 19, 0), second = At(2, 19, 0);
    QVERIFY(AddShowing(db, {1, begun, begun.addSecs(3600), title, QStringLiteral("jetzt")}));
    QVERIFY(AddShowing(db, {2, first, first.addSecs(900), title, QStringLiteral("morgen")}));
    QVERIFY(AddShowing(db, {3, second, second.addSecs(900), title, QStringLiteral("übermorgen")}));
    ScopedHome home(db.name());
    BoxRecorder boxes;
    ModuleScope module;
    QVERIFY(SQLModule);
    // The owner is held in a unique_ptr so that it can be freed on purpose at the end of the test.
    auto owner = std::make_unique<QWidget>();
    // QPointer lets the last check see that the window was deleted along with its owner.
    QPointer<TDetailWin> window = new TDetailWin(owner.get());
    window->SetID(1, begun);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(Showings(window->AiringsDataSet),
             (QStringList{QStringLiteral("2 ") + Sql(first), QStringLiteral("3 ") + Sql(second)}));
    auto subtitleOf = [](TDetailWin* w) { return Child<TDBEdit>(w, "DBEdit2")->text(); };

    // Nothing picked: the first airing.
    QList<TDetailWin*> before = DetailWindows(window);
    QTest::mouseClick(window->AiringsOpenButton, Qt::LeftButton);
    // The new window's parent is the detail window it came from, not the owner.
    QPointer<TDetailWin> fromButton = NewWindow(window, before);
    QVERIFY(fromButton);
    QCOMPARE(fromButton->parent(), window.data());
    QVERIFY(fromButton->isVisible());
    QCOMPARE(subtitleOf(fromButton), QStringLiteral("morgen"));

    // The second row picked, then a double click on the title row.
    QVERIFY(ClickRow(window->AiringsGrid, 1));
    QCOMPARE(window->AiringsDataSet->RecNo(), 1);
    before = DetailWindows(window);
    QHeaderView* header = window->AiringsGrid->horizontalHeader();
    // The double click hits the header 20 px into column 3. It opens the current row, the second
    // one picked just before, not any row under the pointer.
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionPosition(3) + 20, header->height() / 2));
    QPointer<TDetailWin> fromTitleRow = NewWindow(window, before);
    QVERIFY(fromTitleRow);
    QCOMPARE(subtitleOf(fromTitleRow), QString::fromUtf8("übermorgen"));

    // A double click on the first row opens that row.
    before = DetailWindows(window);
    // The true argument turns the click into a double click, which also moves the current row back
    // to 0.
    QVERIFY(ClickRow(window->AiringsGrid, 0, true));
    QPointer<TDetailWin> fromRow = NewWindow(window, before);
    QVERIFY(fromRow);
    QCOMPARE(subtitleOf(fromRow), QStringLiteral("morgen"));
    QCOMPARE(window->AiringsDataSet->RecNo(), 0);

    // Below the last row: the current row again.
    before = DetailWindows(window);
    // The point is 3 px above the viewport's bottom, below the only two rows, so the current row
    // (row 0) is opened.
    QTest::mouseDClick(window->AiringsGrid->viewport(), Qt::LeftButton, {},
                       QPoint(100, window->AiringsGrid->viewport()->height() - 3));
    QPointer<TDetailWin> fromBelow = NewWindow(window, before);
    QVERIFY(fromBelow);
    QCOMPARE(subtitleOf(fromBelow), QStringLiteral("morgen"));
    QVERIFY(boxes.boxes().isEmpty());

    // Closing the window hides it; the windows opened from it stay usable.
    QVERIFY(window->close());
    QVERIFY(window);
    QVERIFY(window->isHidden());
    for (TDetailWin* w : {fromButton.data(), fromTitleRow.data(), fromRow.data(), fromBelow.data()})
        QVERIFY(w->isVisible());
    QTest::mouseClick(fromButton->RecordRadios->Button(1), Qt::LeftButton, {},
                      QPoint(6, fromButton->RecordRadios->Button(1)->height() / 2));
    QCOMPARE(fromButton->RecordRadios->ItemIndex(), 1);
    before = DetailWindows(fromButton);
    QVERIFY(fromButton->AiringsPanel->isVisible());
    QTest::mouseClick(fromButton->AiringsOpenButton, Qt::LeftButton);
    // A window opened from a child is parented to that child, one level deeper in the tree.
    QPointer<TDetailWin> grandchild = NewWindow(fromButton, before);
    QVERIFY(grandchild);
    QVERIFY(grandchild->isVisible());
    QCOMPARE(grandchild->parent(), fromButton.data());
    QVERIFY(boxes.boxes().isEmpty());

    // Freeing the owner frees them all.
    owner.reset();
    for (const QPointer<TDetailWin>& w : {window, fromButton, fromTitleRow, fromRow, fromBelow, grandchild})
        QVERIFY(!w);
}

QTEST_MAIN(TestDetailWindow)
#include "tst_detail_window.moc"
