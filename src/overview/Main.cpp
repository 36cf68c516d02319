#include "overview/Main.h"

TOverviewWin* OverviewWin = nullptr;

TOverviewWin::TOverviewWin(QWidget* owner) : TForm(owner)
{
    setWindowTitle(QStringLiteral("TV Guide"));
    resize(1058, 605);
}
