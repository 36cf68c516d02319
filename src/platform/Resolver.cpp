#include "platform/Resolver.h"

#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"

#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>

namespace {

using Target = TResolver::Target;

QByteArray QuoteName(const QByteArray& name)
{
    QByteArray out = name;
    out.replace('`', "``");
    return '`' + out + '`';
}

QByteArray Literal(const Target& t, const FieldValue& v)
{
    return v.null ? QByteArray("NULL") : t.conn->QuoteLiteral(v.raw);
}

// Blobs and inexact floating-point values cannot find a row by equality.
bool Comparable(const Target& t, size_t field)
{
    return t.fields[field].kind != FieldKind::Blob && !t.fields[field].approximate;
}

// " WHERE a = 'x' AND b IS NULL ..." over the comparable columns that 'use' picks.
QByteArray Where(const Target& t, const RowValues& values, const std::function<bool(size_t)>& use)
{
    QByteArray w;
    for (size_t f = 0; f < t.fields.size(); ++f) {
        if (!Comparable(t, f) || !use(f))
            continue;
        w += w.isEmpty() ? " WHERE " : " AND ";
        w += QuoteName(t.fields[f].name);
        w += values[f].null ? QByteArray(" IS NULL") : " = " + Literal(t, values[f]);
    }
    return w;
}

// " WHERE k1 = 'x' AND ..." over the table's primary key, taken from the
// row's values; nothing when the table has no primary key or a key value is
// null (not yet given by the table), so the row cannot be found by key.
std::optional<QByteArray> KeyWhere(const Target& t, const RowValues& values)
{
    bool any = false;
    for (size_t f = 0; f < t.fields.size(); ++f) {
        if (!t.fields[f].primaryKey)
            continue;
        if (values[f].null)
            return std::nullopt;
        any = true;
    }
    if (!any)
        return std::nullopt;
    return Where(t, values, [&t](size_t f) { return t.fields[f].primaryKey; });
}

QByteArray StatementFor(const Target& t, const RowChange& c)
{
    // The row is found by the values all its columns had when read; blobs and
    // inexact floating-point values are left out of the comparison.
    auto all = [](size_t) { return true; };
    if (c.kind == RowChange::Delete)
        return "DELETE FROM " + t.table + Where(t, c.original, all);
    const RowValues values = t.rowValues(c.row);
    if (c.kind == RowChange::Update) {
        QByteArray set;
        for (size_t f = 0; f < t.fields.size(); ++f) {
            if (!c.assigned[f])
                continue;
            set += set.isEmpty() ? " SET " : ", ";
            set += QuoteName(t.fields[f].name) + " = " + Literal(t, values[f]);
        }
        return "UPDATE " + t.table + set + Where(t, c.original, all);
    }
    QByteArray names, vals;
    for (size_t f = 0; f < t.fields.size(); ++f) {
        if (!c.assigned[f])
            continue;
        if (!names.isEmpty()) {
            names += ", ";
            vals += ", ";
        }
        names += QuoteName(t.fields[f].name);
        vals += Literal(t, values[f]);
    }
    return "INSERT INTO " + t.table + " (" + names + ") VALUES (" + vals + ")";
}

// The table's rows that 'where' selects: the columns 'use' picks, in the
// dataset's order, and nulls in the others; then the values of the 'extra'
// expressions, one after the other.
std::vector<RowValues> SelectRows(const Target& t, const QByteArray& where,
                                  const std::function<bool(size_t)>& use = [](size_t) { return true; },
                                  const QList<QByteArray>& extra = {})
{
    QByteArray names;
    std::vector<size_t> picked;
    for (size_t f = 0; f < t.fields.size(); ++f) {
        if (!use(f))
            continue;
        names += (names.isEmpty() ? "" : ", ") + QuoteName(t.fields[f].name);
        picked.push_back(f);
    }
    for (qsizetype e = 0; e < extra.size(); ++e) {
        names += (names.isEmpty() ? "" : ", ") + extra[e];
        picked.push_back(t.fields.size() + static_cast<size_t>(e));
    }
    auto result = t.conn->Query("SELECT " + names + " FROM " + t.table + where);
    MYSQL_RES* res = result->Handle();
    std::vector<RowValues> rows;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        RowValues& values = rows.emplace_back(t.fields.size() + static_cast<size_t>(extra.size()), FieldValue::Null());
        for (size_t i = 0; i < picked.size(); ++i)
            if (row[i])
                values[picked[i]] = FieldValue::Of(QByteArray(row[i], static_cast<int>(lengths[i])));
    }
    if (mysql_errno(t.conn->Handle()))
        throw EDatabaseError(t.conn->LastError(), mysql_errno(t.conn->Handle()));
    return rows;
}

