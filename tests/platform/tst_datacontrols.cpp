// Data-aware controls on the offscreen platform over datasets of the test
// server: the table model, the grid's current row, field-bound text, the
// lookup list and the closing of a combo box's list.
#include "platform/ClientDataSet.h"
#include "platform/DataControls.h"
#include "platform/DataSource.h"
#include "platform/DateTime.h"
#include "platform/SqlConnection.h"
#include "support/DataFixture.h"
#include "support/TestDb.h"

#include <QAbstractItemModelTester>
#include <QAbstractItemView>
#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Holds one throwaway database, a connection configured for it, a client dataset and the data
// source the controls bind to. C++ builds members in declaration order and destroys them in
// reverse, so the source and dataset go before the connection and the database.
struct Fixture {
    TestDb db;
    TSQLConnection conn;
    TSQLClientDataSet ds;
    TDataSource source;

    // Only wires the objects and sets the statement; nothing is opened, so a test can bind its
    // controls first and then call Open to watch them react.
    explicit Fixture(const QString& tag) : db(TestDb::create(tag))
    {
        ConfigureForTestDb(conn, db);
        ds.setObjectName(QStringLiteral("channels"));
        ds.SetConnection(&conn);
        ds.SetCommandText(QStringLiteral("select chanid, callsign, name, lastseen from channel_view order by chanid"));
        source.SetDataSet(&ds);
    }

    // Adds four channels and the view. lastseen is a fixed base moved by chanid minus 1001 days,
    // so chanid 1001 reads 2026-12-15 20:05:09 and 1004 reads 2026-12-18 20:05:09. Returns false
    // if either statement fails, which every caller checks before opening.
    bool load()
    {
        return db.exec(QStringLiteral(
                   "insert into channel (chanid, channum, callsign, name) values"
                   " (1001, '1', 'ONE', 'Channel One'), (1002, '2', 'TWO', 'Channel Two'),"
                   " (1003, '3', 'THREE', 'Channel Three'), (1004, '4', 'FOUR', 'Channel Four')"))
            && db.exec(QStringLiteral("create view channel_view as select chanid, callsign, name,"
                                      " timestamp('2026-12-15 20:05:09') + interval chanid - 1001 day as lastseen"
                                      " from channel"));
    }
};

// Reads the display text of one column over all rows, as a view would show it.
QStringList modelColumn(const QAbstractItemModel& m, int column)
{
    QStringList out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << m.data(m.index(r, column), Qt::DisplayRole).toString();
    return out;
}

}  // namespace

class TestDataControls : public QObject {
    Q_OBJECT

private slots:
    // Each test starts and ends in the C locale, so a test that switches locale cannot affect the
    // next one.
    void init() { Locale::InitFromName("C"); }
    void cleanup() { Locale::InitFromName("C"); }

    void modelFollowsDataSet();
    void modelShowsLocaleTexts();
    void gridSelectionAndCurrentRow();
    void fieldTextFollowsCurrentRow();
    void lookupHoldsKeyWithoutRow();
    void comboReportsCloseUp();
};

