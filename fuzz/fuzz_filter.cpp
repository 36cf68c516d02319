// Fuzz target: compiling filter expressions and evaluating them on rows.
//
// Input: one byte choosing the locale, the expression as UTF-8, then
// optionally a zero byte followed by the cells of one more row, separated by
// zero bytes (a cell that begins with 0xFF is null). Compile may reject the
// text with EDatabaseError or EConvertError; anything else that leaves it,
// and anything at all that leaves Matches, is a finding. Where both the
// expression and "not (expression)" compile, they must disagree on every row.
#include "FuzzLocale.h"
#include "platform/Exceptions.h"
#include "platform/FieldValue.h"
#include "platform/Filter.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const std::vector<FieldDef>& Fields()
{
    static const std::vector<FieldDef> fields = {
        {"i", FieldKind::Integer, false}, {"u", FieldKind::Integer, true}, {"f", FieldKind::Float, false},
        {"d", FieldKind::Date, false},    {"t", FieldKind::Time, false},   {"dt", FieldKind::DateTime, false},
        {"y", FieldKind::Year, false},    {"s", FieldKind::String, false}, {"b", FieldKind::Blob, false},
    };
    return fields;
}

// One row; every cell lives in an allocation of exactly its size, so that a
// read past its end is caught.
struct Row {
    std::vector<std::unique_ptr<char[]>> cells;
    std::vector<CellRef> refs;

    void Add(const char* data, size_t size, bool null)
    {
        cells.emplace_back(new char[size]);
        if (size)
            std::memcpy(cells.back().get(), data, size);
        refs.push_back(CellRef{cells.back().get(), static_cast<int>(size), null});
    }
    void Add(const char* text) { Add(text, std::strlen(text), false); }
    void AddNull() { Add("", 0, true); }
};

std::vector<Row> FixedRows()
{
    std::vector<Row> rows(4);
    for (size_t i = 0; i < Fields().size(); ++i)
        rows[0].AddNull();
    for (const char* v : {"42", "4294967295", "2.5", "2026-12-15", "20:00:00", "2026-12-15 20:00:00", "2026",
                          "series", "\x01\x02"})
        rows[1].Add(v);
    for (const char* v : {"-2147483648", "0", "-0.0", "1899-12-30", "00:00:00", "1899-12-30 00:00:00", "1901", "",
                          ""})
        rows[2].Add(v);
    // Values that do not read as their field's kind.
    for (const char* v : {"12abc", " 7", "1e999", "2026-02-30", "25:61:61", "x", "nan", "'quoted'", "\xff\xfe"})
        rows[3].Add(v);
    return rows;
}

bool Evaluate(const CompiledFilter* filter, const Row& row)
{
    if (!filter)
        return true;  // the empty expression passes every row
    return filter->Matches([&row](int field) {
        if (field < 0 || static_cast<size_t>(field) >= row.refs.size()) {
            std::fprintf(stderr, "filter read field %d of %zu\n", field, row.refs.size());
            std::abort();
        }
        return row.refs[static_cast<size_t>(field)];
    });
}

// Compiles text; false when it is rejected as it may be.
bool TryCompile(const QString& text, std::unique_ptr<CompiledFilter>& out)
{
    try {
        out = CompiledFilter::Compile(text, Fields());
        return true;
    } catch (const EDatabaseError&) {
    } catch (const EConvertError&) {
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    SelectLocale(data[0]);
    ++data;
    --size;

    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t textSize = zero ? static_cast<size_t>(zero - data) : size;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(textSize));

    static const std::vector<Row> fixed = FixedRows();
    std::vector<const Row*> rows;
    for (const Row& r : fixed)
        rows.push_back(&r);
    Row extra;
    if (zero) {
        const uint8_t* p = zero + 1;
        const uint8_t* end = data + size;
        while (extra.refs.size() < Fields().size()) {
            const uint8_t* next = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
            const uint8_t* stop = next ? next : end;
            if (stop > p && *p == 0xFF)
                extra.AddNull();
            else
                extra.Add(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p), false);
            if (!next)
                break;
            p = next + 1;
        }
        while (extra.refs.size() < Fields().size())
            extra.AddNull();
        rows.push_back(&extra);
    }

    std::unique_ptr<CompiledFilter> filter;
    if (!TryCompile(text, filter))
        return 0;
    std::vector<bool> results;
    for (const Row* row : rows)
        results.push_back(Evaluate(filter.get(), *row));

    if (!filter)
        return 0;  // "not ()" is no expression
    std::unique_ptr<CompiledFilter> negated;
    if (!TryCompile(QStringLiteral("not (") + text + QStringLiteral("\n)"), negated))
        return 0;  // e.g. one level of nesting too many
    for (size_t i = 0; i < rows.size(); ++i) {
        if (Evaluate(negated.get(), *rows[i]) == results[i]) {
            std::fprintf(stderr, "row %zu: \"%s\" and its negation agree\n", i, text.toUtf8().constData());
            std::abort();
        }
    }
    return 0;
}
