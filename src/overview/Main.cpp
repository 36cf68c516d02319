/*
 * Shows a listing of programmes filtered by date, time, channel range and category. The listing
 * and the two channel lists are backed by two datasets built here. The constructor wires the
 * controls so that editing a date or time field, or closing up a channel or category list, reruns
 * the listing through AutoRefreshActionExecute. That rerun happens only while the auto-refresh box
 * is ticked. FormCreate then fills the defaults and refreshes once before ticking that box.
 * RefreshActionExecute turns the controls into query parameters plus a client-side category
 * filter, reopens the listing and shows its row count right-aligned.
 */
#include "overview/Main.h"

#include "database/Sql.h"
#include "detail/Detail.h"
#include "platform/Anchors.h"
#include "platform/Application.h"
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DataSource.h"
#include "platform/DateTime.h"
#include "ui_Main.h"

#include <QAction>
#include <QHeaderView>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

// TApplication::CreateForm sets this when it builds the window; the destructor clears it only when
// it still points at that window.
TOverviewWin* OverviewWin = nullptr;

namespace {

// A programme is listed when it ends at or after timemin and starts at or before timemax, so
// showings running across either bound are included. Each ':name' is replaced by ComposeSql with
// its parameter's value as a quoted literal.
const char* const ListingCommand =
    "select program.chanid as chanid, channum, callsign, name, title, subtitle, category, category_type, "
    "starttime, endtime from program left join channel on program.chanid = channel.chanid where "
    "program.chanid >= :chanmin and program.chanid <= :chanmax and endtime >= :timemin and starttime <= "
    ":timemax :clause order by starttime, program.chanid";

// The category word of each entry of the category list.
const char* const CategoryWords[] = {nullptr, "movie", "series", "tvshow", "sports"};

}  // namespace

