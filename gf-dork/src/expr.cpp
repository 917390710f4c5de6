/*
 * Defines the members that need DorkExpr complete: comparison by children, and the deep copies of
 * Not.
 */
#include "gf/dork/expr.hpp"

namespace gf::dork {

bool And::operator==(const And& other) const { return children == other.children; }
bool Or::operator==(const Or& other) const { return children == other.children; }

Not::Not(DorkExpr child) : child_(std::make_unique<DorkExpr>(std::move(child))) {}
Not::Not(const Not& other) : child_(std::make_unique<DorkExpr>(*other.child_)) {}
// The source is left with a null child, so it may only be assigned to or destroyed afterwards.
Not::Not(Not&& other) noexcept = default;
Not& Not::operator=(const Not& other) {
    // The copy is built before the old child is released, so a failed allocation leaves this node
    // unchanged.
    if (this != &other) child_ = std::make_unique<DorkExpr>(*other.child_);
    return *this;
}
Not& Not::operator=(Not&& other) noexcept = default;
Not::~Not() = default;

bool Not::operator==(const Not& other) const { return *child_ == *other.child_; }

}  // namespace gf::dork
