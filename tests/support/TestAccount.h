#pragma once
// An account of the test server with every privilege on one database and
// none beyond it (so init_connect runs for it, unlike for the test user),
// at the given hosts; dropped again with the object. An account that exists
// already is left as it is and makes the object invalid: the name may be
// one of the server's own (root, when tests run as root).
#include "support/GlobalVariable.h"
#include "support/TestDb.h"

#include <QRegularExpression>

#include <optional>

#include <mysql.h>

class TestAccount {
public:
    TestAccount(TestDb& db, const QString& user, const QStringList& hosts = {"localhost", "127.0.0.1"})
        : db_(db), user_(user)
    {
        valid_ = true;
        for (const QString& host : hosts) {
            const QString account = QStringLiteral("%1@%2").arg(db_.quote(user_), db_.quote(host));
            const bool free = db_.scalar(QStringLiteral("SELECT COUNT(*) FROM mysql.global_priv WHERE User = %1 AND Host = %2")
                                             .arg(db_.quote(user_), db_.quote(host)))
                == u"0";
            valid_ = valid_ && free && db_.exec(QStringLiteral("CREATE USER %1 IDENTIFIED BY %2").arg(account, db_.quote(password())));
            if (!valid_)
                break;
            created_ << account;
            valid_ = db_.exec(QStringLiteral("GRANT ALL PRIVILEGES ON `%1`.* TO %2").arg(db_.name(), account));
        }
    }
    ~TestAccount()
    {
        for (const QString& account : created_)
            db_.exec(QStringLiteral("DROP USER %1").arg(account));
    }
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;
    bool isValid() const { return valid_; }
    const QString& user() const { return user_; }
    QString password() const { return QStringLiteral("account-pw"); }

private:
    TestDb& db_;
    QString user_;
    QStringList created_;
    bool valid_ = false;
};

// The user name that the client library logs in with when it is given none
// (the login name of the operating system), as the server reports it when
// no account of that name may log in over TCP.
inline QString DefaultLoginName()
{
    MYSQL* m = mysql_init(nullptr);
    QString message;
    if (mysql_real_connect(m, "127.0.0.1", nullptr, "no-such-password", nullptr, 0, nullptr, 0))
        message = QStringLiteral("connected");
    else
        message = QString::fromUtf8(mysql_error(m));
    mysql_close(m);
    return QRegularExpression(QStringLiteral("user '([^']+)'@")).match(message).captured(1);
}

// The account a test logs in with: "test" the test user; "quote" a name
// with a quote and a backslash, with init_connect turning
// NO_BACKSLASH_ESCAPES on; "no user" no user name at all, the client
// library's default login (over TCP only: it may be root, whose own account
// is at localhost).
class TestLogin {
public:
    bool set(TestDb& db, const QString& which)
    {
        if (which == u"quote") {
            account_.emplace(db, QStringLiteral("zk'q\\u"));
            initConnect_.emplace(db, QStringLiteral("init_connect"),
                                 QStringLiteral("'SET SESSION sql_mode = CONCAT(@@sql_mode, \\',NO_BACKSLASH_ESCAPES\\')'"));
            return account_->isValid() && initConnect_->isSet();
        }
        if (which == u"no user") {
            const QString name = DefaultLoginName();
            if (name.isEmpty())
                return false;
            noUser_ = true;
            // The server may have the account already (root@127.0.0.1 as the
            // server's installation made it, without a password).
            if (db.scalar(QStringLiteral("SELECT COUNT(*) FROM mysql.global_priv WHERE User = %1 AND Host = '127.0.0.1'")
                              .arg(db.quote(name)))
                != u"0") {
                noPassword_ = true;
                return true;
            }
            account_.emplace(db, name, QStringList{QStringLiteral("127.0.0.1")});
            return account_->isValid();
        }
        return which == u"test";
    }
    QString user() const { return noUser_ ? QString() : account_ ? account_->user() : testUser(); }
    QString password() const { return noPassword_ ? QString() : account_ ? account_->password() : testPassword(); }

private:
    std::optional<TestAccount> account_;
    std::optional<GlobalVariable> initConnect_;
    bool noUser_ = false;
    bool noPassword_ = false;
};
