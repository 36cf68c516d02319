#pragma once
// Locale-aware date and time conversion.
//
// A date-time is a local wall-clock value held in a QDateTime set to Qt::UTC,
// so that no time-zone or daylight-saving shift ever applies to it.
// A time of day alone has the date 1899-12-30, a date alone the time 00:00:00.
#include <QDateTime>
#include <QString>

namespace Locale {
// Reads the user's locale from LC_ALL, else LANG, else "C". Called once at start-up.
void Init();
// Sets the locale by name ("de_DE.UTF-8", "C", ...); an unknown name falls back to "C".
void InitFromName(const QByteArray& name);
QByteArray Name();
QString ShortDateFormat();  // picture such as "mm/dd/yyyy", "dd.mm.yyyy"
QString LongTimeFormat();   // picture such as "hh:nn:ss AMPM", "hh.nn.ss"
QChar TimeSeparator();      // first ':' or '.' of the locale's time format, else ':'
QChar DecimalSeparator();
}  // namespace Locale

QDateTime MakeDateTime(const QDate& date, const QTime& time);
QDateTime Now();   // current local date-time, milliseconds dropped
QDate Today();

// Pictures: yyyy yy mm m dd d hh h nn n ss s AMPM, ':' stands for the time
// separator, every other character as it stands (text in double or single
// quotes too, so that letters in a locale's format are not read as tokens).
// With AMPM in the picture, hh and h are on the 12-hour clock.
// An invalid value formats as an empty string.
QString FormatDateTime(const QString& picture, const QDateTime& value);
QString DateToStr(const QDate& date);         // short date
QString TimeToStr(const QTime& time);         // long time
QString DateTimeToStr(const QDateTime& value); // short date, blank, long time

// Parsers raise EConvertError quoting the text ("'x' is not a valid date").
QDate StrToDate(const QString& text);
QTime StrToTime(const QString& text);
// A date, a date followed by a time of day, or a time of day alone. Where the
// time separator is also the date's (fi_FI), a text that reads both as a date
// with a shortened year and as a time of day ("10.11.12") is the time of day.
QDateTime StrToDateTime(const QString& text);
