#include "platform/DateTime.h"

#include "platform/Exceptions.h"

#include <QHash>

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// One element of a compiled picture or locale format.
enum class Tok : quint8 {
    Literal,
    Year4,
    Year2,
    Month2,
    Month1,
    Day2,
    Day1,
    Hour2,
    Hour1,
    Hour12x2,
    Hour12x1,
    Minute2,
    Minute1,
    Second2,
    Second1,
    AmPm,
    TimeSep,
    EraYear,    // the year within the locale's era (%Ey), glibc's "2569" in th_TH
    EraName,    // the era's name (%EC), "พ.ศ."
    EraFull,    // the era's own year form (%EY), "พ.ศ. 2569"
    MonthName,  // %b or %B while compiling; becomes the numeric month
};

struct Token {
    Tok kind;
    QString text;  // Literal only
};
using Tokens = std::vector<Token>;

// One entry of a locale's ERA: the years from start counted from offset on,
// up or down. Years are astronomical (1 BC is 0).
struct Era {
    int direction = 1;
    int offset = 0;
    int start = 0;  // yyyymmdd of the first day
    int end = 0;    // yyyymmdd of the last day (INT_MIN, INT_MAX: open)
    int startYear = 0;
    QString name;
    Tokens format;  // the era's year form, for %EY
    bool Contains(int ymd) const { return (start <= ymd && ymd <= end) || (end <= ymd && ymd <= start); }
    int YearOf(int year) const { return offset + (year - startYear) * direction; }
    int FromEraYear(int eraYear) const { return startYear + (eraYear - offset) * direction; }
};

struct LocaleData {
    QByteArray name;
    Tokens shortDate;
    Tokens longTime;
    Tokens dateTime;  // short date, blank, long time
    QString shortDatePicture;
    QString longTimePicture;
    QChar timeSep = QLatin1Char(':');
    QChar decimalSep = QLatin1Char('.');
    QString am;
    QString pm;
    std::vector<Era> eras;
};

// The raw strings a locale gives for its formats, already in UTF-16.
struct LangInfo {
    QString dFmt, tFmt, tFmtAmPm, amStr, pmStr, radix;
    QStringList eras;  // the ERA entries, "+:1:-543/01/01:+*:พ.ศ.:%EC %Ey"
    QStringList months, abMonths;
};

bool IsDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
bool IsBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

int SkipBlanks(QStringView s, int pos) {
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    return pos;
}

// Reads up to maxDigits ASCII digits; returns how many were read.
int ReadNumber(QStringView s, int& pos, int maxDigits, int& value) {
    int n = 0;
    value = 0;
    while (n < maxDigits && pos < s.size() && IsDigit(s[pos])) {
        value = value * 10 + (s[pos].unicode() - '0');
        ++pos;
        ++n;
    }
    return n;
}

// Converts a string returned by nl_langinfo_l from the locale's code set.
QString FromCodeset(const char* text, const QByteArray& codeset) {
    const QByteArray bytes(text ? text : "");
    bool ascii = true;
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (ascii || codeset == "UTF-8") return QString::fromUtf8(bytes);
    iconv_t cd = iconv_open("UTF-8", codeset.constData());
    if (cd == reinterpret_cast<iconv_t>(-1)) return QString::fromLatin1(bytes);
    QByteArray out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.constData());
    size_t inLeft = bytes.size();
    char* dst = out.data();
    size_t outLeft = out.size();
    const size_t rc = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return QString::fromLatin1(bytes);
    out.truncate(out.size() - static_cast<int>(outLeft));
    return QString::fromUtf8(out);
}

void AppendLiteral(Tokens& tokens, QStringView text) {
    if (text.isEmpty()) return;
    if (!tokens.empty() && tokens.back().kind == Tok::Literal)
        tokens.back().text += text;
    else
        tokens.push_back({Tok::Literal, text.toString()});
}

void AppendField(Tokens& tokens, Tok kind) { tokens.push_back({kind, QString()}); }