TOverviewWin::TOverviewWin(QWidget* owner) : TForm(owner), ui(std::make_unique<Ui::Main>())
{
    ui->setupUi(this);
    setObjectName(QStringLiteral("OverviewWin"));
    SetDesignedPosition(QPoint(275, 942));
    ProgramGrid = ui->ProgramGrid;
    DetailButton = ui->DetailButton;
    DetailAction = ui->DetailAction;
    ChannelMinCombo = ui->ChannelMinCombo;
    ChannelMaxCombo = ui->ChannelMaxCombo;
    DateMinCombo = ui->DateMinCombo;
    TimeMinCombo = ui->TimeMinCombo;
    TimeMaxCombo = ui->TimeMaxCombo;
    DateMaxCombo = ui->DateMaxCombo;
    CountLabel = ui->CountLabel;
    Label2 = ui->Label2;
    AutoRefreshCheck = ui->AutoRefreshCheck;
    CatTypeCombo = ui->CatTypeCombo;

    // What the form description cannot hold: the design texts of the
    // editable lists, the grid's font size in pixels, the datasets. Typed
    // text stands as typed: no completion from the entries.
    for (TComboBox* combo : {DateMinCombo, TimeMinCombo, TimeMaxCombo, DateMaxCombo}) {
        combo->setCompleter(nullptr);
        combo->setCurrentText(combo->property("designText").toString());
    }
    QFont gridFont(QStringLiteral("Helvetica"));
    gridFont.setPixelSize(15);
    gridFont.setStyleHint(QFont::Helvetica, QFont::PreferDefault);
    ProgramGrid->setFont(gridFont);
    ProgramGrid->horizontalHeader()->setFont(gridFont);
    AutoRefreshCheck->setVisible(false);
    // The label's designed right edge, taken before any count is shown; SetCountText keeps every
    // later text flush against it.
    countRight_ = CountLabel->geometry().right();

    ActionList1 = new QObject(this);
    ActionList1->setObjectName(QStringLiteral("ActionList1"));
    DetailAction->setParent(ActionList1);

    ProgramDataSet = new TSQLClientDataSet(this);
    ProgramDataSet->setObjectName(QStringLiteral("ProgramDataSet"));
    ProgramDataSet->SetConnection(SQLModule->Conn);
    ProgramDataSet->SetReadOnly(true);
    ProgramDataSet->SetCommandText(QString::fromLatin1(ListingCommand));
    // The parameters must be created after SetCommandText, because setting the command text
    // discards all existing parameters.
    for (const char* name : {"timemin", "timemax", "chanmin", "chanmax", "clause"})
        ProgramDataSet->CreateParam(QString::fromLatin1(name));
    ProgramDataSource = new TDataSource(this);
    ProgramDataSource->setObjectName(QStringLiteral("ProgramDataSource"));
    ProgramDataSource->SetAutoEdit(false);
    ProgramDataSource->SetDataSet(ProgramDataSet);
    ProgramGrid->SetDataSource(ProgramDataSource);

    ChannelDataSet = new TSQLClientDataSet(this);
    ChannelDataSet->setObjectName(QStringLiteral("ChannelDataSet"));
    ChannelDataSet->SetConnection(SQLModule->Conn);
    // A bare table name is a table command, which ComposeSql turns into a select of every column
    // from that table.
    ChannelDataSet->SetCommandText(QStringLiteral("channel"));
    ChannelDataSource = new TDataSource(this);
    ChannelDataSource->setObjectName(QStringLiteral("ChannelDataSource"));
    ChannelDataSource->SetDataSet(ChannelDataSet);
    ChannelMinCombo->SetListSource(ChannelDataSource);
    ChannelMaxCombo->SetListSource(ChannelDataSource);

    // The grid's distances to all four edges are measured against a parent of the designed 1058 by
    // 605 pixels. It then stretches with the window in both directions.
    AnchorControl(ProgramGrid, Anchor::Left | Anchor::Top | Anchor::Right | Anchor::Bottom, QSize(1058, 605));
    ProgramGrid->setFocus();

    // OnEvent calls the handler through TApplication::Invoke, so an exception from a refresh or
    // from opening a detail is shown in the error box rather than leaving the event loop.
    OnEvent(ProgramGrid, &TDBGrid::DblClick, this, &TOverviewWin::DetailActionExecute);
    connect(DetailButton, &QPushButton::clicked, DetailAction, &QAction::trigger);
    OnEvent(DetailAction, &QAction::triggered, this, &TOverviewWin::DetailActionExecute);
    for (TComboBox* combo : {DateMinCombo, TimeMinCombo, TimeMaxCombo, DateMaxCombo})
        OnEvent(combo, &QComboBox::editTextChanged, this, &TOverviewWin::AutoRefreshActionExecute);
    for (TComboBox* combo : {static_cast<TComboBox*>(ChannelMinCombo), static_cast<TComboBox*>(ChannelMaxCombo), CatTypeCombo})
        OnEvent(combo, &TComboBox::CloseUp, this, &TOverviewWin::AutoRefreshActionExecute);
}

TOverviewWin::~TOverviewWin()
{
    StopEvents();
    // The global is cleared so that nothing reaches a destroyed window through it.
    if (OverviewWin == this)
        OverviewWin = nullptr;
}

void TOverviewWin::FormCreate(QObject* Sender)
{
    Q_UNUSED(Sender);
    // The channel table must be open before the lookup lists can take the default keys 1 and 9 as
    // the channel range.
    ChannelDataSet->Open();
    ChannelMinCombo->SetKeyValue(1);
    ChannelMaxCombo->SetKeyValue(9);
    TimeMinCombo->setCurrentText(FormatDateTime(QStringLiteral("hh:nn"), Now()));
    TimeMaxCombo->setCurrentIndex(0);
    const QDate today = Today();
    const QDate bound = today.addDays(7);
    // Adds seven entries, today through today plus six days. The minimum list starts on today and
    // the maximum on tomorrow, so the first listing runs from the current time today to the first
    // time entry tomorrow.
    for (QDate day = today; day < bound; day = day.addDays(1)) {
        DateMinCombo->addItem(DateToStr(day));
        DateMaxCombo->addItem(DateToStr(day));
    }
    DateMinCombo->setCurrentIndex(0);
    DateMaxCombo->setCurrentIndex(1);
    RefreshActionExecute(this);
    // Ticked only after the explicit refresh; until then AutoRefreshActionExecute ignores the text
    // changes made while filling the lists.
    AutoRefreshCheck->setChecked(true);
}

