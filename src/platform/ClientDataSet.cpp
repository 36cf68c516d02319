/*
 * Holds a query result in memory as an editable dataset over the MySQL C API. Open composes the
 * SQL, with parameters substituted as escaped literals, and fetches every row into one byte store
 * indexed by a per-cell offset table. It then lists the visible rows through the optional filter.
 * Record numbers index that visible list, while physical rows are the fetched rows followed by
 * appended ones. TField reads and writes one column of the current record through its dataset.
 * Post moves a pending row into overlays (appended rows, replaced rows, deletion flags) and logs
 * the change. ApplyUpdates hands the log to the resolver, and a full write becomes the new
 * baseline that CancelUpdates restores.
 */
#include "platform/ClientDataSet.h"

#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/Filter.h"
#include "platform/SqlConnection.h"

#include <mysql.h>

#include <cstring>
#include <limits>

namespace {

// Each offset holds a byte position in the store in its low 31 bits, with the top bit marking a
// NULL cell. A cell spans its offset to the next one. For example, a row "ab", NULL starting at 0
// gets 0, 2 plus the null bit, 2; the second cell is empty and null.
constexpr quint32 kNullBit = 0x80000000u;
constexpr quint32 kOffsetMask = 0x7fffffffu;

FieldKind KindOf(const MYSQL_FIELD& f)
{
    // Every type not listed here, text and enumeration types among them, is read as String.
    switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
        return FieldKind::Integer;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        return FieldKind::Float;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        return FieldKind::Date;
    case MYSQL_TYPE_TIME:
        return FieldKind::Time;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        return FieldKind::DateTime;
    case MYSQL_TYPE_YEAR:
        return FieldKind::Year;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_GEOMETRY:
        return FieldKind::Blob;
    default:
        return FieldKind::String;
    }
}

int Digits(const char* p, int n)
{
    // Any non-digit gives -1, which makes the QDate or QTime built from it invalid; "20x4" as a
    // year, for example, yields an invalid date.
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (p[i] - '0');
    }
    return v;
}

// Reads the server's "yyyy-mm-dd", "hh:mm:ss" and "yyyy-mm-dd hh:mm:ss" forms;
// an invalid value (such as a zero date) gives an invalid result.
QDate ParseDate(std::string_view s)
{
    // Only length and separators are checked here; the digits are checked by Digits and the range
    // by QDate, so "0000-00-00" gives an invalid date.
    if (s.size() < 10 || s[4] != '-' || s[7] != '-')
        return {};
    return QDate(Digits(s.data(), 4), Digits(s.data() + 5, 2), Digits(s.data() + 8, 2));
}

QTime ParseTime(std::string_view s)
{
    if (s.size() < 8 || s[2] != ':' || s[5] != ':')
        return {};
    // Only the first eight characters are read, so a fractional part is ignored. An hour field of
    // three digits fails the separator test.
    return QTime(Digits(s.data(), 2), Digits(s.data() + 3, 2), Digits(s.data() + 6, 2));
}

QDateTime ParseDateTime(std::string_view s)
{
    // The time part starts after the space; anything after its eight characters, such as
    // fractional seconds, is ignored.
    if (s.size() < 19 || s[10] != ' ')
        return {};
    const QDate d = ParseDate(s.substr(0, 10));
    const QTime t = ParseTime(s.substr(11));
    if (!d.isValid() || !t.isValid())
        return {};
    return MakeDateTime(d, t);
}

QString Text(const CellRef& v)
{
    return QString::fromUtf8(v.data, v.size);
}

QByteArray QuoteName(const QByteArray& name)
{
    // A backtick inside the name is doubled, so a`b becomes `a``b`.
    QByteArray out = name;
    out.replace('`', "``");
    return '`' + out + '`';
}

}  // namespace

// ---- TField ---------------------------------------------------------------

QString TField::FieldName() const
{
    return QString::fromUtf8(ds_->fields_[static_cast<size_t>(index_)].name);
}

FieldKind TField::Kind() const
{
    return ds_->fields_[static_cast<size_t>(index_)].kind;
}

bool TField::IsNull() const
{
    // In edit or insert state CurrentCell reads the pending row, so this reports the unposted
    // value.
    return ds_->CurrentCell(index_).null;
}

FieldValue TField::Value() const
{
    const CellRef v = ds_->CurrentCell(index_);
    return v.null ? FieldValue::Null() : FieldValue::Of(QByteArray(v.data, v.size));
}

