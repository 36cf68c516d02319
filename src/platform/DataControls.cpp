/*
 * Data-aware widgets that show a TSQLClientDataSet reached through a TDataSource. TDBGrid wraps
 * the rows in a DataSetModel built from its "columns" property and keeps the grid's current row
 * and the dataset's RecNo in step in both directions. FieldLink gives labels, edits and memos the
 * display text of one named field of the current row, refreshed whenever the source reports a
 * changed dataset or current row. TComboBox reports the closing of its list only after any choice
 * from it has been applied. TDBLookupComboBox builds its items from a list dataset and shows the
 * item whose key it holds.
 */
#include "platform/DataControls.h"

#include "platform/ClientDataSet.h"
#include "platform/DataSource.h"
#include "platform/DateTime.h"

#include <QAbstractItemView>
#include <QHeaderView>
#include <QMouseEvent>
#include <QSignalBlocker>

// ---- TDBGrid --------------------------------------------------------------

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent)
{
    setWordWrap(false);
    // With whole rows selected every title would be highlighted in bold.
    horizontalHeader()->setHighlightSections(false);
    // The row height follows the font plus padding; changeEvent repeats this when the font
    // changes.
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    verticalHeader()->setMinimumWidth(14);
    // Double-clicks on either header reach eventFilter, so they also emit DblClick.
    horizontalHeader()->viewport()->installEventFilter(this);
    verticalHeader()->viewport()->installEventFilter(this);
}

void TDBGrid::SetDataSource(TDataSource* source)
{
    source_ = source;
    std::vector<GridColumn> columns;
    for (const QString& entry : property("columns").toStringList()) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        // Each entry reads "field|title|width": "Name" alone gives field Name, title Name and
        // width 64. A width that is not a number becomes 0.
        columns.push_back(GridColumn{parts.value(0), parts.value(1, parts.value(0)), parts.value(2, QStringLiteral("64")).toInt()});
    }
    // Any model from an earlier call is deleted before the new one is set.
    delete model_;
    model_ = new DataSetModel(source, columns, this);
    setModel(model_);
    for (size_t i = 0; i < columns.size(); ++i)
        setColumnWidth(static_cast<int>(i), columns[i].width);
    connect(selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this](const QModelIndex& current) {
        // syncing_ is set while SyncFromDataSet moves the selection, so that move is not written
        // back to the dataset as a new RecNo.
        if (!syncing_ && source_ && source_->DataSet() && current.isValid())
            source_->DataSet()->SetRecNo(current.row());
    });
    connect(source, &TDataSource::CurrentChanged, this, &TDBGrid::SyncFromDataSet);
    // A reset (reopen or refilter) loses the selection, so the dataset's current row is selected
    // again and the column widths are checked.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        if (source_ && source_->DataSet())
            SyncFromDataSet(source_->DataSet()->RecNo());
        FitColumns();
    });
}

// Widens, once, a column too narrow for its title or for a date and time in
// the locale's format, so that neither is cut off; designed widths are kept otherwise.
void TDBGrid::FitColumns()
{
    TSQLClientDataSet* ds = source_ ? source_->DataSet() : nullptr;
    // fitted_ limits this to the first reset that finds an active dataset; field kinds are only
    // known once the dataset is open.
    if (fitted_ || !ds || !ds->Active())
        return;
    fitted_ = true;
    const QFontMetrics cells(font());
    const QFontMetrics titles(horizontalHeader()->font());
    // A date and time formatted the way cells show them, measured as the widest value a DateTime
    // column must fit.
    const QString sample = DateTimeToStr(MakeDateTime(QDate(2026, 12, 28), QTime(22, 58, 58)));
    const auto& columns = model_->Columns();
    for (size_t i = 0; i < columns.size(); ++i) {
        // 16 and 12 pixels leave room for header and cell padding.
        int need = titles.horizontalAdvance(columns[i].title) + 16;
        const int field = ds->FieldIndex(columns[i].fieldName);
        if (field >= 0 && ds->Fields()[static_cast<size_t>(field)].kind == FieldKind::DateTime)
            need = std::max(need, cells.horizontalAdvance(sample) + 12);
        if (columnWidth(static_cast<int>(i)) < need)
            setColumnWidth(static_cast<int>(i), need);
    }
}

void TDBGrid::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    QTableView::changeEvent(event);
}

void TDBGrid::SyncFromDataSet(int recNo)
{
    // A RecNo of -1 (no current row) or beyond the model's rows changes nothing.
    if (!model_ || recNo < 0 || recNo >= model_->rowCount())
        return;
    syncing_ = true;
    // The current column is kept, falling back to column 0 when none is current.
    const QModelIndex index = model_->index(recNo, std::max(0, currentIndex().column()));
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    syncing_ = false;
}

void TDBGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTableView::mouseDoubleClickEvent(event);
    emit DblClick();
}

bool TDBGrid::eventFilter(QObject* watched, QEvent* event)
{
    // Reached only for the two header viewports installed in the constructor; cell double-clicks
    // come through mouseDoubleClickEvent.
    if (event->type() == QEvent::MouseButtonDblClick)
        emit DblClick();
    return QTableView::eventFilter(watched, event);
}

// ---- field-bound controls -------------------------------------------------

