#pragma once
// Client dataset: runs its command on the shared connection, keeps every
// fetched row in memory, filters them there, and logs appended, edited and
// deleted rows until ApplyUpdates writes them in one transaction.
#include "platform/FieldValue.h"
#include "platform/Resolver.h"
#include "platform/RowStore.h"

#include <QObject>
#include <QString>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

class TSQLConnection;
class TSQLClientDataSet;
class CompiledFilter;

// A named parameter, bound as a string literal.
class TParam {
public:
    explicit TParam(QString name) : name_(std::move(name)) {}
    const QString& Name() const { return name_; }
    void SetAsString(const QString& value) { value_ = FieldValue::Of(value.toUtf8()); }
    void SetAsBytes(const QByteArray& value) { value_ = FieldValue::Of(value); }
    void Clear() { value_ = FieldValue::Null(); }
    const FieldValue& Value() const { return value_; }

private:
    QString name_;
    FieldValue value_;
};

// One column of the current row of a dataset.
class TField {
public:
    TField(TSQLClientDataSet* dataSet, int index) : ds_(dataSet), index_(index) {}
    QString FieldName() const;
    FieldKind Kind() const;
    bool IsNull() const;
    FieldValue Value() const;
    int AsInteger() const;         // EConvertError for null or a value outside 32 bits
    qint64 AsLargeInt() const;
    QString AsString() const;      // locale text for dates and times; EConvertError for null
    QByteArray AsBytes() const;    // the stored bytes unchanged; EConvertError for null
    QDateTime AsDateTime() const;  // EConvertError for null
    QString DisplayText() const;   // empty for null

    // Writing requires the dataset to be in edit or insert state. A text is
    // converted to the column's type in the user's locale (short date into a
    // date column, long time into a time column); EConvertError when it does not fit.
    void SetAsInteger(qint64 value);
    void SetAsString(const QString& value);
    void SetValue(const FieldValue& value);
    void Clear();

private:
    TSQLClientDataSet* ds_;
    int index_;
};

class TSQLClientDataSet : public QObject {
    Q_OBJECT
public:
    enum State { dsInactive, dsBrowse, dsEdit, dsInsert };

    explicit TSQLClientDataSet(QObject* owner = nullptr);
    ~TSQLClientDataSet() override;

    void SetConnection(TSQLConnection* connection);
    TSQLConnection* Connection() const { return conn_; }

    // A table name stands for every column of every row of that table.
    // Only a closed dataset takes a new text; it leaves the dataset without parameters.
    void SetCommandText(const QString& text);
    const QString& CommandText() const { return commandText_; }
    bool IsTableCommand() const;

    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
    bool ReadOnly() const { return readOnly_; }

    // Parameters, declared by name; ':name' in the text is replaced by the value.
    TParam& CreateParam(const QString& name);
    TParam& ParamByName(const QString& name);  // EDatabaseError when not declared
    int ParamCount() const { return static_cast<int>(params_.size()); }

    void SetFilter(const QString& filter);
    const QString& Filter() const { return filter_; }
    void SetFiltered(bool filtered);
    bool Filtered() const { return filtered_; }

    void Open();
    void Close();
    void SetActive(bool active) { active ? Open() : Close(); }
    bool Active() const { return state_ != dsInactive; }
    State GetState() const { return state_; }

    // Rows that pass the filter.
    int RecordCount() const { return static_cast<int>(visible_.size()); }
    void First();
    void Next();
    void Prior();
    bool Eof() const { return eof_; }
    int RecNo() const { return recNo_; }  // current row among the rows that pass, -1 when none
    void SetRecNo(int row);

    int FieldCount() const { return static_cast<int>(fields_.size()); }
    const std::vector<FieldDef>& Fields() const { return fields_; }
    int FieldIndex(const QString& name) const;  // -1 when there is no such field
    TField FieldByName(const QString& name);   // EDatabaseError naming the field

    // Values of the rows that pass the filter, for views.
    CellRef Cell(int row, int field) const;
    QString DisplayText(int row, int field) const;
    CellRef CurrentCell(int field) const;