qint64 TField::AsLargeInt() const
{
    const CellRef v = ds_->CurrentCell(index_);
    if (v.null)
        throw EConvertError(QStringLiteral("Field '%1' is null and cannot be read as an integer").arg(FieldName()));
    const QByteArray raw(v.data, v.size);
    bool ok = false;
    qint64 n = raw.trimmed().toLongLong(&ok);
    // A Float-kind field, DECIMAL included, falls back to the number rounded: "12.00" gives 12 and
    // "2.5" gives 3. Values beyond about 9.2e18 are refused before they could overflow qint64.
    if (!ok && Kind() == FieldKind::Float) {
        const double d = raw.toDouble(&ok);
        ok = ok && d > -9.2e18 && d < 9.2e18;
        n = ok ? qRound64(d) : 0;
    }
    if (!ok)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(Text(v)));
    return n;
}

int TField::AsInteger() const
{
    const qint64 n = AsLargeInt();
    // A value such as 3000000000 reads as a large integer but throws here.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(n));
    return static_cast<int>(n);
}

QString TField::AsString() const
{
    const CellRef v = ds_->CurrentCell(index_);
    // A NULL field throws here, whereas DisplayText returns an empty string for it.
    if (v.null)
        throw EConvertError(QStringLiteral("Field '%1' is null and cannot be read as text").arg(FieldName()));
    return TSQLClientDataSet::FormatValue(Kind(), v);
}

QByteArray TField::AsBytes() const
{
    const CellRef v = ds_->CurrentCell(index_);
    if (v.null)
        throw EConvertError(QStringLiteral("Field '%1' is null and cannot be read as text").arg(FieldName()));
    return QByteArray(v.data, v.size);
}

QDateTime TField::AsDateTime() const
{
    const CellRef v = ds_->CurrentCell(index_);
    if (v.null)
        throw EConvertError(QStringLiteral("Field '%1' is null and cannot be read as a date and time").arg(FieldName()));
    QDateTime dt;
    switch (Kind()) {
    case FieldKind::DateTime: dt = ParseDateTime(v.view()); break;
    case FieldKind::Date: {
        const QDate d = ParseDate(v.view());
        if (d.isValid())
            dt = MakeDateTime(d, QTime(0, 0));
        break;
    }
    case FieldKind::Time: {
        const QTime t = ParseTime(v.view());
        // A time-only value is placed on the date 1899-12-30.
        if (t.isValid())
            dt = MakeDateTime(QDate(1899, 12, 30), t);
        break;
    }
    default: return StrToDateTime(Text(v));
    }
    if (!dt.isValid())
        throw EConvertError(QStringLiteral("'%1' is not a valid date and time").arg(Text(v)));
    return dt;
}

QString TField::DisplayText() const
{
    const CellRef v = ds_->CurrentCell(index_);
    return v.null ? QString() : TSQLClientDataSet::FormatValue(Kind(), v);
}

void TField::SetAsInteger(qint64 value)
{
    // Non-date kinds, text included, store the decimal digits of the value.
    switch (Kind()) {
    case FieldKind::Date:
    case FieldKind::Time:
    case FieldKind::DateTime:
        throw EConvertError(QStringLiteral("'%1' is not a valid date and time").arg(value));
    default: ds_->WriteField(index_, FieldValue::Of(QByteArray::number(value)));
    }
}

void TField::SetAsString(const QString& value)
{
    const FieldKind kind = Kind();
    // Empty text stores NULL in any non-text field; a String or Blob field stores an empty string
    // instead. Setting "" on an Integer field, for example, makes it NULL.
    if (value.isEmpty() && kind != FieldKind::String && kind != FieldKind::Blob) {
        ds_->WriteField(index_, FieldValue::Null());
        return;
    }
    QByteArray raw;
    switch (kind) {
    case FieldKind::Integer:
    case FieldKind::Year: {
        bool ok = false;
        const qint64 n = value.trimmed().toLongLong(&ok);
        if (!ok)
            throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(value));
        raw = QByteArray::number(n);
        break;
    }
    case FieldKind::Float: {
        QString t = value.trimmed();
        // The locale's decimal separator is converted to '.' before checking, so with ',' as
        // separator "1,5" is stored as "1.5".
        t.replace(Locale::DecimalSeparator(), QLatin1Char('.'));
        bool ok = false;
        t.toDouble(&ok);
        if (!ok)
            throw EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(value));
        raw = t.toLatin1();
        break;
    }
    // Dates and times are stored in the server's text form, whatever the locale's input form.
    case FieldKind::Date: raw = StrToDate(value).toString(QStringLiteral("yyyy-MM-dd")).toLatin1(); break;
    case FieldKind::Time: raw = StrToTime(value).toString(QStringLiteral("HH:mm:ss")).toLatin1(); break;
    case FieldKind::DateTime:
        raw = StrToDateTime(value).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1();
        break;
    case FieldKind::String:
    case FieldKind::Blob: raw = value.toUtf8(); break;
    }
    ds_->WriteField(index_, FieldValue::Of(raw));
}

