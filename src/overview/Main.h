#pragma once
// The main window: the date, time, channel and category filters, the
// programme listing with its count, and opening a programme in detail.
#include "platform/Form.h"

#include <memory>

namespace Ui {
class Main;
}
class QAction;
class QCheckBox;
class QLabel;
class QPushButton;
class TComboBox;
class TDBGrid;
class TDBLookupComboBox;
class TDataSource;
class TSQLClientDataSet;

class TOverviewWin : public TForm {
    Q_OBJECT
public:
    explicit TOverviewWin(QWidget* owner);
    ~TOverviewWin() override;

    TSQLClientDataSet* ProgramDataSet;
    TDBGrid* ProgramGrid;
    TDataSource* ProgramDataSource;
    QPushButton* DetailButton;
    QObject* ActionList1;
    QAction* DetailAction;
    TSQLClientDataSet* ChannelDataSet;
    TDataSource* ChannelDataSource;
    TDBLookupComboBox* ChannelMinCombo;
    TDBLookupComboBox* ChannelMaxCombo;
    TComboBox* DateMinCombo;
    TComboBox* TimeMinCombo;
    TComboBox* TimeMaxCombo;
    TComboBox* DateMaxCombo;
    QLabel* CountLabel;
    QLabel* Label2;
    QCheckBox* AutoRefreshCheck;
    TComboBox* CatTypeCombo;

    void RefreshActionExecute(QObject* Sender);
    void AutoRefreshActionExecute(QObject* Sender);
    void DetailActionExecute(QObject* Sender);

protected:
    void FormCreate(QObject* Sender) override;

private:
    void SetCountText(const QString& text);
    std::unique_ptr<Ui::Main> ui;
    int countRight_ = 0;  // the count label grows to the left of this edge
};

extern TOverviewWin* OverviewWin;