    void Append();
    void Edit();
    void Post();
    void Cancel();
    void Delete();
    // Writes the change log in one transaction and returns the number of
    // changes not known to be written. Refused ones (a server error, a
    // statement that did not find exactly one row, a new row whose place is
    // taken): rolled back, the log kept, LastApplyErrors says why. The
    // answer to COMMIT lost: InDoubt() is then true, and the next call looks
    // the changes up before it writes anything. A lost connection before
    // COMMIT is raised and keeps the log. After a commit every written row
    // is read back by its key, so the rows held are the table's.
    int ApplyUpdates(int maxErrors);
    void CancelUpdates();  // back to the rows as read or as last applied
    bool InDoubt() const { return resolver_.InDoubt(); }
    // Looks up an in-doubt commit by the changed rows' keys. Landed: the log
    // counts as applied and the rows held are as stored now. Not landed: the
    // log stays to be written. Refused: the rows are now something else; the
    // log stays, LastApplyErrors says so.
    TResolver::Lookup ResolveInDoubt();
    // Rules for the writing of changes; see TResolver.
    void SetUniqueFields(const QList<QByteArray>& names) { resolver_.SetUniqueFields(names); }
    void SetIdentityFields(const QList<QByteArray>& names) { resolver_.SetIdentityFields(names); }
    int ChangeCount() const { return static_cast<int>(log_.size()); }
    const std::vector<ApplyError>& LastApplyErrors() const { return applyErrors_; }

    // Bytes held by the fetched rows, for benchmarks.
    size_t MemoryUsed() const;

    static QString FormatValue(FieldKind kind, const CellRef& v);

signals:
    void AfterOpen();
    void AfterClose();
    void RowsChanged();               // filter, edits or deletions changed the rows shown
    void CurrentChanged(int recNo);

private:
    friend class TField;
    using Change = RowChange;

    QByteArray ComposeSql() const;
    void Fetch();
    void ApplyFilter(bool keepCurrent);
    void CheckActive() const;
    int PhysicalRows() const { return baseRows_ + static_cast<int>(extra_.size()); }
    CellRef PhysicalCell(int row, int field) const;
    std::vector<FieldValue> RowValues(int row) const;
    int CurrentPhysical() const;
    void SetCurrent(int recNo);
    Change* FindChange(int row);
    QByteArray TableName() const;
    TResolver::Target Target();
    void ReplaceRow(int row, std::vector<FieldValue> values);
    void Settle(TResolver::Rows readBack);
    void WriteField(int index, FieldValue value);

    TSQLConnection* conn_ = nullptr;
    QString commandText_;
    bool readOnly_ = false;
    std::vector<std::unique_ptr<TParam>> params_;
    QString filter_;
    bool filtered_ = false;
    std::unique_ptr<CompiledFilter> compiled_;

    State state_ = dsInactive;
    std::vector<FieldDef> fields_;

    // Fetched rows: cell (r, c) starts at store position offsets_[r * (n + 1) + c]
    // (high bit: null) and ends where the next one starts; the last entry of
    // a row is where the row ends. A deque grows without copying.
    RowStore store_;
    std::deque<quint32> offsets_;
    int baseRows_ = 0;

    // Rows appended or edited since the fetch; an edited fetched row is
    // redirected to its copy here.
    std::vector<std::vector<FieldValue>> extra_;
    std::vector<std::vector<FieldValue>> editedRows_;
    std::unordered_map<int, int> edited_;  // fetched row -> index in editedRows_
    std::vector<char> deleted_;
    // The overlay as last written by ApplyUpdates: what CancelUpdates returns to.
    struct Overlay {
        std::vector<std::vector<FieldValue>> extra, editedRows;
        std::unordered_map<int, int> edited;
        std::vector<char> deleted;
    } applied_;

    std::vector<int> visible_;  // physical rows that pass the filter, in order
    int recNo_ = -1;
    bool eof_ = true;

    std::vector<FieldValue> pending_;  // the row being appended or edited
    std::vector<bool> pendingAssigned_;
    std::vector<Change> log_;
    TResolver resolver_;
    std::vector<ApplyError> applyErrors_;
};
