#include "daemon.h"

int main()
{
    return kelusb::RunKelUsb();
}
