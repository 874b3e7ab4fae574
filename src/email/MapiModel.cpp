#include "email/MapiModel.h"

#include <algorithm>
#include <array>

#include "pst/PstBlocks.h"

namespace morvane::mapi {

PropId NameMap::IdOf(const NamedProp& name) {
    if (const std::optional<PropId> id = Find(name)) return *id;
    m_names.push_back(name);
    return static_cast<PropId>(kFirstNamedId + m_names.size() - 1);
}

std::optional<PropId> NameMap::Find(const NamedProp& name) const {
    const auto it = std::find(m_names.begin(), m_names.end(), name);
    if (it == m_names.end()) return std::nullopt;
    return static_cast<PropId>(kFirstNamedId + (it - m_names.begin()));
}

uint32_t MapiCrc32(const uint8_t* data, size_t size) { return pst::PstCrc32(data, size); }

}  // namespace morvane::mapi
