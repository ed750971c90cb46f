// Member and method tables of the oskel2 records: their order is the wire and JSON order.
#include "oskel2/chip.hpp"
#include "oskel2/sadc_lookup.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace oskel2;

template <class T>
std::string memberNames() {
    std::string names;
    trelk::forEachMember<T>([&](const auto& m) { names += (names.empty() ? "" : ",") + std::string(m.name); });
    return names;
}

template <class T>
std::string methodNames() {
    std::string names;
    trelk::forEachMethod<T>([&](const auto& m) { names += (names.empty() ? "" : ",") + std::string(m.name); });
    return names;
}

TEST(Oskel2Reflection, MemberAndMethodTables) {
    struct Case {
        std::string members;
        std::string methods;
        const char* expectedMembers;
        const char* expectedMethods;
    };
    const Case cases[] = {
        {memberNames<Oskel2Parameter>(), methodNames<Oskel2Parameter>(),
         "type,coarseValue,fineValue,_address,_cookie,_initialType,_switchableType",
         "__str__,getPgAndBranchPair,getInitialType,isTypeSwitchable"},
        {memberNames<Oskel2Destination>(), methodNames<Oskel2Destination>(), "core,xHop,yHop,tag", "__str__"},
        {memberNames<Oskel2Synapse>(), methodNames<Oskel2Synapse>(),
         "dendrite,stp,weight,preciseDelay,mismatchedDelay,tag", "__str__"},
        {memberNames<Oskel2Neuron>(), methodNames<Oskel2Neuron>(),
         "synapses,destinations,latchSoDc,latchSoAdaptation,latchSoifKill,latchCohoCaMem,latchHoEnable,latchHoSoDe,"
         "latchDeamAmpa,latchDenmNmda,latchDeConductance,latchDeamAlpha,latchDenmAlpha,latchDeMux,latchSoifType,"
         "latchHoActive",
         "__str__"},
        {memberNames<Oskel2Core>(), methodNames<Oskel2Core>(),
         "neurons,neuronMonitoringOn,monitoredNeuron,parameters,sadcEnables,enableSyawStdbufAn,"
         "enablePulseExtenderMonitor1,enablePulseExtenderMonitor2,_id,_cookie",
         "getId,__str__"},
        {memberNames<Oskel2Core::CoreSadcEnables>(), methodNames<Oskel2Core::CoreSadcEnables>(),
         "SoifMem,SoifRefectory,SoadDpi,SocaDpi,DeamEdpi,DeamIdpi,DenmEdpi,DenmIdpi,DegaIdpi,DescIdpi,SyW42,SyW21,"
         "SohoSogain,SohoDegain",
         "__str__"},
        {memberNames<Oskel2DvsInterface>(), methodNames<Oskel2DvsInterface>(),
         "dropEvents,dvsMode,offEvents,onEvents,poolingShift,copyEvents,copyHop,davisReqAckBugfixDelay_ns,origin,max,"
         "pixelDestinations,filter",
         "__str__"},
        {memberNames<Oskel2Bioamps>(), methodNames<Oskel2Bioamps>(),
         "commonParameters,channelParameters,paramGen2Powerdown,gain,separateParameters,monitorChannelThuc,"
         "monitorChannelThdc,monitorChannelQfruc,monitorChannelOruc,monitorChannelOsuc,monitorChannelOauc,route",
         "__str__"},
        {memberNames<Oskel2Chip::ConfigSadcEnables>(), methodNames<Oskel2Chip::ConfigSadcEnables>(),
         "NccfExtinViGroup0Pg1,NccfCalRefbiasVGroup1Pg1,NccfCalRefbiasVGroup2Pg1,NccfExtinViGroup2Pg1,"
         "NccfExtinViGroup0Pg0,NccfCalRefbiasVGroup1Pg0,NccfCalRefbiasVGroup2Pg0,NccfExtinViGroup2Pg0",
         "__str__"},
        {memberNames<Oskel2Chip>(), methodNames<Oskel2Chip>(),
         "cores,globalParameters,sharedParameters01,sharedParameters23,sadcGroupParameters01,sadcGroupParameters23,"
         "sadcEnables,dvsIf,bioamps,enablePg0ReferenceMonitor,enablePg1ReferenceMonitor,paramGen0Powerdown,"
         "paramGen1Powerdown",
         "__str__"},
        {memberNames<Oskel2Configuration>(), methodNames<Oskel2Configuration>(), "chips", ""},
        {memberNames<util::Vec2<int>>(), methodNames<util::Vec2<int>>(), "x,y", "__str__"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.members, c.expectedMembers);
        EXPECT_EQ(c.methods, c.expectedMethods);
    }
    EXPECT_EQ(trelk::RegisterImplementation<util::Vec2<unsigned int>>::registerName(), "Vec2_unsigned_int");
    EXPECT_EQ(trelk::RegisterImplementation<Oskel2Chip>::registerName(), "oskel2::Oskel2Chip");
    EXPECT_EQ(util::Vec2<int>(-5, 7).toString(), "(-5,7)");
    EXPECT_EQ(util::Vec2<bool>(true, false).toString(), "(1,0)");
    EXPECT_EQ(util::Vec2<unsigned char>(65, 66).toString(), "(65,66)");
}

TEST(Oskel2Reflection, EnumeratorTablesNameEveryValue) {
    EXPECT_EQ(trelk::enumName(Dendrite::ampa), "ampa");
    EXPECT_FALSE(trelk::isEnumerator(static_cast<Dendrite>(3)));
    EXPECT_EQ(trelk::enumFromName<DvsMode>("Davis240c"), DvsMode::Davis240c);
    EXPECT_FALSE(trelk::isEnumerator(static_cast<DvsMode>(1)));
    EXPECT_EQ(trelk::enumName(ParamGen::PG2), "PG2");
    EXPECT_EQ(trelk::enumName(ParameterType::n), "n");
    EXPECT_EQ(trelk::enumEntries<AercRegister>().size(), 8u);
    EXPECT_EQ(trelk::enumEntries<Latch>().size(), 15u);
    EXPECT_EQ(static_cast<int>(trelk::enumEntries<Latch>().back().value), 14);
}

}  // namespace
