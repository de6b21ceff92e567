#include "engine/index_set.h"

namespace engine {

// Placeholder until index files are built: no index is ever open.
struct IndexSet::Impl {};

IndexSet::IndexSet() = default;
IndexSet::~IndexSet() = default;
IndexSet::IndexSet(IndexSet&&) noexcept = default;
IndexSet& IndexSet::operator=(IndexSet&&) noexcept = default;

int IndexSet::open(Database&, const std::vector<std::string>& names) {
    for (const std::string& n : names)
        if (!n.empty()) return -30;
    return 0;
}
void IndexSet::close() {}
bool IndexSet::empty() const { return true; }
bool IndexSet::isKeyField(int) const { return false; }
int IndexSet::afterAppend(Database&, int) { return 0; }
int IndexSet::afterWrite(Database&, int, int, const std::string&, const std::string&) { return 0; }
int IndexSet::rebuild(Database&) { return 0; }
int IndexSet::reset(Database&) { return 0; }

}  // namespace engine
