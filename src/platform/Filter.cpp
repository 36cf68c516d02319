/*
 * Compiles a filter text once against a dataset's field list into a tree of nodes, then tests each
 * fetched row against that tree through a cell reader. Parser keeps one token of lookahead, filled
 * by Advance, and descends by precedence: or binds loosest, then and, then not, then a
 * parenthesised group or a single test. Each test resolves its field index and converts its
 * literal at compile time into the field's stored form, so that Eval only compares bytes or
 * doubles. Compile returns null for blank text, so callers must treat a null filter as passing
 * every row before calling Matches.
 */
#include "platform/Filter.h"

#include "platform/DateTime.h"
#include "platform/Exceptions.h"

#include <cstdlib>
#include <cstring>

namespace {

enum class Op { Eq, Ne, Lt, Gt, Le, Ge };
enum class Compare { Bytes, Number };

// Reads a number the way the server writes it, whatever the process's
// numeric locale (strtod would stop at the '.' in a German locale).
bool NumberOf(std::string_view text, double& out)
{
    // Blanks at either end are refused so that a padded value does not read as a number, and the
    // length limit bounds the conversion.
    if (text.empty() || text.size() > 64 || text.front() == ' ' || text.back() == ' ')
        return false;
    bool ok = false;
    // fromRawData uses the view's bytes without a terminator, with the size given explicitly.
    out = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())).toDouble(&ok);
    return ok;
}

// Maps a three-way result to the operator: cmp = -1 with Le holds, and with Gt it does not.
bool Holds(int cmp, Op op)
{
    switch (op) {
    case Op::Eq: return cmp == 0;
    case Op::Ne: return cmp != 0;
    case Op::Lt: return cmp < 0;
    case Op::Gt: return cmp > 0;
    case Op::Le: return cmp <= 0;
    case Op::Ge: return cmp >= 0;
    }
    return false;
}

struct Token {
    enum Kind { End, Ident, String, Number, Symbol } kind = End;
    QString text;
};

}  // namespace

struct CompiledFilter::Node {
    enum Kind { And, Or, Not, Cmp, IsNull, IsNotNull } kind;
    std::unique_ptr<Node> left, right;
    int field = -1;
    Op op = Op::Eq;
    Compare compare = Compare::Bytes;
    QByteArray literal;  // canonical form for byte comparison
    double number = 0;

    bool Eval(const CellReader& cell) const
    {
        switch (kind) {
        // And and Or short-circuit, so the right side is not evaluated when the left side decides
        // the result.
        case And: return left->Eval(cell) && right->Eval(cell);
        case Or: return left->Eval(cell) || right->Eval(cell);
        case Not: return !left->Eval(cell);
        case IsNull: return cell(field).null;
        case IsNotNull: return !cell(field).null;
        case Cmp: break;
        }
        const CellRef v = cell(field);
        // So even "x <> 'a'" is false on a null x; only "is null" selects nulls.
        if (v.null)
            return false;  // a null value compares with nothing
        if (compare == Compare::Number) {
            double d;
            // A stored value that does not read as a number fails every numeric comparison.
            if (!NumberOf(v.view(), d))
                return false;
            return Holds(d < number ? -1 : (d > number ? 1 : 0), op);
        }
        const std::string_view a = v.view();
        const std::string_view b(literal.constData(), static_cast<size_t>(literal.size()));
        // Canonical dates compare chronologically as bytes: "2026-02-01" is less than
        // "2026-12-15". Strings compare case-sensitively, byte by byte in UTF-8.
        return Holds(a.compare(b), op);
    }
};

namespace {

class Parser {
public:
    // Reading the first token here means tok_ always holds the current token before any Parse step
    // runs.
    Parser(const QString& text, const std::vector<FieldDef>& fields) : text_(text), fields_(fields) { Advance(); }

    std::unique_ptr<CompiledFilter::Node> Parse()
    {
        auto node = ParseOr();
        // Leftover tokens, as in "a = 1 b", make the whole expression malformed.
        if (tok_.kind != Token::End)
            Fail();
        return node;
    }

private:
    using Node = CompiledFilter::Node;

    [[noreturn]] void Fail() const
    {
        throw EDatabaseError(QStringLiteral("Invalid filter expression: %1").arg(text_));
    }

    bool IsKeyword(const char* word) const
    {
        return tok_.kind == Token::Ident && tok_.text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
    }

