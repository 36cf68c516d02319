#include "platform/Form.h"

#include "platform/Application.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

TForm::TForm(QWidget* owner) : QWidget(owner, Qt::Window) {}

void TForm::RunCreateHandler()
{
    TApplication::Invoke([this] { FormCreate(this); });
}

void TDataModule::RunCreateHandler()
{
    TApplication::Invoke([this] { DataModuleCreate(this); });
}

void TForm::StopEvents()
{
    for (QObject* child : findChildren<QObject*>())
        child->blockSignals(true);
}

void TForm::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    const bool ok = TApplication::Invoke([&] { FormCloseQuery(this, canClose); });
    if (!ok || !canClose) {
        event->ignore();
        return;
    }
    event->accept();  // hidden, not destroyed
    if (mainForm_)
        QCoreApplication::exit(0);  // ends the loop without asking the other windows
}

QPoint TForm::FitOnScreen(const QPoint& designed, const QSize& frameSize, const QRect& available)
{
    QPoint p = designed;
    if (p.x() + frameSize.width() > available.right() + 1)
        p.setX(available.right() + 1 - frameSize.width());
    if (p.y() + frameSize.height() > available.bottom() + 1)
        p.setY(available.bottom() + 1 - frameSize.height());
    p.setX(std::max(p.x(), available.left()));
    p.setY(std::max(p.y(), available.top()));
    return p;
}

void TForm::showEvent(QShowEvent* event)
{
    if (!placed_) {
        placed_ = true;
        QScreen* screen = QGuiApplication::screenAt(designedPosition_);
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            move(FitOnScreen(designedPosition_, frameGeometry().size(), screen->availableGeometry()));
    }
    QWidget::showEvent(event);
}
