/*
 * Test fixtures: BoxRecorder installs a presenter that appends each box request to its list,
 * ModuleScope creates and deletes the global SQLModule, and ScopedLocale puts back the locale it
 * found.
 */
#include "support/AppFixture.h"

#include "database/Sql.h"
#include "platform/DateTime.h"

BoxRecorder::BoxRecorder()
{
    TApplication::SetPresenter([this](const BoxRequest& box) { boxes_.append(box); });
}

BoxRecorder::~BoxRecorder()
{
    TApplication::SetPresenter({});
}

QStringList BoxRecorder::texts() const
{
    QStringList out;
    for (const BoxRequest& b : boxes_)
        out << b.text;
    return out;
}

ModuleScope::ModuleScope()
{
    TApplication::CreateForm(SQLModule);
}

ModuleScope::~ModuleScope()
{
    delete SQLModule;
    SQLModule = nullptr;
}

TSQLModule* ModuleScope::module() const
{
    return SQLModule;
}

// previous_ is read in the initializer list, before InitFromName replaces the locale, so the
// destructor restores exactly the name that was in force.
ScopedLocale::ScopedLocale(const QByteArray& name) : previous_(Locale::Name())
{
    Locale::InitFromName(name);
}

ScopedLocale::~ScopedLocale()
{
    Locale::InitFromName(previous_);
}
