#pragma once
// The parsed tag query. And and Or built by the parser always hold two or more
// children; parentheses leave no node of their own.
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace gf::dork {

struct DorkExpr;

struct Term {
    std::string word;  // normalized: lower case, "tag:" removed
    bool operator==(const Term&) const = default;
};

struct Qualifier {
    std::string word;  // whole, prefix included ("sort:popular")
    bool operator==(const Qualifier&) const = default;
};

struct And {
    std::vector<DorkExpr> children;
    bool operator==(const And&) const;
};

struct Or {
    std::vector<DorkExpr> children;
    bool operator==(const Or&) const;
};

// Owns its one child; copies are deep so that a run can keep its own query.
class Not {
public:
    explicit Not(DorkExpr child);
    Not(const Not& other);
    Not(Not&& other) noexcept;
    Not& operator=(const Not& other);
    Not& operator=(Not&& other) noexcept;
    ~Not();

    const DorkExpr& child() const { return *child_; }
    bool operator==(const Not& other) const;

private:
    std::unique_ptr<DorkExpr> child_;
};

struct DorkExpr {
    std::variant<Term, Qualifier, And, Or, Not> node;
    bool operator==(const DorkExpr&) const = default;
};

}  // namespace gf::dork
