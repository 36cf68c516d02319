/*
 * Builds a connection with fixed MySQL driver settings and one search dataset that uses it.
 * DataModuleCreate then reads the connection file and copies host, database, user and password
 * into the connection's params. GetNewID runs a MAX query through the search dataset and combines
 * the result with a per-run cache keyed by column name, so repeated calls keep rising even before
 * any row is written. The destructor clears the global SQLModule only when it points at this
 * module.
 */
#include "database/Sql.h"

#include "database/Config.h"
#include "platform/Application.h"
#include "platform/ClientDataSet.h"
#include "platform/Exceptions.h"
#include "platform/SqlConnection.h"

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>

TSQLModule* SQLModule = nullptr;

const char* const MissingConfigText =
    "mysql.txt cound not be found and read. Please create a valid config file. See the Zelvik docs for more info.";

TSQLModule::TSQLModule(QObject* owner) : TDataModule(owner)
{
    setObjectName(QStringLiteral("SQLModule"));
    Conn = new TSQLConnection(this);
    Conn->setObjectName(QStringLiteral("Conn"));
    auto& s = Conn->Settings();
    s.ConnectionName = QStringLiteral("MySQLConnection");
    s.DriverName = QStringLiteral("MySQL");
    s.LibraryName = QStringLiteral("libsqlmy.so");
    s.GetDriverFunc = QStringLiteral("getSQLDriverMYSQL");
    s.VendorLib = QStringLiteral("libmysqlclient.so");
    s.LoginPrompt = false;
    Conn->Params().Add("DriverName=MySQL");
    Conn->Params().Add("BlobSize=-1");
    Conn->Params().Add("ErrorResourceFile=./DbxMySqlErr.msg");
    Conn->Params().Add("LocaleCode=0000");

    SearchDataSet = new TSQLClientDataSet(this);
    SearchDataSet->setObjectName(QStringLiteral("SearchDataSet"));
    SearchDataSet->SetConnection(Conn);
}

TSQLModule::~TSQLModule()
{
    ConfigPassword.clear();
    ConfigUser.clear();
    ConfigDatabase.clear();
    ConfigHost.clear();
    // The dataset is deleted while the connection it was given through SetConnection still exists.
    delete SearchDataSet;
    delete Conn;
    if (SQLModule == this)
        SQLModule = nullptr;
}

void TSQLModule::DataModuleCreate(QObject* sender)
{
    Q_UNUSED(sender);
    settings_t settings;
    ReadConfig(settings);
    // Bytes are copied unchanged; a key no file set gives an empty array.
    auto value = [&](const char* key) {
        const std::string v = SettingValue(settings, key);
        return QByteArray(v.data(), static_cast<int>(v.size()));
    };
    ConfigHost = value("DBHostName");
    ConfigDatabase = value("DBName");
    ConfigUser = value("DBUserName");
    ConfigPassword = value("DBPassword");

    // Only the host is checked; an empty database, user or password passes. A "DBHostName=" line
    // with nothing after it counts as missing.
    if (ConfigHost.isEmpty()) {
        TApplication::ShowBox(BoxRequest{QMessageBox::Critical, QStringLiteral("Error"),
                                         QString::fromUtf8(MissingConfigText), QMessageBox::Abort,
                                         QMessageBox::Abort});
        // The process ends here, before any connection param is set.
        std::exit(1);
    }
    Conn->Params().SetValue("HostName", ConfigHost);
    Conn->Params().SetValue("Database", ConfigDatabase);
    Conn->Params().SetValue("User_Name", ConfigUser);
    Conn->Params().SetValue("Password", ConfigPassword);
}

int TSQLModule::GetNewID(const QByteArray& table, const QByteArray& column)
{
    // The last identifier handed out per column name, for the whole run.
    static std::unique_ptr<std::map<QByteArray, int>> IdCache;
    if (!IdCache)
        IdCache = std::make_unique<std::map<QByteArray, int>>();

    SearchDataSet->Close();
    // table and column are pasted into the SQL text as given; the field read next is named by the
    // same "MAX(column)" text.
    SearchDataSet->SetCommandText(QString::fromUtf8("SELECT MAX(" + column + ") FROM " + table));
    SearchDataSet->Open();
    SearchDataSet->First();
    const TField highest = SearchDataSet->FieldByName(QString::fromUtf8("MAX(" + column + ")"));

    const EDatabaseError noneLeft(QStringLiteral("No new identifier is left for the column %1").arg(QString::fromUtf8(column)));
    // An empty table has no highest value: its first identifier is 1. A value
    // at or above the limit leaves none, also one beyond 64-bit signed, which
    // an unsigned column can hold and counting on would overflow.
    qint64 candidate = 1;
    if (!highest.IsNull()) {
        bool isUnsigned = false;
        const quint64 value = highest.AsBytes().trimmed().toULongLong(&isUnsigned);
        // INT_MAX itself is refused too, since one more would not fit an int; 4294967295 from an
        // unsigned column is refused here.
        if (isUnsigned && value >= static_cast<quint64>(std::numeric_limits<int>::max()))
            throw noneLeft;
        candidate = highest.AsLargeInt() + 1;
    }
    // Worked example: highest 41 gives candidate 42; if 50 is cached for this column name, the
    // result is 51.
    const auto remembered = IdCache->find(column);
    qint64 id = candidate;
    if (remembered != IdCache->end())
        id = std::max(candidate, static_cast<qint64>(remembered->second) + 1);
    // This also catches a cached INT_MAX plus one, or a candidate below the int range.
    if (id > std::numeric_limits<int>::max() || id < std::numeric_limits<int>::min())
        throw noneLeft;
    (*IdCache)[column] = static_cast<int>(id);
    return static_cast<int>(id);
}
