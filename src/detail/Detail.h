#pragma once
// The detail window of one programme showing: its detail, credits and other
// airings, and the recording choice written back when the window closes.
#include "platform/Form.h"

#include <QDateTime>
#include <memory>
#include <optional>

namespace Ui {
class Detail;
}
class QFrame;
class QLabel;
class QPushButton;
class TDBGrid;
class TDBMemo;
class TDataSource;
class TRadioGroup;
class TSQLClientDataSet;

class TDetailWin : public TForm {
    Q_OBJECT
public:
    explicit TDetailWin(QWidget* owner);
    ~TDetailWin() override;

    QFrame* MainPanel;
    QFrame* DescrPanel;
    QFrame* CreditsPanel;
    QFrame* AiringsPanel;
    TRadioGroup* RecordRadios;
    TDBMemo* DBMemo1;
    TDBGrid* DBGrid1;
    TDBGrid* AiringsGrid;
    QPushButton* AiringsOpenButton;

    TSQLClientDataSet* DetailDataSet;
    TDataSource* DetailDataSource;
    TSQLClientDataSet* RecordDataSet;
    TDataSource* RecordDataSource;
    TSQLClientDataSet* AiringsDataSet;
    TDataSource* AiringsDataSource;
    TSQLClientDataSet* CreditsDataSet;
    TDataSource* CreditsDataSource;

    // The recording choice shown when the window opened (-1 to 4).
    int ShownRecordChoice = -1;

    // Loads the showing of a channel that starts at 'start'.
    void SetID(int chanid, const QDateTime& start);

    void AiringsOpenActionExecute(QObject* Sender);

protected:
    void FormCloseQuery(QObject* Sender, bool& CanClose) override;

private:
    void AppendRule(int choice);
    std::unique_ptr<Ui::Detail> ui;
    // A rule change was written but the back-end has not been told yet.
    bool signalPending_ = false;
    // The choice whose change was written last, once one was.
    std::optional<int> storedChoice_;
    // The choice that the change in RecordDataSet's log was made for.
    int pendingChoice_ = -1;
};

// Opens the current row of 'source' (its chanid and starttime) in a new
// detail window owned by 'owner'.
void OpenShowing(TSQLClientDataSet* source, QWidget* owner);
