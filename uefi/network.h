// UEFI declarations of the network stack the syslog output sends through:
// service binding, UDP4, IP4 configuration 2, written from the published
// UEFI layouts. Only what the driver calls has a prototype; the other slots
// are opaque so that every offset matches the firmware's.
#pragma once

#include "uefi/firmware.h"

inline constexpr EFI_GUID EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID = {
    0x83F01464, 0x99BD, 0x45E5, {0xB3, 0x83, 0xAF, 0x63, 0x05, 0xD8, 0xE9, 0xE6}};
inline constexpr EFI_GUID EFI_UDP4_PROTOCOL_GUID = {
    0x3AD9DF29, 0x4501, 0x478D, {0xB1, 0xF8, 0x7F, 0x7F, 0xE7, 0x0E, 0x50, 0xF3}};
inline constexpr EFI_GUID EFI_IP4_CONFIG2_PROTOCOL_GUID = {
    0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};

struct EFI_SERVICE_BINDING_PROTOCOL;
using EFI_SERVICE_BINDING_CREATE_CHILD = EFI_STATUS(EFIAPI *)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                              EFI_HANDLE *ChildHandle);
using EFI_SERVICE_BINDING_DESTROY_CHILD = EFI_STATUS(EFIAPI *)(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                               EFI_HANDLE ChildHandle);
struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16, "service binding layout");

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && alignof(EFI_IPv4_ADDRESS) == 1, "IPv4 address");

struct EFI_UDP4_CONFIG_DATA {
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, ReceiveTimeout) == 8, "UDP4 config layout");
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, UseDefaultAddress) == 16, "UDP4 config layout");
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, StationPort) == 26, "UDP4 config layout");
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, RemoteAddress) == 28, "UDP4 config layout");
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, RemotePort) == 32, "UDP4 config layout");
static_assert(sizeof(EFI_UDP4_CONFIG_DATA) == 36, "UDP4 config size");

struct EFI_UDP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  void *FragmentBuffer;
};
struct EFI_UDP4_TRANSMIT_DATA {
  void *UdpSessionData;  // null: the configured remote end
  EFI_IPv4_ADDRESS *GatewayAddress;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(__builtin_offsetof(EFI_UDP4_TRANSMIT_DATA, DataLength) == 16, "UDP4 transmit data layout");
static_assert(__builtin_offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentTable) == 24, "UDP4 transmit data layout");
static_assert(sizeof(EFI_UDP4_TRANSMIT_DATA) == 40, "UDP4 transmit data size");

struct EFI_UDP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  EFI_UDP4_TRANSMIT_DATA *TxData;  // a union with the receive data, never used here
};
static_assert(sizeof(EFI_UDP4_COMPLETION_TOKEN) == 24, "UDP4 completion token layout");

struct EFI_UDP4_PROTOCOL;
using EFI_UDP4_CONFIGURE = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, const EFI_UDP4_CONFIG_DATA *UdpConfigData);
using EFI_UDP4_TRANSMIT = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
using EFI_UDP4_CANCEL = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
using EFI_UDP4_POLL = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This);
struct EFI_UDP4_PROTOCOL {
  void *GetModeData;
  EFI_UDP4_CONFIGURE Configure;
  void *Groups;
  void *Routes;
  EFI_UDP4_TRANSMIT Transmit;
  void *Receive;
  EFI_UDP4_CANCEL Cancel;
  EFI_UDP4_POLL Poll;
};
static_assert(__builtin_offsetof(EFI_UDP4_PROTOCOL, Configure) == 8, "UDP4 layout");
static_assert(__builtin_offsetof(EFI_UDP4_PROTOCOL, Transmit) == 32, "UDP4 layout");
static_assert(__builtin_offsetof(EFI_UDP4_PROTOCOL, Cancel) == 48, "UDP4 layout");
static_assert(sizeof(EFI_UDP4_PROTOCOL) == 64, "UDP4 size");

enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 { Ip4Config2DataTypeInterfaceInfo, Ip4Config2DataTypePolicy };
enum EFI_IP4_CONFIG2_POLICY : UINT32 { Ip4Config2PolicyStatic, Ip4Config2PolicyDhcp };
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4, "the policy is an enum of 32 bits");

struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[32];
  UINT8 IfType;
  UINT32 HwAddressSize;
  UINT8 HwAddress[32];  // EFI_MAC_ADDRESS
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  void *RouteTable;
};
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68, "interface info layout");
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72, "interface info layout");
static_assert(__builtin_offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104, "interface info layout");
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128, "interface info size");

struct EFI_IP4_CONFIG2_PROTOCOL;
using EFI_IP4_CONFIG2_SET_DATA = EFI_STATUS(EFIAPI *)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                      EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN DataSize,
                                                      const void *Data);
using EFI_IP4_CONFIG2_GET_DATA = EFI_STATUS(EFIAPI *)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                      EFI_IP4_CONFIG2_DATA_TYPE DataType, UINTN *DataSize, void *Data);
struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  void *RegisterDataNotify;
  void *UnregisterDataNotify;
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32, "IP4 config 2 layout");

// The PCI class of a network controller.
constexpr UINT8 PCI_CLASS_NETWORK = 0x02;

template <>
struct ProtocolGuid<EFI_UDP4_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_UDP4_PROTOCOL_GUID; }
};
template <>
struct ProtocolGuid<EFI_IP4_CONFIG2_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_IP4_CONFIG2_PROTOCOL_GUID; }
};
