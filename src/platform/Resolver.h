#pragma once
// Writes the change log of a client dataset to its table in one transaction:
// composes the statements, reads every written row back by its key, and,
// when the answer to COMMIT was lost, looks the changes up before anything
// is written again.
#include "platform/FieldValue.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class TSQLConnection;

using RowValues = std::vector<FieldValue>;

// One logged change of a dataset row.
struct RowChange {
    enum Kind { Insert, Update, Delete } kind;
    int row;                     // the dataset's physical row
    RowValues original;          // as read, for Update and Delete
    std::vector<bool> assigned;  // Insert: given columns; Update: changed columns
};

struct ApplyError {
    // Not a refusal of the server: the row is not as it was read (no row or
    // more than one found, or made something else by another client), or a
    // new row's place is taken already.
    bool conflict = false;
    QString message;
};

class TResolver {
public:
    // What the dataset lends for one call.
    struct Target {
        TSQLConnection* conn;
        QByteArray table;  // quoted
        const std::vector<FieldDef>& fields;
        std::function<RowValues(int row)> rowValues;  // a row as the dataset holds it now
    };
    using Rows = std::vector<std::pair<int, RowValues>>;

    enum class Outcome {
        Written,  // committed; the rows read back are in Result::rows
        Refused,  // rolled back; Result::errors says why
        InDoubt,  // the answer to COMMIT was lost; the next call looks first
    };
    struct Result {
        Outcome outcome = Outcome::Written;
        std::vector<ApplyError> errors;
        Rows rows;
    };

    enum class Lookup {
        NothingInDoubt,
        Landed,     // the changes are in the table; the rows as stored now are given
        NotLanded,  // none of them is: the log is still to be written
        Refused,    // the rows are in neither state: another client made them something else
    };

    // A new row is written only when no row of the table has the same values
    // in these columns, checked inside the transaction with a locking read.
    void SetUniqueFields(const QList<QByteArray>& names) { unique_ = names; }
    // The columns that tell what a new row stands for. After a lost COMMIT it
    // counts as landed when its key finds a row with these values as written,
    // whatever else others have changed in it since. Without them every
    // column the row was given is compared.
    void SetIdentityFields(const QList<QByteArray>& names) { identity_ = names; }

    // Writes the log; a lost connection before COMMIT is raised, and so is
    // a lock that could not be had (a deadlock after a few runs, a lock
    // wait that timed out), the log then still to be written.
    Result Apply(const Target& target, const std::vector<RowChange>& log, int maxErrors);
    // Decides an earlier lost COMMIT by reading each changed row by its key.
    // Raises when a row cannot be looked up (no key); it then stays in doubt.
    Lookup ResolveInDoubt(const Target& target, const std::vector<RowChange>& log, Rows& rows,
                          std::vector<ApplyError>& errors);
    bool InDoubt() const { return inDoubt_; }
    // The log was dropped: nothing is in doubt any more.
    void Forget();

private:
    enum class State { Landed, NotLanded, Other };
    Result ApplyOnce(const Target& target, const std::vector<RowChange>& log, int maxErrors);
    State StateOf(const Target& target, const RowChange& change, std::optional<RowValues>& found);
    std::vector<size_t> Indexes(const Target& target, const QList<QByteArray>& names) const;
    bool TakenPlace(const Target& target, const RowValues& values);

    bool inDoubt_ = false;
    // The rows as read back before a COMMIT whose outcome is unknown: the
    // values the table stored, to compare with when the change is looked up.
    Rows unconfirmed_;
    QList<QByteArray> unique_;
    QList<QByteArray> identity_;
};
