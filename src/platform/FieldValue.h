#pragma once
// Field metadata and raw values of the client datasets. A value is kept as the
// text the server sent (the canonical form: "2026-12-15 20:00:00", "42"), so
// rows are stored as bytes and converted only when a field is read.
#include <QByteArray>
#include <string_view>

enum class FieldKind { Integer, Float, Date, Time, DateTime, Year, String, Blob };

struct FieldDef {
    QByteArray name;
    FieldKind kind = FieldKind::String;
    bool isUnsigned = false;
    bool approximate = false;  // FLOAT or DOUBLE: an equality test on it is inexact
    bool primaryKey = false;   // part of its table's primary key
};

// A view of one stored value; data is not zero-terminated.
struct CellRef {
    const char* data = nullptr;
    int size = 0;
    bool null = true;
    std::string_view view() const { return std::string_view(data ? data : "", static_cast<size_t>(size)); }
};

// An owned value, for rows that are appended or edited.
struct FieldValue {
    bool null = true;
    QByteArray raw;
    CellRef ref() const { return CellRef{raw.constData(), static_cast<int>(raw.size()), null}; }
    static FieldValue Null() { return {}; }
    static FieldValue Of(QByteArray bytes) { return FieldValue{false, std::move(bytes)}; }
    bool operator==(const FieldValue& o) const { return null == o.null && (null || raw == o.raw); }
};
