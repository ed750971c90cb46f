// The tarn names of the register types, generators, block translations and validation
// parts, as a caller calls them.
#include "tarn/registers.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include <type_traits>

#define CNN_NAMES_FAMILY tarn
#define CNN_NAMES_SUITE TarnNames
#include "support/cnn_family_names.hpp"

namespace {

static_assert(std::is_same_v<tarn::registers::layercore::Register36, cnn::registers::layercore::Register36>);

// A generator's result is its register type's word with the fields it assigns.
TEST(TarnNames, RegisterTypesAreTheGeneratorsOwn) {
    EXPECT_EQ(tarn::registers::dvscore::Register10(0xFFFF).value(), 0x0F);
    EXPECT_EQ(tarn::registers::inputinterface::Register00(0xFFFF).value(), 0xFB);
    EXPECT_EQ(tarn::registers::readoutcore::Register14().value(), 0x02);

    tarn::configuration::CNNLayerConfig c;
    c.destinations[1].layer = 5;
    tarn::registers::layercore::Register36 r36;
    r36.destination1Layer() = 5;
    r36.layerNumber() = 7;
    EXPECT_EQ(tarn::event::generateLCRegister36(c, 7), r36.value());
    EXPECT_EQ(r36.value(), 0x75);
}

}  // namespace
