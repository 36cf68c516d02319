// Fuzz target: the date, time and date-time text parsers and formatters.
//
// Input: one byte choosing the locale (C, en_US, de_DE, fi_FI), then the text
// as UTF-8. The parsers may reject it with EConvertError only. What they
// accept must format back to a text that reads as the same value again,
// where the locale's formats carry the whole value: a two-digit year reads
// back only inside its window around the current year, and a time format
// without seconds drops them. The text is also formatted as a picture.
#include "FuzzLocale.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Fail(const char* what, const QString& text, const QString& formatted)
{
    std::fprintf(stderr, "%s: %s: \"%s\" formats as \"%s\"\n", Locale::Name().constData(), what,
                 text.toUtf8().constData(), formatted.toUtf8().constData());
    std::abort();
}

// Whether the short date format gives the year a date has.
bool DateCarried(const QDate& date)
{
    if (Locale::ShortDateFormat().contains(QLatin1String("yyyy")))
        return true;
    const int current = QDate::currentDate().year();
    return date.year() >= current - 50 && date.year() <= current + 49;
}

QTime Carried(const QTime& time)
{
    const QString format = Locale::LongTimeFormat();
    if (format.contains(QLatin1Char('s')))
        return time;
    return QTime(time.hour(), time.minute());
}

template <class Parse>
bool Parses(Parse parse, const QString& text)
{
    try {
        parse(text);
        return true;
    } catch (const EConvertError&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    SelectLocale(data[0]);
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    QDate date;
    if (Parses([&](const QString& s) { date = StrToDate(s); }, text)) {
        if (!date.isValid())
            Fail("StrToDate gave an invalid date", text, QString());
        const QString back = DateToStr(date);
        QDate again;
        if (!Parses([&](const QString& s) { again = StrToDate(s); }, back))
            Fail("DateToStr(StrToDate) does not parse", text, back);
        if (DateCarried(date) && again != date)
            Fail("DateToStr(StrToDate) parses to another date", text, back);
    }

    QTime time;
    if (Parses([&](const QString& s) { time = StrToTime(s); }, text)) {
        if (!time.isValid())
            Fail("StrToTime gave an invalid time", text, QString());
        const QString back = TimeToStr(time);
        QTime again;
        if (!Parses([&](const QString& s) { again = StrToTime(s); }, back))
            Fail("TimeToStr(StrToTime) does not parse", text, back);
        if (again != Carried(time))
            Fail("TimeToStr(StrToTime) parses to another time", text, back);
    }

    QDateTime value;
    if (Parses([&](const QString& s) { value = StrToDateTime(s); }, text)) {
        if (!value.isValid() || value.timeSpec() != Qt::UTC)
            Fail("StrToDateTime gave an invalid or zoned value", text, QString());
        const QString back = DateTimeToStr(value);
        QDateTime again;
        if (!Parses([&](const QString& s) { again = StrToDateTime(s); }, back))
            Fail("DateTimeToStr(StrToDateTime) does not parse", text, back);
        if (DateCarried(value.date()) &&
            again != MakeDateTime(value.date(), Carried(value.time())))
            Fail("DateTimeToStr(StrToDateTime) parses to another value", text, back);
    }

    // Any text is a picture; it must format without harm.
    static const QDateTime sample = MakeDateTime(QDate(2026, 12, 15), QTime(20, 5, 9));
    (void)FormatDateTime(text, sample);
    return 0;
}
