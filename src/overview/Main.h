#pragma once
// The main window: filters, the programme listing and its count.
#include "platform/Form.h"

class TOverviewWin : public TForm {
    Q_OBJECT
public:
    explicit TOverviewWin(QWidget* owner);
};

extern TOverviewWin* OverviewWin;
