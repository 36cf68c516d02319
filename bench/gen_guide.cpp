// Writes a sample guide as SQL for an empty database holding the tables of
// tests/fixtures/schema.sql:
//
//   gen_guide [--seed S] [--channels N] [--days D] [--start YYYY-MM-DD]
//             [--per-day P] [--rules R] | mariadb DBNAME
//
// Channels 1..N get programmes back to back from the start day 00:00 (local
// date) for D days, about P per channel and day, with titles that repeat
// across days and channels, credits for about a third of them and R
// recording rules for some showings. The same options and start day give the
// same output: every random choice comes from std::mt19937 seeded by --seed.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// --- random choices, independent of the standard library's distributions ---

class Random {
public:
    // Every draw in the program comes from this one engine, so the order of calls in main decides
    // the output: adding, removing or moving a draw changes everything generated after it for the
    // same seed.
    explicit Random(uint32_t seed) : engine_(seed) {}
    // Takes the remainder of one 32-bit draw, giving 0..n-1; when n is 0 it returns 0 without
    // using a draw.
    uint32_t below(uint32_t n) { return n ? engine_() % n : 0; }
    // Example: range(3, 12) asks below(10) for 0..9 and adds 3, so both ends can come out.
    int range(int lo, int hi) { return lo + int(below(uint32_t(hi - lo + 1))); }  // inclusive
    // Joins two draws into 64 bits and takes the remainder, for counts that may pass 2^32; n must
    // not be 0.
    uint64_t below64(uint64_t n) { return ((uint64_t(engine_()) << 32) | engine_()) % n; }
    // Divides by 2^32 rather than its maximum, so the result is in [0, 1) and never reaches 1.
    double unit() { return engine_() / 4294967296.0; }
    // Because unit() is at least 0 and below 1, chance(0.0) is always false and chance(1.0) is
    // always true; the news credit share of 0 depends on this.
    bool chance(double p) { return unit() < p; }
    // N comes from the array type, so the word lists need no separate counts.
    template <typename T, size_t N> const T& pick(const T (&items)[N]) { return items[below(N)]; }
    // The vector must not be empty.
    template <typename T> const T& pick(const std::vector<T>& items) { return items[below(uint32_t(items.size()))]; }
    // Index into n items, low indices much more often: popular titles repeat.
    uint32_t popular(uint32_t n) { return std::min(n - 1, uint32_t(std::pow(unit(), 2.2) * n)); }

private:
    // The standard fixes std::mt19937's output sequence for a given seed, which keeps the output
    // repeatable across builds.
    std::mt19937 engine_;
};

// --- dates as days since 1970-01-01 (proleptic Gregorian) ---

