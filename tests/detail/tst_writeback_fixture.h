#pragma once
// Shared by the write-back tests: two programme showings with their channels,
// rule rows for them, a detail window on a showing inside the test process
// (its recording choice clicked with Choose from support/WindowFixture.h),
// and reading back what a close sent to the server and left in the database.
#include "database/Sql.h"
#include "detail/Detail.h"
#include "platform/ClientDataSet.h"
#include "platform/DateTime.h"
#include "platform/RadioGroup.h"
#include "support/AppFixture.h"
#include "support/TestDb.h"
#include "support/WindowFixture.h"

#include <QRadioButton>
#include <QtTest>

#include <memory>

namespace wb {

// A showing as the fixture stores it in `program`.
struct Showing {
    int chanid;
    const char* start;  // "yyyy-mm-dd hh:mm:ss", as stored
    const char* end;
    const char* title;
    const char* subtitle;
    const char* description;  // nullptr: NULL
    const char* category;     // nullptr: NULL
    QDateTime startTime() const
    {
        const QDateTime dt = QDateTime::fromString(QString::fromLatin1(start), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        return MakeDateTime(dt.date(), dt.time());
    }
};

// Starts late in the evening and ends after midnight: the end date differs
// from the start date, and the 12-hour clock shows PM and AM.
inline const Showing& Main()
{
    static const Showing s{1004, "2031-05-17 23:30:00", "2031-05-18 01:05:00", "Kommissar O'Brien \xe2\x80\x93 \xc3\x9c" "berfall",
                           "Teil 2", nullptr, "Krimi"};
    return s;
}
inline const Showing& Second()
{
    static const Showing s{1005, "2031-05-18 20:15:00", "2031-05-18 21:45:30", "Tatort", "", "Ein Fall.", "Krimi"};
    return s;
}

// The columns of `record` in table order, as SELECT * returns them.
inline const QStringList& RecordColumns()
{
    static const QStringList c = {"recordid", "type", "chanid", "starttime", "startdate", "endtime", "enddate",
                                  "title", "subtitle", "description", "category", "profile", "rank",
                                  "recorddups", "maxnewest", "maxepisodes", "autoexpire", "recpriority",
                                  "inactive", "last_record", "storagegroup"};
    return c;
}

// The columns a new rule row gives values to.
inline QStringList AssignedColumns()
{
    return {"recordid", "type", "title", "subtitle", "description", "category", "chanid", "startdate",
            "starttime", "enddate", "endtime", "profile", "rank", "recorddups", "maxnewest", "maxepisodes",
            "autoexpire"};
}

inline const QString SignalStatement = QStringLiteral("UPDATE settings SET data='yes' WHERE value='RecordChanged'");

// Identifiers are handed out for the whole process, so each fixture places
// its rows above everything handed out before: a rule of another showing at
// the base, which is then the table's highest value, and the showing's own
// rules just below it. A new row therefore gets base + 1.
inline int NextIdBase()
{
    static int n = 0;
    return 1000 * ++n;
}

inline QString Sql(const char* text) { return text ? QString::fromUtf8(text) : QString(); }

inline bool InsertShowing(TestDb& db, const Showing& s, bool nullCategory = false)
{
    const char* category = nullCategory ? nullptr : s.category;
    return db.exec(QStringLiteral("INSERT IGNORE INTO channel (chanid, channum, callsign, name) VALUES (%1, '%2', 'C%1', 'Sender %1')")
                       .arg(s.chanid)
                       .arg(s.chanid % 100))
        && db.exec(QStringLiteral("INSERT INTO program (chanid, starttime, endtime, title, subtitle, description, category, "
                                  "category_type) VALUES (%1, '%2', '%3', %4, %5, %6, %7, 'series')")
                       .arg(s.chanid)
                       .arg(QString::fromLatin1(s.start), QString::fromLatin1(s.end), db.quote(Sql(s.title)),
                            db.quote(Sql(s.subtitle)), db.quote(Sql(s.description)), db.quote(Sql(category))));
}

// The INSERT of a rule row for a showing, as the back-end would have written it.
inline QString RuleInsert(TestDb& db, int recordid, int type, const Showing& s)
{
    const QString start = QString::fromLatin1(s.start), end = QString::fromLatin1(s.end);
    return QStringLiteral("INSERT INTO record (recordid, type, chanid, startdate, starttime, enddate, endtime, title, "
                          "subtitle, description, category, profile, recpriority) VALUES (%1, %2, %3, '%4', '%5', "
                          "'%6', '%7', %8, %9, 'Stored rule', %10, 'Default', 0)")
        .arg(recordid)
        .arg(type)
        .arg(s.chanid)
        .arg(start.left(10), start.mid(11), end.left(10), end.mid(11), db.quote(Sql(s.title)),
             db.quote(Sql(s.subtitle)), db.quote(Sql(s.category)));
}

// The showings, a rule of another showing on the same channel at `base`, and
// rules of the given types for Main() at base - 10, base - 9, ...
inline bool Seed(TestDb& db, int base, const QList<int>& mainRules, bool mainCategoryNull = false)
{
    static const Showing otherTime{1004, "2031-05-17 21:00:00", "2031-05-17 23:30:00", "Davor", "", nullptr, "News"};
    if (!InsertShowing(db, Main(), mainCategoryNull) || !InsertShowing(db, Second()) || !InsertShowing(db, otherTime))
        return false;
    if (!db.exec(RuleInsert(db, base, 4, otherTime)))
        return false;
    for (int i = 0; i < mainRules.size(); ++i)
        if (!db.exec(RuleInsert(db, base - 10 + i, mainRules[i], Main())))
            return false;
    return true;
}

inline QList<QStringList> RecordRows(TestDb& db)
{
    return db.rows(QStringLiteral("SELECT * FROM record ORDER BY recordid"));
}
inline QList<QStringList> SettingsRows(TestDb& db)
{
    return db.rows(QStringLiteral("SELECT value, data, hostname FROM settings ORDER BY value, hostname"));
}
inline QString RecordChanged(TestDb& db)
{
    return db.scalar(QStringLiteral("SELECT data FROM settings WHERE value='RecordChanged'"));
}

// The row that a new rule for Main() with the given identifier and type must
// be, in SELECT * order: the seventeen values, the table's defaults elsewhere.
inline QStringList NewMainRow(int recordid, int type)
{
    return {QString::number(recordid), QString::number(type), "1004", "23:30:00", "2031-05-17", "01:05:00",
            "2031-05-18", Sql(Main().title), "Teil 2", QString(), "Krimi", "0", "0", "0", "0", "0", "0", "0", "0",
            QString(), "Default"};
}
inline QStringList NewSecondRow(int recordid, int type)
{
    return {QString::number(recordid), QString::number(type), "1005", "20:15:00", "2031-05-18", "21:45:30",
            "2031-05-18", "Tatort", "", "Ein Fall.", "Krimi", "0", "0", "0", "0", "0", "0", "0", "0", QString(),
            "Default"};
}

// The rows after the showing's first rule was set to `type` (0: deleted),
// or, without a rule, a new row for Main() with the identifier newId (none
// for type 0).
inline QList<QStringList> Changed(QList<QStringList> rows, const QList<int>& stored, int type, int newId)
{
    if (stored.isEmpty()) {
        if (type > 0)
            rows.append(NewMainRow(newId, type));
    }
    else if (type == 0)
        rows.removeFirst();
    else
        rows[0][1] = QString::number(type);
    return rows;
}

// Statements with the rule table's statements shortened to their verb, so a
// list compares at a glance: "INSERT record", "UPDATE record", "DELETE record";
// the set-up of a new session is "CONNECT".
inline QStringList Heads(const QStringList& statements)
{
    QStringList out;
    for (const QString& s : statements) {
        if (s.startsWith(u"SET SESSION autocommit = 1, SESSION wait_timeout = "))
            out << QStringLiteral("CONNECT");
        else if (isSessionSetUp(s))
            continue;  // the rest of the set-up, always with it
        else if (s.startsWith(u"INSERT INTO `record`"))
            out << QStringLiteral("INSERT record");
        else if (s.startsWith(u"UPDATE `record`"))
            out << QStringLiteral("UPDATE record");
        else if (s.startsWith(u"DELETE FROM `record`"))
            out << QStringLiteral("DELETE record");
        else if (s.startsWith(u"SELECT `recordid`, ") && s.contains(u" FROM `record` WHERE `recordid` = "))
            out << QStringLiteral("READ record");  // a rule row read back by its key
        else if (s.startsWith(u"SELECT `recordid` FROM `record` WHERE `chanid` = "))
            out << QStringLiteral("CHECK record");  // is there a rule for the showing already
        else if (s.startsWith(u"BEGIN NOT ATOMIC IF EXISTS (SELECT * FROM information_schema.PROCESSLIST WHERE ID = ")
                 && s.contains(u"KILL CONNECTION "))
            out << QStringLiteral("KILL stranded");  // the session a lost connection left behind, ended
        else
            out << s.simplified();
    }
    return out;
}

// The column names of an INSERT statement, sorted.
inline QStringList InsertedColumns(const QString& insert)
{
    const qsizetype open = insert.indexOf(u'(');
    const qsizetype close = insert.indexOf(QStringLiteral(") VALUES ("));
    QStringList names = insert.mid(open + 1, close - open - 1).split(QStringLiteral(", "));
    for (QString& n : names)
        n.remove(u'`');
    names.sort();
    return names;
}

inline QStringList Sorted(QStringList list)
{
    list.sort();
    return list;
}

// A detail window on a showing, shown as OpenShowing shows it.
inline std::unique_ptr<TDetailWin> Open(const Showing& s)
{
    auto window = std::make_unique<TDetailWin>(nullptr);
    window->SetID(s.chanid, s.startTime());
    window->show();
    return window;
}

// Statements the program sent since mark: those of the fixture's connection
// and of the other given connections left out.
inline QStringList Sent(qint64 mark, const TestDb& db, quint64 otherClient = 0)
{
    QStringList out;
    for (const LogEntry& e : generalLogSince(mark))
        if (e.command == u"Query" && e.connection != db.connectionId() && e.connection != otherClient)
            out << e.argument;
    return out;
}

// An account that may read the database and write `record`, but not
// `settings`; dropped again with the object.
class RestrictedAccount {
public:
    RestrictedAccount(TestDb& db, const QString& user) : db_(db), user_(user)
    {
        valid_ = true;
        for (const char* host : {"localhost", "127.0.0.1"}) {
            const QString account = QStringLiteral("'%1'@'%2'").arg(user_, QLatin1String(host));
            valid_ = valid_ && db_.exec(QStringLiteral("CREATE OR REPLACE USER %1 IDENTIFIED BY %2").arg(account, db_.quote(password())))
                && db_.exec(QStringLiteral("GRANT SELECT ON `%1`.* TO %2").arg(db_.name(), account))
                && db_.exec(QStringLiteral("GRANT INSERT, UPDATE, DELETE ON `%1`.`record` TO %2").arg(db_.name(), account));
        }
    }
    ~RestrictedAccount()
    {
        for (const char* host : {"localhost", "127.0.0.1"})
            db_.exec(QStringLiteral("DROP USER IF EXISTS '%1'@'%2'").arg(user_, QLatin1String(host)));
    }
    RestrictedAccount(const RestrictedAccount&) = delete;
    RestrictedAccount& operator=(const RestrictedAccount&) = delete;
    bool isValid() const { return valid_; }
    const QString& user() const { return user_; }
    QString password() const { return QStringLiteral("rules-only"); }

private:
    TestDb& db_;
    QString user_;
    bool valid_ = false;
};

// The text of the error box for a refused change with the given reason.
inline QString NotSavedText(const QString& reason)
{
    return QStringLiteral("The recording rule was not saved: %1. Open the programme again to see its rule as stored now.")
        .arg(reason);
}
// The text of the error box for a close that failed before its COMMIT and
// left the window open: nothing written, the next close tries again.
inline QString NotSavedTryAgainText(QString reason)
{
    if (reason.endsWith(u'.'))
        reason.chop(1);
    return QStringLiteral("The recording rule was not saved: %1. Close the window again to try again.").arg(reason);
}
inline const QString ChangedText =
    NotSavedText(QStringLiteral("the rule stored for this programme has changed since this window was opened"));

}  // namespace wb