// Translates an strftime format into tokens. Composite conversions are
// expanded; textual month names become the numeric month, and conversions the
// pictures have no token for (weekday, time zone, ...) are dropped.
void CompileStrftime(Tokens& tokens, QStringView fmt, const LangInfo& info, int depth) {
    if (depth > 4) return;
    int i = 0;
    while (i < fmt.size()) {
        const QChar c = fmt[i];
        if (c != QLatin1Char('%')) {
            int j = i;
            while (j < fmt.size() && fmt[j] != QLatin1Char('%')) ++j;
            AppendLiteral(tokens, fmt.mid(i, j - i));
            i = j;
            continue;
        }
        ++i;
        // glibc's '-' flag leaves the day and month unpadded ("%-d.%-m.%Y" in
        // cs_CZ); the other flags, field width and the E / O modifiers do not
        // change the picture.
        bool unpadded = false;
        while (i < fmt.size() && QStringView(u"_-0^#").contains(fmt[i])) {
            if (fmt[i] == QLatin1Char('-')) unpadded = true;
            ++i;
        }
        while (i < fmt.size() && IsDigit(fmt[i])) ++i;
        bool era = false;
        while (i < fmt.size() && (fmt[i] == QLatin1Char('E') || fmt[i] == QLatin1Char('O'))) {
            if (fmt[i] == QLatin1Char('E')) era = true;
            ++i;
        }
        if (i >= fmt.size()) break;
        const char16_t conv = fmt[i].unicode();
        ++i;
        if (era && (conv == u'y' || conv == u'Y' || conv == u'C')) {
            AppendField(tokens, conv == u'y' ? Tok::EraYear : conv == u'Y' ? Tok::EraFull : Tok::EraName);
            continue;
        }
        if (conv == u'C') {
            // The century run together with the two-digit year ("%OC%Oy" in
            // my_MM) is the four-digit year; the century alone is dropped.
            int j = i;
            if (j < fmt.size() && fmt[j] == QLatin1Char('%')) {
                ++j;
                while (j < fmt.size() && QStringView(u"_-0^#EO").contains(fmt[j])) ++j;
                if (j < fmt.size() && fmt[j] == QLatin1Char('y')) {
                    AppendField(tokens, Tok::Year4);
                    i = j + 1;
                }
            }
            continue;
        }
        switch (conv) {
        case u'd': AppendField(tokens, unpadded ? Tok::Day1 : Tok::Day2); break;
        case u'e': AppendField(tokens, Tok::Day1); break;
        case u'm': AppendField(tokens, unpadded ? Tok::Month1 : Tok::Month2); break;
        case u'b': case u'h': tokens.push_back({Tok::MonthName, QStringLiteral("b")}); break;
        case u'B': tokens.push_back({Tok::MonthName, QStringLiteral("B")}); break;
        case u'Y': case u'G': AppendField(tokens, Tok::Year4); break;
        case u'y': case u'g': AppendField(tokens, Tok::Year2); break;
        case u'H': AppendField(tokens, Tok::Hour2); break;
        case u'k': AppendField(tokens, Tok::Hour1); break;
        case u'I': AppendField(tokens, Tok::Hour12x2); break;
        case u'l': AppendField(tokens, Tok::Hour12x1); break;
        case u'M': AppendField(tokens, Tok::Minute2); break;
        case u'S': AppendField(tokens, Tok::Second2); break;
        case u'p': case u'P': AppendField(tokens, Tok::AmPm); break;
        case u'T': CompileStrftime(tokens, u"%H:%M:%S", info, depth + 1); break;
        case u'R': CompileStrftime(tokens, u"%H:%M", info, depth + 1); break;
        case u'D': CompileStrftime(tokens, u"%m/%d/%y", info, depth + 1); break;
        case u'F': CompileStrftime(tokens, u"%Y-%m-%d", info, depth + 1); break;
        case u'x': CompileStrftime(tokens, info.dFmt, info, depth + 1); break;
        case u'X': CompileStrftime(tokens, info.tFmt, info, depth + 1); break;
        case u'r':
            CompileStrftime(tokens, info.tFmtAmPm.isEmpty() ? QStringView(u"%I:%M:%S %p") : QStringView(info.tFmtAmPm),
                            info, depth + 1);
            break;
        case u'n': case u't': AppendLiteral(tokens, u" "); break;
        case u'%': AppendLiteral(tokens, u"%"); break;
        default: break;
        }
    }
}

// Tidies what dropped conversions leave behind: runs of blanks become one
// blank, blanks and commas at either end go.
void Tidy(Tokens& tokens) {
    for (Token& t : tokens) {
        if (t.kind != Tok::Literal) continue;
        QString s;
        for (QChar c : t.text) {
            const QChar ch = IsBlank(c) ? QLatin1Char(' ') : c;
            if (ch == QLatin1Char(' ') && s.endsWith(QLatin1Char(' '))) continue;
            s += ch;
        }
        t.text = s;
    }
    auto isJunk = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char(','); };
    while (!tokens.empty() && tokens.front().kind == Tok::Literal) {
        QString& s = tokens.front().text;
        int n = 0;
        while (n < s.size() && isJunk(s[n])) ++n;
        s.remove(0, n);
        if (!s.isEmpty()) break;
        tokens.erase(tokens.begin());
    }
    while (!tokens.empty() && tokens.back().kind == Tok::Literal) {
        QString& s = tokens.back().text;
        while (!s.isEmpty() && isJunk(s.back())) s.chop(1);
        if (!s.isEmpty()) break;
        tokens.pop_back();
    }
}