int64_t daysFromCivil(int y, int m, int d)
{
    // Counts the year from March, so January and February belong to the previous year and a leap
    // day falls at the end of the counted year.
    y -= m <= 2;
    // Groups years into 400-year eras of 146097 days; the subtraction makes the division round
    // down for negative years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day within the March-based year: (153 * month + 2) / 5 adds up the 31/30-day month pattern.
    // Example: March 1 gives 0, January 1 (month 10) gives (1530 + 2) / 5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01. Example: 1970-01-01 gives
    // era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Reverses daysFromCivil with the same March-based eras, so the two functions round-trip each day
// count.
void civilFromDays(int64_t z, int& y, int& m, int& d)
{
    // Moves the epoch back to 0000-03-01 so the era arithmetic works on non-negative day counts
    // for real dates.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Removes the leap days at 4-, 100- and 400-year boundaries before dividing by 365, so the
    // last day of a leap year stays in its own year.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // March-based month 0..11, by the inverse of the 153/5 month pattern.
    const int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    // Months 1 and 2 came from the following calendar year, so they add one back.
    y = int(yoe + era * 400 + (m <= 2));
}

// Wall-clock minute counted from 1970-01-01 00:00; no time zone applies.
std::string formatDate(int64_t minute)
{
    int y, m, d;
    // minute / 1440 rounds toward zero, which gives the right day only for non-negative minutes;
    // parse accepts start years from 1971 only, so every minute here is positive.
    civilFromDays(minute / 1440, y, m, d);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return buf;
}

std::string formatTime(int64_t minute)
{
    char buf[16];
    // Example: minute 1500 gives 1500 % 1440 = 60, which prints as "01:00:00"; seconds are always
    // 00.
    std::snprintf(buf, sizeof buf, "%02d:%02d:00", int(minute % 1440 / 60), int(minute % 60));
    return buf;
}

// Produces "YYYY-MM-DD HH:MM:00", the literal the program rows use for starttime and endtime.
std::string formatDateTime(int64_t minute) { return formatDate(minute) + ' ' + formatTime(minute); }

// --- SQL output ---

std::string quote(const std::string& s)
{
    // Escapes for a MySQL/MariaDB string literal in which backslash is an escape character; double
    // quotes and non-ASCII bytes pass through unchanged, and the leading SET NAMES utf8mb4 makes
    // the server read those bytes as UTF-8.
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    for (char c : s) {
        switch (c) {
        // Example: "C:\Backslash Files" becomes 'C:\\Backslash Files', which the server reads back
        // as a single backslash.
        case '\\': out += "\\\\"; break;
        // Example: "Rock 'n' Roll Kitchen" becomes 'Rock \'n\' Roll Kitchen'.
        case '\'': out += "\\'"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\x1a': out += "\\Z"; break;
        default: out += c;
        }
    }
    out += '\'';
    return out;
}

// A text value that may be SQL NULL.
struct Text {
    // A default-built Text is SQL NULL, while any assigned string, even an empty one, is written
    // as ''; subtitle and category depend on this difference.
    bool null = true;
    std::string value;
    Text() = default;
    // Implicit so that lines such as title = rnd.pick(kNewsTitles) or categoryType = "sports" work
    // without a wrapper.
    Text(std::string v) : null(false), value(std::move(v)) {}  // NOLINT: implicit on purpose
    Text(const char* v) : null(false), value(v) {}             // NOLINT
};

// NULL is written bare and every other value is quoted.
std::string sql(const Text& t) { return t.null ? "NULL" : quote(t.value); }

// Multi-row INSERT statements of up to 1000 rows each.
class Inserter {
public:
    // The statement head is built once and written again before each batch.
    Inserter(const char* table, const char* columns)
        : head_(std::string("INSERT INTO ") + table + " (" + columns + ") VALUES\n")
    {
    }
    // main places each Inserter in its own block, so the last partial batch comes out when the
    // block ends, before the next table and before COMMIT.
    ~Inserter() { flush(); }
    void add(const std::string& row)
    {
        // Commas go only between rows, so the first row of each batch has no leading comma.
        buffer_ += rows_ ? ",\n(" : "(";
        buffer_ += row;
        buffer_ += ')';
        // Limiting each statement to 1000 rows keeps single statements small. Example: 2500 rows
        // come out as 1000 + 1000 + 500.
        if (++rows_ == 1000)
            flush();
    }
    void flush()
    {
        // A batch with no rows writes nothing, so a table with no rows (for example record with
        // --rules 0) gets no INSERT at all.
        if (!rows_)
            return;
        std::fwrite(head_.data(), 1, head_.size(), stdout);
        buffer_ += ";\n";
        std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
        buffer_.clear();
        rows_ = 0;
    }

private:
    std::string head_;
    std::string buffer_;
    int rows_ = 0;
};

// --- word lists ---

const char* const kAdjectives[] = {
    "Silent", "Golden", "Last", "Hidden", "Wild", "Midnight", "Broken", "Eternal", "Lost", "Crimson",
    "Frozen", "Secret", "Little", "Great", "Dark", "Bright", "Lonely", "Northern", "Quiet", "Electric"};
// The first-name and last-name lists have 30 entries each, and main builds their 900 combinations
// as people; apostrophes in last names pass through quote.
const char* const kNouns[] = {
    "River", "Garden", "Harbour", "Station", "Kingdom", "Mountain", "Island", "Detective", "Doctor",
    "Kitchen", "Valley", "Hotel", "Empire", "Frontier", "Lighthouse", "Orchard", "Circus", "Bridge",
    "Academy", "Farm"};
const char* const kPlaces[] = {
    "Bern", "Köln", "Århus", "Zürich", "Linz", "Graz", "München", "Bruges", "Porto", "Malmö",
    "Ærø", "Saint-Étienne", "Cork", "Dijon", "Łódź"};
const char* const kFirstNames[] = {
    "Anna", "Jürgen", "Zoë", "Seán", "Björn", "Maria", "Luca", "Chloé", "Hans", "Ingrid", "Tomás",
    "Ella", "Noah", "Leonie", "René", "Sophie", "Karl", "Mia", "Olivier", "Grete", "Jonas", "Ayşe",
    "Pieter", "Nora", "Finn", "Lea", "Mateo", "Frida", "Emil", "Clara"};
const char* const kLastNames[] = {
    "Müller", "O'Brien", "Schmidt", "Ångström", "Weber", "Dubois", "Rossi", "Novák", "Fischer",
    "Jansen", "Kowalski", "García", "Meyer", "Lindqvist", "Hoffmann", "D'Angelo", "Wagner", "Becker",
    "Løvland", "Svensson", "Keller", "Brunner", "Yılmaz", "Moreau", "Schulz", "Hughes", "Nowak",
    "Bauer", "Fontaine", "Krüger"};
// Titles that exercise quoting and non-ASCII text.
const char* const kSpecialTitles[] = {
    "Rock 'n' Roll Kitchen", "Das \"Wunder\" von Bern", "Café Größenwahn", "L'Amour à Paris",
    "C:\\Backslash Files", "Ärger im Revier", "Über den Wolken", "Smørrebrød & Co.",
    "100% Wahrheit", "Who's Afraid of the Dark?"};
const char* const kNewsTitles[] = {"Nachrichten", "Wetter", "World News", "Regional Today", "Börse am Abend"};
// Pairs a sports title with the category it is always written with.
struct Sport {
    const char* title;
    const char* category;
};
const Sport kSports[] = {
    {"Fußball: Bundesliga", "Football"}, {"Tennis Highlights", "Tennis"},
    {"Motorsport Weekly", "Motorsport"}, {"Sport am Abend", "Sports"}, {"Ski Alpin", "Winter sports"},
    {"Handball Live", "Handball"}, {"Cycling: Stage Report", "Cycling"}};
const char* const kSeriesCategories[] = {"Drama", "Comedy", "Crime", "Soap", "Sci-Fi", "Reality", "Kids", "Documentary"};
const char* const kMovieCategories[] = {"Action", "Drama", "Comedy", "Thriller", "Western", "Romance", "Horror", "Animation"};
const char* const kShowCategories[] = {"Talk", "Music", "Game show", "Cooking", "Travel", "Magazine"};
// 20 bases, which channelName uses as its cycle length.
const char* const kChannelBases[] = {
    "One", "Two", "Drei", "News", "Sport", "Kino", "Kids", "Doku", "Musik", "Plus", "Comedy",
    "Arte", "Info", "Classic", "Nord", "Süd", "West", "Ost", "Family", "Action"};
const char* const kPhrases[] = {
    "A stranger arrives in town and nothing stays the same.",
    "Old friends meet again after twenty years.",
    "The team faces its hardest case yet.",
    "An unexpected letter changes everything.",
    "Behind the scenes of a family business.",
    "A journey across the country in an old van.",
    "Secrets surface when the storm cuts off the village.",
    "Die Ermittler stehen vor einem Rätsel.",
    "Eine Reise durch Europas schönste Landschaften.",
    "Zwei Brüder, ein Erbe und viele Fragen.",
    "Live coverage with analysis and interviews.",
    "She says it's \"just a rumour\" - but is it?",
    "Guests talk about their lives, their work and their plans.",
    "A look back at the week's events."};

// Catalogue titles are only Series, Movie or Show; News and Sports are chosen per time slot.
enum class Kind { News, Series, Show, Movie, Sports };

struct Title {
    std::string title;
    Kind kind;
    std::string category;
    int year;
    // Filled once per title, so every showing of a title credits the same actors.
    std::vector<int> cast;  // people ids appearing whenever this title airs
};

struct Options {
    uint32_t seed = 1;
    int channels = 30;
    int days = 7;
    int perDay = 25;
    int rules = 5;
    // Replaced in parse by today's local date unless --start is given.
    int64_t startDay = 0;  // days since 1970-01-01
};

[[noreturn]] void usage(const char* message)
{
    if (message)
        std::fprintf(stderr, "gen_guide: %s\n", message);
    std::fprintf(stderr,
                 "usage: gen_guide [--seed S] [--channels N] [--days D] [--start YYYY-MM-DD]\n"
                 "                 [--per-day P] [--rules R]\n"
                 "defaults: seed 1, 30 channels, 7 days from today, 25 per day, 5 rules\n");
    // Exit code 0 for --help, 2 for an error.
    std::exit(message ? 2 : 0);
}

int number(const char* text, int lo, int hi, const char* option)
{
    char* end = nullptr;
    // The long is checked against the range before narrowing to int. Example: "12x" fails because
    // end points at 'x', and "" fails because text is empty.
    const long v = std::strtol(text, &end, 10);
    if (!*text || *end || v < lo || v > hi) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s wants a number from %d to %d", option, lo, hi);
        usage(buf);
    }
    return int(v);
}

