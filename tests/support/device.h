// The demo device for the tests: the core's builder (demo_device.h) under
// the names the tests use.
#pragma once

#include "demo_device.h"
#include "sandbox.h"

namespace testing_support {

using sandbox::AddInterface;
using sandbox::Interface;
using sandbox::kDemoBoardInfo;
using sandbox::kDemoImageInfo;
using sandbox::kDemoImageInfoWithBuild;
using sandbox::MakeBootImages;
using sandbox::WriteIdentity;

} // namespace testing_support