// Puts a 12-hour time format on the 24-hour clock and drops its AM/PM
// markers: without AM/PM words, 09:05 and 21:05 would be written alike.
void To24Hour(Tokens& tokens) {
    Tokens out;
    for (const Token& t : tokens) {
        switch (t.kind) {
        case Tok::AmPm: break;
        case Tok::Hour12x2: AppendField(out, Tok::Hour2); break;
        case Tok::Hour12x1: AppendField(out, Tok::Hour1); break;
        case Tok::Literal: AppendLiteral(out, t.text); break;
        default: out.push_back(t); break;
        }
    }
    tokens = std::move(out);
    Tidy(tokens);
}

bool HasAny(const Tokens& tokens, std::initializer_list<Tok> kinds) {
    for (const Token& t : tokens)
        for (Tok k : kinds)
            if (t.kind == k) return true;
    return false;
}

// Writes tokens back as a picture; literal text holding letters is quoted so
// that it cannot be read as a token.
QString ToPicture(const Tokens& tokens) {
    QString out;
    for (const Token& t : tokens) {
        switch (t.kind) {
        case Tok::Literal: {
            bool letters = false;
            for (QChar c : t.text)
                if (c.isLetter() || c == QLatin1Char('"') || c == QLatin1Char('\'')) letters = true;
            if (!letters) {
                out += t.text;
            } else {
                const QChar q = t.text.contains(QLatin1Char('"')) ? QLatin1Char('\'') : QLatin1Char('"');
                out += q + t.text + q;
            }
            break;
        }
        case Tok::Year4: out += u"yyyy"; break;
        case Tok::Year2: out += u"yy"; break;
        case Tok::Month2: out += u"mm"; break;
        case Tok::Month1: out += u"m"; break;
        case Tok::Day2: out += u"dd"; break;
        case Tok::Day1: out += u"d"; break;
        case Tok::Hour2: case Tok::Hour12x2: out += u"hh"; break;
        case Tok::Hour1: case Tok::Hour12x1: out += u"h"; break;
        case Tok::Minute2: out += u"nn"; break;
        case Tok::Minute1: out += u"n"; break;
        case Tok::Second2: out += u"ss"; break;
        case Tok::Second1: out += u"s"; break;
        case Tok::AmPm: out += u"AMPM"; break;
        case Tok::TimeSep: out += u":"; break;
        case Tok::EraYear: out += u"ee"; break;
        case Tok::EraName: out += u"gg"; break;
        case Tok::EraFull: out += u"gg ee"; break;
        case Tok::MonthName: out += u"mm"; break;
        }
    }
    return out;
}

// The text all names share at their end ("月" of lzh_TW's "十二月"), blanks
// and digits excluded.
QString CommonSuffix(const QStringList& names) {
    if (names.isEmpty()) return QString();
    QString suffix = names.front();
    for (const QString& n : names) {
        int k = 0;
        while (k < suffix.size() && k < n.size() && suffix[suffix.size() - 1 - k] == n[n.size() - 1 - k]) ++k;
        suffix = suffix.right(k);
    }
    for (QChar c : suffix)
        if (c.isSpace() || c.isDigit()) return QString();
    return suffix;
}

// A month name is written as the month's number. Where the name stands
// right against another number ("%B%d" in lzh_TW), the two numbers would run
// together, so the text that ends every month name, else a blank, is kept
// between them.
void NumberMonthNames(Tokens& tokens, const LangInfo& info) {
    for (size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind != Tok::MonthName) continue;
        QString sep = CommonSuffix(tokens[k].text == u"B" ? info.months : info.abMonths);
        if (sep.isEmpty()) sep = QStringLiteral(" ");
        tokens[k] = {Tok::Month2, QString()};
        if (k + 1 < tokens.size() && tokens[k + 1].kind != Tok::Literal)
            tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(k + 1), Token{Tok::Literal, sep});
        if (k > 0 && tokens[k - 1].kind != Tok::Literal) {
            tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(k), Token{Tok::Literal, QStringLiteral(" ")});
            ++k;
        }
    }
}

// "-543/01/01" as yyyymmdd of the astronomical year (-543 is 543 BC, year
// -542); "+*" and "-*" are open ends.
bool ReadEraDate(const QString& text, int& ymd, int& year) {
    if (text == u"+*") { ymd = INT_MAX; return true; }
    if (text == u"-*") { ymd = INT_MIN; return true; }
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 3) return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    int y = parts[0].toInt(&ok1);
    const int m = parts[1].toInt(&ok2), d = parts[2].toInt(&ok3);
    if (!ok1 || !ok2 || !ok3 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    if (y < 0) ++y;
    year = y;
    ymd = y * 10000 + m * 100 + d;
    return true;
}

int DateKey(int year, int month, int day) { return year * 10000 + month * 100 + day; }

// Astronomical year of a date (QDate has no year 0).
int AstroYear(const QDate& d) { return d.year() > 0 ? d.year() : d.year() + 1; }

// The entry of eras that holds the date, or -1.
int EraOf(const std::vector<Era>& eras, const QDate& date) {
    const int key = DateKey(AstroYear(date), date.month(), date.day());
    for (size_t k = 0; k < eras.size(); ++k)
        if (eras[k].Contains(key)) return static_cast<int>(k);
    return -1;
}

