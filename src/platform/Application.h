#pragma once
// The application object: title, module and form creation, the event loop,
// and the one place where errors that leave an event handler are shown.
#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <exception>
#include <functional>

class TForm;

// A message box to show; tests replace the presenter to record or answer it.
struct BoxRequest {
    QMessageBox::Icon icon = QMessageBox::Critical;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    QMessageBox::StandardButton defaultButton = QMessageBox::Ok;
};

class TApplication {
public:
    using Presenter = std::function<void(const BoxRequest&)>;

    static void Initialize(int& argc, char** argv);
    static void SetTitle(const QString& title);
    static QString Title();

    // Builds a module or form owned by the application object and runs its
    // creation handler; the first form created becomes the main form.
    template <class T>
    static void CreateForm(T*& reference)
    {
        reference = nullptr;
        T* object = new T(nullptr);
        Register(object);
        reference = object;
        Invoke([object] { object->RunCreateHandler(); });
    }

    // Shows the main form and processes events until it is closed.
    static void Run();
    static TForm* MainForm();

    // Calls an event handler; what leaves it is shown in the error box.
    // Returns false when the handler raised.
    static bool Invoke(const std::function<void()>& handler);
    static void ShowException(const std::exception& e);
    static void ShowException();  // a thrown object that is no std::exception

    // The standard error box text: a full stop is appended when the message
    // is not empty and its last character sorts after '.'.
    static QString ErrorText(const QString& message);

    static void ShowBox(const BoxRequest& request);
    static void SetPresenter(Presenter presenter);  // empty: real QMessageBox

    // Frees what the application object owns, the last created first, and
    // then the Qt application that Initialize made.
    static void FreeAll();

private:
    static void Register(QObject* object);
    static void Register(TForm* form);
};

// Connects a signal to a handler of the program, called through the
// application object so that an error it raises is shown, not propagated.
template <class Sender, class Signal, class Receiver>
void OnEvent(Sender* sender, Signal signal, Receiver* receiver, void (Receiver::*handler)(QObject*))
{
    QObject::connect(sender, signal, receiver,
                     [sender, receiver, handler] { TApplication::Invoke([&] { (receiver->*handler)(sender); }); });
}