void TestDataControls::modelFollowsDataSet()
{
    SKIP_WITHOUT_SERVER();
    Fixture fx(QStringLiteral("model"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.load());
    // Each column spec gives field name, header title and width. "nosuch" names no field of the
    // dataset, yet it still counts as a column.
    DataSetModel model(&fx.source, {{"callsign", "Callsign", 80}, {"name", "Name", 120}, {"nosuch", "Missing", 40}});
    // The tester checks the model's consistency on every change and reports failures through
    // QtTest, so a wrong reset or row count fails the test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

    QCOMPARE(model.rowCount(), 0);  // closed
    QCOMPARE(model.columnCount(), 3);
    QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Name"));
    // Before Open the model already has its columns and header titles; rows carry no vertical
    // header text.
    QCOMPARE(model.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), QString());

    fx.ds.Open();
    // Opening resets the model at least once.
    QVERIFY(resets.count() >= 1);
    QCOMPARE(modelColumn(model, 0), (QStringList{"ONE", "TWO", "THREE", "FOUR"}));
    QCOMPARE(model.data(model.index(2, 1), Qt::DisplayRole).toString(), QStringLiteral("Channel Three"));
    QVERIFY(!model.data(model.index(0, 2), Qt::DisplayRole).isValid());  // no such field
    // No EditRole data and no editable flag: the model is read-only, and changes go through the
    // dataset.
    QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());
    QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));

    // Refiltering resets the model to the rows that pass.
    resets.clear();
    fx.ds.SetFilter(QStringLiteral("chanid >= 1003"));
    fx.ds.SetFiltered(true);
    // Setting the filter text and then turning filtering on produce exactly one reset between
    // them.
    QCOMPARE(resets.count(), 1);
    QCOMPARE(modelColumn(model, 0), (QStringList{"THREE", "FOUR"}));

    // An edit shows at once; so does a deletion.
    fx.ds.First();
    // First is the first passing row, chanid 1003 (THREE), so the edit turns it into 3RD; Delete
    // then removes that current row, leaving FOUR.
    fx.ds.Edit();
    fx.ds.FieldByName(QStringLiteral("callsign")).SetAsString(QStringLiteral("3RD"));
    fx.ds.Post();
    QCOMPARE(modelColumn(model, 0), (QStringList{"3RD", "FOUR"}));
    fx.ds.Delete();
    QCOMPARE(modelColumn(model, 0), QStringList{"FOUR"});

    // Closing empties it; reopening on another statement shows the new rows.
    fx.ds.Close();
    QCOMPARE(model.rowCount(), 0);
    // The server row changes while the dataset is closed, so the reopened dataset must show UNO.
    QVERIFY(fx.db.exec(QStringLiteral("update channel set callsign = 'UNO' where chanid = 1001")));
    // Filtering is switched off before reopening, so the earlier chanid filter does not apply to
    // the new statement.
    fx.ds.SetFiltered(false);
    fx.ds.SetCommandText(QStringLiteral("select callsign, name from channel where chanid < 1003 order by chanid"));
    fx.ds.Open();
    QCOMPARE(modelColumn(model, 0), (QStringList{"UNO", "TWO"}));
    QCOMPARE(modelColumn(model, 1), (QStringList{"Channel One", "Channel Two"}));

    // A source switched to another dataset follows that one.
    TSQLClientDataSet other;
    other.SetConnection(&fx.conn);
    // The name column is aliased as callsign so that the model's first column finds it in the
    // other dataset.
    other.SetCommandText(QStringLiteral("select name as callsign from channel where chanid = 1004"));
    other.Open();
    fx.source.SetDataSet(&other);
    QCOMPARE(modelColumn(model, 0), QStringList{"Channel Four"});
    fx.source.SetDataSet(nullptr);
    // With no dataset bound, the model shows no rows.
    QCOMPARE(model.rowCount(), 0);
}