    // Skips blanks, then reads one token. A bracketed name may hold spaces ("[Order Date]" gives
    // the name Order Date). A quoted literal doubles its quote ("'it''s'" gives it's).
    void Advance()
    {
        while (pos_ < text_.size() && text_[pos_].isSpace())
            ++pos_;
        tok_ = Token();
        if (pos_ >= text_.size())
            return;
        const QChar c = text_[pos_];
        if (c.isLetter() || c == '_') {
            const int start = pos_;
            while (pos_ < text_.size() && (text_[pos_].isLetterOrNumber() || text_[pos_] == '_'))
                ++pos_;
            tok_ = {Token::Ident, text_.mid(start, pos_ - start)};
        } else if (c == '[') {
            const int end = text_.indexOf(']', pos_ + 1);
            if (end < 0)
                Fail();
            tok_ = {Token::Ident, text_.mid(pos_ + 1, end - pos_ - 1)};
            pos_ = end + 1;
        } else if (c == '\'') {
            QString value;
            ++pos_;
            for (;;) {
                if (pos_ >= text_.size())
                    Fail();  // unterminated literal
                if (text_[pos_] == '\'') {
                    // A doubled quote is one quote character, not the end of the literal.
                    if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\'') {
                        value += '\'';
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                value += text_[pos_++];
            }
            tok_ = {Token::String, value};
        } else if (c.isDigit() || ((c == '-' || c == '+' || c == '.') && pos_ + 1 < text_.size() && (text_[pos_ + 1].isDigit() || text_[pos_ + 1] == '.'))) {
            const int start = pos_++;
            while (pos_ < text_.size() && (text_[pos_].isDigit() || text_[pos_] == '.'))
                ++pos_;
            tok_ = {Token::Number, text_.mid(start, pos_ - start)};
        } else {
            // Two-character symbols come first so that "<=" is not read as "<" followed by "=".
            static const char* const symbols[] = {"<=", ">=", "<>", "=", "<", ">", "(", ")"};
            for (const char* s : symbols) {
                const int n = static_cast<int>(std::strlen(s));
                if (text_.mid(pos_, n) == QLatin1String(s)) {
                    tok_ = {Token::Symbol, QString::fromLatin1(s)};
                    pos_ += n;
                    return;
                }
            }
            Fail();
        }
    }

    // Also builds Not nodes, with a null right child that Eval never reads.
    std::unique_ptr<Node> Binary(Node::Kind kind, std::unique_ptr<Node> l, std::unique_ptr<Node> r)
    {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }

    // The loop joins terms left to right: "a=1 or b=2 and c=3" becomes Or(a=1, And(b=2, c=3)).
    std::unique_ptr<Node> ParseOr()
    {
        auto node = ParseAnd();
        while (IsKeyword("or")) {
            Advance();
            node = Binary(Node::Or, std::move(node), ParseAnd());
        }
        return node;
    }

    std::unique_ptr<Node> ParseAnd()
    {
        auto node = ParseNot();
        while (IsKeyword("and")) {
            Advance();
            node = Binary(Node::And, std::move(node), ParseNot());
        }
        return node;
    }

    std::unique_ptr<Node> ParseNot()
    {
        if (IsKeyword("not")) {
            // depth_ counts not and parentheses together, so each kind of nesting draws on one
            // limit of 200.
            if (++depth_ > 200)
                Fail();
            Advance();
            auto n = Binary(Node::Not, ParseNot(), nullptr);
            --depth_;
            return n;
        }
        return ParsePrimary();
    }

    std::unique_ptr<Node> ParsePrimary()
    {
        if (tok_.kind == Token::Symbol && tok_.text == QLatin1String("(")) {
            if (++depth_ > 200)
                Fail();  // keeps hostile nesting from exhausting the stack
            Advance();
            auto node = ParseOr();
            if (!(tok_.kind == Token::Symbol && tok_.text == QLatin1String(")")))
                Fail();
            Advance();
            --depth_;
            return node;
        }
        // A keyword where a field belongs ("a = 1 and and b = 2", "or") is a
        // malformed expression, not a field of that name.
        if (tok_.kind != Token::Ident || IsKeyword("and") || IsKeyword("or") || IsKeyword("is") || IsKeyword("null"))
            Fail();
        // The field is resolved before the operator, so an unknown name raises "not found" even
        // when the rest is malformed.
        const int field = FieldIndex(tok_.text);
        Advance();
        if (IsKeyword("is")) {
            Advance();
            bool negated = false;
            if (IsKeyword("not")) {
                negated = true;
                Advance();
            }
            if (!IsKeyword("null"))
                Fail();
            Advance();
            auto n = std::make_unique<Node>();
            n->kind = negated ? Node::IsNotNull : Node::IsNull;
            n->field = field;
            return n;
        }
        if (tok_.kind != Token::Symbol)
            Fail();
        auto n = std::make_unique<Node>();
        n->kind = Node::Cmp;
        n->field = field;
        const QString& s = tok_.text;
        // Only the six comparison symbols are accepted here; a parenthesis in this place fails.
        n->op = s == "=" ? Op::Eq : s == "<>" ? Op::Ne : s == "<" ? Op::Lt : s == ">" ? Op::Gt : s == "<=" ? Op::Le : s == ">=" ? Op::Ge : (Fail(), Op::Eq);
        Advance();
        // The right side must be a literal, so comparing one field with another is rejected.
        if (tok_.kind != Token::String && tok_.kind != Token::Number)
            Fail();
        SetLiteral(*n, tok_);
        Advance();
        return n;
    }

    // Matching ignores case and returns the first match when names repeat.
    int FieldIndex(const QString& name) const
    {
        const QByteArray utf8 = name.toUtf8();
        for (size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].name.compare(utf8, Qt::CaseInsensitive) == 0)
                return static_cast<int>(i);
        throw EDatabaseError(QStringLiteral("Field '%1' not found").arg(name));
    }

