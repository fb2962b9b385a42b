// The boot link as the tests set it up and read it back (see demo_device.h).
#pragma once

#include "demo_device.h"

namespace testing_support {

using sandbox::BootLinkText;
using sandbox::ReleaseImage;

} // namespace testing_support
