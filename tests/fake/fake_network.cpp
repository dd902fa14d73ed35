// The NIC: a PCI function whose handle gets the UDP4 service binding and
// IP4Config2 once connected, one UDP child, DHCP that ends after a few
// Configures, and tokens that complete or fail as a test says.
#include <cstring>

#include "fake_internal.h"

namespace fake {

namespace {

FakeNic &N() { return I().Nic; }

// There is a single child, so a second create is refused until the first is destroyed. A new child
// starts unconfigured, but Configures and DhcpFirst carry over from the previous one.
EFI_STATUS EFIAPI FakeCreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *Child) {
  EFI_STATUS S;
  if (I().Inject(Fn::CreateChild, &S)) return I().Done(Fn::CreateChild, S);
  if (Child == nullptr || N().ChildLive) return I().Done(Fn::CreateChild, EFI_INVALID_PARAMETER);
  N().ChildLive = true;
  N().Configured = false;
  *Child = &N().ChildToken;
  ++I().MapKey;
  return I().Done(Fn::CreateChild, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE Child) {
  EFI_STATUS S;
  // An injected error leaves the child live, so a later destroy can still succeed.
  if (I().Inject(Fn::DestroyChild, &S)) return I().Done(Fn::DestroyChild, S);
  if (Child != &N().ChildToken || !N().ChildLive) return I().Done(Fn::DestroyChild, EFI_INVALID_PARAMETER);
  // The pending token belongs to the caller and would later be completed for a dead child.
  // Configure with null data cancels it and must come first.
  if (N().Pending != nullptr) Die("a UDP child destroyed with a token pending");
  N().ChildLive = false;
  ++I().MapKey;
  return I().Done(Fn::DestroyChild, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeSetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size,
                              const void *Data) {
  EFI_STATUS S;
  if (I().Inject(Fn::Ip4SetData, &S)) return I().Done(Fn::Ip4SetData, S);
  if (Type != Ip4Config2DataTypePolicy || Size != sizeof(EFI_IP4_CONFIG2_POLICY) || Data == nullptr)
    return I().Done(Fn::Ip4SetData, EFI_INVALID_PARAMETER);
  // Takes the new policy at once, but FakeConfigure samples it only at its first counted call, so
  // a change after that has no effect on the mapping.
  std::memcpy(&N().Policy, Data, Size);
  return I().Done(Fn::Ip4SetData, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeGetData(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size, void *Data) {
  EFI_STATUS S;
  if (I().Inject(Fn::Ip4GetData, &S)) return I().Done(Fn::Ip4GetData, S);
  if (Type != Ip4Config2DataTypeInterfaceInfo) return I().Done(Fn::Ip4GetData, EFI_INVALID_PARAMETER);
  // The usual two-step query: a short buffer gets the needed size in *Size and
  // EFI_BUFFER_TOO_SMALL, and the caller retries with enough room. Data is not touched on that
  // path.
  if (*Size < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    *Size = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);
    return I().Done(Fn::Ip4GetData, EFI_BUFFER_TOO_SMALL);
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info{};
  Info.HwAddressSize = 6;
  std::memcpy(Info.HwAddress, I().Fw.Mac, 6);
  std::memcpy(Data, &Info, sizeof Info);
  return I().Done(Fn::Ip4GetData, EFI_SUCCESS);
}

// Status is written before the event is signalled, because the notification function may read it.
// If EventOf does not know the event, only the status changes.
void Complete(EFI_UDP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  if (FakeEvent *Ev = I().EventOf(Token->Event)) I().Signal(Ev);
}

// Null data resets the child, other data configures it. Calls rejected for their parameters or by
// an injected error do not count towards Configures.
EFI_STATUS EFIAPI FakeConfigure(EFI_UDP4_PROTOCOL *, const EFI_UDP4_CONFIG_DATA *Data) {
  EFI_STATUS S;
  if (I().Inject(Fn::UdpConfigure, &S)) return I().Done(Fn::UdpConfigure, S);
  FakeNic &Nic = N();
  if (!Nic.ChildLive) Die("Configure of a destroyed UDP child");
  if (Data == nullptr) {
    // A reset cancels what is pending.
    if (Nic.Pending != nullptr) Complete(Nic.Pending, EFI_ABORTED);
    Nic.Pending = nullptr;
    Nic.Configured = false;
    return I().Done(Fn::UdpConfigure, EFI_SUCCESS);
  }
  if (!Data->UseDefaultAddress || Data->RemotePort == 0) return I().Done(Fn::UdpConfigure, EFI_INVALID_PARAMETER);
  // The post-increment makes this true for the first counted call only, which fixes DhcpFirst for
  // good. If the policy was not DHCP then, each later Configure gives EFI_NO_MAPPING.
  if (Nic.Configures++ == 0) Nic.DhcpFirst = Nic.Policy == Ip4Config2PolicyDhcp;
  // DHCP starts with the first Configure, and only with the policy it found.
  if (!Nic.DhcpFirst || Nic.Configures <= I().Fw.NoMappingConfigures) return I().Done(Fn::UdpConfigure, EFI_NO_MAPPING);
  Nic.Configured = true;
  return I().Done(Fn::UdpConfigure, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeTransmit(EFI_UDP4_PROTOCOL *, EFI_UDP4_COMPLETION_TOKEN *Token) {
  EFI_STATUS S;
  if (I().Inject(Fn::UdpTransmit, &S)) return I().Done(Fn::UdpTransmit, S);
  FakeNic &Nic = N();
  if (!Nic.Configured) return I().Done(Fn::UdpTransmit, EFI_NOT_STARTED);
  if (Nic.Pending != nullptr) Die("a second token while one is pending");
  const EFI_UDP4_TRANSMIT_DATA *Tx = Token->TxData;
  // Exactly one fragment is accepted and it must hold the whole length, so copying the first
  // fragment below captures the full datagram.
  if (Tx == nullptr || Tx->FragmentCount != 1 || Tx->DataLength != Tx->FragmentTable[0].FragmentLength)
    return I().Done(Fn::UdpTransmit, EFI_INVALID_PARAMETER);
  // Recorded before the token's result is looked up, so a datagram whose token fails is in
  // Datagrams too.
  I().Fw.Datagrams.emplace_back(static_cast<const char *>(Tx->FragmentTable[0].FragmentBuffer), Tx->DataLength);
  const int Nth = ++Nic.Transmits;
  // TokenFailures is keyed by transmit number, counted from 1. An entry for 2 lets the first token
  // succeed and gives the second its status; Transmit itself returns EFI_SUCCESS either way.
  auto It = I().Fw.TokenFailures.find(Nth);
  const EFI_STATUS Result = It == I().Fw.TokenFailures.end() ? EFI_SUCCESS : It->second;
  // Either the token completes before Transmit returns, or it is held in Pending with its planned
  // result parked in Status, for CompletePendingToken to deliver.
  if (I().Fw.TokensCompleteAtOnce) Complete(Token, Result);
  else Nic.Pending = Token, Token->Status = Result;
  return I().Done(Fn::UdpTransmit, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakePoll(EFI_UDP4_PROTOCOL *) {
  EFI_STATUS S;
  if (I().Inject(Fn::UdpPoll, &S)) return I().Done(Fn::UdpPoll, S);
  // Matters when a token was held before TokensCompleteAtOnce was turned on. With the flag off,
  // polling leaves the token pending.
  if (I().Fw.TokensCompleteAtOnce && N().Pending != nullptr) Complete(N().Pending, N().Pending->Status);
  if (I().Fw.TokensCompleteAtOnce) N().Pending = nullptr;
  return I().Done(Fn::UdpPoll, EFI_SUCCESS);
}

}  // namespace

void ServeNetwork(Firmware::Impl &F) {
  F.Nic.Binding.CreateChild = FakeCreateChild;
  F.Nic.Binding.DestroyChild = FakeDestroyChild;
  F.Nic.Config.SetData = FakeSetData;
  F.Nic.Config.GetData = FakeGetData;
  F.Nic.Udp.Configure = FakeConfigure;
  F.Nic.Udp.Transmit = FakeTransmit;
  F.Nic.Udp.Poll = FakePoll;
}

// On false *Interface is untouched, and Lookup goes on to the consoles and the installed
// protocols. The NIC's handle shows its protocols only once connected, the child's only while it
// is live.
bool NetworkLookup(Firmware::Impl &F, EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
  FakeNic &Nic = F.Nic;
  if (!Nic.Present) return false;
  if (Handle == &Nic.Token && Nic.Connected && GuidEqual(*Protocol, EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID))
    *Interface = &Nic.Binding;
  else if (Handle == &Nic.Token && Nic.Connected && GuidEqual(*Protocol, EFI_IP4_CONFIG2_PROTOCOL_GUID))
    *Interface = &Nic.Config;
  else if (Handle == &Nic.ChildToken && Nic.ChildLive && GuidEqual(*Protocol, EFI_UDP4_PROTOCOL_GUID))
    *Interface = &Nic.Udp;
  else return false;
  return true;
}

// Delivers the result that FakeTransmit parked in the token, then frees the slot for the next
// transmit. Does nothing when no token is held.
void CompletePendingToken(Firmware::Impl &F) {
  if (F.Nic.Pending == nullptr) return;
  Complete(F.Nic.Pending, F.Nic.Pending->Status);
  F.Nic.Pending = nullptr;
}

// With Connected false only the PCI function is visible; the NIC's own protocols appear after
// ConnectController on that function's handle.
void Firmware::AddNic(bool Connected) {
  P->Nic.Present = true;
  P->Nic.Connected = Connected;
}
// Also false when no Configure has been counted yet.
bool Firmware::PolicyDhcpBeforeConfigure() const { return P->Nic.DhcpFirst; }
bool Firmware::UdpChildLive() const { return P->Nic.ChildLive; }

}  // namespace fake