// Compiles a picture: yyyy yy mm m dd d hh h nn n ss s AMPM, ee (the year in
// the locale's era), gg (the era's name), ':' for the time
// separator, text in double or single quotes as it stands, everything else as
// it stands. With AMPM in the picture the hours are on the 12-hour clock.
Tokens CompilePicture(QStringView p) {
    Tokens tokens;
    int i = 0;
    auto run = [&](char16_t ch) {
        int n = 0;
        while (i + n < p.size() && p[i + n] == QChar(ch)) ++n;
        return n;
    };
    while (i < p.size()) {
        const char16_t c = p[i].unicode();
        if (c == u'"' || c == u'\'') {
            const int close = p.indexOf(QChar(c), i + 1);
            const int end = close < 0 ? p.size() : close;
            AppendLiteral(tokens, p.mid(i + 1, end - i - 1));
            i = close < 0 ? p.size() : close + 1;
            continue;
        }
        if (p.mid(i, 4) == u"AMPM") {
            AppendField(tokens, Tok::AmPm);
            i += 4;
            continue;
        }
        const int n = run(c);
        switch (c) {
        case u'y':
            if (n >= 4) { AppendField(tokens, Tok::Year4); i += 4; continue; }
            if (n >= 2) { AppendField(tokens, Tok::Year2); i += 2; continue; }
            break;
        case u'm': AppendField(tokens, n >= 2 ? Tok::Month2 : Tok::Month1); i += n >= 2 ? 2 : 1; continue;
        case u'd': AppendField(tokens, n >= 2 ? Tok::Day2 : Tok::Day1); i += n >= 2 ? 2 : 1; continue;
        case u'h': AppendField(tokens, n >= 2 ? Tok::Hour2 : Tok::Hour1); i += n >= 2 ? 2 : 1; continue;
        case u'n': AppendField(tokens, n >= 2 ? Tok::Minute2 : Tok::Minute1); i += n >= 2 ? 2 : 1; continue;
        case u's': AppendField(tokens, n >= 2 ? Tok::Second2 : Tok::Second1); i += n >= 2 ? 2 : 1; continue;
        case u':': AppendField(tokens, Tok::TimeSep); ++i; continue;
        case u'e': AppendField(tokens, Tok::EraYear); i += n >= 2 ? 2 : 1; continue;
        case u'g': AppendField(tokens, Tok::EraName); i += n >= 2 ? 2 : 1; continue;
        default: break;
        }
        AppendLiteral(tokens, p.mid(i, 1));
        ++i;
    }
    if (HasAny(tokens, {Tok::AmPm})) {
        for (Token& t : tokens) {
            if (t.kind == Tok::Hour2) t.kind = Tok::Hour12x2;
            if (t.kind == Tok::Hour1) t.kind = Tok::Hour12x1;
        }
    }
    return tokens;
}