void TField::SetValue(const FieldValue& value)
{
    ds_->WriteField(index_, value);
}

void TField::Clear()
{
    ds_->WriteField(index_, FieldValue::Null());
}

// ---- TSQLClientDataSet ----------------------------------------------------

TSQLClientDataSet::TSQLClientDataSet(QObject* owner) : QObject(owner) {}

TSQLClientDataSet::~TSQLClientDataSet() = default;

void TSQLClientDataSet::SetConnection(TSQLConnection* connection)
{
    conn_ = connection;
}

void TSQLClientDataSet::SetCommandText(const QString& text)
{
    if (Active())
        throw EDatabaseError(QStringLiteral("%1: Cannot change the command text of an open dataset").arg(objectName()));
    // Every parameter is discarded with the old text, so callers create parameters after setting
    // the command.
    commandText_ = text;
    params_.clear();
}

bool TSQLClientDataSet::IsTableCommand() const
{
    // Only letters, digits, '_', '$' and '.' are allowed, so "channel" is a table command and any
    // select, which contains spaces, is not.
    const QString t = commandText_.trimmed();
    if (t.isEmpty())
        return false;
    for (const QChar c : t)
        if (!(c.isLetterOrNumber() || c == '_' || c == '$' || c == '.'))
            return false;
    return true;
}

QByteArray TSQLClientDataSet::TableName() const
{
    if (!IsTableCommand())
        throw EDatabaseError(QStringLiteral("%1: Unable to find the table to update").arg(objectName()));
    QByteArray out;
    // Each dotted part is quoted on its own, so db.tbl becomes `db`.`tbl`.
    for (const QByteArray& part : commandText_.trimmed().toUtf8().split('.')) {
        if (!out.isEmpty())
            out += '.';
        out += QuoteName(part);
    }
    return out;
}

TParam& TSQLClientDataSet::CreateParam(const QString& name)
{
    // Names match without regard to case, and an existing parameter is returned instead of adding
    // a second one.
    for (auto& p : params_)
        if (p->Name().compare(name, Qt::CaseInsensitive) == 0)
            return *p;
    params_.push_back(std::make_unique<TParam>(name));
    return *params_.back();
}

TParam& TSQLClientDataSet::ParamByName(const QString& name)
{
    for (auto& p : params_)
        if (p->Name().compare(name, Qt::CaseInsensitive) == 0)
            return *p;
    throw EDatabaseError(QStringLiteral("%1: Parameter '%2' not found").arg(objectName(), name));
}

