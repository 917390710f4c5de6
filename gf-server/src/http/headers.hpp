#pragma once
// Header fields of a request or a response. Names compare ASCII
// case-insensitively; fields keep their order, duplicates included.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::http {

bool iequals(std::string_view a, std::string_view b);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first field of that name, or nullptr.
    const std::string* find(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::vector<std::string_view> find_all(std::string_view name) const;

    // Room for `n` fields, for a list filled in one go.
    void reserve(std::size_t n);
    void add(std::string name, std::string value);
    // Replaces every field of that name by one.
    void set(std::string name, std::string value);
    void erase(std::string_view name);

    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

}  // namespace gf::http
