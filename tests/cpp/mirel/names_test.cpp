// The mirel names of the register generators, block translations and validation parts, as
// a caller calls them; its generators build tarn's register types.
#include "mirel/translation.hpp"
#include "mirel/validation.hpp"
#include "tarn/registers.hpp"

#define CNN_NAMES_FAMILY mirel
#define CNN_NAMES_SUITE MirelNames
#include "support/cnn_family_names.hpp"

namespace {

TEST(MirelNames, GeneratorsBuildTarnsRegisterTypes) {
    mirel::configuration::DVSLayerConfig dvs;
    dvs.origin.x = 200;  // cut to the field's 7 bits: 72
    dvs.pooling.x = 2;
    tarn::registers::dvscore::Register01 r;
    r.originX() = 200;
    r.poolingX2() = 1;
    EXPECT_EQ(mirel::event::generateDVSRegister01(dvs), r.value());
    EXPECT_EQ(r.value(), 72 << 1 | 1);
}

}  // namespace