FieldLink::FieldLink(QObject* control, std::function<void(const QString&)> setText)
    : QObject(control), setText_(std::move(setText))
{
}

void FieldLink::SetDataSource(TDataSource* source, const QString& fieldName)
{
    // The earlier source is disconnected so the link follows one source only.
    if (source_)
        disconnect(source_, nullptr, this, nullptr);
    source_ = source;
    fieldName_ = fieldName;
    connect(source, &TDataSource::DataSetChanged, this, &FieldLink::Update);
    connect(source, &TDataSource::CurrentChanged, this, &FieldLink::Update);
    Update();
}

void FieldLink::Update()
{
    TSQLClientDataSet* ds = source_ ? source_->DataSet() : nullptr;
    // An inactive dataset or an unknown field name shows empty text.
    const int field = ds && ds->Active() ? ds->FieldIndex(fieldName_) : -1;
    setText_(field < 0 ? QString() : TField(ds, field).DisplayText());
}

TDBText::TDBText(QWidget* parent) : QLabel(parent), link_(this, [this](const QString& t) { setText(t); })
{
    setTextFormat(Qt::PlainText);
}

void TDBText::SetDataSource(TDataSource* source)
{
    link_.SetDataSource(source, property("dataField").toString());
}

TDBEdit::TDBEdit(QWidget* parent) : QLineEdit(parent), link_(this, [this](const QString& t) {
    setText(t);
    // A long value is shown from its start, not scrolled to its end.
    setCursorPosition(0);
})
{
}

void TDBEdit::SetDataSource(TDataSource* source)
{
    link_.SetDataSource(source, property("dataField").toString());
}

TDBMemo::TDBMemo(QWidget* parent) : QPlainTextEdit(parent), link_(this, [this](const QString& t) { setPlainText(t); })
{
}

void TDBMemo::SetDataSource(TDataSource* source)
{
    link_.SetDataSource(source, property("dataField").toString());
}

// ---- combo boxes ----------------------------------------------------------

void TComboBox::hidePopup()
{
    // Qt calls this too when the box is hidden with its window; no list was
    // open then, and nothing closed.
    if (!view()->isVisible()) {
        QComboBox::hidePopup();
        return;
    }
    const QModelIndex highlighted = view()->currentIndex();
    // The list counts as choosing only when the highlighted row differs from the current item;
    // reopening and leaving it on the same item closes at once.
    const bool choosing = highlighted.isValid() && highlighted.row() != currentIndex();
    QComboBox::hidePopup();
    if (!choosing) {
        emit CloseUp();
        return;
    }
    // Qt applies a choice from the list only after closing it: report the
    // closing once the choice is made, or, when the list was left without
    // one, once the event that closed it has been handled.
    disconnect(pendingCloseUp_);
    // Whichever comes first, activated or the queued call, runs FinishCloseUp. Because it clears
    // pendingCloseUp_, the later one returns without emitting, so CloseUp is emitted once.
    pendingCloseUp_ = connect(this, QOverload<int>::of(&QComboBox::activated), this, &TComboBox::FinishCloseUp);
    QMetaObject::invokeMethod(this, &TComboBox::FinishCloseUp, Qt::QueuedConnection);
}

void TComboBox::FinishCloseUp()
{
    // An empty connection means CloseUp was already emitted for this closing.
    if (!pendingCloseUp_)
        return;
    disconnect(pendingCloseUp_);
    pendingCloseUp_ = QMetaObject::Connection();
    emit CloseUp();
}

TDBLookupComboBox::TDBLookupComboBox(QWidget* parent) : TComboBox(parent)
{
    connect(this, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
        // The chosen item's key replaces key_, which survives rebuilds of the list.
        if (index >= 0)
            key_ = itemData(index).toLongLong();
    });
}

void TDBLookupComboBox::SetListSource(TDataSource* source)
{
    source_ = source;
    connect(source, &TDataSource::DataSetChanged, this, &TDBLookupComboBox::Rebuild);
    Rebuild();
}

void TDBLookupComboBox::Rebuild()
{
    // Blocked so that clearing, refilling and restoring the selection emit no activated or index
    // signals.
    const QSignalBlocker blocker(this);
    clear();
    TSQLClientDataSet* ds = source_ ? source_->DataSet() : nullptr;
    if (ds && ds->Active()) {
        const int keyField = ds->FieldIndex(property("keyField").toString());
        const int listField = ds->FieldIndex(property("listField").toString());
        if (keyField >= 0 && listField >= 0) {
            for (int row = 0; row < ds->RecordCount(); ++row) {
                const CellRef key = ds->Cell(row, keyField);
                // Rows with a null key get no item. A key whose text is not a number becomes 0.
                if (key.null)
                    continue;
                addItem(ds->DisplayText(row, listField), QByteArray(key.data, key.size).toLongLong());
            }
        }
    }
    ShowKey();
}

void TDBLookupComboBox::SetKeyValue(std::optional<qint64> key)
{
    key_ = key;
    ShowKey();
}

void TDBLookupComboBox::ShowKey()
{
    const QSignalBlocker blocker(this);
    // A missing key, or one no item carries, leaves no item selected.
    setCurrentIndex(key_ ? findData(*key_) : -1);
}