// The row as the table now holds it, found by its key, or nothing when the
// key does not find exactly one row.
std::optional<RowValues> ReadBack(const Target& t, int row)
{
    const std::optional<QByteArray> key = KeyWhere(t, t.rowValues(row));
    if (!key)
        return std::nullopt;
    std::vector<RowValues> rows = SelectRows(t, *key);
    if (rows.size() != 1)
        return std::nullopt;
    return std::move(rows.front());
}

bool SameIn(const RowValues& a, const RowValues& b, const std::vector<size_t>& fields)
{
    for (size_t f : fields)
        if (!(a[f] == b[f]))
            return false;
    return true;
}

// Whether a row holds these values in these columns, as the table compares
// them: on the server, under each column's collation (a title that differs
// only in case or trailing blanks is the same title), NULL equal to NULL.
// Inexact floating-point values are compared as the server printed them.
struct Comparison {
    const RowValues* values;
    QByteArray expression;             // 1 or 0 on the server
    std::vector<size_t> approximate;   // to compare here
};

Comparison SameAs(const Target& t, const RowValues& values, const std::vector<size_t>& fields)
{
    Comparison c{&values, {}, {}};
    for (size_t f : fields) {
        if (t.fields[f].approximate) {
            c.approximate.push_back(f);
            continue;
        }
        c.expression += c.expression.isEmpty() ? "(" : " AND ";
        c.expression += QuoteName(t.fields[f].name) + " <=> " + Literal(t, values[f]);
    }
    c.expression = c.expression.isEmpty() ? QByteArray("1") : c.expression + ")";
    return c;
}

std::vector<size_t> Marked(const std::vector<bool>& marks)
{
    std::vector<size_t> out;
    for (size_t f = 0; f < marks.size(); ++f)
        if (marks[f])
            out.push_back(f);
    return out;
}

const QString kChanged = QStringLiteral("Record not found or changed by another user");

}  // namespace

void TResolver::Forget()
{
    inDoubt_ = false;
    unconfirmed_.clear();
}

std::vector<size_t> TResolver::Indexes(const Target& t, const QList<QByteArray>& names) const
{
    std::vector<size_t> out;
    for (const QByteArray& name : names) {
        size_t f = 0;
        while (f < t.fields.size() && t.fields[f].name.compare(name, Qt::CaseInsensitive) != 0)
            ++f;
        if (f == t.fields.size())
            throw EDatabaseError(QStringLiteral("Field '%1' not found").arg(QString::fromUtf8(name)));
        out.push_back(f);
    }
    return out;
}

// Whether the table holds a row with the new row's values in the unique
// columns. The read locks what it finds, and the gap where such a row would
// go, until the transaction ends, so a writer at the same time cannot slip
// one in between this check and the INSERT.
bool TResolver::TakenPlace(const Target& t, const RowValues& values)
{
    const std::vector<size_t> unique = Indexes(t, unique_);
    auto inUnique = [&unique](size_t f) { return std::find(unique.begin(), unique.end(), f) != unique.end(); };
    bool keyed = false;
    for (const FieldDef& d : t.fields)
        keyed = keyed || d.primaryKey;
    auto shown = [&](size_t f) { return keyed ? t.fields[f].primaryKey : inUnique(f); };
    return !SelectRows(t, Where(t, values, inUnique) + " LOCK IN SHARE MODE", shown).empty();
}

// A deadlock or a lock wait that timed out is no refusal of the change:
// the server gave up on the transaction, not on its content.
static bool Transient(unsigned int code)
{
    return code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT;
}

TResolver::Result TResolver::Apply(const Target& t, const std::vector<RowChange>& log, int maxErrors)
{
    // The server rolls the whole transaction back when it breaks a deadlock
    // (two writers checking one gap at once): it is run again, a few times
    // at most, and then finds the other writer's row or its own place free.
    constexpr int runs = 4;
    for (int run = 1;; ++run) {
        try {
            return ApplyOnce(t, log, maxErrors);
        } catch (const EDatabaseError& e) {
            if (e.Code() != ER_LOCK_DEADLOCK || run == runs)
                throw;
        }
    }
}