Options parse(int argc, char** argv)
{
    Options o;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The default start is today's local date, so output without --start depends on the day it
    // runs.
    o.startDay = daysFromCivil(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        const size_t eq = arg.find('=');
        // Checked before the value is split off, so --help never uses up the argument that follows
        // it.
        if (arg == "--help" || arg == "-h")
            usage(nullptr);
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            // Reached when the last argument is an option with no "=" and nothing after it.
            usage(("missing value for " + arg).c_str());
        }
        if (arg == "--seed")
            o.seed = uint32_t(number(value.c_str(), 0, 2147483647, "--seed"));
        else if (arg == "--channels")
            o.channels = number(value.c_str(), 1, 100000, "--channels");
        else if (arg == "--days")
            o.days = number(value.c_str(), 1, 366, "--days");
        else if (arg == "--per-day")
            o.perDay = number(value.c_str(), 1, 96, "--per-day");
        else if (arg == "--rules")
            o.rules = number(value.c_str(), 0, 100000, "--rules");
        else if (arg == "--start") {
            int y, m, d;
            char tail;
            // A fourth conversion succeeds only when text follows the date, so "2024-05-01x" is
            // rejected; the year range keeps every minute positive for formatDate.
            if (std::sscanf(value.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3 || m < 1 || m > 12
                || d < 1 || d > 31 || y < 1971 || y > 2150)
                usage("--start wants a date YYYY-MM-DD");
            o.startDay = daysFromCivil(y, m, d);
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    return o;
}

std::string channelName(int i)  // i from 0
{
    const int n = int(sizeof kChannelBases / sizeof *kChannelBases);
    // Example: i = 45 gives base 45 % 20 = 5, "Kino", and suffix 45 / 20 + 1 = 3, which makes "Zel
    // Kino 3"; i below 20 gets no number.
    std::string name = std::string("Zel ") + kChannelBases[i % n];
    if (i >= n)
        name += ' ' + std::to_string(i / n + 1);
    return name;
}

std::string callsign(int i)
{
    std::string s = "Z";
    // Skips the "Zel " prefix and keeps ASCII letters and digits in the default C locale, so "Zel
    // Süd 2" gives "ZSD2" because the bytes of ü are dropped.
    for (char c : channelName(i).substr(4))
        if (std::isalnum(static_cast<unsigned char>(c)))
            s += char(std::toupper(static_cast<unsigned char>(c)));
    // Caps the callsign at 20 characters.
    return s.substr(0, 20);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options opt = parse(argc, argv);
    Random rnd(opt.seed);
    // Static so the buffer outlives main for the flush at exit; setvbuf runs before any output, as
    // it must.
    static char outBuffer[1 << 20];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    // People: every first name with every last name, in a shuffled order.
    std::vector<std::string> people;
    for (const char* f : kFirstNames)
        for (const char* l : kLastNames)
            people.push_back(std::string(f) + ' ' + l);
    // A Fisher-Yates shuffle that always uses 899 draws, so the draws after it do not depend on
    // the result.
    for (size_t i = people.size(); i > 1; --i)
        std::swap(people[i - 1], people[rnd.below(uint32_t(i))]);
    // Ids run from 1 to 900, the same numbering as the person column written for people[i] as i +
    // 1.
    auto randomPerson = [&] { return int(rnd.below(uint32_t(people.size()))) + 1; };

    // The title catalogue: popular entries first.
    std::vector<Title> titles;
    // The same person can appear twice in one cast; credit drops the repeated pair when the title
    // airs.
    auto castOf = [&](int n) {
        std::vector<int> cast;
        for (int i = 0; i < n; ++i)
            cast.push_back(randomPerson());
        return cast;
    };
    // The special titles come first, at shortTitles indices 0..9, which popular() favours most, so
    // quoting cases appear often.
    for (const char* t : kSpecialTitles)
        titles.push_back({t, Kind::Series, rnd.pick(kSeriesCategories), rnd.range(1995, 2024), castOf(3)});
    for (int i = 0; i < 240; ++i) {
        std::string t;
        switch (rnd.below(4)) {
        case 0: t = std::string("The ") + rnd.pick(kAdjectives) + ' ' + rnd.pick(kNouns); break;
        case 1: t = std::string(rnd.pick(kNouns)) + " of " + rnd.pick(kPlaces); break;
        case 2: t = std::string(rnd.pick(kFirstNames)) + "'s " + rnd.pick(kNouns); break;
        default: t = std::string(rnd.pick(kAdjectives)) + ' ' + rnd.pick(kNouns) + " " + rnd.pick(kPlaces);
        }
        // Catalogue mix: 5 in 10 series, 3 in 10 movies, 2 in 10 shows; generated title strings
        // may repeat.
        const uint32_t kind = rnd.below(10);
        if (kind < 5)
            titles.push_back({t, Kind::Series, rnd.pick(kSeriesCategories), rnd.range(1988, 2024), castOf(rnd.range(2, 4))});
        else if (kind < 8)
            titles.push_back({t, Kind::Movie, rnd.pick(kMovieCategories), rnd.range(1950, 2024), castOf(rnd.range(3, 6))});
        else
            titles.push_back({t, Kind::Show, rnd.pick(kShowCategories), rnd.range(2000, 2024), castOf(1)});
    }
    // Movies fill long slots and series and shows fill short ones; catalogue order is kept, so
    // popular() favours the earlier entries.
    std::vector<uint32_t> shortTitles, longTitles;  // indices by typical length
    for (uint32_t i = 0; i < titles.size(); ++i)
        (titles[i].kind == Kind::Movie ? longTitles : shortTitles).push_back(i);

    // Turns off per-row checks and autocommit for the bulk load; everything up to the final COMMIT
    // is one transaction.
    std::fputs("SET NAMES utf8mb4;\nSET autocommit=0, unique_checks=0, foreign_key_checks=0;\n"
               "START TRANSACTION;\n", stdout);

    {
        Inserter channels("channel", "chanid, channum, callsign, name, icon");
        for (int i = 0; i < opt.channels; ++i) {
            // Channels 1, 4, 7, ... (i % 3 == 0) get an icon path; the rest get the text "none".
            const std::string icon = i % 3 ? "none" : "/usr/share/zelvik/icons/" + std::to_string(i + 1) + ".png";
            channels.add(std::to_string(i + 1) + ", " + quote(std::to_string(i + 1)) + ", "
                         + quote(callsign(i)) + ", " + quote(channelName(i)) + ", " + quote(icon));
        }
    }
    {
        Inserter rows("people", "person, name");
        for (size_t i = 0; i < people.size(); ++i)
            rows.add(std::to_string(i + 1) + ", " + quote(people[i]));
    }

    // Durations: a mix of short (15..60 min) and long (90..180 min) ones whose
    // mean fills a day with about perDay programmes.
    const double mean = 1440.0 / opt.perDay;
    // Example: perDay 25 gives mean 57.6, so shortMax is 60, shortMean 37.5 and longShare (57.6 -
    // 37.5) / (135 - 37.5) ≈ 0.21; perDay 96 gives mean 15, shortMax 15 and longShare 0. 135 is
    // the middle of the 90..180 long range.
    const int shortMax = mean < 37.5 ? std::max(15, int(2 * mean - 15) / 5 * 5) : 60;
    const double shortMean = (15 + shortMax) / 2.0;
    const double longShare = std::clamp((mean - shortMean) / (135.0 - shortMean), 0.0, 1.0);

    struct Showing {
        int chanid;
        int64_t start, end;
        std::string title, subtitle, description, category;
    };
    // Holds at most opt.rules movie or series showings, each picked with equal chance from all
    // such showings across every channel.
    std::vector<Showing> ruleCandidates;  // reservoir sample
    int64_t seen = 0;
    int64_t programmes = 0;
    const int64_t first = opt.startDay * 1440;
    const int64_t last = first + int64_t(opt.days) * 1440;
    {
        Inserter program("program",
                         "chanid, starttime, endtime, title, subtitle, description, category, "
                         "category_type, airdate, stars, previouslyshown, stereo, hdtv");
        Inserter credits("credits", "person, chanid, starttime, role");
        for (int c = 1; c <= opt.channels; ++c) {
            // Drawn once per channel, so every programme on a channel has the same hdtv value.
            const bool hd = rnd.chance(0.4);
            for (int64_t t = first; t < last;) {
                const bool isLong = rnd.chance(longShare);
                // Long slots last 90..180 minutes and short ones 15..shortMax minutes, both in
                // steps of 5. Example: shortMax 60 gives range(3, 12) * 5.
                int duration = isLong ? rnd.range(18, 36) * 5 : rnd.range(3, shortMax / 5) * 5;
                // Cuts the last programme at the end of the final day, so it can be shorter than
                // 15 minutes.
                const int64_t end = std::min(last, t + duration);
                const int minuteOfDay = int(t % 1440);

                // Subtitle and category are never NULL, as a guide loader of the
                // back-end writes them ('' when unknown); category_type may be.
                Text title, subtitle = std::string(), description, category, categoryType;
                // Raw SQL text, not quoted: either NULL or a bare number.
                std::string year = "NULL", stars = "NULL";
                const Title* entry = nullptr;
                Kind kind;
                // A short slot of up to 20 minutes that starts on the hour always becomes news.
                if (!isLong && duration <= 20 && minuteOfDay % 60 == 0) {
                    kind = Kind::News;
                    title = rnd.pick(kNewsTitles);
                    category = "News";
                    categoryType = "tvshow";
                } else if (rnd.chance(0.08)) {
                    kind = Kind::Sports;
                    const Sport& sport = rnd.pick(kSports);
                    title = sport.title;
                    category = sport.category;
                    categoryType = "sports";
                    if (rnd.chance(0.5))
                        subtitle = std::string(rnd.pick(kPlaces)) + " - " + rnd.pick(kPlaces);
                } else {
                    const std::vector<uint32_t>& pool = isLong ? longTitles : shortTitles;
                    // Only reached with a catalogue entry, so entry is not null for every Show,
                    // Series and Movie below.
                    entry = &titles[pool[rnd.popular(uint32_t(pool.size()))]];
                    kind = entry->kind;
                    title = entry->title;
                    category = entry->category;
                    year = std::to_string(entry->year);
                    categoryType = kind == Kind::Movie ? "movie" : kind == Kind::Series ? "series" : "tvshow";
                    if (kind == Kind::Series) {
                        // r of 0, 1 or 2 leaves the subtitle '' (3 in 20); the other 17 get an
                        // episode subtitle.
                        const uint32_t r = rnd.below(20);
                        if (r == 0)
                            subtitle = "";
                        else if (r > 2)
                            subtitle = "Episode " + std::to_string(rnd.range(1, 40)) + ": " + rnd.pick(kAdjectives)
                                + ' ' + rnd.pick(kNouns);
                    }
                    if (kind == Kind::Movie && rnd.chance(0.7))
                        stars = std::to_string(rnd.range(0, 8) * 0.125).substr(0, 5);
                }
                if (rnd.chance(0.95)) {
                    std::string d = rnd.pick(kPhrases);
                    for (int n = rnd.range(0, 2); n > 0; --n)
                        d += std::string(" ") + rnd.pick(kPhrases);
                    description = d;
                }
                // Sets an empty string rather than NULL, keeping the rule that category is never
                // NULL.
                if (rnd.chance(0.03))
                    category = std::string();
                if (rnd.chance(0.05))
                    categoryType = Text();

                // Kept so each credit row repeats the programme's exact starttime.
                const std::string start = formatDateTime(t);
                program.add(std::to_string(c) + ", '" + start + "', '" + formatDateTime(end) + "', " + sql(title)
                            + ", " + sql(subtitle) + ", " + sql(description) + ", " + sql(category) + ", "
                            + sql(categoryType) + ", " + year + ", " + stars + ", "
                            + (rnd.chance(0.3) ? "1" : "0") + ", " + (rnd.chance(0.8) ? "1" : "0") + ", "
                            + (hd ? "1" : "0"));
                ++programmes;

                // Credits for about 30% of the programmes.
                const double creditShare = kind == Kind::Movie ? 0.6 : kind == Kind::Series ? 0.25
                    : kind == Kind::News ? 0.0 : 0.15;
                if (rnd.chance(creditShare)) {
                    // Drops a repeated person and role within one programme; the same person may
                    // still get a second, different role.
                    std::set<std::pair<int, std::string>> done;
                    auto credit = [&](int person, const char* role) {
                        if (done.insert({person, role}).second)
                            credits.add(std::to_string(person) + ", " + std::to_string(c) + ", '" + start + "', '"
                                        + role + "'");
                    };
                    if (kind == Kind::Sports) {
                        credit(randomPerson(), "commentator");
                    } else if (kind == Kind::Show) {
                        // Shows are built with a cast of exactly one, so front() is the host.
                        credit(entry->cast.front(), rnd.chance(0.5) ? "host" : "presenter");
                        for (int n = rnd.range(0, 2); n > 0; --n)
                            credit(randomPerson(), "guest");
                    } else {
                        for (int p : entry->cast)
                            credit(p, "actor");
                        if (kind == Kind::Movie) {
                            // Derived from the last cast member, so a title keeps the same
                            // director each time it airs. Example: id 900 gives 900 % 900 + 1 = 1.
                            credit(entry->cast.back() % int(people.size()) + 1, "director");
                            if (rnd.chance(0.5))
                                credit(randomPerson(), "writer");
                            if (rnd.chance(0.3))
                                credit(randomPerson(), "producer");
                        } else if (rnd.chance(0.3)) {
                            credit(randomPerson(), "guest_star");
                        }
                    }
                }

                if (entry && (kind == Kind::Movie || kind == Kind::Series)) {
                    // NULL values become '' because the record rows quote every text value.
                    Showing s{c, t, end, title.value, subtitle.null ? "" : subtitle.value,
                              description.null ? "" : description.value, category.null ? "" : category.value};
                    ++seen;
                    // Reservoir sampling: the first R candidates fill the slots; after that
                    // candidate number seen replaces slot k when k, drawn from 0..seen-1, is below
                    // R, so each one stays with chance R / seen.
                    if (int64_t(ruleCandidates.size()) < opt.rules)
                        ruleCandidates.push_back(std::move(s));
                    else if (opt.rules > 0) {
                        const uint64_t k = rnd.below64(uint64_t(seen));
                        if (k < uint64_t(opt.rules))
                            ruleCandidates[k] = std::move(s);
                    }
                }
                // The next programme starts where this one ends, so the channel has no gaps.
                t = end;
            }
        }
    }
    {
        Inserter record("record",
                        "recordid, type, chanid, starttime, startdate, endtime, enddate, title, subtitle, "
                        "description, category, recpriority");
        int id = 1;
        for (const Showing& s : ruleCandidates) {
            // The type cycles through 1..4 by id: ids 1, 5, 9 get 1, and ids 2, 6 get 2.
            record.add(std::to_string(id) + ", " + std::to_string(1 + (id - 1) % 4) + ", " + std::to_string(s.chanid)
                       + ", '" + formatTime(s.start) + "', '" + formatDate(s.start) + "', '" + formatTime(s.end)
                       + "', '" + formatDate(s.end) + "', " + quote(s.title) + ", " + quote(s.subtitle) + ", "
                       + quote(s.description) + ", " + quote(s.category) + ", " + std::to_string(rnd.range(-2, 2)));
            ++id;
        }
    }
    // Comes after every Inserter block has ended, so all batches are inside the transaction.
    std::fputs("COMMIT;\n", stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "gen_guide: %d channels, %lld programmes, %zu people, %zu recording rules\n",
                 opt.channels, static_cast<long long>(programmes), people.size(), ruleCandidates.size());
    // Flushed first so write errors from buffered output show in ferror; any such error gives exit
    // code 1.
    return std::ferror(stdout) ? 1 : 0;
}
