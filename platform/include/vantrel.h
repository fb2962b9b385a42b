/*
 * libVantrel: the platform interface of the device.
 *
 * IPv4 values (addresses, netmasks, gateways, broadcast addresses) are 32-bit
 * values in network byte order as they lie in memory. Output pointers must
 * not be null and may point at any alignment. Interface names are at most
 * 15 characters; a null, empty or longer name is refused as an interface
 * that does not exist would be.
 *
 * Apart from the identity cache nothing is kept between calls: each call
 * opens its sockets and files and closes them again, and every function but
 * kel_plt_GetDeviceInfo may run on several threads at once. Failures show in
 * the result; "reported" below means also one line on standard error (the
 * boot-mode functions write to the journal instead).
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

/* 1 with the interface's IPv4 broadcast address in *broadcast; 0, with
 * *broadcast 0, when the interface does not exist or has no IPv4 address
 * (reported). */
VANTREL_API int kel_plt_GetBroadcastAddress(const char *ifname, uint32_t *broadcast);
/* 1 with the 6 bytes of the interface's hardware address in mac; 0 when it
 * cannot be read (reported; mac untouched). */
VANTREL_API int kel_plt_GetMacAddress(const char *ifname, uint8_t *mac);
/* The number of links, loopback and USB links left out, each counted once
 * with or without addresses, modulo 256; 0 when the list cannot be read. */
VANTREL_API int kel_plt_GetInterfaceCount(void);
/* Copies the name of the link at position index (from 0, in the order of
 * the count) into name: at most size - 1 characters and a NUL; size 0 or
 * less writes nothing. Returns the name's full length, which is size or
 * more when the name was cut; 0 when there is no such position or the list
 * cannot be read (name untouched). */
VANTREL_API int kel_plt_GetInterfaceName(unsigned int index, char *name, int size);
/* 1 when the interface is administratively up; 0 when it is down, does not
 * exist or its flags cannot be read. */
VANTREL_API int kel_plt_GetInterfaceEnabled(const char *ifname);
/* Brings the interface up (enable non-zero) or down, then waits up to 3
 * seconds for it to show the new state. 1 once the kernel took the change,
 * whether or not the state showed in time; 0, nothing changed, for a USB
 * link, an interface that does not exist or a refused change. Nothing is
 * reported. */
VANTREL_API int kel_plt_SetInterfaceEnable(const char *ifname, int enable);

/* Address flags from a route netlink dump of the IPv4 addresses. The first
 * four functions are the steps of nlh_GetAddressFlags. */

/* One IPv4 address of the dump; records and their labels are heap memory,
 * freed with FreeAddressInfoList. */
typedef struct AddressInfo {
    char *label;                /* IFA_LABEL: the interface name or an alias such as eth0:1 */
    uint8_t family;             /* ifa_family */
    uint8_t flags;              /* ifa_flags; IFA_F_PERMANENT (0x80) marks a static address */
    uint32_t address;           /* local address; 0 when the message has none */
    uint8_t prefixlen;          /* 0 for a point-to-point address */
    uint32_t broadcast;         /* 0 when absent */
    struct AddressInfo *next;
} AddressInfo;

/* Fills table[0] to table[max] with the first attribute of each type found
 * in the len bytes at rta, null for types not found; the walk stops at the
 * first attribute whose length does not fit. Always 0; a negative max
 * leaves table untouched. */
VANTREL_API int ParseRtAttributes(struct rtattr *table[], int max, struct rtattr *rta, int len);
/* 0 with a new record (next null) in *info for an RTM_NEWADDR message; 0
 * with *info untouched for another type or an address without a label. -1
 * with *info untouched when the message is shorter than its header and
 * struct ifaddrmsg (reported) or memory runs out. nlmsg_len bytes are read:
 * the whole message must be in memory. */
VANTREL_API int ProcessAddressInfo(struct nlmsghdr *message, AddressInfo **info);
/* Sends an AF_INET dump request of the given type (RTM_GETADDR) and appends
 * a record for each address of the answer to the list at *head (null for a
 * new list), in the kernel's order. 0 when the dump ended; -1 when the
 * socket fails, no part of the answer comes within a second, a reply is cut
 * or broken, the kernel answers with an error or memory runs out (socket
 * failures, the time-out and a cut reply are reported). The records
 * collected before a failure stay in the list: free it either way. */
VANTREL_API int ProcessNetlinkMessages(int type, AddressInfo **head);
/* Frees every record and its label and sets *head to null; a null head is
 * ignored. */
