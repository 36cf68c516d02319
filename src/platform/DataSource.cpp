/*
 * Links a data source to its dataset and feeds a read-only table model for views. SetDataSet
 * relays the dataset's close, row and current-row signals as the source's DataSetChanged and
 * CurrentChanged. DataSetModel resets itself on DataSetChanged, caching each column's field index,
 * the row count and the current row. On CurrentChanged it repaints only the header rows whose
 * indicator moved. Cell text is fetched from the dataset by row and field index only when a view
 * asks.
 */
#include "platform/DataSource.h"

#include "platform/ClientDataSet.h"

void TDataSource::SetDataSet(TSQLClientDataSet* dataSet)
{
    // Drops every connection from the old dataset to this source, so a replaced dataset no longer
    // drives the views.
    if (dataSet_)
        disconnect(dataSet_, nullptr, this, nullptr);
    dataSet_ = dataSet;
    if (dataSet_) {
        connect(dataSet_, &TSQLClientDataSet::AfterClose, this, &TDataSource::DataSetChanged);
        // Opening reports its rows through RowsChanged too; listening to
        // AfterOpen as well would rebuild every view a second time.
        connect(dataSet_, &TSQLClientDataSet::RowsChanged, this, &TDataSource::DataSetChanged);
        connect(dataSet_, &TSQLClientDataSet::CurrentChanged, this, &TDataSource::CurrentChanged);
    }
    // Emitted even for a null dataset, so bound models reset to zero rows.
    emit DataSetChanged();
}

DataSetModel::DataSetModel(TDataSource* source, std::vector<GridColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), source_(source), columns_(std::move(columns))
{
    connect(source_, &TDataSource::DataSetChanged, this, &DataSetModel::Reset);
    // The row indicator follows the current row.
    connect(source_, &TDataSource::CurrentChanged, this, [this](int recNo) {
        const int old = indicated_;
        indicated_ = recNo;
        // Moving from row 3 to row 5 repaints header sections 3 and 5; -1 or a row past rows_ is
        // skipped.
        if (old >= 0 && old < rows_)
            emit headerDataChanged(Qt::Vertical, old, old);
        if (recNo >= 0 && recNo < rows_)
            emit headerDataChanged(Qt::Vertical, recNo, recNo);
    });
    Reset();
}

void DataSetModel::Reset()
{
    beginResetModel();
    const TSQLClientDataSet* ds = source_->DataSet();
    fieldIndex_.clear();
    for (const GridColumn& c : columns_)
        fieldIndex_.push_back(ds && ds->Active() ? ds->FieldIndex(c.fieldName) : -1);
    rows_ = ds && ds->Active() ? ds->RecordCount() : 0;
    indicated_ = ds && ds->Active() ? ds->RecNo() : -1;
    endResetModel();
}

int DataSetModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

int DataSetModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant DataSetModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rows_)
        return {};
    // fieldIndex_ holds one entry per column because Reset fills it from columns_.
    const int field = fieldIndex_[static_cast<size_t>(index.column())];
    if (field < 0)
        return {};
    return source_->DataSet()->DisplayText(index.row(), field);
}

QVariant DataSetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return section < static_cast<int>(columns_.size()) ? QVariant(columns_[static_cast<size_t>(section)].title) : QVariant();
    return section == indicated_ ? QStringLiteral("\u25B8") : QString();  // the row indicator
}

Qt::ItemFlags DataSetModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