LocaleData Build(const QByteArray& requested) {
    QByteArray name = requested.isEmpty() ? QByteArray("C") : requested;
    locale_t loc = newlocale(LC_ALL_MASK, name.constData(), static_cast<locale_t>(nullptr));
    if (!loc) {
        name = "C";
        loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    }
    LangInfo info;
    if (loc) {
        // Each nl_langinfo_l result is only valid until the next call: convert at once.
        const QByteArray codeset(nl_langinfo_l(CODESET, loc));
        info.dFmt = FromCodeset(nl_langinfo_l(D_FMT, loc), codeset);
        info.tFmt = FromCodeset(nl_langinfo_l(T_FMT, loc), codeset);
        info.tFmtAmPm = FromCodeset(nl_langinfo_l(T_FMT_AMPM, loc), codeset);
        info.amStr = FromCodeset(nl_langinfo_l(AM_STR, loc), codeset);
        info.pmStr = FromCodeset(nl_langinfo_l(PM_STR, loc), codeset);
        info.radix = FromCodeset(nl_langinfo_l(RADIXCHAR, loc), codeset);
        for (int m = 0; m < 12; ++m) {
            info.months << FromCodeset(nl_langinfo_l(static_cast<nl_item>(MON_1 + m), loc), codeset);
            info.abMonths << FromCodeset(nl_langinfo_l(static_cast<nl_item>(ABMON_1 + m), loc), codeset);
        }
        // ERA holds its entries one after another, each ending in a NUL.
        const auto eraCount = static_cast<quint32>(reinterpret_cast<quintptr>(nl_langinfo_l(_NL_TIME_ERA_NUM_ENTRIES, loc)));
        const char* entry = nl_langinfo_l(ERA, loc);
        for (quint32 k = 0; entry && *entry && k < eraCount && k < 64; ++k) {
            info.eras << FromCodeset(entry, codeset);
            entry += std::strlen(entry) + 1;
        }
        freelocale(loc);
    } else {
        info.dFmt = QStringLiteral("%m/%d/%y");
        info.tFmt = QStringLiteral("%H:%M:%S");
        info.tFmtAmPm = QStringLiteral("%I:%M:%S %p");
        info.amStr = QStringLiteral("AM");
        info.pmStr = QStringLiteral("PM");
        info.radix = QStringLiteral(".");
    }

    LocaleData d;
    d.name = name;
    // direction:offset:start:end:name:format
    for (const QString& entry : info.eras) {
        const QStringList f = entry.split(QLatin1Char(':'));
        if (f.size() < 6 || (f[0] != u"+" && f[0] != u"-")) break;
        Era era;
        bool ok = false;
        era.direction = f[0] == u"+" ? 1 : -1;
        era.offset = f[1].toInt(&ok);
        int endYear = 0;
        if (!ok || !ReadEraDate(f[2], era.start, era.startYear) || era.start == INT_MIN || era.start == INT_MAX ||
            !ReadEraDate(f[3], era.end, endYear))
            break;
        era.name = f[4];
        const QString format = f.mid(5).join(QLatin1Char(':'));
        CompileStrftime(era.format, format.isEmpty() ? QStringLiteral("%EC%Ey") : format, info, 1);
        d.eras.push_back(std::move(era));
    }
    CompileStrftime(d.shortDate, info.dFmt, info, 0);
    NumberMonthNames(d.shortDate, info);
    Tidy(d.shortDate);
    if (!HasAny(d.shortDate, {Tok::Day2, Tok::Day1}) || !HasAny(d.shortDate, {Tok::Month2, Tok::Month1}) ||
        !HasAny(d.shortDate, {Tok::Year4, Tok::Year2, Tok::EraYear, Tok::EraFull})) {
        d.shortDate.clear();
        CompileStrftime(d.shortDate, u"%Y-%m-%d", info, 0);
    }
    CompileStrftime(d.longTime, info.tFmt, info, 0);
    NumberMonthNames(d.longTime, info);
    Tidy(d.longTime);
    d.am = info.amStr.trimmed();
    d.pm = info.pmStr.trimmed();
    if (d.am.isEmpty() && d.pm.isEmpty()) To24Hour(d.longTime);  // ms_MY, hy_AM, sm_WS
    if (!HasAny(d.longTime, {Tok::Hour2, Tok::Hour1, Tok::Hour12x2, Tok::Hour12x1}) ||
        !HasAny(d.longTime, {Tok::Minute2})) {
        d.longTime.clear();
        CompileStrftime(d.longTime, u"%H:%M:%S", info, 0);
    }
    d.dateTime = d.shortDate;
    AppendLiteral(d.dateTime, u" ");
    d.dateTime.insert(d.dateTime.end(), d.longTime.begin(), d.longTime.end());

    d.shortDatePicture = ToPicture(d.shortDate);
    d.longTimePicture = ToPicture(d.longTime);
    d.timeSep = QLatin1Char(':');
    bool found = false;
    for (const Token& t : d.longTime) {
        if (t.kind != Tok::Literal) continue;
        for (QChar c : t.text) {
            if (c == QLatin1Char(':') || c == QLatin1Char('.')) {
                d.timeSep = c;
                found = true;
                break;
            }
        }
        if (found) break;
    }
    d.decimalSep = info.radix.isEmpty() ? QLatin1Char('.') : info.radix[0];
    return d;
}

LocaleData& Current() {
    static LocaleData data = Build("C");
    return data;
}

