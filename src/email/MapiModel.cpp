#include "email/MapiModel.h"

#include <algorithm>
#include <array>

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

uint32_t MapiCrc32(const uint8_t* data, size_t size) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace morvane::mapi