void TOverviewWin::RefreshActionExecute(QObject* Sender)
{
    Q_UNUSED(Sender);
    // Each field is parsed and reformatted, and the date part of one field is joined to the time
    // part of another. For example, date 5 March and time 20:15 give "yyyy-mm-dd hh:nn:ss" text
    // for 20:15:00 on that day, to compare with starttime and endtime.
    const QString timeMin = FormatDateTime(QStringLiteral("hh:nn:ss"), StrToDateTime(TimeMinCombo->currentText()));
    const QString dateMin = FormatDateTime(QStringLiteral("yyyy-mm-dd"), StrToDateTime(DateMinCombo->currentText()));
    const QString start = dateMin + QLatin1Char(' ') + timeMin;
    const QString timeMax = FormatDateTime(QStringLiteral("hh:nn:ss"), StrToDateTime(TimeMaxCombo->currentText()));
    const QString dateMax = FormatDateTime(QStringLiteral("yyyy-mm-dd"), StrToDateTime(DateMaxCombo->currentText()));
    const QString end = dateMax + QLatin1Char(' ') + timeMax;

    // A channel list with no selected key bounds the range at 0.
    const auto high = ChannelMaxCombo->KeyValue();
    const QString chanMax = QString::number(high ? *high : 0);
    const auto low = ChannelMinCombo->KeyValue();
    const QString chanMin = QString::number(low ? *low : 0);

    const int category = CatTypeCombo->currentIndex();
    // Entry 0 and any index outside the table give no filter. Entry 2, for example, gives
    // "category_type = 'series'", which the dataset applies to the fetched rows.
    const char* word = category >= 0 && category < 5 ? CategoryWords[category] : nullptr;
    const QString filter = word ? QStringLiteral("category_type = '%1'").arg(QLatin1String(word)) : QString();

    ProgramDataSet->ParamByName(QStringLiteral("timemin")).SetAsString(start);
    ProgramDataSet->ParamByName(QStringLiteral("timemax")).SetAsString(end);
    ProgramDataSet->ParamByName(QStringLiteral("chanmin")).SetAsString(chanMin);
    ProgramDataSet->ParamByName(QStringLiteral("chanmax")).SetAsString(chanMax);
    ProgramDataSet->ParamByName(QStringLiteral("clause")).SetAsString(QString());
    // While the dataset is open and filtered, SetFilter compiles and applies the new filter at
    // once, so an unknown word fails here before the refetch.
    ProgramDataSet->SetFilter(filter);
    ProgramDataSet->SetFiltered(true);
    // Close is needed because Open returns at once on an open dataset, and the new parameters take
    // effect only on a fresh fetch.
    ProgramDataSet->Close();
    ProgramDataSet->Open();
    // RecordCount counts the rows that passed the category filter, not all fetched rows.
    SetCountText(QString::number(ProgramDataSet->RecordCount()));
}

void TOverviewWin::AutoRefreshActionExecute(QObject* Sender)
{
    if (AutoRefreshCheck->isChecked())
        RefreshActionExecute(Sender);
}

void TOverviewWin::DetailActionExecute(QObject* Sender)
{
    Q_UNUSED(Sender);
    OpenShowing(ProgramDataSet, this);
}

void TOverviewWin::SetCountText(const QString& text)
{
    CountLabel->setText(text);
    // The width is the text's advance, at least 8 pixels. The left edge is placed so the right
    // edge stays put. For example, with right edge 500 and a 30-pixel text, x is 471, and 471 plus
    // 30 minus 1 is 500.
    const int width = std::max(CountLabel->fontMetrics().horizontalAdvance(text), 8);
    CountLabel->setGeometry(countRight_ - width + 1, CountLabel->y(), width, CountLabel->height());
}
