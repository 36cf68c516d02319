#pragma once
// Error types of the platform layer. Every failure is an exception; the
// application object shows what leaves an event handler in the error box.
#include <QString>
#include <exception>
#include <utility>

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

// An error of the data layer or of the server; code is the client library's
// or the server's error number, 0 for the data layer's own errors.
class EDatabaseError : public Exception {
public:
    explicit EDatabaseError(QString message = QString(), unsigned int code = 0)
        : Exception(std::move(message)), code_(code)
    {
    }
    unsigned int Code() const { return code_; }
    // An error of the client library (2000 to 2999): the statement did not
    // get a server's answer, or the client called it out of order.
    bool IsClientError() const { return code_ >= 2000 && code_ < 3000; }

private:
    unsigned int code_ = 0;
};

// Ends an operation silently: the application object shows nothing for it.
class EAbort : public Exception {
public:
    using Exception::Exception;
};

// A message quoted inside a sentence: without its final full stop.
inline QString Quoted(QString message)
{
    if (message.endsWith(u'.'))
        message.chop(1);
    return message;
}

// Runs f and returns what it returns. An error of the data layer or a
// conversion error that it raises is raised again as the same kind of error
// with the same code, its message quoted at "%1" of 'wording': a handler
// tells what went wrong in its own terms without catching anything itself.
template <typename F>
auto Worded(const QString& wording, F&& f) -> decltype(f())
{
    try {
        return std::forward<F>(f)();
    } catch (const EDatabaseError& e) {
        throw EDatabaseError(wording.arg(Quoted(e.Message())), e.Code());
    } catch (const EConvertError& e) {
        throw EConvertError(wording.arg(Quoted(e.Message())));
    }
}
