#pragma once
// Error types of the platform layer. Every failure is an exception; the
// application object shows what leaves an event handler in the error box.
#include <QString>
#include <exception>

class Exception : public std::exception {
public:
    explicit Exception(QString message = QString()) : message_(std::move(message)), utf8_(message_.toUtf8()) {}
    const QString& Message() const { return message_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString message_;
    QByteArray utf8_;
};

// A value that does not convert: a null field read as integer or text, a date
// or time text that does not fit the locale.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// An error of the data layer or of the server.
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// Ends an operation silently: the application object shows nothing for it.
class EAbort : public Exception {
public:
    using Exception::Exception;
};
