#pragma once
// Data-aware controls bound to a data source: a grid, read-only text, edit
// and memo fields, combo boxes that report the closing of their list, and a
// lookup list over a dataset. Field names and grid columns come from dynamic
// properties of the form description ("dataField"; "columns" as
// "field|Title|width" entries; "keyField" and "listField").
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTableView>
#include <optional>

class TDataSource;
class DataSetModel;

class TDBGrid : public QTableView {
    Q_OBJECT
public:
    explicit TDBGrid(QWidget* parent = nullptr);
    void SetDataSource(TDataSource* source);
    DataSetModel* Model() const { return model_; }

signals:
    // A double click anywhere on the grid; the row under a first click is current by then.
    void DblClick();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void SyncFromDataSet(int recNo);
    void FitColumns();
    bool fitted_ = false;
    QPointer<TDataSource> source_;
    DataSetModel* model_ = nullptr;
    bool syncing_ = false;
};

// Keeps a control's text in step with one field of the current row.
class FieldLink : public QObject {
    Q_OBJECT
public:
    FieldLink(QObject* control, std::function<void(const QString&)> setText);
    void SetDataSource(TDataSource* source, const QString& fieldName);

private:
    void Update();
    QPointer<TDataSource> source_;
    QString fieldName_;
    std::function<void(const QString&)> setText_;
};

class TDBText : public QLabel {
    Q_OBJECT
public:
    explicit TDBText(QWidget* parent = nullptr);
    void SetDataSource(TDataSource* source);

private:
    FieldLink link_;
};

class TDBEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TDBEdit(QWidget* parent = nullptr);
    void SetDataSource(TDataSource* source);

private:
    FieldLink link_;
};

class TDBMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TDBMemo(QWidget* parent = nullptr);
    void SetDataSource(TDataSource* source);

private:
    FieldLink link_;
};

class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(QWidget* parent = nullptr) : QComboBox(parent) {}
    void hidePopup() override;

signals:
    // The drop-down list closed, whether or not the choice changed; a choice
    // made in the list is in place by then.
    void CloseUp();

private:
    void FinishCloseUp();
    QMetaObject::Connection pendingCloseUp_;
};

// A list of one field of a dataset's rows that holds a key value of another.
// A key value without a row is kept; the list then shows no name.
class TDBLookupComboBox : public TComboBox {
    Q_OBJECT
public:
    explicit TDBLookupComboBox(QWidget* parent = nullptr);
    void SetListSource(TDataSource* source);
    std::optional<qint64> KeyValue() const { return key_; }
    void SetKeyValue(std::optional<qint64> key);

private:
    void Rebuild();
    void ShowKey();
    QPointer<TDataSource> source_;
    std::optional<qint64> key_;
};
