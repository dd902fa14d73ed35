// Small owners for firmware resources, so that a routine releases what it
// obtained on every return path.
#pragma once

#include "uefi/firmware.h"

// Raises the TPL for the life of the object.
class RaisedTpl {
 public:
  // Out of line: a dozen places raise the TPL, and the image is kept small.
  __attribute__((noinline)) explicit RaisedTpl(EFI_TPL Level) : Old(gBS->RaiseTPL(Level)) {}
  __attribute__((noinline)) ~RaisedTpl() { gBS->RestoreTPL(Old); }
  RaisedTpl(const RaisedTpl &) = delete;
  RaisedTpl &operator=(const RaisedTpl &) = delete;

  // The level the caller ran at.
  EFI_TPL Previous() const { return Old; }

 private:
  EFI_TPL Old;
};

// A pool buffer freed when the owner goes out of scope.
class PoolBuffer {
 public:
  PoolBuffer() = default;
  explicit PoolBuffer(void *P) : Ptr(P) {}
  ~PoolBuffer() { Reset(nullptr); }
  PoolBuffer(const PoolBuffer &) = delete;
  PoolBuffer &operator=(const PoolBuffer &) = delete;

  void *Get() const { return Ptr; }
  void *Release() {
    void *P = Ptr;
    Ptr = nullptr;
    return P;
  }
  void Reset(void *P) {
    // FreePool can only fail for a buffer that is not from the pool; there
    // is nothing better to do with the buffer than to let it go.
    if (Ptr != nullptr) (void)gBS->FreePool(Ptr);
    Ptr = P;
  }

 private:
  void *Ptr = nullptr;
};

// The handles LocateHandleBuffer hands back, count and buffer together, and
// freed with the owner.
class HandleBuffer {
 public:
  HandleBuffer() = default;
  ~HandleBuffer() { Reset(); }
  HandleBuffer(const HandleBuffer &) = delete;
  HandleBuffer &operator=(const HandleBuffer &) = delete;

  // Lists the handles carrying Protocol. Whatever the status, the owner
  // holds what was handed over: an error hands over nothing (its outputs
  // are not trusted), a warning still hands over a buffer.
  [[nodiscard]] EFI_STATUS LocateByProtocol(const EFI_GUID *Protocol) {
    Reset();
    UINTN N = 0;
    EFI_HANDLE *List = nullptr;
    const EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, nullptr, &N, &List);
    if (SucceededOrWarned(Status) && List != nullptr) {
      Handles = List;
      Count = N;
    }
    return Status;
  }
  UINTN Size() const { return Count; }
  EFI_HANDLE operator[](UINTN I) const { return Handles[I]; }
  bool Holds(EFI_HANDLE Handle) const {
    for (UINTN I = 0; I < Count; ++I)
      if (Handles[I] == Handle) return true;
    return false;
  }

 private:
  void Reset() {
    // FreePool can only fail for a buffer that is not from the pool.
    if (Handles != nullptr) (void)gBS->FreePool(Handles);
    Handles = nullptr;
    Count = 0;
  }
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
};

// A file or directory handle closed when the owner goes out of scope.
class ScopedFile {
 public:
  ScopedFile() = default;
  ~ScopedFile() { Close(); }
  ScopedFile(const ScopedFile &) = delete;
  ScopedFile &operator=(const ScopedFile &) = delete;

  EFI_FILE_PROTOCOL *Get() const { return File; }
  void Close() {
    // Close always releases the handle; its status has no use here.
    if (File != nullptr) (void)File->Close(File);
    File = nullptr;
  }
  // Takes what an open handed back with Status: a warning still opened the
  // handle, an error may have left anything in the output.
  void AdoptUnlessError(EFI_STATUS Status, EFI_FILE_PROTOCOL *F) {
    Close();
    if (SucceededOrWarned(Status)) File = F;
  }
  void Adopt(ScopedFile &Other) {
    Close();
    File = Other.Release();
  }
  EFI_FILE_PROTOCOL *Release() {
    EFI_FILE_PROTOCOL *F = File;
    File = nullptr;
    return F;
  }

 private:
  EFI_FILE_PROTOCOL *File = nullptr;
};
