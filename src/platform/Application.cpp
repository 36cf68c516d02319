#include "platform/Application.h"

#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/Form.h"

#include <QPointer>
#include <memory>
#include <vector>

namespace {

// Qt cannot carry an exception through its event loop, so what escapes an
// event handler of a widget is caught here, where Qt delivers the event.
class GuardedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            TApplication::ShowException(e);
        } catch (...) {
            TApplication::ShowException();
        }
        return false;
    }
};

struct State {
    // A raw pointer, so that the exit handlers leave the application object
    // alone: exit() (no configured host) ends the run with it alive, as it
    // would be on main's stack; destroying it among the static destructors
    // crashes in Qt's own clean-up. FreeAll destroys it at the normal end.
    QApplication* app = nullptr;
    QString title;
    TApplication::Presenter presenter;
    std::vector<QPointer<QObject>> owned;
    QPointer<TForm> mainForm;
};

State& S()
{
    static State state;
    return state;
}

}  // namespace

void TApplication::Initialize(int& argc, char** argv)
{
    if (!QApplication::instance())
        S().app = new GuardedApplication(argc, argv);
    // Closing the main form ends the run; the detail windows do not keep it going.
    QApplication::setQuitOnLastWindowClosed(false);
    Locale::Init();
}

void TApplication::SetTitle(const QString& title)
{
    S().title = title;
    // Not the display name: Qt would append it to every window's caption.
    QApplication::setApplicationName(title);
}

QString TApplication::Title()
{
    return S().title;
}

void TApplication::Register(QObject* object)
{
    S().owned.emplace_back(object);
}

void TApplication::Register(TForm* form)
{
    S().owned.emplace_back(form);
    if (!S().mainForm) {
        S().mainForm = form;
        form->SetMainForm(true);
    }
}

TForm* TApplication::MainForm()
{
    return S().mainForm;
}

void TApplication::Run()
{
    if (TForm* main = S().mainForm) {
        main->show();
        QApplication::exec();
    }
}

bool TApplication::Invoke(const std::function<void()>& handler)
{
    try {
        handler();
        return true;
    } catch (const EAbort&) {
        return false;  // dropped silently
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowException();
    }
    return false;
}

QString TApplication::ErrorText(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

void TApplication::ShowException(const std::exception& e)
{
    const auto* own = dynamic_cast<const Exception*>(&e);
    if (dynamic_cast<const EAbort*>(&e))
        return;
    // Only the program's own errors carry a message; anything else thrown is
    // shown as an error without text.
    const QString message = own ? own->Message() : QString();
    ShowBox(BoxRequest{QMessageBox::Critical, Title(), ErrorText(message), QMessageBox::Ok, QMessageBox::Ok});
}

void TApplication::ShowException()
{
    ShowBox(BoxRequest{QMessageBox::Critical, Title(), QString(), QMessageBox::Ok, QMessageBox::Ok});
}

void TApplication::SetPresenter(Presenter presenter)
{
    S().presenter = std::move(presenter);
}

void TApplication::ShowBox(const BoxRequest& request)
{
    if (S().presenter) {
        S().presenter(request);
        return;
    }
    QMessageBox box(request.icon, request.title, request.text, request.buttons);
    box.setDefaultButton(request.defaultButton);
    box.exec();
}

void TApplication::FreeAll()
{
    auto& owned = S().owned;
    while (!owned.empty()) {
        QPointer<QObject> last = owned.back();
        owned.pop_back();
        delete last.data();
    }
    delete S().app;
    S().app = nullptr;
}