VANTREL_API void FreeAddressInfoList(AddressInfo **head);
/* 0 with the ifa_flags of the address on the interface in *flags (the label
 * must equal ifname: an address labelled eth0:1 is not eth0's); 0 with
 * *flags 0 as well when the dump has no such address, which cannot be told
 * from flags all clear. -1 with *flags 0 when the name is refused or the
 * dump fails. Every call makes a whole dump. */
VANTREL_API int nlh_GetAddressFlags(const char *ifname, uint32_t address, uint8_t *flags);

/* IPv4 settings. dhcp read: 1 when the address is dynamic, 0 when static;
 * written: non-zero asks for DHCP, 0 for the static values given. */

/* 1 with dhcp, address and netmask read and *gateway the default route's
 * gateway (0 when the interface has none). 0 when the address, its
 * static/dynamic flag or the netmask cannot be read, e.g. for an interface
 * that does not exist or has no IPv4 address (the address and netmask
 * failures reported). After 0, *netmask and *gateway are 0; *address and
 * *dhcp hold what was read when only the netmask failed, else 0 and 1 (0
 * and 0 when no socket could be opened). */
VANTREL_API int kel_plt_GetNetworkInfo(const char *ifname, uint8_t *dhcp, uint32_t *address,
                                       uint32_t *netmask, uint32_t *gateway);
/* Static (dhcp 0): sets address, netmask and a default route via gateway (0:
 * through the interface itself, no router) on the running interface at
 * once. DHCP: the running interface is left alone and address, netmask and
 * gateway are ignored. With write_file non-zero the settings are also kept
 * in /etc/systemd/network/10-<ifname>.network, replaced in one step;
 * systemd-networkd reads it when it next loads its files. *dhcp_out always
 * receives dhcp. 1 on success. 0 for a refused name or a USB link, when no
 * socket opens, for static settings that cannot work (address not a host
 * address, netmask empty or not contiguous, address or gateway the subnet's
 * network or broadcast address, gateway the address itself or outside the
 * subnet), when the kernel refuses a step or when the file cannot be
 * written; the interface then keeps the settings it had (a change already
 * made is put back) and the file its old content. The last three cases are
 * reported. */
VANTREL_API int kel_plt_SetNetworkInfo(const char *ifname, uint8_t dhcp, uint32_t address,
                                       uint32_t netmask, uint32_t gateway, uint8_t write_file,
                                       uint8_t *dhcp_out);
/* Steps of kel_plt_GetNetworkInfo, on the caller's open AF_INET datagram
 * socket. */
/* 1 with the address in *address and *dhcp 0 when it is static, 1 when it
 * is dynamic or its flags cannot be read. 0 with *address 0 and *dhcp 1
 * when the interface does not exist or has no IPv4 address (reported). */
VANTREL_API int GetIpAddress(int sock, const char *ifname, uint8_t *dhcp, uint32_t *address);
/* 1 with the netmask in *netmask; 0 with *netmask 0 when it cannot be read
 * (reported). */
VANTREL_API int GetSubnetMask(int sock, const char *ifname, uint32_t *netmask);
/* 1 with the gateway of the first default route through the interface in
 * *gateway (0 for a route without a router); 0 with *gateway 0 when the
 * kernel's route table has none or cannot be read. sock is not used. */
VANTREL_API int GetDefaultGateway(int sock, const char *ifname, uint32_t *gateway);

/* Device identity and versions. The board's and the image's identity files
 * (/bootloader/boardinfo.txt, /etc/vela-info) and eth0's MAC address are
 * read once, by the first getter called, and kept for the life of the
 * process. Getters never fail: a value that no source gives reads as 0 or
 * null. Strings handed out stay the library's: never free or change them. */

/* Run by themselves when the library is loaded and unloaded; callers need
 * not call them. InitVantrel does nothing and returns 0. */
VANTREL_API int InitVantrel(void);
/* Empties the identity cache, freeing every string handed out, and returns
 * 0; the next getter reads the files again. No other thread may be using
 * the library meanwhile. */
VANTREL_API int DestroyVantrel(void);
/* *name: the product name (the board's ProductName, else the image's
 * PRODUCT) or null; valid while the library is loaded. */
VANTREL_API void kel_plt_GetPlatformProductName(char **name);
/* Writes exactly 12 bytes, no NUL: eth0's MAC address as upper-case hex
 * digits, returning 12; or 12 NUL bytes, returning 0, when that address
 * could not be read at the first load (reported then, once). */