void TestDataControls::modelShowsLocaleTexts()
{
    SKIP_WITHOUT_SERVER();
    Fixture fx(QStringLiteral("modellocale"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.load());
    // The German locale is set before Open, and the first row shows day.month.year with a 24-hour
    // clock.
    Locale::InitFromName("de_DE.UTF-8");
    DataSetModel model(&fx.source, {{"lastseen", "Last seen", 120}});
    fx.ds.Open();
    QCOMPARE(modelColumn(model, 0).first(), QStringLiteral("15.12.2026 20:05:09"));
    fx.ds.Close();
    // After the switch the dataset is reopened; the last row, chanid 1004, is three days after the
    // first and shows in the US 12-hour form.
    Locale::InitFromName("en_US.UTF-8");
    fx.ds.Open();
    QCOMPARE(modelColumn(model, 0).last(), QStringLiteral("12/18/2026 08:05:09 PM"));
}

void TestDataControls::gridSelectionAndCurrentRow()
{
    SKIP_WITHOUT_SERVER();
    Fixture fx(QStringLiteral("grid"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.load());
    TDBGrid grid;
    // Each entry reads field|title|width; the width 90 and the title Callsign are checked below.
    grid.setProperty("columns", QStringList{"callsign|Callsign|90", "name|Name|150"});
    grid.SetDataSource(&fx.source);
    grid.resize(400, 300);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QCOMPARE(grid.columnWidth(0), 90);
    QCOMPARE(grid.Model()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Callsign"));

    fx.ds.Open();
    QCOMPARE(grid.Model()->rowCount(), 4);
    // After Open the grid's current row is the dataset's first row.
    QCOMPARE(grid.currentIndex().row(), 0);

    // The dataset moves the grid.
    fx.ds.SetRecNo(2);
    // RecNo is zero-based: SetRecNo(2) makes the third row current, and the grid both moves to row
    // 2 and selects it.
    QCOMPARE(grid.currentIndex().row(), 2);
    QVERIFY(grid.selectionModel()->isRowSelected(2, QModelIndex()));
    fx.ds.Next();
    QCOMPARE(grid.currentIndex().row(), 3);

    // The grid moves the dataset: a click, the keyboard, a programmatic selection.
    const QRect cell = grid.visualRect(grid.Model()->index(1, 1));
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    QCOMPARE(fx.ds.RecNo(), 1);
    QCOMPARE(fx.ds.FieldByName(QStringLiteral("callsign")).AsString(), QStringLiteral("TWO"));
    // The Down key moves one row further, and selectRow from code moves the dataset as well.
    QTest::keyClick(&grid, Qt::Key_Down);
    QCOMPARE(fx.ds.RecNo(), 2);
    grid.selectRow(0);
    QCOMPARE(fx.ds.RecNo(), 0);

    // A refilter puts both on the first passing row.
    fx.ds.SetRecNo(3);
    // With the dataset on row 3, filtering out chanid 1001 leaves three rows; both dataset and
    // grid go to the first passing row, TWO, not to a row number kept from before.
    fx.ds.SetFilter(QStringLiteral("chanid <> 1001"));
    fx.ds.SetFiltered(true);
    QCOMPARE(grid.Model()->rowCount(), 3);
    QCOMPARE(fx.ds.RecNo(), 0);
    QCOMPARE(grid.currentIndex().row(), 0);
    QCOMPARE(fx.ds.FieldByName(QStringLiteral("callsign")).AsString(), QStringLiteral("TWO"));

    // The double-click on row 2 is reported once and also leaves row 2 current in the dataset.
    QSignalSpy dbl(&grid, &TDBGrid::DblClick);
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, Qt::NoModifier, grid.visualRect(grid.Model()->index(2, 0)).center());
    QCOMPARE(dbl.count(), 1);
    QCOMPARE(fx.ds.RecNo(), 2);
}

void TestDataControls::fieldTextFollowsCurrentRow()
{
    SKIP_WITHOUT_SERVER();
    Fixture fx(QStringLiteral("dbtext"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.load());
    TDBText label;
    // Both controls bind through the dataField property: the label shows name, the edit shows
    // callsign.
    label.setProperty("dataField", QStringLiteral("name"));
    label.SetDataSource(&fx.source);
    TDBEdit edit;
    edit.setProperty("dataField", QStringLiteral("callsign"));
    edit.SetDataSource(&fx.source);
    // Before Open there is no current row, so the text is empty.
    QCOMPARE(label.text(), QString());
    fx.ds.Open();
    QCOMPARE(label.text(), QStringLiteral("Channel One"));
    QCOMPARE(edit.text(), QStringLiteral("ONE"));
    fx.ds.Next();
    QCOMPARE(label.text(), QStringLiteral("Channel Two"));
    fx.ds.SetFilter(QStringLiteral("chanid = 1004"));
    fx.ds.SetFiltered(true);
    QCOMPARE(edit.text(), QStringLiteral("FOUR"));
    // Filtering stays on, so the new filter applies at once; no channel has chanid 1, and with no
    // current row the label clears.
    fx.ds.SetFilter(QStringLiteral("chanid = 1"));
    QCOMPARE(label.text(), QString());  // no row
    fx.ds.Close();
    // Closing clears the edit as well.
    QCOMPARE(edit.text(), QString());
}

void TestDataControls::lookupHoldsKeyWithoutRow()
{
    SKIP_WITHOUT_SERVER();
    Fixture fx(QStringLiteral("lookup"));
    QVERIFY(fx.db.isValid());
    QVERIFY(fx.load());
    TDBLookupComboBox combo;
    // keyField picks the value the combo holds, listField the text it shows for that value.
    combo.setProperty("keyField", QStringLiteral("chanid"));
    combo.setProperty("listField", QStringLiteral("callsign"));
    combo.SetListSource(&fx.source);
    QCOMPARE(combo.count(), 0);
    // The key is set while the list dataset is still closed; after Open the combo finds the row
    // with that key and shows TWO.
    combo.SetKeyValue(1002);  // before the list is there
    fx.ds.Open();
    QCOMPARE(combo.count(), 4);
    QCOMPARE(combo.currentText(), QStringLiteral("TWO"));

    // A key that no row has is kept, and no name is shown for it.
    combo.SetKeyValue(9999);
    QCOMPARE(combo.KeyValue(), std::optional<qint64>(9999));
    QCOMPARE(combo.currentIndex(), -1);
    QCOMPARE(combo.currentText(), QString());
    // The unmatched key survives closing and reopening the list.
    fx.ds.Close();
    fx.ds.Open();
    QCOMPARE(combo.KeyValue(), std::optional<qint64>(9999));
    QCOMPARE(combo.currentText(), QString());
    // Once the row is there, its name shows.
    QVERIFY(fx.db.exec(QStringLiteral("insert into channel (chanid, callsign) values (9999, 'LATE')")));
    // The new row only enters the list when the dataset is reopened, and the held key then
    // resolves to LATE.
    fx.ds.Close();
    fx.ds.Open();
    QCOMPARE(combo.currentText(), QStringLiteral("LATE"));

    // The user's choice sets the key.
    combo.SetKeyValue(1001);
    QCOMPARE(combo.currentText(), QStringLiteral("ONE"));
    combo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&combo));
    // From ONE at index 0, Down selects the next item, TWO, and the key follows to 1002.
    QTest::keyClick(&combo, Qt::Key_Down);
    QCOMPARE(combo.currentText(), QStringLiteral("TWO"));
    QCOMPARE(combo.KeyValue(), std::optional<qint64>(1002));

    // Clearing the key leaves no item selected and KeyValue empty.
    combo.SetKeyValue(std::nullopt);
    QCOMPARE(combo.currentIndex(), -1);
    QVERIFY(!combo.KeyValue());
}

void TestDataControls::comboReportsCloseUp()
{
    // Needs no server: the combo is filled by hand, and index 0 is current after addItems.
    TComboBox combo;
    combo.addItems({QStringLiteral("Any"), QStringLiteral("Movie"), QStringLiteral("Series")});
    combo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&combo));
    QSignalSpy closeUp(&combo, &TComboBox::CloseUp);
    QSignalSpy changed(&combo, &QComboBox::currentIndexChanged);
    QList<int> indexAtCloseUp;
    // Records currentIndex each time CloseUp fires, so the test sees the index as it was at the
    // moment the closing was reported.
    connect(&combo, &TComboBox::CloseUp, this, [&] { indexAtCloseUp << combo.currentIndex(); });

    // Closed with Escape: reported, nothing chosen.
    combo.showPopup();
    // The QTRY_ macros spin the event loop until the condition holds or time runs out, as the
    // popup's visibility is polled.
    QTRY_VERIFY(combo.view()->isVisible());
    QCOMPARE(closeUp.count(), 0);
    QTest::keyClick(combo.view(), Qt::Key_Escape);
    QTRY_VERIFY(!combo.view()->isVisible());
    QCOMPARE(closeUp.count(), 1);
    // Escape closes without a choice: currentIndexChanged never fires and the index stays 0.
    QCOMPARE(changed.count(), 0);

    // Closed by choosing an item with the keyboard.
    combo.showPopup();
    QTRY_VERIFY(combo.view()->isVisible());
    QTest::keyClick(combo.view(), Qt::Key_Down);
    QTest::keyClick(combo.view(), Qt::Key_Return);
    QTRY_VERIFY(!combo.view()->isVisible());
    // The count is polled because the closing may be reported after the popup hides.
    QTRY_COMPARE(closeUp.count(), 2);
    // Down then Return picks the second item; indexAtCloseUp then holds 0 from the Escape closing
    // and 1 from this one.
    QCOMPARE(combo.currentIndex(), 1);
    // The choice is in place when the closing is reported.
    QCOMPARE(indexAtCloseUp, (QList<int>{0, 1}));

    // Closed from code.
    combo.showPopup();
    QTRY_VERIFY(combo.view()->isVisible());
    // Hiding the popup from code is reported as a closing too, with the index still 1.
    combo.hidePopup();
    QTRY_COMPARE(closeUp.count(), 3);
    QCOMPARE(indexAtCloseUp.last(), 1);
}

// QTEST_MAIN creates a QApplication, which the widgets need.
QTEST_MAIN(TestDataControls)
#include "tst_datacontrols.moc"
