#include "detail/Detail.h"

#include "database/Sql.h"
#include "platform/Anchors.h"
#include "platform/Application.h"
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DataSource.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/RadioGroup.h"
#include "platform/SqlConnection.h"
#include "ui_Detail.h"

#include <QHeaderView>

namespace {

const char* const AiringsCommand =
    "select program.chanid as chanid, channum, callsign, name, title, subtitle, category, starttime, endtime "
    "from program left join channel on program.chanid = channel.chanid where title = :title and starttime >= "
    ":start order by starttime, program.chanid";

const char* const SignalStatement = "UPDATE settings SET data='yes' WHERE value='RecordChanged'";

QString DateTimeText(const QDateTime& value)
{
    return FormatDateTime(QStringLiteral("yyyy-mm-dd hh:nn:ss"), value);
}

// A date and a time of day as `record` stores them. The rule is looked up and
// written with these, not with the locale's texts, which may leave out
// seconds (nb_NO) or write another calendar's year (th_TH).
QString StoredDate(const QDateTime& value)
{
    return value.date().toString(QStringLiteral("yyyy-MM-dd"));
}

QString StoredTime(const QDateTime& value)
{
    return value.time().toString(QStringLiteral("HH:mm:ss"));
}

QFont Helvetica(int pixels, bool bold)
{
    QFont font(QStringLiteral("Helvetica"));
    font.setStyleHint(QFont::Helvetica);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// No border, the window's background, black text: fields that read like labels.
void LookLikeLabel(QWidget* field, const QFont& font)
{
    field->setFont(font);
    QPalette palette = field->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    palette.setColor(QPalette::Text, Qt::black);
    field->setPalette(palette);
}

TSQLClientDataSet* NewDataSet(QObject* owner, const char* name, bool readOnly)
{
    auto* ds = new TSQLClientDataSet(owner);
    ds->setObjectName(QString::fromLatin1(name));
    ds->SetConnection(SQLModule->Conn);
    ds->SetReadOnly(readOnly);
    return ds;
}

TDataSource* NewDataSource(QObject* owner, const char* name, TSQLClientDataSet* ds, bool autoEdit)
{
    auto* source = new TDataSource(owner);
    source->setObjectName(QString::fromLatin1(name));
    source->SetAutoEdit(autoEdit);
    source->SetDataSet(ds);
    return source;
}

}  // namespace

TDetailWin::TDetailWin(QWidget* owner) : TForm(owner), ui(std::make_unique<Ui::Detail>())
{
    ui->setupUi(this);
    setObjectName(QString());
    SetDesignedPosition(QPoint(466, 874));
    MainPanel = ui->MainPanel;
    DescrPanel = ui->DescrPanel;
    CreditsPanel = ui->CreditsPanel;
    AiringsPanel = ui->AiringsPanel;
    RecordRadios = ui->RecordRadios;
    DBMemo1 = ui->DBMemo1;
    DBGrid1 = ui->DBGrid1;
    AiringsGrid = ui->AiringsGrid;
    AiringsOpenButton = ui->AiringsOpenButton;

    RecordRadios->SetItems(RecordRadios->property("items").toStringList());
    // A rating such as "0.8" does not fit the designed 17 pixels.
    ui->StarsText->setMinimumWidth(ui->StarsText->fontMetrics().horizontalAdvance(QStringLiteral("0.88")));
    LookLikeLabel(ui->DBEdit1, Helvetica(25, true));
    LookLikeLabel(ui->DBEdit2, Helvetica(15, true));
    LookLikeLabel(DBMemo1, Helvetica(15, false));
    DBGrid1->horizontalHeader()->setFont(Helvetica(15, false));
    AiringsGrid->horizontalHeader()->setFont(Helvetica(15, false));

    DetailDataSet = NewDataSet(this, "DetailDataSet", true);
    DetailDataSource = NewDataSource(this, "DetailDataSource", DetailDataSet, false);
    RecordDataSet = NewDataSet(this, "RecordDataSet", false);
    RecordDataSet->SetCommandText(QStringLiteral("record"));
    RecordDataSet->SetFiltered(true);
    // One rule per showing, whatever else writes the table; and a rule whose
    // COMMIT went unanswered is known by the showing it stands for, since the
    // back-end writes into rule rows too.
    RecordDataSet->SetUniqueFields({"chanid", "startdate", "starttime"});
    RecordDataSet->SetIdentityFields({"chanid", "startdate", "starttime", "title"});
    RecordDataSource = NewDataSource(this, "RecordDataSource", RecordDataSet, true);
    AiringsDataSet = NewDataSet(this, "AiringsDataSet", true);
    AiringsDataSet->SetCommandText(QString::fromLatin1(AiringsCommand));
    AiringsDataSet->CreateParam(QStringLiteral("title"));
    AiringsDataSet->CreateParam(QStringLiteral("start"));
    AiringsDataSource = NewDataSource(this, "AiringsDataSource", AiringsDataSet, false);
    CreditsDataSet = NewDataSet(this, "CreditsDataSet", true);
    CreditsDataSource = NewDataSource(this, "CreditsDataSource", CreditsDataSet, false);

    for (auto* text : {ui->DBText6, ui->DBText4, ui->StarsText, ui->DBText1, ui->DBText2, ui->DBText3})
        text->SetDataSource(DetailDataSource);
    ui->DBEdit1->SetDataSource(DetailDataSource);
    ui->DBEdit2->SetDataSource(DetailDataSource);
    DBMemo1->SetDataSource(DetailDataSource);
    DBGrid1->SetDataSource(CreditsDataSource);
    AiringsGrid->SetDataSource(AiringsDataSource);

    AnchorControl(RecordRadios, Anchor::Left | Anchor::Top | Anchor::Right, QSize(720, 241));
    AnchorControl(DBMemo1, Anchor::Left | Anchor::Top | Anchor::Right | Anchor::Bottom, QSize(720, 271));
    AnchorControl(DBGrid1, Anchor::Left | Anchor::Top | Anchor::Bottom, QSize(720, 164));
    RecordRadios->setFocus();

    OnEvent(AiringsOpenButton, &QPushButton::clicked, this, &TDetailWin::AiringsOpenActionExecute);
    OnEvent(AiringsGrid, &TDBGrid::DblClick, this, &TDetailWin::AiringsOpenActionExecute);
}

TDetailWin::~TDetailWin()
{
    StopEvents();
}

void TDetailWin::SetID(int chanid, const QDateTime& start)
{
    const QString startText = DateTimeText(start);

    DetailDataSet->SetCommandText(
        QStringLiteral("select program.chanid as chanid, channum, callsign, name, starttime, endtime, title, "
                       "subtitle, category, description, airdate, stars from program left join channel on "
                       "program.chanid = channel.chanid where program.chanid = %1 and program.starttime = '%2'")
            .arg(chanid)
            .arg(startText));
    DetailDataSet->Open();

    RecordDataSet->SetFilter(QStringLiteral("chanid = %1 and startdate = '%2' and starttime = '%3'")
                                 .arg(chanid)
                                 .arg(StoredDate(start), StoredTime(start)));
    RecordDataSet->Open();

    if (RecordDataSet->RecordCount() <= 0)
        RecordRadios->SetItemIndex(0);
    else
        RecordRadios->SetItemIndex(RecordDataSet->FieldByName(QStringLiteral("type")).AsInteger());
    ShownRecordChoice = RecordRadios->ItemIndex();

    // The title is bound as it is stored, so it is compared unchanged.
    AiringsDataSet->ParamByName(QStringLiteral("title")).SetAsBytes(DetailDataSet->FieldByName(QStringLiteral("title")).AsBytes());
    AiringsDataSet->ParamByName(QStringLiteral("start")).SetAsString(DateTimeText(Now()));
    AiringsDataSet->Open();
    if (AiringsDataSet->RecordCount() <= 1)
        AiringsPanel->setVisible(false);

    CreditsDataSet->SetCommandText(
        QStringLiteral("select name, role from credits left join people on credits.person = people.person "
                       "WHERE chanid = %1 and starttime = '%2'")
            .arg(chanid)
            .arg(startText));
    CreditsDataSet->Open();
    if (CreditsDataSet->RecordCount() == 0)
        CreditsPanel->setVisible(false);
}

void TDetailWin::AiringsOpenActionExecute(QObject* Sender)
{
    Q_UNUSED(Sender);
    OpenShowing(AiringsDataSet, this);
}

void TDetailWin::AppendRule(int choice)
{
    RecordDataSet->Append();
    RecordDataSet->FieldByName(QStringLiteral("recordid")).SetAsInteger(SQLModule->GetNewID("record", "recordid"));
    RecordDataSet->FieldByName(QStringLiteral("type")).SetAsInteger(choice);
    for (const char* column : {"title", "subtitle", "description", "category", "chanid"})
        RecordDataSet->FieldByName(QString::fromLatin1(column))
            .SetValue(DetailDataSet->FieldByName(QString::fromLatin1(column)).Value());
    // The programme's start and end as stored, seconds included.
    const QDateTime start = DetailDataSet->FieldByName(QStringLiteral("starttime")).AsDateTime();
    const QDateTime end = DetailDataSet->FieldByName(QStringLiteral("endtime")).AsDateTime();
    auto write = [this](const char* column, const QString& stored) {
        RecordDataSet->FieldByName(QString::fromLatin1(column)).SetValue(FieldValue::Of(stored.toLatin1()));
    };
    write("startdate", StoredDate(start));
    write("starttime", StoredTime(start));
    write("enddate", StoredDate(end));
    write("endtime", StoredTime(end));
    for (const char* column : {"profile", "rank", "recorddups", "maxnewest", "maxepisodes", "autoexpire"})
        RecordDataSet->FieldByName(QString::fromLatin1(column)).SetAsInteger(0);
}

namespace {

const QString UnknownOutcome =
    QStringLiteral("The recording rule may not have been saved: %1. Close the window again to find out.");

// The user is told why a change was not written; the window closes all the
// same, so that no window is kept open by a rule that cannot be written as read.
void ReportNotSaved(const ApplyError& error)
{
    const QString reason = error.conflict
        ? QStringLiteral("the rule stored for this programme has changed since this window was opened")
        : Quoted(error.message);
    TApplication::ShowException(EDatabaseError(
        QStringLiteral("The recording rule was not saved: %1. Open the programme again to see its rule as stored now.")
            .arg(reason)));
}

}  // namespace

void TDetailWin::FormCloseQuery(QObject* Sender, bool& CanClose)
{
    Q_UNUSED(Sender);
    Q_UNUSED(CanClose);
    // A row left unfinished by an earlier failed close is replaced, not written.
    RecordDataSet->Cancel();
    const int choice = RecordRadios->ItemIndex();

    // A change whose commit went unanswered is looked up first: once found
    // written it counts as written, and is never written a second time; found
    // made something else by another client, it is a refusal.
    bool changed = false;
    bool refused = false;
    // Failing before its COMMIT, a close has written nothing: the user is told
    // so, and that closing again tries again, or, when the program is
    // ending, that the choice is lost.
    const QString notSaved = Quitting()
        ? QStringLiteral("The recording rule was not saved: %1. The program ends without storing the choice made "
                         "in this window.")
        : QStringLiteral("The recording rule was not saved: %1. Close the window again to try again.");
    // A lookup that cannot be made (the server unreachable, the row still
    // locked by the session that sent the COMMIT) leaves the outcome unknown.
    switch (Worded(UnknownOutcome, [this] { return RecordDataSet->ResolveInDoubt(); })) {
    case TResolver::Lookup::Landed:
        storedChoice_ = pendingChoice_;
        signalPending_ = true;
        break;
    case TResolver::Lookup::Refused:
        ReportNotSaved(RecordDataSet->LastApplyErrors().front());
        RecordDataSet->CancelUpdates();
        refused = true;
        break;
    default: break;
    }
    // A change that an earlier close could not write is written now as it
    // was made (a new row keeps its identifier), unless the user has chosen
    // otherwise since; then it is dropped and the choice decided afresh.
    if (!refused) {
        if (RecordDataSet->ChangeCount() > 0 && choice != pendingChoice_)
            RecordDataSet->CancelUpdates();
        changed = RecordDataSet->ChangeCount() > 0;
    }

    // The choice is held against the rule as this window last wrote it, or
    // as shown when it opened: going back to the shown entry after a change
    // was written (and its signal failed) writes that back too.
    if (!refused && !changed && choice != storedChoice_.value_or(ShownRecordChoice)) {
        const bool hasRule = RecordDataSet->RecordCount() > 0;
        if (!hasRule) {
            if (choice > 0) {
                Worded(notSaved, [this, choice] { AppendRule(choice); });
                changed = true;
            }
        } else if (choice == 0) {
            RecordDataSet->Delete();
            changed = true;
        } else {
            RecordDataSet->Edit();
            RecordDataSet->FieldByName(QStringLiteral("type")).SetAsInteger(choice);
            changed = true;
        }
        pendingChoice_ = choice;
    }

    if (changed) {
        // A lost connection before COMMIT, or a lock that could not be had,
        // raises here and keeps the change for the next close.
        if (Worded(notSaved, [this] { return RecordDataSet->ApplyUpdates(0); }) == 0) {
            storedChoice_ = choice;
            signalPending_ = true;
        } else if (RecordDataSet->InDoubt()) {
            // The answer to COMMIT was lost: the window stays open, and its
            // next close looks the change up.
            throw EDatabaseError(UnknownOutcome.arg(Quoted(RecordDataSet->LastApplyErrors().front().message)));
        } else {
            ReportNotSaved(RecordDataSet->LastApplyErrors().front());
            RecordDataSet->CancelUpdates();
        }
    }
    // Sent for every written change until it succeeds. One that the server
    // refuses is reported, and the window closes; one lost with the
    // connection raises, and the next close sends it again.
    if (signalPending_) {
        const std::optional<EDatabaseError> refusal = SQLModule->Conn->ExecuteRefusable(SignalStatement);
        signalPending_ = false;
        if (refusal)
            TApplication::ShowException(EDatabaseError(
                QStringLiteral("The recording rule was saved, but the back-end was not told to reschedule: %1.")
                    .arg(Quoted(refusal->Message()))));
    }
}

void OpenShowing(TSQLClientDataSet* source, QWidget* owner)
{
    const int chanid = source->FieldByName(QStringLiteral("chanid")).AsInteger();
    // The start is handed on as read, not through the grid's text, which
    // shows no seconds in some locales.
    const QDateTime start = source->FieldByName(QStringLiteral("starttime")).AsDateTime();
    auto* window = new TDetailWin(owner);
    window->SetID(chanid, start);  // on failure the window stays hidden and owned
    window->show();
    window->raise();
    window->activateWindow();
}