// The command with every ':name' outside quoted literals, quoted names and
// comments replaced by its parameter's value as an escaped string literal.
QByteArray TSQLClientDataSet::ComposeSql() const
{
    // A table command reads the whole table and has no parameters to substitute.
    if (IsTableCommand())
        return "SELECT * FROM " + TableName();
    const QByteArray text = commandText_.toUtf8();
    QByteArray out;
    out.reserve(text.size() + 64);
    const int n = text.size();
    int i = 0;
    auto isNameStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto isNameChar = [&](char c) { return isNameStart(c) || (c >= '0' && c <= '9'); };
    while (i < n) {
        const char c = text[i];
        // A quoted run is copied unchanged, so a ':name' inside it, or a time such as '12:30', is
        // left alone. An unterminated quote runs to the end of the text.
        if (c == '\'' || c == '"' || c == '`') {
            const int start = i++;
            while (i < n) {
                // A backslash skips the next character inside '' and "" strings, but not inside
                // backtick names.
                if (text[i] == '\\' && c != '`' && i + 1 < n) {
                    i += 2;
                    continue;
                }
                if (text[i] == c) {
                    // A doubled quote character stands for itself and does not end the run.
                    if (i + 1 < n && text[i + 1] == c) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            out.append(text.constData() + start, i - start);
        } else if (c == ':' && i + 1 < n && isNameStart(text[i + 1]) && (i == 0 || text[i - 1] != ':')) {
            int j = i + 1;
            while (j < n && isNameChar(text[j]))
                ++j;
            const QString name = QString::fromUtf8(text.constData() + i + 1, j - i - 1);
            const TParam* param = nullptr;
            for (const auto& p : params_)
                if (p->Name().compare(name, Qt::CaseInsensitive) == 0)
                    param = p.get();
            if (!param)
                throw EDatabaseError(QStringLiteral("%1: Parameter '%2' not found").arg(objectName(), name));
            // A NULL parameter becomes the bare word NULL; any other value goes through the
            // connection's literal quoting.
            out += param->Value().null ? QByteArray("NULL") : conn_->QuoteLiteral(param->Value().raw);
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

void TSQLClientDataSet::CheckActive() const
{
    if (!Active())
        throw EDatabaseError(QStringLiteral("%1: Cannot perform this operation on a closed dataset").arg(objectName()));
}

void TSQLClientDataSet::Open()
{
    // Open does nothing on an open dataset, so new parameters or command text need a Close first.
    if (Active())
        return;
    if (!conn_)
        throw EDatabaseError(QStringLiteral("%1: Missing connection").arg(objectName()));
    if (commandText_.trimmed().isEmpty())
        throw EDatabaseError(QStringLiteral("%1: No command text").arg(objectName()));
    try {
        Fetch();
        state_ = dsBrowse;
        // The filter is compiled only after the fetch, because its field names are resolved
        // against the fetched field list.
        compiled_ = filtered_ ? CompiledFilter::Compile(filter_, fields_) : nullptr;
    } catch (...) {
        // Close returns early on an inactive dataset, so the state is set first to let it clear
        // the partial fetch before rethrowing.
        state_ = dsBrowse;
        Close();
        throw;
    }
    // Rebuilds the visible list and puts the cursor on the first visible row, or on none when
    // nothing passes.
    ApplyFilter(false);
    emit AfterOpen();
}

void TSQLClientDataSet::Fetch()
{
    const QByteArray sql = ComposeSql();
    auto result = conn_->Query(sql);
    MYSQL_RES* res = result->Handle();
    const unsigned int n = mysql_num_fields(res);
    const MYSQL_FIELD* defs = mysql_fetch_fields(res);
    fields_.clear();
    fields_.reserve(n);
    // Each definition keeps the name, the kind, and flags for unsigned, FLOAT or DOUBLE type, and
    // primary-key membership.
    for (unsigned int i = 0; i < n; ++i)
        fields_.push_back(FieldDef{QByteArray(defs[i].name, static_cast<int>(defs[i].name_length)), KindOf(defs[i]),
                                   (defs[i].flags & UNSIGNED_FLAG) != 0,
                                   defs[i].type == MYSQL_TYPE_FLOAT || defs[i].type == MYSQL_TYPE_DOUBLE,
                                   (defs[i].flags & PRI_KEY_FLAG) != 0});
    store_.Clear();
    offsets_.clear();
    baseRows_ = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        quint64 rowBytes = 0;
        for (unsigned int c = 0; c < n; ++c)
            rowBytes += lengths[c];
        char* out = nullptr;
        quint32 pos = 0;
        // A row whose total length reaches RowStore::kLimit, or that the store cannot reserve,
        // ends the open with an error.
        if (rowBytes >= RowStore::kLimit || !store_.Reserve(static_cast<quint32>(rowBytes), out, pos))
            throw EDatabaseError(QStringLiteral("%1: The result is too large to hold in memory").arg(objectName()));
        for (unsigned int c = 0; c < n; ++c) {
            if (row[c]) {
                offsets_.push_back(pos);
                if (lengths[c])  // a row of empty values has no room: out is null
                    std::memcpy(out, row[c], lengths[c]);
                out += lengths[c];
                pos += static_cast<quint32>(lengths[c]);
            } else {
                // A NULL cell occupies no bytes; only the null bit on its offset tells it apart
                // from an empty string.
                offsets_.push_back(pos | kNullBit);
            }
        }
        // The closing offset bounds the row's last cell, so each row has one offset more than it
        // has fields.
        offsets_.push_back(pos);
        ++baseRows_;
    }
    // A fetch cut short by a lost connection is an error, not a shorter result.
    if (mysql_errno(conn_->Handle()))
        throw EDatabaseError(conn_->LastError(), mysql_errno(conn_->Handle()));
    store_.Trim();
    // The baseline has no appended, replaced or deleted rows; CancelUpdates returns to it until a
    // write settles.
    deleted_.assign(static_cast<size_t>(baseRows_), 0);
    applied_ = Overlay{{}, {}, {}, deleted_};
}

void TSQLClientDataSet::Close()
{
    if (!Active())
        return;
    // Every buffer and overlay is released, and the cursor is left before any row with eof set.
    state_ = dsInactive;
    fields_.clear();
    store_.Clear();
    offsets_.clear();
    offsets_.shrink_to_fit();
    baseRows_ = 0;
    extra_.clear();
    edited_.clear();
    editedRows_.clear();
    deleted_.clear();
    applied_ = Overlay();
    visible_.clear();
    pending_.clear();
    log_.clear();
    resolver_.Forget();
    compiled_.reset();
    recNo_ = -1;
    eof_ = true;
    emit AfterClose();
}

void TSQLClientDataSet::SetFilter(const QString& filter)
{
    // The new filter is compiled before it is stored, so a filter that fails to compile throws and
    // leaves the old one in force.
    if (Active() && filtered_) {
        auto compiled = CompiledFilter::Compile(filter, fields_);
        filter_ = filter;
        compiled_ = std::move(compiled);
        ApplyFilter(false);
    } else {
        filter_ = filter;
    }
}

void TSQLClientDataSet::SetFiltered(bool filtered)
{
    if (filtered == filtered_)
        return;
    if (Active()) {
        // As in SetFilter, compiling first means a failure leaves the flag unchanged.
        compiled_ = filtered ? CompiledFilter::Compile(filter_, fields_) : nullptr;
        filtered_ = filtered;
        ApplyFilter(false);
    } else {
        filtered_ = filtered;
    }
}

CellRef TSQLClientDataSet::PhysicalCell(int row, int field) const
{
    // Physical rows at or past baseRows_ are appended rows held as values.
    if (row >= baseRows_)
        return extra_[static_cast<size_t>(row - baseRows_)][static_cast<size_t>(field)].ref();
    if (!edited_.empty()) {
        const auto it = edited_.find(row);
        if (it != edited_.end())
            return editedRows_[static_cast<size_t>(it->second)][static_cast<size_t>(field)].ref();
    }
    // Each row has fields plus one offsets. With three fields, row 2 field 1 is at index 2 times 4
    // plus 1, which is 9.
    const size_t idx = static_cast<size_t>(row) * (fields_.size() + 1) + static_cast<size_t>(field);
    const quint32 startRaw = offsets_[idx];
    const quint32 start = startRaw & kOffsetMask;
    const quint32 end = offsets_[idx + 1] & kOffsetMask;
    // An empty cell points at a literal empty string, since the store may hold no bytes at all.
    if (end == start)
        return CellRef{"", 0, (startRaw & kNullBit) != 0};
    return CellRef{store_.At(start), static_cast<int>(end - start), (startRaw & kNullBit) != 0};
}

std::vector<FieldValue> TSQLClientDataSet::RowValues(int row) const
{
    std::vector<FieldValue> values;
    values.reserve(fields_.size());
    for (int f = 0; f < FieldCount(); ++f) {
        const CellRef v = PhysicalCell(row, f);
        values.push_back(v.null ? FieldValue::Null() : FieldValue::Of(QByteArray(v.data, v.size)));
    }
    return values;
}

void TSQLClientDataSet::ApplyFilter(bool keepCurrent)
{
    // With keepCurrent, the cursor stays on the same physical row if it is still visible.
    // Otherwise it keeps its record number, clamped to the new count. For example, deleting record
    // 4 of 5 leaves 4 records, and the cursor moves to record 3.
    const int current = keepCurrent ? CurrentPhysical() : -1;
    const int oldRecNo = recNo_;
    visible_.clear();
    const int rows = PhysicalRows();
    visible_.reserve(static_cast<size_t>(rows));
    int row = 0;
    // The reader captures row by reference, so the filter always reads the row currently being
    // tested.
    const CompiledFilter::CellReader reader = [this, &row](int field) { return PhysicalCell(row, field); };
    for (; row < rows; ++row) {
        if (deleted_[static_cast<size_t>(row)])
            continue;
        if (compiled_ && !compiled_->Matches(reader))
            continue;
        visible_.push_back(row);
    }
    int recNo = visible_.empty() ? -1 : 0;
    if (keepCurrent && !visible_.empty()) {
        recNo = std::min(std::max(oldRecNo, 0), RecordCount() - 1);
        for (int i = 0; i < RecordCount(); ++i)
            if (visible_[static_cast<size_t>(i)] == current)
                recNo = i;
    }
    emit RowsChanged();
    SetCurrent(recNo);
}

int TSQLClientDataSet::CurrentPhysical() const
{
    // Gives -1 when no record is current, such as on an empty or fully filtered dataset.
    return recNo_ >= 0 && recNo_ < RecordCount() ? visible_[static_cast<size_t>(recNo_)] : -1;
}

void TSQLClientDataSet::SetCurrent(int recNo)
{
    recNo_ = recNo;
    // Past the last record, eof_ is set only by Next, which leaves the cursor where it is.
    eof_ = visible_.empty();
    emit CurrentChanged(recNo_);
}

void TSQLClientDataSet::First()
{
    CheckActive();
    SetCurrent(visible_.empty() ? -1 : 0);
}

void TSQLClientDataSet::Next()
{
    CheckActive();
    if (recNo_ + 1 < RecordCount()) {
        SetCurrent(recNo_ + 1);
    } else {
        // At the last record, Next stays put and only marks the end.
        eof_ = true;
    }
}

void TSQLClientDataSet::Prior()
{
    CheckActive();
    if (recNo_ > 0)
        SetCurrent(recNo_ - 1);
}

void TSQLClientDataSet::SetRecNo(int row)
{
    CheckActive();
    if (row < 0 || row >= RecordCount() || row == recNo_)
        return;
    // Moving to another record posts an unposted edit or insert first.
    if (state_ == dsEdit || state_ == dsInsert)
        Post();
    SetCurrent(row);
}

int TSQLClientDataSet::FieldIndex(const QString& name) const
{
    const QByteArray utf8 = name.toUtf8();
    // Matching ignores case, and the first field of a duplicated name wins.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (fields_[i].name.compare(utf8, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    return -1;
}

TField TSQLClientDataSet::FieldByName(const QString& name)
{
    const int i = FieldIndex(name);
    if (i < 0)
        throw EDatabaseError(QStringLiteral("%1: Field '%2' not found").arg(objectName(), name));
    return TField(this, i);
}

CellRef TSQLClientDataSet::Cell(int row, int field) const
{
    return PhysicalCell(visible_[static_cast<size_t>(row)], field);
}

CellRef TSQLClientDataSet::CurrentCell(int field) const
{
    // While editing or inserting, reads return the pending values.
    if (state_ == dsEdit || state_ == dsInsert)
        return pending_[static_cast<size_t>(field)].ref();
    if (recNo_ < 0)
        return CellRef{};  // an empty dataset reads as null
    return Cell(recNo_, field);
}

QString TSQLClientDataSet::FormatValue(FieldKind kind, const CellRef& v)
{
    switch (kind) {
    case FieldKind::DateTime: {
        const QDateTime dt = ParseDateTime(v.view());
        return dt.isValid() ? DateTimeToStr(dt) : Text(v);
    }
    case FieldKind::Date: {
        const QDate d = ParseDate(v.view());
        return d.isValid() ? DateToStr(d) : Text(v);
    }
    case FieldKind::Time: {
        const QTime t = ParseTime(v.view());
        // A time longer than eight characters, such as one with a fractional part, is shown as the
        // raw text so nothing is dropped.
        return t.isValid() && v.size <= 8 ? TimeToStr(t) : Text(v);
    }
    case FieldKind::Float: {
        QString t = Text(v);
        // Float values are shown with the locale's decimal separator in place of '.'.
        if (Locale::DecimalSeparator() != QLatin1Char('.'))
            t.replace(QLatin1Char('.'), Locale::DecimalSeparator());
        return t;
    }
    default: return Text(v);
    }
}

QString TSQLClientDataSet::DisplayText(int row, int field) const
{
    const CellRef v = Cell(row, field);
    return v.null ? QString() : FormatValue(fields_[static_cast<size_t>(field)].kind, v);
}

// ---- editing --------------------------------------------------------------

void TSQLClientDataSet::WriteField(int index, FieldValue value)
{
    if (state_ != dsEdit && state_ != dsInsert)
        throw EDatabaseError(QStringLiteral("%1: Dataset not in edit or insert mode").arg(objectName()));
    pending_[static_cast<size_t>(index)] = std::move(value);
    // Post logs only fields marked here, so a field never written keeps its earlier value even if
    // its pending copy is NULL.
    pendingAssigned_[static_cast<size_t>(index)] = true;
}

void TSQLClientDataSet::Append()
{
    CheckActive();
    if (readOnly_)
        throw EDatabaseError(QStringLiteral("%1: Cannot modify a read-only dataset").arg(objectName()));
    // An edit or insert in progress is posted before the new row is started.
    if (state_ != dsBrowse)
        Post();
    // A new row starts with every field NULL and none assigned; the cursor stays on its record
    // until Post.
    pending_.assign(fields_.size(), FieldValue::Null());
    pendingAssigned_.assign(fields_.size(), false);
    state_ = dsInsert;
    emit CurrentChanged(recNo_);
}

void TSQLClientDataSet::Edit()
{
    CheckActive();
    // Calling Edit while already editing keeps the pending values.
    if (state_ == dsEdit || state_ == dsInsert)
        return;
    if (readOnly_)
        throw EDatabaseError(QStringLiteral("%1: Cannot modify a read-only dataset").arg(objectName()));
    if (CurrentPhysical() < 0)
        throw EDatabaseError(QStringLiteral("%1: Cannot edit an empty dataset").arg(objectName()));
    pending_ = RowValues(CurrentPhysical());
    pendingAssigned_.assign(fields_.size(), false);
    state_ = dsEdit;
}

TSQLClientDataSet::Change* TSQLClientDataSet::FindChange(int row)
{
    for (auto& c : log_)
        if (c.row == row)
            return &c;
    return nullptr;
}

void TSQLClientDataSet::Post()
{
    if (state_ == dsInsert) {
        // The new row is appended after every existing physical row, so its number is the current
        // count.
        const int row = PhysicalRows();
        extra_.push_back(std::move(pending_));
        deleted_.push_back(0);
        log_.push_back(Change{Change::Insert, row, {}, pendingAssigned_});
        state_ = dsBrowse;
        ApplyFilter(false);
        // The cursor moves to the new row only when it passes the filter; otherwise it stays on
        // the first visible row.
        for (int i = 0; i < RecordCount(); ++i)
            if (visible_[static_cast<size_t>(i)] == row)
                SetCurrent(i);
    } else if (state_ == dsEdit) {
        const int row = CurrentPhysical();
        std::vector<FieldValue> before = RowValues(row);
        std::vector<bool> changed(fields_.size(), false);
        bool any = false;
        for (size_t f = 0; f < fields_.size(); ++f) {
            // A field counts as changed only when it was assigned and differs from the stored
            // value. Writing back the same value changes nothing.
            changed[f] = pendingAssigned_[f] && !(pending_[f] == before[f]);
            any = any || changed[f];
        }
        state_ = dsBrowse;
        // With no changed field, nothing is replaced or logged and the cursor is not moved.
        if (!any)
            return;
        ReplaceRow(row, std::move(pending_));
        // A row already in the log keeps its first entry and the values from before that change;
        // only the changed fields are merged in.
        if (Change* c = FindChange(row)) {
            for (size_t f = 0; f < fields_.size(); ++f)
                c->assigned[f] = c->assigned[f] || changed[f];
        } else {
            log_.push_back(Change{Change::Update, row, std::move(before), changed});
        }
        ApplyFilter(true);
    }
}

void TSQLClientDataSet::Cancel()
{
    if (state_ == dsEdit || state_ == dsInsert) {
        state_ = dsBrowse;
        pending_.clear();
        emit CurrentChanged(recNo_);
    }
}

void TSQLClientDataSet::Delete()
{
    CheckActive();
    // Deleting during an insert only discards the unposted row.
    if (state_ == dsInsert) {
        Cancel();
        return;
    }
    Cancel();
    if (readOnly_)
        throw EDatabaseError(QStringLiteral("%1: Cannot modify a read-only dataset").arg(objectName()));
    const int row = CurrentPhysical();
    if (row < 0)
        throw EDatabaseError(QStringLiteral("%1: Cannot delete from an empty dataset").arg(objectName()));
    // An inserted row that is deleted leaves the log, since it was never written. An updated row
    // becomes a Delete that keeps its original values.
    if (Change* c = FindChange(row)) {
        if (c->kind == Change::Insert)
            log_.erase(log_.begin() + (c - log_.data()));
        else
            c->kind = Change::Delete;
    } else {
        log_.push_back(Change{Change::Delete, row, RowValues(row), {}});
    }
    deleted_[static_cast<size_t>(row)] = 1;
    ApplyFilter(true);
}

TResolver::Target TSQLClientDataSet::Target()
{
    // TableName throws for anything but a table command, so only a table dataset can be written
    // back.
    return TResolver::Target{conn_, TableName(), fields_, [this](int row) { return RowValues(row); }};
}

void TSQLClientDataSet::ReplaceRow(int row, std::vector<FieldValue> values)
{
    // A replaced row goes where its current values live: the appended list, an earlier
    // replacement, or a new slot mapped by row number.
    if (row >= baseRows_) {
        extra_[static_cast<size_t>(row - baseRows_)] = std::move(values);
    } else if (const auto it = edited_.find(row); it != edited_.end()) {
        editedRows_[static_cast<size_t>(it->second)] = std::move(values);
    } else {
        edited_[row] = static_cast<int>(editedRows_.size());
        editedRows_.push_back(std::move(values));
    }
}

// The logged changes are written; the rows read back take the place of the
// rows as this dataset composed them, so that what the table filled in or
// changed itself is known and a later change finds its row.
void TSQLClientDataSet::Settle(TResolver::Rows readBack)
{
    // Rows read back take the place of the rows as sent, so values the table filled in itself are
    // seen from then on.
    for (auto& [row, values] : readBack)
        ReplaceRow(row, std::move(values));
    log_.clear();
    // The written state becomes the new baseline that CancelUpdates returns to.
    applied_ = Overlay{extra_, editedRows_, edited_, deleted_};
    ApplyFilter(true);
}

TResolver::Lookup TSQLClientDataSet::ResolveInDoubt()
{
    // Returns before the activity check, so a closed dataset with nothing in doubt reports
    // NothingInDoubt.
    if (!resolver_.InDoubt())
        return TResolver::Lookup::NothingInDoubt;
    CheckActive();
    applyErrors_.clear();
    TResolver::Rows rows;
    const TResolver::Lookup lookup = resolver_.ResolveInDoubt(Target(), log_, rows, applyErrors_);
    if (lookup == TResolver::Lookup::Landed)
        Settle(std::move(rows));
    return lookup;
}

int TSQLClientDataSet::ApplyUpdates(int maxErrors)
{
    CheckActive();
    if (state_ == dsEdit || state_ == dsInsert)
        Post();
    applyErrors_.clear();
    if (log_.empty())
        return 0;
    const TResolver::Target target = Target();  // no table to write to is an error before anything is sent
    // A change whose commit was not confirmed is written only when the table
    // shows that it was not committed.
    switch (ResolveInDoubt()) {
    // If the earlier change is found committed, it has been settled and nothing is written again.
    // If it is found not committed, the count of pending changes is returned.
    case TResolver::Lookup::Landed: return 0;
    case TResolver::Lookup::Refused: return ChangeCount();
    default: break;
    }
    TResolver::Result result = resolver_.Apply(target, log_, maxErrors);
    applyErrors_ = std::move(result.errors);
    switch (result.outcome) {
    case TResolver::Outcome::Written: Settle(std::move(result.rows)); return 0;
    // When refused, the log is kept and the number of errors is returned.
    case TResolver::Outcome::Refused: return static_cast<int>(applyErrors_.size());
    case TResolver::Outcome::InDoubt: break;
    }
    // When the outcome is in doubt, the log is kept for the next call to resolve, and the change
    // count is returned.
    return ChangeCount();
}

void TSQLClientDataSet::CancelUpdates()
{
    if (!Active())
        return;
    Cancel();
    log_.clear();
    resolver_.Forget();
    // Restores the overlays to the last baseline: the state right after the fetch, or after the
    // last full write.
    extra_ = applied_.extra;
    editedRows_ = applied_.editedRows;
    edited_ = applied_.edited;
    deleted_ = applied_.deleted;
    ApplyFilter(false);
}

size_t TSQLClientDataSet::MemoryUsed() const
{
    // An estimate made of the byte store, four bytes per offset, the deletion and visible lists,
    // and each appended or replaced value's object plus its buffer capacity.
    size_t n = store_.BytesHeld() + offsets_.size() * sizeof(quint32) + deleted_.capacity()
        + visible_.capacity() * sizeof(int);
    for (const auto& rows : {&extra_, &editedRows_})
        for (const auto& row : *rows)
        for (const auto& v : row)
            n += sizeof(FieldValue) + static_cast<size_t>(v.raw.capacity());
    return n;
}