// Appends value with at least `width` digits.
void AppendNumber(QString& out, int value, int width) {
    if (value < 0) {
        out += QString::number(value);
        return;
    }
    char16_t buf[12];
    int n = 0;
    do {
        buf[n++] = char16_t(u'0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n < width) buf[n++] = u'0';
    while (n > 0) out += QChar(buf[--n]);
}

QString Format(const Tokens& tokens, const QDate& date, const QTime& time, int depth = 0) {
    const LocaleData& loc = Current();
    QString out;
    out.reserve(24);
    // Dates outside every era are written as glibc writes them: %Ey as %y,
    // %EC as the century, %EY as %Y.
    const int era = HasAny(tokens, {Tok::EraYear, Tok::EraName, Tok::EraFull}) ? EraOf(loc.eras, date) : -1;
    const int hour = time.hour();
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    for (const Token& t : tokens) {
        switch (t.kind) {
        case Tok::Literal: out += t.text; break;
        case Tok::Year4: AppendNumber(out, date.year(), 4); break;
        case Tok::Year2: AppendNumber(out, ((date.year() % 100) + 100) % 100, 2); break;
        case Tok::Month2: AppendNumber(out, date.month(), 2); break;
        case Tok::Month1: AppendNumber(out, date.month(), 1); break;
        case Tok::Day2: AppendNumber(out, date.day(), 2); break;
        case Tok::Day1: AppendNumber(out, date.day(), 1); break;
        case Tok::Hour2: AppendNumber(out, hour, 2); break;
        case Tok::Hour1: AppendNumber(out, hour, 1); break;
        case Tok::Hour12x2: AppendNumber(out, hour12, 2); break;
        case Tok::Hour12x1: AppendNumber(out, hour12, 1); break;
        case Tok::Minute2: AppendNumber(out, time.minute(), 2); break;
        case Tok::Minute1: AppendNumber(out, time.minute(), 1); break;
        case Tok::Second2: AppendNumber(out, time.second(), 2); break;
        case Tok::Second1: AppendNumber(out, time.second(), 1); break;
        case Tok::AmPm: out += hour < 12 ? loc.am : loc.pm; break;
        case Tok::TimeSep: out += loc.timeSep; break;
        case Tok::EraYear:
            if (era >= 0)
                AppendNumber(out, loc.eras[era].YearOf(AstroYear(date)), 2);
            else
                AppendNumber(out, ((date.year() % 100) + 100) % 100, 2);
            break;
        case Tok::EraName:
            if (era >= 0)
                out += loc.eras[era].name;
            else
                AppendNumber(out, date.year() / 100, 2);
            break;
        case Tok::EraFull:
            if (era >= 0 && depth == 0)
                out += Format(loc.eras[era].format, date, time, depth + 1);
            else
                AppendNumber(out, date.year(), 4);
            break;
        case Tok::MonthName: AppendNumber(out, date.month(), 2); break;
        }
    }
    return out;
}

// Maps a 2-digit year into the window from 50 years before to 49 years after
// the current year.
int ExpandYear(int yy) {
    const int current = Today().year();
    const int low = current - 50;
    int year = low - low % 100 + yy;
    if (year < low) year += 100;
    return year;
}

// Matches a literal of a locale form at pos, ignoring case; a blank in it
// stands for any run of blanks, none included.
bool MatchLiteral(QStringView s, int& pos, const QString& literal) {
    int p = pos;
    for (QChar c : literal) {
        if (c == QLatin1Char(' ')) {
            p = SkipBlanks(s, p);
        } else {
            if (p >= s.size() || s[p].toCaseFolded() != c.toCaseFolded()) return false;
            ++p;
        }
    }
    pos = p;
    return true;
}

// The fields of a date as they are read.
struct DateFields {
    int year = -1, month = -1, day = -1;
    int era = -1;         // the era whose name was read
    int eraYear = -1;     // the year within an era
    int eraDigits = 0;
    bool exactWidth = true;
};

// Matches the name of an era at pos, the longest first.
int MatchEraName(QStringView s, int& pos) {
    const LocaleData& loc = Current();
    int best = -1;
    for (size_t k = 0; k < loc.eras.size(); ++k) {
        const QString& name = loc.eras[k].name;
        if (name.isEmpty() || s.mid(pos, name.size()).compare(name, Qt::CaseInsensitive) != 0) continue;
        if (best < 0 || name.size() > loc.eras[static_cast<size_t>(best)].name.size()) best = static_cast<int>(k);
    }
    if (best >= 0) pos += loc.eras[static_cast<size_t>(best)].name.size();
    return best;
}

bool ParseDateTokens(QStringView s, int& p, const Tokens& tokens, DateFields& f, int depth) {
    const LocaleData& loc = Current();
    for (const Token& t : tokens) {
        switch (t.kind) {
        case Tok::Literal:
            if (!MatchLiteral(s, p, t.text)) return false;
            break;
        case Tok::Day2: case Tok::Day1:
            if (ReadNumber(s, p, 2, f.day) == 0) return false;
            break;
        case Tok::Month2: case Tok::Month1: case Tok::MonthName:
            if (ReadNumber(s, p, 2, f.month) == 0) return false;
            break;
        case Tok::Year4: case Tok::Year2: {
            int value = 0;
            const int n = ReadNumber(s, p, 4, value);
            if (n == 4) {
                f.year = value;
            } else if (n == 2) {
                f.year = ExpandYear(value);
            } else {
                return false;
            }
            f.exactWidth = (n == 4) == (t.kind == Tok::Year4);
            break;
        }
        case Tok::EraYear:
            f.eraDigits = ReadNumber(s, p, 5, f.eraYear);
            if (f.eraDigits == 0) return false;
            break;
        case Tok::EraName:
            if (loc.eras.empty()) {
                int century = 0;
                if (ReadNumber(s, p, 2, century) == 0) return false;
            } else if ((f.era = MatchEraName(s, p)) < 0) {
                return false;
            }
            break;
        case Tok::EraFull: {
            // Each era's own form in turn; without an era, the year.
            bool read = false;
            for (size_t k = 0; depth == 0 && !read && k < loc.eras.size(); ++k) {
                DateFields g = f;
                int q = p;
                if (ParseDateTokens(s, q, loc.eras[k].format, g, depth + 1)) {
                    if (g.eraYear < 0) g.eraYear = loc.eras[k].offset;  // "元年": the era's first year
                    g.era = static_cast<int>(k);
                    f = g;
                    p = q;
                    read = true;
                }
            }
            if (!read) {
                if (!loc.eras.empty() || ReadNumber(s, p, 4, f.year) != 4) return false;
            }
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Reads a date in the locale's short date form from pos. exactWidth tells
// whether the year was typed with as many digits as the locale writes.
bool ParseDate(QStringView s, int& pos, QDate& result, bool& exactWidth) {
    const LocaleData& loc = Current();
    int p = pos;
    DateFields f;
    if (!ParseDateTokens(s, p, loc.shortDate, f, 0)) return false;
    if (f.month < 0 || f.day < 0) return false;
    if (f.eraYear >= 0) {
        // A year within an era: the era read, else the first that holds the date.
        f.year = -1;
        for (size_t k = 0; k < loc.eras.size() && f.year < 0; ++k) {
            if (f.era >= 0 && static_cast<size_t>(f.era) != k) continue;
            const int year = loc.eras[k].FromEraYear(f.eraYear);
            if (loc.eras[k].Contains(DateKey(year, f.month, f.day))) f.year = year > 0 ? year : year - 1;
        }
        // No era in the locale: the year as %y and %Y read it.
        if (loc.eras.empty()) f.year = f.eraDigits <= 2 ? ExpandYear(f.eraYear) : f.eraYear;
    }
    if (f.year < 0 || !QDate::isValid(f.year, f.month, f.day)) return false;
    result = QDate(f.year, f.month, f.day);
    exactWidth = f.exactWidth;
    pos = p;
    return true;
}

bool MatchMarker(QStringView s, int& pos, const QString& marker) {
    if (marker.isEmpty() || pos + marker.size() > s.size()) return false;
    if (s.mid(pos, marker.size()).compare(marker, Qt::CaseInsensitive) != 0) return false;
    pos += marker.size();
    return true;
}

bool MatchEitherMarker(QStringView s, int& p, bool& am, bool& pm) {
    const LocaleData& loc = Current();
    // Try the longer marker first in case one is a prefix of the other.
    if (loc.am.size() >= loc.pm.size()) {
        am = MatchMarker(s, p, loc.am);
        if (!am) pm = MatchMarker(s, p, loc.pm);
    } else {
        pm = MatchMarker(s, p, loc.pm);
        if (!pm) am = MatchMarker(s, p, loc.am);
    }
    return am || pm;
}

bool MakeTime(int hour, int minute, int second, bool am, bool pm, QTime& result) {
    if (am || pm) {
        if (hour < 1 || hour > 12) return false;
        hour = hour % 12 + (pm ? 12 : 0);
    } else if (hour > 23) {
        return false;
    }
    if (minute > 59 || second > 59) return false;
    result = QTime(hour, minute, second);
    return true;
}

// Reads a time of day in the locale's own long time form ("14時37分05秒",
// "kl. 14.37") from pos up to the end of s.
bool ParseLocaleTime(QStringView s, int pos, QTime& result) {
    const LocaleData& loc = Current();
    int p = SkipBlanks(s, pos);
    int hour = -1, minute = -1, second = 0;
    bool am = false, pm = false, hour24 = false;
    for (const Token& t : loc.longTime) {
        switch (t.kind) {
        case Tok::Literal:
            if (!MatchLiteral(s, p, t.text)) return false;
            break;
        case Tok::Hour2: case Tok::Hour1:
            hour24 = true;
            [[fallthrough]];
        case Tok::Hour12x2: case Tok::Hour12x1:
            if (ReadNumber(s, p, 2, hour) == 0) return false;
            break;
        case Tok::Minute2: case Tok::Minute1:
            if (ReadNumber(s, p, 2, minute) == 0) return false;
            break;
        case Tok::Second2: case Tok::Second1:
            if (ReadNumber(s, p, 2, second) == 0) return false;
            break;
        case Tok::AmPm:
            if (!MatchEitherMarker(s, p, am, pm)) return false;
            break;
        default:
            return false;
        }
    }
    if (hour < 0 || minute < 0 || SkipBlanks(s, p) != s.size()) return false;
    // A 24-hour hour with a marker (shn_MM "%OH:%OM:%OS %p"): the marker is
    // read, the hour stands as written.
    if (hour24) am = pm = false;
    return MakeTime(hour, minute, second, am, pm, result);
}

// Reads hours, minutes, optional seconds with an optional fraction and an
// optional AM/PM marker from pos up to the end of s (trailing blanks allowed).
// Both ':' and the locale's time separator are read as separators. Failing
// that, the locale's own long time form is read.
bool ParseGenericTime(QStringView s, int pos, QTime& result) {
    const LocaleData& loc = Current();
    int p = SkipBlanks(s, pos);
    int hour = 0, minute = 0, second = 0;
    if (ReadNumber(s, p, 2, hour) == 0) return false;
    if (p >= s.size() || (s[p] != QLatin1Char(':') && s[p] != loc.timeSep)) return false;
    const QChar sep = s[p++];
    if (ReadNumber(s, p, 2, minute) == 0) return false;
    if (p < s.size() && s[p] == sep) {
        ++p;
        if (ReadNumber(s, p, 2, second) == 0) return false;
        // A fraction of a second is read and dropped.
        if (p + 1 < s.size() && s[p] != QLatin1Char(':') && s[p] != loc.timeSep &&
            (s[p] == loc.decimalSep || s[p] == QLatin1Char('.')) && IsDigit(s[p + 1])) {
            ++p;
            while (p < s.size() && IsDigit(s[p])) ++p;
        }
    }
    p = SkipBlanks(s, p);
    bool am = false, pm = false;
    if (p < s.size()) {
        MatchEitherMarker(s, p, am, pm);
        p = SkipBlanks(s, p);
    }
    if (p != s.size()) return false;
    return MakeTime(hour, minute, second, am, pm, result);
}

bool ParseTime(QStringView s, int pos, QTime& result) {
    return ParseGenericTime(s, pos, result) || ParseLocaleTime(s, pos, result);
}

QString Quoted(const QString& text, const char* what) {
    return QLatin1Char('\'') + text + QStringLiteral("' is not a valid ") + QLatin1String(what);
}

const QDate& NullDate() {
    static const QDate d(1899, 12, 30);
    return d;
}

}  // namespace

namespace Locale {

void Init() {
    QByteArray name = qgetenv("LC_ALL");
    if (name.isEmpty()) name = qgetenv("LANG");
    if (name.isEmpty()) name = "C";
    InitFromName(name);
}

void InitFromName(const QByteArray& name) { Current() = Build(name); }

QByteArray Name() { return Current().name; }
QString ShortDateFormat() { return Current().shortDatePicture; }
QString LongTimeFormat() { return Current().longTimePicture; }
QChar TimeSeparator() { return Current().timeSep; }
QChar DecimalSeparator() { return Current().decimalSep; }

}  // namespace Locale

QDateTime MakeDateTime(const QDate& date, const QTime& time) {
    return QDateTime(date, time.isValid() ? time : QTime(0, 0), Qt::UTC);
}

QDateTime Now() {
    const QDateTime local = QDateTime::currentDateTime();
    const QTime t = local.time();
    return MakeDateTime(local.date(), QTime(t.hour(), t.minute(), t.second()));
}

QDate Today() { return QDate::currentDate(); }

QString FormatDateTime(const QString& picture, const QDateTime& value) {
    if (!value.isValid()) return QString();
    // The program formats with a handful of pictures; each is compiled once per thread.
    thread_local QHash<QString, std::shared_ptr<const Tokens>> cache;
    auto it = cache.constFind(picture);
    if (it == cache.constEnd()) {
        if (cache.size() > 64) cache.clear();
        it = cache.insert(picture, std::make_shared<const Tokens>(CompilePicture(picture)));
    }
    return Format(**it, value.date(), value.time());
}

QString DateToStr(const QDate& date) {
    if (!date.isValid()) return QString();
    return Format(Current().shortDate, date, QTime(0, 0));
}

QString TimeToStr(const QTime& time) {
    if (!time.isValid()) return QString();
    return Format(Current().longTime, NullDate(), time);
}

QString DateTimeToStr(const QDateTime& value) {
    if (!value.isValid()) return QString();
    return Format(Current().dateTime, value.date(), value.time());
}

QDate StrToDate(const QString& text) {
    const QStringView s(text);
    int pos = SkipBlanks(s, 0);
    QDate date;
    bool exact = false;
    if (!ParseDate(s, pos, date, exact) || SkipBlanks(s, pos) != s.size())
        throw EConvertError(Quoted(text, "date"));
    return date;
}

QTime StrToTime(const QString& text) {
    QTime time;
    if (!ParseTime(text, 0, time)) throw EConvertError(Quoted(text, "time"));
    return time;
}

QDateTime StrToDateTime(const QString& text) {
    const QStringView s(text);
    const int start = SkipBlanks(s, 0);
    int pos = start;
    QDate date;
    QTime time;
    bool exact = false;
    if (ParseDate(s, pos, date, exact)) {
        const int next = SkipBlanks(s, pos);
        if (next == s.size()) {
            // Where the time separator is also the date's ("10.11.12" in fi_FI),
            // a date with a shortened year reads as the time of day.
            if (!exact && ParseTime(s, start, time)) return MakeDateTime(NullDate(), time);
            return MakeDateTime(date, QTime(0, 0));
        }
        if (next > pos && ParseTime(s, next, time)) return MakeDateTime(date, time);
    }
    // Not a date, or a text that begins like one but does not go on as one
    // ("21.05.07,5" in fi_FI): a time of day alone.
    if (ParseTime(s, start, time)) return MakeDateTime(NullDate(), time);
    throw EConvertError(Quoted(text, "date and time"));
}
