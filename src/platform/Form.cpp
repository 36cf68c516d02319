/*
 * Implements the base window: its creation and close handlers run through TApplication::Invoke, a
 * close the handler accepts only hides the window, and closing the main window first closes the
 * other visible windows, newest first, and then ends the event loop. On its first show, the window
 * moves so that it fits on the screen.
 */
#include "platform/Form.h"

#include "platform/Application.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

TForm::TForm(QWidget* owner) : QWidget(owner, Qt::Window)
{
    // One counter is shared by every window, so each window gets a rising creation number that
    // CloseOtherForms sorts by.
    static quint64 forms = 0;
    created_ = ++forms;
}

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
    // A false result from Invoke keeps the window open, just as canClose set to false does.
    const bool ok = TApplication::Invoke([&] { FormCloseQuery(this, canClose); });
    if (!ok || !canClose) {
        event->ignore();
        return;
    }
    event->accept();  // hidden, not destroyed
    if (mainForm_) {
        // Quitting: the other windows are closed first as if the user closed
        // them, so that what they hold is written; one that fails shows its
        // error and stays open, and the program ends all the same.
        CloseOtherForms();
        QCoreApplication::exit(0);
    }
}

void TForm::CloseOtherForms()
{
    // Guarded: closing one window may free another.
    QList<QPointer<TForm>> forms;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TForm*>(w); form && form != this && form->isVisible())
            forms << form;
    std::sort(forms.begin(), forms.end(), [](const QPointer<TForm>& a, const QPointer<TForm>& b) {
        return a->created_ > b->created_;
    });
    for (const QPointer<TForm>& form : forms) {
        // This is checked again because closing a newer window may already have hidden or freed
        // this one, which the QPointer then reports as null.
        if (form && form->isVisible()) {
            form->quitting_ = true;
            form->close();
        }
        // The flag is reset whether or not the close was accepted.
        if (form)
            form->quitting_ = false;
    }
}

QPoint TForm::FitOnScreen(const QPoint& designed, const QSize& frameSize, const QRect& available)
{
    QPoint p = designed;
    // With a 1920-wide area (right 1919), an 800-wide frame designed at x 1500 ends at 2300, so x
    // becomes 1120.
    if (p.x() + frameSize.width() > available.right() + 1)
        p.setX(available.right() + 1 - frameSize.width());
    if (p.y() + frameSize.height() > available.bottom() + 1)
        p.setY(available.bottom() + 1 - frameSize.height());
    // The left and top limits come last, so a frame larger than the area stays on the area's left
    // and top edges.
    p.setX(std::max(p.x(), available.left()));
    p.setY(std::max(p.y(), available.top()));
    return p;
}

void TForm::showEvent(QShowEvent* event)
{
    // Only the first show places the window; later shows keep whatever position the window has.
    if (!placed_) {
        placed_ = true;
        // The screen holding the designed point is used, or else the primary screen; with no
        // screen at all, the window is not moved.
        QScreen* screen = QGuiApplication::screenAt(designedPosition_);
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            move(FitOnScreen(designedPosition_, frameGeometry().size(), screen->availableGeometry()));
    }
    QWidget::showEvent(event);
}
