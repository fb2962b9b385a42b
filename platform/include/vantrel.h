/*
 * libVantrel: the platform interface of the device.
 *
 * IPv4 values (addresses, netmasks, gateways, broadcast addresses) are 32-bit
 * values in network byte order as they lie in memory. Output pointers may
 * point at any alignment. Interface names are at most 15 characters; longer
 * names are refused.
 */
#ifndef VANTREL_H
#define VANTREL_H

#include <stddef.h>
#include <stdint.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VANTREL_API __attribute__((visibility("default")))

/* Network interfaces. Names beginning with "usb" are the USB link: they are
 * not counted or listed, and their settings cannot be changed. */
VANTREL_API int kel_plt_GetBroadcastAddress(const char *ifname, uint32_t *broadcast);
VANTREL_API int kel_plt_GetMacAddress(const char *ifname, uint8_t *mac);
VANTREL_API int kel_plt_GetInterfaceCount(void);
VANTREL_API int kel_plt_GetInterfaceName(unsigned int index, char *name, int size);
VANTREL_API int kel_plt_GetInterfaceEnabled(const char *ifname);
VANTREL_API int kel_plt_SetInterfaceEnable(const char *ifname, int enable);

/* One IPv4 address from a route netlink dump. */
typedef struct AddressInfo {
    char *label;                /* IFA_LABEL: the interface name or an alias such as eth0:1 */
    uint8_t family;             /* ifa_family */
    uint8_t flags;              /* ifa_flags; IFA_F_PERMANENT (0x80) marks a static address */
    uint32_t address;           /* local address */
    uint8_t prefixlen;          /* 0 for a point-to-point address */
    uint32_t broadcast;         /* 0 when absent */
    struct AddressInfo *next;
} AddressInfo;

VANTREL_API int ParseRtAttributes(struct rtattr *table[], int max, struct rtattr *rta, int len);
VANTREL_API int ProcessAddressInfo(struct nlmsghdr *message, AddressInfo **info);
VANTREL_API int ProcessNetlinkMessages(int type, AddressInfo **head);
VANTREL_API void FreeAddressInfoList(AddressInfo **head);
VANTREL_API int nlh_GetAddressFlags(const char *ifname, uint32_t address, uint8_t *flags);

/* IPv4 settings. dhcp: 1 when the address is dynamic, 0 when static. */
VANTREL_API int kel_plt_GetNetworkInfo(const char *ifname, uint8_t *dhcp, uint32_t *address,
                                       uint32_t *netmask, uint32_t *gateway);
VANTREL_API int kel_plt_SetNetworkInfo(const char *ifname, uint8_t dhcp, uint32_t address,
                                       uint32_t netmask, uint32_t gateway, uint8_t write_file,
                                       uint8_t *dhcp_out);
VANTREL_API int GetIpAddress(int sock, const char *ifname, uint8_t *dhcp, uint32_t *address);
VANTREL_API int GetSubnetMask(int sock, const char *ifname, uint32_t *netmask);
VANTREL_API int GetDefaultGateway(int sock, const char *ifname, uint32_t *gateway);

/* Device identity and versions, read once from the board's and the image's
 * identity files. Strings handed out stay the library's: the product name
 * while the library is loaded, the device information until the next call. */
VANTREL_API int InitVantrel(void);
VANTREL_API int DestroyVantrel(void);
VANTREL_API void kel_plt_GetPlatformProductName(char **name);
VANTREL_API int kel_plt_GetSerialNumber(char *serial); /* 12 bytes, no NUL */
VANTREL_API void kel_plt_GetPlatformVersion(uint8_t *major, uint8_t *minor, uint8_t *patch, uint8_t *fourth);
VANTREL_API void kel_plt_GetBootloaderVersion(uint8_t *major, uint8_t *minor, uint8_t *patch);
VANTREL_API uint32_t kel_plt_GetUsbProductId(void);
VANTREL_API uint8_t kel_plt_GetBoardRevision(void);
VANTREL_API uint8_t kel_plt_GetResetGpioPin(void);
VANTREL_API void kel_plt_GetDeviceInfo(char **text);

/* Boot mode: 0 recovery (the link /boot/zImage names "zImage-recovery"),
 * 1 normal. Toggling selects recovery for 0, the normal image otherwise. */
VANTREL_API int kel_plt_GetCurrentMode(void);
VANTREL_API int kel_plt_ToggleMode(int mode);

/* DHCP and network management. Names of 16 characters or more are refused;
 * identifiers of more than 40 bytes are refused. A null identifier removes
 * it. Results: 1 done, 0 not done. */
VANTREL_API int kel_plt_SetNetworkManagement(int enable);
VANTREL_API int kel_plt_SetInterfaceDhcpService(const char *ifname, int enable);
VANTREL_API int kel_plt_SetInterfaceDhcpClientId(const char *ifname, const uint8_t *identifier, int length);

/* systemd units over the system bus. command: 1 start, 2 stop, 3 restart.
 * 0 when systemd accepted the job (it does not wait for it), -1 otherwise. */
VANTREL_API int CommandService(const char *unit, int command);
VANTREL_API int sdh_StartService(const char *unit);
VANTREL_API int sdh_StopService(const char *unit);
VANTREL_API int sdh_RestartService(const char *unit);

#ifdef __cplusplus
}
#endif

#endif
