#pragma once
// Shared by the detail-window tests: a small guide written per test, the
// overview window listing it, and finding, opening and reading detail windows.
#include "database/Sql.h"
#include "detail/Detail.h"
#include "overview/Main.h"
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DataSource.h"
#include "platform/DateTime.h"
#include "platform/RadioGroup.h"
#include "support/AppFixture.h"
#include "support/TestDb.h"

#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace dw {

// Wall-clock date-time as the back-end stores it.
inline QString Sql(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

inline QDateTime At(int daysFromToday, int hour, int minute, int second = 0)
{
    return MakeDateTime(Today().addDays(daysFromToday), QTime(hour, minute, second));
}

// The present moment moved by whole minutes, seconds dropped.
inline QDateTime MinutesFromNow(int minutes)
{
    const QDateTime now = Now();
    return MakeDateTime(now.date(), QTime(now.time().hour(), now.time().minute())).addSecs(60 * minutes);
}

struct Showing {
    Showing(int chanid_, QDateTime start_, QDateTime end_, QString title_, QString subtitle_ = QString(),
            QString description_ = QString(), QString category_ = QString(), QString airdate_ = QString(),
            QString stars_ = QString())
        : chanid(chanid_), start(std::move(start_)), end(std::move(end_)), title(std::move(title_)),
          subtitle(std::move(subtitle_)), description(std::move(description_)), category(std::move(category_)),
          airdate(std::move(airdate_)), stars(std::move(stars_))
    {
    }
    int chanid;
    QDateTime start;
    QDateTime end;
    QString title;
    QString subtitle;
    QString description;
    QString category;
    QString airdate;  // null: NULL
    QString stars;    // null: NULL
};

inline bool AddChannel(TestDb& db, int chanid, const QString& name = QString())
{
    return db.exec(QStringLiteral("INSERT IGNORE INTO channel (chanid, channum, callsign, name) VALUES (%1, '%2', 'C%1', %3)")
                       .arg(chanid)
                       .arg(chanid % 1000)
                       .arg(db.quote(name.isNull() ? QStringLiteral("Sender %1").arg(chanid) : name)));
}

// The showing and, when missing, its channel.
inline bool AddShowing(TestDb& db, const Showing& s)
{
    return AddChannel(db, s.chanid)
        && db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title, subtitle, description, "
                                  "category, category_type, airdate, stars) VALUES (%1, '%2', '%3', %4, %5, %6, %7, "
                                  "'series', %8, %9)")
                       .arg(s.chanid)
                       .arg(Sql(s.start), Sql(s.end), db.quote(s.title), db.quote(s.subtitle), db.quote(s.description),
                            db.quote(s.category), s.airdate.isNull() ? QStringLiteral("NULL") : s.airdate,
                            s.stars.isNull() ? QStringLiteral("NULL") : s.stars));
}

// A credit of the showing at chanid/start: the person (added when new) in a role.
inline bool AddCredit(TestDb& db, int chanid, const QDateTime& start, int person, const QString& name,
                      const QString& role)
{
    return db.exec(QStringLiteral("INSERT IGNORE INTO people (person, name) VALUES (%1, %2)").arg(person).arg(db.quote(name)))
        && db.exec(QStringLiteral("INSERT INTO credits (person, chanid, starttime, role) VALUES (%1, %2, '%3', '%4')")
                       .arg(person)
                       .arg(chanid)
                       .arg(Sql(start), role));
}

// A rule row as the back-end writes it for a showing of chanid at start.
inline bool AddRule(TestDb& db, int recordid, int type, int chanid, const QDateTime& start, const QString& title)
{
    const QDateTime end = start.addSecs(3600);
    return db.exec(QStringLiteral("INSERT INTO record (recordid, type, chanid, startdate, starttime, enddate, endtime, "
                                  "title) VALUES (%1, %2, %3, '%4', '%5', '%6', '%7', %8)")
                       .arg(recordid)
                       .arg(type)
                       .arg(chanid)
                       .arg(start.date().toString(Qt::ISODate), start.time().toString(QStringLiteral("HH:mm:ss")),
                            end.date().toString(Qt::ISODate), end.time().toString(QStringLiteral("HH:mm:ss")),
                            db.quote(title)));
}

// Every row of every table, to see that nothing was written.
inline QList<QStringList> Everything(TestDb& db)
{
    QList<QStringList> out;
    for (const char* table : {"channel", "program", "people", "credits", "record", "settings"}) {
        QList<QStringList> rows = db.rows(QStringLiteral("SELECT * FROM %1").arg(QLatin1String(table)));
        std::sort(rows.begin(), rows.end(), [](const QStringList& a, const QStringList& b) {
            return a.join(QChar(0)) < b.join(QChar(0));
        });
        out << QStringList{QString::fromLatin1(table)} << rows;
    }
    return out;
}

// --- windows -----------------------------------------------------------------

