// USB requests as the bulk loop hands them to the handler: the real
// ProcessKelUsbMessage over the real platform library, on a device in
// private namespaces (see fuzz_device.h).
#include "exports.h"
#include "fuzz_device.h"
#include "kelusb/wire.h"
#include "require.h"

#include <algorithm>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz::EnterDevice(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One bulk transfer fills at most the 512-byte buffer; the handler gets
    // no length, so the rest of the buffer is what it held (zeros here).
    std::vector<uint8_t> message(kelusb::kBufferSize, 0);
    std::copy_n(data, std::min(size, message.size()), message.begin());
    const uint8_t code = message[kelusb::kCodeOffset];

    uint8_t reboot = 0;
    int length = ProcessKelUsbMessage(message.data(), &reboot);

    fuzz::Require(length >= 1 && static_cast<size_t>(length) <= kelusb::kBufferSize,
                  "a response is 1 to 512 bytes");
    fuzz::Require((reboot != 0) == (code == kelusb::kReboot), "only the reboot command asks for a restart");
    if (code == kelusb::kRecoveryMode || code == kelusb::kSetNetworkInfo)
        fuzz::RestoreDevice();
    return 0;
}