TResolver::Result TResolver::ApplyOnce(const Target& t, const std::vector<RowChange>& log, int maxErrors)
{
    Result result;
    t.conn->StartTransaction();
    int errors = 0;
    try {
        for (const RowChange& c : log) {
            try {
                if (c.kind == RowChange::Insert && !unique_.isEmpty() && TakenPlace(t, t.rowValues(c.row))) {
                    ++errors;
                    result.errors.push_back(ApplyError{true, QStringLiteral("A row with these values exists already")});
                } else if (t.conn->ExecuteDirect(StatementFor(t, c)) != 1) {
                    ++errors;
                    result.errors.push_back(ApplyError{true, kChanged});
                } else if (c.kind != RowChange::Delete) {
                    if (auto values = ReadBack(t, c.row))
                        result.rows.emplace_back(c.row, std::move(*values));
                }
            } catch (const EDatabaseError& e) {
                // A statement the server refused is counted; a lost connection,
                // a fault of the client library or a lock that could not be
                // had is raised, the log still to be written.
                if (!t.conn->Connected() || e.IsClientError() || Transient(e.Code()))
                    throw;
                ++errors;
                result.errors.push_back(ApplyError{false, e.Message()});
            }
            if (errors > 0 && (maxErrors >= 0 && errors > maxErrors))
                break;
        }
    } catch (...) {
        t.conn->Rollback();
        throw;
    }
    if (errors > 0) {
        t.conn->Rollback();
        result.outcome = Outcome::Refused;
        result.rows.clear();
        return result;
    }
    try {
        t.conn->Commit();
    } catch (const EDatabaseError& e) {
        // A COMMIT that the server refused on a session that is still there
        // has been rolled back: nothing is written. Otherwise whether the
        // server committed is unknown, and the next call looks first.
        result.errors.push_back(ApplyError{false, e.Message()});
        if (t.conn->Connected() && !e.IsClientError()) {
            result.outcome = Outcome::Refused;
        } else {
            result.outcome = Outcome::InDoubt;
            inDoubt_ = true;
            unconfirmed_ = std::move(result.rows);
        }
        result.rows.clear();
        return result;
    }
    return result;
}

// Where a change stands in the table: landed, not landed, or neither. 'found'
// receives the row as stored now when it is there.
TResolver::State TResolver::StateOf(const Target& t, const RowChange& c, std::optional<RowValues>& found)
{
    const std::optional<QByteArray> key = KeyWhere(t, c.kind == RowChange::Delete ? c.original : t.rowValues(c.row));
    if (!key)
        throw EDatabaseError(QStringLiteral("Whether the last change was written cannot be checked without the row's key"));
    // The values written, as the table stored them inside the transaction.
    RowValues written = c.kind == RowChange::Delete ? c.original : t.rowValues(c.row);
    for (const auto& [row, values] : unconfirmed_)
        if (row == c.row)
            written = values;
    const std::vector<size_t> assigned = Marked(c.assigned);
    // What the row is compared with: a deletion with the row as read; a new
    // row with what it stands for; a change with its new and its old values.
    std::vector<Comparison> tests;
    if (c.kind == RowChange::Delete) {
        std::vector<size_t> comparable;
        for (size_t f = 0; f < t.fields.size(); ++f)
            if (Comparable(t, f))
                comparable.push_back(f);
        tests.push_back(SameAs(t, c.original, comparable));
    } else if (c.kind == RowChange::Insert) {
        tests.push_back(SameAs(t, written, identity_.isEmpty() ? assigned : Indexes(t, identity_)));
    } else {
        tests.push_back(SameAs(t, written, assigned));
        tests.push_back(SameAs(t, c.original, assigned));
    }
    QList<QByteArray> expressions;
    for (const Comparison& test : tests)
        expressions << test.expression;
    // A locking read waits while the lost session's transaction still holds
    // the row, so that a commit still under way on the server is not taken
    // for one that did not happen.
    std::vector<RowValues> rows = SelectRows(
        t, *key + " LOCK IN SHARE MODE", [](size_t) { return true; }, expressions);
    if (rows.size() > 1)
        return State::Other;
    std::vector<bool> same;
    if (rows.size() == 1) {
        RowValues& row = rows.front();
        for (size_t i = 0; i < tests.size(); ++i) {
            const FieldValue& v = row[t.fields.size() + i];
            same.push_back(!v.null && v.raw == "1" && SameIn(row, *tests[i].values, tests[i].approximate));
        }
        row.resize(t.fields.size());
        found = std::move(row);
    }
    if (c.kind == RowChange::Delete) {
        if (!found)
            return State::Landed;
        return same[0] ? State::NotLanded : State::Other;
    }
    if (c.kind == RowChange::Insert) {
        if (!found)
            return State::NotLanded;
        return same[0] ? State::Landed : State::Other;
    }
    if (!found)
        return State::Other;  // deleted by another client
    if (same[0])
        return State::Landed;
    return same[1] ? State::NotLanded : State::Other;
}

TResolver::Lookup TResolver::ResolveInDoubt(const Target& t, const std::vector<RowChange>& log, Rows& rows,
                                            std::vector<ApplyError>& errors)
{
    if (!inDoubt_)
        return Lookup::NothingInDoubt;
    int landed = 0, notLanded = 0;
    Rows found;
    for (const RowChange& c : log) {
        std::optional<RowValues> row;
        const State s = StateOf(t, c, row);
        landed += s == State::Landed;
        notLanded += s == State::NotLanded;
        if (s == State::Landed && row)
            found.emplace_back(c.row, std::move(*row));
    }
    Forget();
    const int n = static_cast<int>(log.size());
    if (landed == n) {
        rows = std::move(found);
        return Lookup::Landed;
    }
    if (notLanded == n)
        return Lookup::NotLanded;
    // One transaction lands whole or not at all: anything else is another
    // client's doing.
    errors.push_back(ApplyError{true, kChanged});
    return Lookup::Refused;
}
