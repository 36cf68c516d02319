// The program's entry: brings up the application object, the database
// module and the main window, and runs the event loop.
#include "database/Sql.h"
#include "overview/Main.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"

int main(int argc, char** argv)
{
    try {
        TApplication::Initialize(argc, argv);
        TApplication::SetTitle(QStringLiteral("Zelvik EPG"));
        TApplication::CreateForm(SQLModule);
        TApplication::CreateForm(OverviewWin);
        TApplication::Run();
    } catch (const std::exception& e) {
        TApplication::ShowException(e);
    } catch (...) {
        TApplication::ShowException();
    }
    TApplication::FreeAll();
    return 0;
}
