#pragma once
// The database module: reads the connection file, owns the connection that
// every dataset of every window shares, and hands out new row identifiers.
#include "platform/Form.h"

#include <QByteArray>

class TSQLConnection;
class TSQLClientDataSet;

class TSQLModule : public TDataModule {
    Q_OBJECT
public:
    explicit TSQLModule(QObject* owner);
    ~TSQLModule() override;

    TSQLConnection* Conn;
    TSQLClientDataSet* SearchDataSet;

    // One more than the column's highest value, and more than every
    // identifier handed out for a column of that name in this run.
    int GetNewID(const QByteArray& table, const QByteArray& column);

protected:
    void DataModuleCreate(QObject* sender) override;

private:
    QByteArray ConfigHost;
    QByteArray ConfigDatabase;
    QByteArray ConfigUser;
    QByteArray ConfigPassword;
};

extern TSQLModule* SQLModule;

// The text of the box shown when no database host is configured.
extern const char* const MissingConfigText;