    // The literal in its stored form, read in the locale's form unless it
    // is in that form already.
    template <class Read>
    static QByteArray StoredForm(const QString& text, const char* format, Read read)
    {
        const QString f = QString::fromLatin1(format);
        // Text that has the canonical length and valid parts is kept as written. For a Date,
        // "2026-12-15" stays as it is, while "12/15/2026" goes through the locale reader and
        // becomes "2026-12-15".
        if (text.size() == f.size()) {
            // Date and time apart: no time zone may make a wall-clock value invalid.
            const bool date = f.size() < 10 || QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd")).isValid();
            const bool time = f.size() == 10 || QTime::fromString(text.right(8), QStringLiteral("HH:mm:ss")).isValid();
            // A date-time must have its blank at position 10 to count as canonical.
            if (date && time && (f.size() != 19 || text[10] == u' '))
                return text.toLatin1();
        }
        // The reader raises EConvertError for text the locale cannot read.
        return read(text).toString(f).toLatin1();
    }

    // Brings the literal into the form in which the field's values are stored.
    void SetLiteral(Node& n, const Token& t) const
    {
        const FieldDef& f = fields_[static_cast<size_t>(n.field)];
        switch (f.kind) {
        case FieldKind::Integer:
        case FieldKind::Float:
        case FieldKind::Year:
            n.compare = Compare::Number;
            // A quoted literal such as '42' is accepted for a numeric field.
            if (!NumberOf(t.text.toStdString(), n.number)) {
                // An unquoted number that does not read, such as 1.2.3, is a malformed expression.
                // A quoted non-number is a conversion error instead.
                if (t.kind == Token::Number)
                    Fail();
                throw EConvertError(QStringLiteral("'%1' is not a valid number").arg(t.text));
            }
            return;
        // A date or time written as it is stored stands as it is, so that it
        // matches exactly whatever the locale's own forms show; any other
        // text is read in the locale's form.
        case FieldKind::Date:
            n.literal = StoredForm(t.text, "yyyy-MM-dd", [](const QString& x) { return StrToDate(x); });
            return;
        case FieldKind::Time:
            n.literal = StoredForm(t.text, "HH:mm:ss", [](const QString& x) { return StrToTime(x); });
            return;
        case FieldKind::DateTime:
            n.literal = StoredForm(t.text, "yyyy-MM-dd HH:mm:ss", [](const QString& x) { return StrToDateTime(x); });
            return;
        case FieldKind::String:
        case FieldKind::Blob:
            // Text stays exactly as written, so the comparison is case-sensitive.
            n.literal = t.text.toUtf8();
            return;
        }
    }

    // Both are references, so the Parser must not outlive Compile's arguments; Compile uses it
    // only as a temporary.
    const QString& text_;
    const std::vector<FieldDef>& fields_;
    int pos_ = 0;
    int depth_ = 0;
    Token tok_;
};

}  // namespace

CompiledFilter::~CompiledFilter() = default;

std::unique_ptr<CompiledFilter> CompiledFilter::Compile(const QString& text, const std::vector<FieldDef>& fields)
{
    if (text.trimmed().isEmpty())
        return nullptr;  // an empty expression passes every row
    std::unique_ptr<CompiledFilter> f(new CompiledFilter);
    // If Parse raises, the unique_ptr frees the half-built filter.
    f->root_ = Parser(text, fields).Parse();
    return f;
}

bool CompiledFilter::Matches(const CellReader& cell) const
{
    // root_ is always set, because Compile hands out a filter only after Parse has succeeded.
    return root_->Eval(cell);
}
