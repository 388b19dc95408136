// The class identifier of the test module library libtqtestbeans: the
// bean bridge's and the security services' fakes of the test support,
// loaded by class identifier into a host the way real modules are.
#pragma once

#include "tqtypes.h"

namespace tqtest {

// {5E571A00-B0B0-11D2-94B6-0060083A5082}
inline constexpr GUID kTestBeansModuleGUID{
    0x5e571a00, 0xb0b0, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};
inline constexpr char kTestBeansModuleText[] = "{5E571A00-B0B0-11D2-94B6-0060083A5082}";
// The context name of the payload factory the module registers.
inline constexpr char kPayloadFactoryName[] = "TQTestBeans_PayloadFactory";

}  // namespace tqtest