// The entries of the recording choice, in order.
inline const QStringList Entries = {QStringLiteral("Don't record"), QStringLiteral("Record this airing"),
                                    QStringLiteral("Record on this timeslot every day/week on this channel"),
                                    QStringLiteral("Record always on this channel"),
                                    QStringLiteral("Record always on all channels")};


// The overview window, created as the program creates it and then set to list
// today 00:00 up to six days ahead, so fixtures do not depend on the hour.
inline std::unique_ptr<TOverviewWin> OpenOverview()
{
    auto overview = std::make_unique<TOverviewWin>(nullptr);
    overview->RunCreateHandler();
    overview->TimeMinCombo->setCurrentText(QStringLiteral("00:00"));
    overview->DateMaxCombo->setCurrentIndex(6);
    overview->RefreshActionExecute(overview.get());
    overview->show();
    return overview;
}

inline QList<TDetailWin*> DetailWindows(QObject* owner)
{
    return owner->findChildren<TDetailWin*>(QString(), Qt::FindDirectChildrenOnly);
}

// The one window that owner gained since before, or nullptr.
inline TDetailWin* NewWindow(QObject* owner, const QList<TDetailWin*>& before)
{
    TDetailWin* found = nullptr;
    for (TDetailWin* w : DetailWindows(owner)) {
        if (before.contains(w))
            continue;
        if (found)
            return nullptr;
        found = w;
    }
    return found;
}

// The row of a dataset holding the showing, or -1.
inline int RowOf(TSQLClientDataSet* ds, int chanid, const QDateTime& start)
{
    const int chan = ds->FieldIndex(QStringLiteral("chanid"));
    const int time = ds->FieldIndex(QStringLiteral("starttime"));
    for (int row = 0; row < ds->RecordCount(); ++row) {
        const CellRef c = ds->Cell(row, chan);
        const CellRef t = ds->Cell(row, time);
        if (QByteArray(c.data, c.size) == QByteArray::number(chanid) && QByteArray(t.data, t.size) == Sql(start).toLatin1())
            return row;
    }
    return -1;
}

// Clicks a data row of a grid as the user does.
inline bool ClickRow(TDBGrid* grid, int row, bool doubleClick = false)
{
    const QModelIndex index = grid->model()->index(row, 0);
    if (!index.isValid())
        return false;
    grid->scrollTo(index);
    const QPoint at = grid->visualRect(index).center();
    if (doubleClick)
        QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
    else
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
    return true;
}

// Opens a listed showing through the overview's "Details..." button; the new
// window, or nullptr when none or more than one was created.
inline TDetailWin* OpenFromListing(TOverviewWin* overview, int chanid, const QDateTime& start)
{
    const int row = RowOf(overview->ProgramDataSet, chanid, start);
    if (row < 0) {
        qWarning("showing %d at %s is not listed", chanid, qPrintable(Sql(start)));
        return nullptr;
    }
    ClickRow(overview->ProgramGrid, row);
    if (overview->ProgramDataSet->RecNo() != row) {
        qWarning("clicking row %d made row %d current", row, overview->ProgramDataSet->RecNo());
        return nullptr;
    }
    const QList<TDetailWin*> before = DetailWindows(overview);
    QTest::mouseClick(overview->DetailButton, Qt::LeftButton);
    return NewWindow(overview, before);
}

// The text of the chosen entry of the radio group, empty when none is chosen;
// "?" when the buttons disagree with ItemIndex.
inline QString CheckedEntry(TRadioGroup* radios)
{
    QString checked;
    int count = 0;
    int index = -1;
    for (int i = 0; i < radios->ItemCount(); ++i) {
        if (radios->Button(i)->isChecked()) {
            checked = radios->Button(i)->text();
            index = i;
            ++count;
        }
    }
    if (count > 1 || index != radios->ItemIndex())
        return QStringLiteral("?");
    return checked;
}

template <class T>
T* Child(QWidget* window, const char* name)
{
    return window->findChild<T*>(QString::fromLatin1(name));
}

// The display texts of a grid, row by row, columns joined by '|'.
inline QStringList GridRows(TDBGrid* grid)
{
    QStringList out;
    const QAbstractItemModel* m = grid->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m->columnCount(); ++c)
            cells << m->data(m->index(r, c), Qt::DisplayRole).toString();
        out << cells.join(u'|');
    }
    return out;
}

// chanid and stored start of each row of a dataset, as "chanid start".
inline QStringList Showings(TSQLClientDataSet* ds)
{
    QStringList out;
    const int chan = ds->FieldIndex(QStringLiteral("chanid"));
    const int time = ds->FieldIndex(QStringLiteral("starttime"));
    for (int row = 0; row < ds->RecordCount(); ++row) {
        const CellRef c = ds->Cell(row, chan);
        const CellRef t = ds->Cell(row, time);
        out << QString::fromUtf8(QByteArray(c.data, c.size) + ' ' + QByteArray(t.data, t.size));
    }
    return out;
}

}  // namespace dw
