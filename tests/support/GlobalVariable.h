#pragma once
// A global variable of the test server set for the lifetime of the object
// and set back afterwards. Sessions take such defaults when they connect, so
// it is set before the connections it is meant for are opened.
#include "support/TestDb.h"

class GlobalVariable {
public:
    // value is SQL text: 2, 'READ-COMMITTED', ...
    GlobalVariable(TestDb& db, const QString& name, const QString& value) : db_(db), name_(name)
    {
        old_ = db.scalar(QStringLiteral("SELECT @@GLOBAL.%1").arg(name));
        set_ = !old_.isNull() && db.exec(QStringLiteral("SET GLOBAL %1 = %2").arg(name, value));
    }
    GlobalVariable(const GlobalVariable&) = delete;
    GlobalVariable& operator=(const GlobalVariable&) = delete;
    ~GlobalVariable() { restore(); }
    bool isSet() const { return set_; }
    void restore()
    {
        bool number = false;
        old_.toLongLong(&number);
        if (set_)
            db_.exec(QStringLiteral("SET GLOBAL %1 = %2").arg(name_, number ? old_ : db_.quote(old_)));
        set_ = false;
    }

private:
    TestDb& db_;
    QString name_;
    QString old_;
    bool set_ = false;
};
