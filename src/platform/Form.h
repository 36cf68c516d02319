#pragma once
// Base classes of the program's windows and of its non-visual module.
#include <QObject>
#include <QPoint>
#include <QWidget>

class QCloseEvent;

// A top-level window built from its form description. The creation handler
// runs once construction is complete; the close query decides whether a
// close request hides the window.
class TForm : public QWidget {
    Q_OBJECT
public:
    explicit TForm(QWidget* owner = nullptr);

    // Runs FormCreate; an error it raises is shown and creation goes on.
    void RunCreateHandler();
    void SetMainForm(bool main) { mainForm_ = main; }
    bool IsMainForm() const { return mainForm_; }

    // The place where the window opens: the designed position, moved up or
    // left only as far as needed to lie within the available screen area.
    void SetDesignedPosition(const QPoint& position) { designedPosition_ = position; }
    static QPoint FitOnScreen(const QPoint& designed, const QSize& frameSize, const QRect& available);

protected:
    virtual void FormCreate(QObject* sender) { Q_UNUSED(sender); }
    // Raising keeps the window open; setting canClose to false too.
    virtual void FormCloseQuery(QObject* sender, bool& canClose)
    {
        Q_UNUSED(sender);
        Q_UNUSED(canClose);
    }

    // True while the window is closed because the main window closes and
    // the program ends: what it fails to write now is lost.
    bool Quitting() const { return quitting_; }

    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    // Called first in the destructor of a window class: the controls about
    // to be freed report no more events to the half-destroyed window.
    void StopEvents();

private:
    // Closes every other visible window, the most recently created first.
    void CloseOtherForms();

    bool mainForm_ = false;
    bool quitting_ = false;
    bool placed_ = false;
    quint64 created_ = 0;  // creation order among all windows
    QPoint designedPosition_;
};

// A non-visual module owned by the application object.
class TDataModule : public QObject {
    Q_OBJECT
public:
    explicit TDataModule(QObject* owner = nullptr) : QObject(owner) {}
    void RunCreateHandler();

protected:
    virtual void DataModuleCreate(QObject* sender) { Q_UNUSED(sender); }
};
