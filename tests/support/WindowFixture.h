#pragma once
// Driving the program's windows inside the test process as the user does:
// the overview window as start-up creates it, the detail windows it opened,
// and a click on an entry of a detail window's recording choice.
#include "detail/Detail.h"
#include "overview/Main.h"
#include "platform/RadioGroup.h"

#include <QList>
#include <QRadioButton>
#include <QtTest>

#include <memory>

// The overview window created as the program creates it (FormCreate runs,
// listing the default window), and shown.
inline std::unique_ptr<TOverviewWin> OpenOverview()
{
    std::unique_ptr<TOverviewWin> window(new TOverviewWin(nullptr));
    window->RunCreateHandler();
    window->show();
    return window;
}

// The detail windows below owner that are visible.
inline QList<TDetailWin*> VisibleDetailWindows(QWidget* owner)
{
    QList<TDetailWin*> out;
    for (TDetailWin* w : owner->findChildren<TDetailWin*>())
        if (w->isVisible())
            out << w;
    return out;
}

// Clicks an entry of the detail window's radio group on its indicator.
inline void Choose(TDetailWin* window, int index)
{
    QRadioButton* button = window->RecordRadios->Button(index);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}
