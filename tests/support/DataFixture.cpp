/*
 * Points a connection at a scratch test database over TCP and builds datasets on that connection,
 * either still closed or already opened.
 */
#include "support/DataFixture.h"

void ConfigureForTestDb(TSQLConnection& c, const TestDb& db, const QString& password)
{
    c.Params().SetValue("HostName", "127.0.0.1");
    c.Params().SetValue("Database", db.name().toUtf8());
    c.Params().SetValue("User_Name", testUser().toUtf8());
    c.Params().SetValue("Password", password.toUtf8());
}

// db is declared before conn, so the database exists and has its name before the connection is
// configured for it; conn is only configured here, not opened.
DataFixture::DataFixture(const QString& tag, const char* file, int line) : db(TestDb::create(tag, file, line))
{
    ConfigureForTestDb(conn, db);
}

std::unique_ptr<TSQLClientDataSet> DataFixture::dataSet(const QString& command)
{
    auto ds = std::make_unique<TSQLClientDataSet>();
    ds->setObjectName(QStringLiteral("ds"));
    ds->SetConnection(&conn);
    ds->SetCommandText(command);
    return ds;
}

std::unique_ptr<TSQLClientDataSet> DataFixture::open(const QString& command)
{
    auto ds = dataSet(command);
    ds->Open();
    return ds;
}

quint64 DataFixture::connectionId()
{
    // The id belongs to whichever server session conn is using when this query runs, so a test can
    // match it against the server's own views of sessions.
    auto ds = open(QStringLiteral("select connection_id() as id"));
    return ds->FieldByName(QStringLiteral("id")).AsLargeInt();
}
