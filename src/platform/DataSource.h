#pragma once
// Binds a client dataset to Qt's model/view: a read-only table model of the
// rows that pass the filter, for grids and lookup lists.
#include <QAbstractTableModel>
#include <QObject>
#include <QString>
#include <vector>

class TSQLClientDataSet;

class TDataSource : public QObject {
    Q_OBJECT
public:
    explicit TDataSource(QObject* owner = nullptr) : QObject(owner) {}
    void SetDataSet(TSQLClientDataSet* dataSet);
    TSQLClientDataSet* DataSet() const { return dataSet_; }
    // Whether a data-aware control may put the dataset into edit state.
    void SetAutoEdit(bool autoEdit) { autoEdit_ = autoEdit; }
    bool AutoEdit() const { return autoEdit_; }

signals:
    void DataSetChanged();  // opened, closed, refiltered or edited
    void CurrentChanged(int recNo);

private:
    TSQLClientDataSet* dataSet_ = nullptr;
    bool autoEdit_ = true;
};

struct GridColumn {
    QString fieldName;
    QString title;
    int width = 64;
};

// Cells are read from the dataset on demand, so a model of any size costs
// nothing until a view paints it.
class DataSetModel : public QAbstractTableModel {
    Q_OBJECT
public:
    DataSetModel(TDataSource* source, std::vector<GridColumn> columns, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    const std::vector<GridColumn>& Columns() const { return columns_; }

private:
    void Reset();
    TDataSource* source_;
    std::vector<GridColumn> columns_;
    std::vector<int> fieldIndex_;  // dataset field of each column, -1 when absent
    int rows_ = 0;
    int indicated_ = -1;  // the current row, marked in the row indicator column
};
