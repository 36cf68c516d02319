#pragma once
// Filter expressions of a client dataset, evaluated on fetched rows in memory:
//   field = 'text' | field = 123 | field <> ... | < > <= >= | field is [not] null
//   joined with and / or, negated with not, grouped with parentheses.
#include "platform/FieldValue.h"

#include <QString>
#include <functional>
#include <memory>
#include <vector>

class CompiledFilter {
public:
    struct Node;
    // Compiles 'text' against the dataset's fields. Raises EDatabaseError for a
    // malformed expression or an unknown field, and EConvertError when a
    // literal compared with a date or time field does not read back in the locale.
    static std::unique_ptr<CompiledFilter> Compile(const QString& text, const std::vector<FieldDef>& fields);
    ~CompiledFilter();

    // 'cell' returns the value of a field of the row being tested.
    using CellReader = std::function<CellRef(int field)>;
    bool Matches(const CellReader& cell) const;

private:
    CompiledFilter() = default;
    std::unique_ptr<Node> root_;
};