VANTREL_API int kel_plt_GetSerialNumber(char *serial);
/* Major, minor and patch of the image's VERSION ("2.10" gives 2, 10, 0; a
 * missing or non-numeric part gives 0), and 0 in *fourth. */
VANTREL_API void kel_plt_GetPlatformVersion(uint8_t *major, uint8_t *minor, uint8_t *patch, uint8_t *fourth);
/* The same from the image's BL_VERSION. */
VANTREL_API void kel_plt_GetBootloaderVersion(uint8_t *major, uint8_t *minor, uint8_t *patch);
/* The board's UsbDeviceId, else the image's USB_PRODUCT_ID, as a number. */
VANTREL_API uint32_t kel_plt_GetUsbProductId(void);
/* The board's BoardRev. */
VANTREL_API uint8_t kel_plt_GetBoardRevision(void);
/* The board's ResetGpioPin; 0 without one, as for pin 0. */
VANTREL_API uint8_t kel_plt_GetResetGpioPin(void);
/* *text: a few lines naming the device and its build, with the first 255
 * bytes of /mnt/user/app-info (read on every call) as an "Application"
 * part, cut at 255 characters in all; null when the image file lacks
 * TIMESTAMP, BUILD_NUMBER, BUILD_TYPE or BUILD_IMAGE. Valid until the next
 * call, which frees it; calls must not overlap. */
VANTREL_API void kel_plt_GetDeviceInfo(char **text);

/* Boot mode, chosen by the link /boot/zImage: 0 recovery (the link's text
 * is "zImage-recovery"), 1 normal (any other text, or no readable link).
 * Events go to the journal. */

/* 0 or 1; never fails. */
VANTREL_API int kel_plt_GetCurrentMode(void);
/* Points the link at /boot/zImage-recovery for mode 0; otherwise at the
 * normal image: the running kernel's zImage-<release> in /boot, else the
 * first other "zImage-" file there. The link is replaced in one step; the
 * device is not restarted. 0 when the link names that image afterwards,
 * also when it already did (nothing changed); -1 when the image is not
 * there (link untouched) or the new link cannot be made or put in place
 * (the old one stays). */
VANTREL_API int kel_plt_ToggleMode(int mode);

/* DHCP and network management. Results: 1 done, 0 not done (reported). A
 * unit's job counts as done once systemd accepted it, and CommandService
 * reports on it too. */

/* Starts (enable non-zero) or stops systemd-networkd.service, then
 * systemd-networkd.socket. 1 when systemd took both jobs; 0 when it
 * refused one: the second is then not asked for, or, when the socket's
 * failed, the service's job stays. */
VANTREL_API int kel_plt_SetNetworkManagement(int enable);
/* Starts (enable non-zero) or stops dhclient@<ifname>.service. 1 when
 * systemd took the job; 0 for a refused name or job. */
VANTREL_API int kel_plt_SetInterfaceDhcpService(const char *ifname, int enable);
/* Rewrites /etc/dhcp/<ifname>.conf in one step (mode 0644): every active
 * "send dhcp-client-identifier" line goes and, unless identifier is null,
 * "  send dhcp-client-identifier 00:XX:...;" with the length bytes in hex
 * ("00:" alone for length 0 or less) follows every interface statement. The
 * DHCP client reads it when next started. 1 when the file was replaced; 0,
 * file unchanged, for a refused name, an identifier of more than 40 bytes,
 * a file that is missing, unreadable or over 1 MiB, or a failed write. */
VANTREL_API int kel_plt_SetInterfaceDhcpClientId(const char *ifname, const uint8_t *identifier, int length);

/* systemd units over the system bus. */

/* Asks the systemd manager to start (command 1), stop (2) or restart (3)
 * the unit, in job mode "replace", and waits for its answer (at most the
 * bus library's 25-second default), not for the job. 0 when systemd queued
 * the job; -1 for a null unit, another command, no libdbus-1 or system bus,
 * or a refusal (unknown unit, no permission, time-out). The attempt and the
 * outcome are written as "<n>" lines to standard error. The unit name must
 * be valid UTF-8: libdbus-1 ends the process on anything else. */
VANTREL_API int CommandService(const char *unit, int command);
/* CommandService with command 1, 2 and 3. */
VANTREL_API int sdh_StartService(const char *unit);
VANTREL_API int sdh_StopService(const char *unit);
VANTREL_API int sdh_RestartService(const char *unit);

#ifdef __cplusplus
}
#endif

#endif
