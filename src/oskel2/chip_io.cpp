// Bounded reading of chip lists from the binary and JSON archives.
#include "oskel2/chip.hpp"
#include "oskel2/serialization.hpp"

#include "trelk/archive/json.hpp"
#include "trelk/archive/serialization.hpp"

namespace oskel2 {

template <class Archive>
void load(Archive& archive, std::vector<Oskel2Chip>& chips) {
    cereal::size_type count = 0;
    archive(cereal::make_size_tag(count));
    if (count < chips.size()) chips.resize(static_cast<std::size_t>(count));
    // Chips beyond those held are appended one by one as they are read: a count the
    // input cannot back ends in a read failure after at most one spare chip.
    for (std::size_t i = 0; i < count; ++i) {
        if (i == chips.size()) chips.emplace_back();
        archive(chips[i]);
    }
}

template void load<cereal::ComposablePortableBinaryInputArchive>(cereal::ComposablePortableBinaryInputArchive&,
                                                                  std::vector<Oskel2Chip>&);
template void load<cereal::JSONInputArchive>(cereal::JSONInputArchive&, std::vector<Oskel2Chip>&);

}  // namespace oskel2
