/* The public header is plain C. */
#include "vantrel.h"

int header_as_c_compiles(void);

int header_as_c_compiles(void)
{
    AddressInfo *list = NULL;
    FreeAddressInfoList(&list);
    return kel_plt_GetInterfaceCount() >= 0;
}
